/*
 * Points the XDG settings variables at a new temporary folder for the life of one object and puts
 * the process environment back afterwards. The constructor saves the old values before it sets new
 * ones; the destructor restores them and then deletes the folder. The environment is shared by the
 * whole process, so nested objects must go in reverse order of creation.
 */
#include "settings_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tshb::test {

namespace {

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
    // Unset and empty are different states, so a missing old value is unset, not written as "".
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace

SettingsEnv::SettingsEnv()
    : m_oldConfigHome(GetEnv("XDG_CONFIG_HOME")), m_oldConfigDirs(GetEnv("XDG_CONFIG_DIRS")),
      m_oldHome(GetEnv("HOME")) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tshb-settings-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the pattern names the real folder only after
    // this call.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    ::setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", ConfigDir().c_str(), 1);
}

SettingsEnv::~SettingsEnv() {
    RestoreEnv("XDG_CONFIG_HOME", m_oldConfigHome);
    RestoreEnv("XDG_CONFIG_DIRS", m_oldConfigDirs);
    // The constructor leaves HOME alone; restoring it undoes a change made by the test itself.
    RestoreEnv("HOME", m_oldHome);
    std::error_code ec;
    // A folder without owner rights can't be emptied, so they are added first. The error code
    // keeps file system errors from throwing out of the destructor.
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_root, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace tshb::test
