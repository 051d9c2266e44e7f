#pragma once

#include <string_view>

namespace plat {

// Gives the calling thread the name that `top -H`, ps, gdb and perf show for it
// (/proc/self/task/TID/comm). The kernel keeps at most 15 bytes: a longer name is cut there.
// Each thread the hub starts calls it first thing; a thread without a name shows the program's.
void NameThisThread(std::string_view name);
// The same for one of a numbered kind, a slot's: "tshb-unit-07" for ("tshb-unit", 7).
void NameThisThread(std::string_view kind, int number);

} // namespace plat
