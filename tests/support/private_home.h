#pragma once

#include <filesystem>
#include <string>

namespace tshb::test {

// A home of the test's own for a hub run inside the test process: a fresh temporary folder that
// holds the settings (config for XDG_CONFIG_HOME, xdg for XDG_CONFIG_DIRS) and is the working
// directory, where the hub writes its log. The destructor goes back to the old working directory
// and removes the folder; close the log first.
class PrivateHome final {
public:
    explicit PrivateHome(const std::string& prefix);
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_oldCwd;
};

} // namespace tshb::test
