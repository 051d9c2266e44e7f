#pragma once

#include <string>
#include <string_view>
#include <vector>

// Address texts of the IP Setting dialog and its automatic scan.

// The decimal value after the last "." of text (of the whole text when there is none), read
// as atoi reads it: leading blanks, a sign and digits, anything after them ignored; 0 when
// there are no digits. Values beyond int are held at its limits.
int LastNumber(std::string_view text);

// The text up to and including its last "."; empty when there is none.
std::string AddressPrefix(std::string_view text);

// This computer's address on its network, dotted: the IPv4 address of the interface that the
// default route leaves by (the one of lowest metric), else of the first interface that is up and
// not loopback; empty when there is none. What the host name resolves to does not count: on many
// machines that is a loopback address, in many containers nothing at all.
std::string LocalAddress();

// Every IPv4 address of this computer: LocalAddress() first (when it has one), then the
// addresses of its interfaces, loopback included, each once. The scan never probes any of them.
std::vector<std::string> ThisComputerAddresses();

// A dotted IPv4 address of exactly four numbers 0..255 ("198.18.4.10"), nothing else.
bool IsDottedAddress(std::string_view text);
