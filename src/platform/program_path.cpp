#include "platform/program_path.h"

#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace plat {

std::string PackageProgram(std::string_view name, std::string_view fromHere) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= self.size())
        return std::string(name);
    self.resize(static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    const std::string beside = folder + "/" + std::string(name);
    const std::string installed = folder + "/" + std::string(fromHere) + "/" + std::string(name);
    return ::access(beside.c_str(), F_OK) != 0 && ::access(installed.c_str(), F_OK) == 0 ? installed
                                                                                         : beside;
}

} // namespace plat
