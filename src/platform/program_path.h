#pragma once

#include <string>
#include <string_view>

namespace plat {

// Where a program of this package is: beside the running program (as in the build tree), or else
// where an installation keeps it, `fromHere` relative to the running program's folder (the
// helpers under libexec, seen from bin, or the other way). `name` alone when the running
// program's own path is not known.
std::string PackageProgram(std::string_view name, std::string_view fromHere);

} // namespace plat
