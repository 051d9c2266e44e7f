#include "support/program_home.h"

#include "support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tshb::test {

ProgramHome::ProgramHome(const std::string& prefix) : m_dir(MakeTempDir(prefix)) {
    std::filesystem::create_directories(Work());
    std::filesystem::create_directories(SettingsFile().parent_path());
    std::filesystem::create_directories(m_dir / "xdg");
}

ProgramHome::~ProgramHome() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

void ProgramHome::WriteSettings(const std::vector<std::string>& values) const {
    // Saved as an editor saves: a new file renamed onto the old, so that a hub reading it meanwhile
    // sees the old text or the new one, never a part of it.
    const auto temp = SettingsFile().string() + ".edit";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n";
        for (const auto& value : values)
            out << value << "\n";
    }
    std::filesystem::rename(temp, SettingsFile());
}

std::vector<std::string> ProgramHome::Environment() const {
    // This list replaces the caller's environment, so PATH and LANG must be given here too.
    std::vector<std::string> environment = {
        "HOME=" + m_dir.string(),
        "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (m_dir / "xdg").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "LANG=C.UTF-8",
    };
    // A sanitizer build's options (suppressions, say) reach the program as they reach the test.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    return environment;
}

NetNs::ExecOptions ProgramHome::ExecOptions() const {
    NetNs::ExecOptions options;
    options.workingDirectory = Work();
    options.environment = Environment();
    return options;
}

} // namespace tshb::test
