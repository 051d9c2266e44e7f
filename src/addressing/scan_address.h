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

// This computer's host name resolved to its first IPv4 address, dotted; empty when the name
// cannot be read or resolved.
std::string LocalAddress();

// Every IPv4 address of this computer: LocalAddress() first (when it has one), then the
// addresses of its interfaces, each once. The scan never probes any of them.
std::vector<std::string> ThisComputerAddresses();

// A dotted IPv4 address of exactly four numbers 0..255 ("198.18.4.10"), nothing else.
bool IsDottedAddress(std::string_view text);
