#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

// `tshb --scan FROM TO`: the automatic scan without a window. Progress and a closing summary go
// to err, the REGEDIT4 fragment with "RU0" .. "RU15" and "HBIP" (what the IP Setting dialog
// would fill in) to out; nothing is written to the settings. localAddresses are this computer's
// addresses (ThisComputerAddresses()), none of which is probed. Returns the exit status: 0 after
// a scan of the whole range; 1 when out could not take the fragment; 2 for a range that cannot
// be scanned, with the reason on err; 3 for a scan that did not cover its whole range (stopped,
// or its worker threads could not start), which writes nothing to out.
int RunScanCommand(const std::string& from, const std::string& to,
                   const std::vector<std::string>& localAddresses, std::ostream& out,
                   std::ostream& err, std::stop_token stop = {});
