#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The hub's autorun entry: the XDG autostart file TSHB.desktop in autostart/ of the first
// folder of ${XDG_CONFIG_DIRS:-/etc/xdg}, read from the environment at every call. It is
// machine-wide, so writing it needs the right to change that folder.
std::string AutostartEntryPath();

// The program that the entry starts at log-on; "" when the entry is disabled (Hidden=true);
// nothing when there is no entry.
std::optional<std::string> ReadAutostartEntry();

// A program path makes the entry start that program (Hidden=false); "" disables the entry but
// keeps it (Hidden=true). Other lines of an existing entry are kept. False when the entry could
// not be written; nothing is reported.
bool WriteAutostartEntry(std::string_view programPath);

} // namespace plat
