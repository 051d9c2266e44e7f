/*
 * Sends a test's settings lookups and relative paths into a fresh temporary folder by changing
 * process-wide state, the environment and the working directory.
 */
#include "support/private_home.h"

#include "support/files.h"

#include <cstdlib>

namespace tshb::test {

PrivateHome::PrivateHome(const std::string& prefix) : m_dir(MakeTempDir(prefix)) {
    std::filesystem::create_directories(m_dir / "config");
    std::filesystem::create_directories(m_dir / "xdg");
    ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (m_dir / "xdg").c_str(), 1);
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
}

PrivateHome::~PrivateHome() {
    std::error_code ec;
    // Leaves the folder before deleting it; the error_code overloads report a failure in ec
    // instead of throwing.
    std::filesystem::current_path(m_oldCwd, ec);
    std::filesystem::remove_all(m_dir, ec);
}

} // namespace tshb::test
