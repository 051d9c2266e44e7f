#pragma once

#include "support/netns.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tshb::test {

// A home of its own for a tshb program a test runs as a child, in a test host or beside the
// test: a fresh temporary folder with the settings folders (config, whose tshb/user.reg the
// program reads, and xdg for the system-wide ones) and a working directory (work, where the log
// goes), removed with the object. The child gets its settings through its environment alone.
class ProgramHome final {
public:
    explicit ProgramHome(const std::string& prefix);
    ~ProgramHome();
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    const std::filesystem::path& Dir() const { return m_dir; }
    std::filesystem::path Work() const { return m_dir / "work"; }
    std::filesystem::path SettingsFile() const { return m_dir / "config" / "tshb" / "user.reg"; }
    std::filesystem::path LogFile() const { return Work() / "vdxmanager.log"; }

    // Writes the settings file by hand, as a user would: the header and the key's line, then the
    // value lines as given ("\"Log\"=dword:00000001").
    void WriteSettings(const std::vector<std::string>& values) const;

    // The whole environment of a headless session in this home.
    std::vector<std::string> Environment() const;
    // Runs a program in work with Environment(); its output stays the caller's until set.
    NetNs::ExecOptions ExecOptions() const;

private:
    std::filesystem::path m_dir;
};

} // namespace tshb::test
