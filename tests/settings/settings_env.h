#pragma once

#include <optional>
#include <string>

namespace tshb::test {

// A fresh, empty settings world for one test: XDG_CONFIG_HOME and XDG_CONFIG_DIRS point into a
// new temporary folder, which goes away with the object; the old environment comes back.
class SettingsEnv final {
public:
    SettingsEnv();
    ~SettingsEnv();
    SettingsEnv(const SettingsEnv&) = delete;
    SettingsEnv& operator=(const SettingsEnv&) = delete;

    [[nodiscard]] const std::string& Root() const { return m_root; }
    [[nodiscard]] std::string ConfigHome() const { return m_root + "/config"; }
    [[nodiscard]] std::string UserFile() const { return ConfigHome() + "/tshb/user.reg"; }
    [[nodiscard]] std::string ConfigDir() const { return m_root + "/xdg"; }
    [[nodiscard]] std::string AutostartFile() const {
        return ConfigDir() + "/autostart/TSHB.desktop";
    }

private:
    std::string m_root;
    std::optional<std::string> m_oldConfigHome;
    std::optional<std::string> m_oldConfigDirs;
    std::optional<std::string> m_oldHome;
};

// Whole-file helpers; ReadFile gives "" for a missing file.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

} // namespace tshb::test
