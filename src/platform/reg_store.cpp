#include "platform/reg_store.h"

#include "platform/autostart.h"
#include "platform/reg_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr std::string_view kUserRoot = "HKEY_CURRENT_USER";
constexpr std::string_view kRunKey = "software\\microsoft\\windows\\currentversion\\run";
constexpr std::string_view kAutorunValue = "TSHB";
constexpr unsigned kNewFileMode = 0600;

std::string SectionPath(std::string_view keyPath) {
    std::string path(kUserRoot);
    if (!keyPath.empty()) {
        path += '\\';
        path += keyPath;
    }
    return path;
}

// A name that the file can hold on one line.
bool IsStorableName(std::string_view name) {
    return name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool IsAutorunValue(std::string_view keyPath, std::string_view valueName) {
    return RegNamesEqual(keyPath, kRunKey) && RegNamesEqual(valueName, kAutorunValue);
}

// flock on the lock file beside the settings file, for the lifetime of the object. When the
// lock file cannot be had (a read-only folder) the operation goes on unlocked: losing the lock
// is better than losing the setting.
class StoreLock final {
public:
    StoreLock(const std::string& settingsPath, int operation) {
        const std::string lockPath = settingsPath + ".lock";
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
        if (m_fd < 0)
            m_fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) {
            while (::flock(m_fd, operation) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() { Release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void Release() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::string TimestampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Renames path to target without replacing an existing file.
bool RenameNoReplace(const std::string& path, const std::string& target) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: the check and the rename are two steps, which the
    // exclusive store lock makes safe among hubs.
    if (::access(target.c_str(), F_OK) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(path.c_str(), target.c_str()) == 0;
}

// Keeps an unparsable settings file for the user to look at instead of overwriting it.
bool MoveAside(const std::string& path, const RegParseError& error) {
    const std::string base = path + ".bad-" + TimestampNow();
    std::string target = base;
    bool moved = RenameNoReplace(path, target);
    for (int n = 2; !moved && errno == EEXIST && n < 100; ++n) {
        target = base + "-" + std::to_string(n);
        moved = RenameNoReplace(path, target);
    }
    if (moved) {
        std::fprintf(stderr,
                     "tshb: settings file %s cannot be parsed (line %d: %s); moved it aside as "
                     "%s and starting with empty settings\n",
                     path.c_str(), error.line, error.reason.c_str(), target.c_str());
    } else {
        std::fprintf(stderr,
                     "tshb: settings file %s cannot be parsed (line %d: %s) and cannot be moved "
                     "aside; settings are neither read nor written\n",
                     path.c_str(), error.line, error.reason.c_str());
    }
    return moved;
}

// The current settings under an exclusive lock, with a bad file moved aside first. text is what
// the file held (empty when absent or moved aside). Nothing when the file cannot be used.
std::optional<RegFile> LoadExclusive(const std::string& path, std::string& text) {
    const FileRead status = ReadWholeFile(path, text);
    if (status == FileRead::Absent)
        return RegFile{};
    if (status == FileRead::Failed)
        return std::nullopt;
    RegParseError error;
    if (auto file = RegFile::Parse(text, &error))
        return file;
    text.clear();
    if (!MoveAside(path, error))
        return std::nullopt;
    return RegFile{};
}

std::optional<RegFile> LoadForRead() {
    const std::string path = UserRegFilePath();
    if (path.empty())
        return std::nullopt;
    std::string text;
    {
        StoreLock shared(path, LOCK_SH);
        const FileRead status = ReadWholeFile(path, text);
        if (status == FileRead::Absent)
            return RegFile{};
        if (status == FileRead::Failed)
            return std::nullopt;
        if (auto file = RegFile::Parse(text))
            return file;
    }
    // Moving the file aside changes the folder: only under the exclusive lock, and after a fresh
    // look, since another hub may have done it meanwhile.
    StoreLock exclusive(path, LOCK_EX);
    return LoadExclusive(path, text);
}

bool WriteUserValue(std::string_view keyPath, std::string_view valueName, std::uint32_t type,
                    std::span<const std::uint8_t> data) {
    if (!IsStorableName(keyPath) || !IsStorableName(valueName))
        return false;
    const std::string path = UserRegFilePath();
    if (path.empty())
        return false;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return false;

    StoreLock exclusive(path, LOCK_EX);
    std::string oldText;
    std::optional<RegFile> file = LoadExclusive(path, oldText);
    if (!file)
        return false;
    file->SetValue(SectionPath(keyPath), valueName, type, data);
    const std::string newText = file->Serialize();
    if (newText == oldText)
        return true;
    struct stat st {};
    const unsigned mode =
        ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : kNewFileMode;
    return ReplaceFileAtomically(path, newText, mode);
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

FileRead ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileRead::Absent : FileRead::Failed;
    char buf[8192];
    FileRead status = FileRead::Read;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            status = FileRead::Failed;
            break;
        }
    }
    ::close(fd);
    return status;
}

std::string UserRegFilePath() {
    std::string base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (configHome && configHome[0] == '/') {
        base = configHome;
    } else if (home && home[0] != '\0') {
        base = std::string(home) + "/.config";
    } else {
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found ||
            !found->pw_dir || found->pw_dir[0] == '\0')
            return {};
        base = std::string(found->pw_dir) + "/.config";
    }
    return base + "/tshb/user.reg";
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dirFd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<RegValue> RegQuery(RegRoot root, std::string_view keyPath,
                                 std::string_view valueName) {
    if (root == RegRoot::LocalMachine) {
        if (!IsAutorunValue(keyPath, valueName))
            return std::nullopt;
        const std::optional<std::string> program = ReadAutostartEntry();
        if (!program)
            return std::nullopt;
        RegValue value{kRegSz, std::vector<std::uint8_t>(program->begin(), program->end())};
        value.data.push_back(0);
        return value;
    }
    const std::optional<RegFile> file = LoadForRead();
    if (!file)
        return std::nullopt;
    const RegFileValue* value = file->FindValue(SectionPath(keyPath), valueName);
    if (!value)
        return std::nullopt;
    return RegValue{value->type, value->data};
}

bool RegKeyExists(RegRoot root, std::string_view keyPath) {
    if (root == RegRoot::LocalMachine)
        return RegNamesEqual(keyPath, kRunKey);
    const std::optional<RegFile> file = LoadForRead();
    return file && file->FindKey(SectionPath(keyPath)) != nullptr;
}

bool RegSet(RegRoot root, std::string_view keyPath, std::string_view valueName, std::uint32_t type,
            std::span<const std::uint8_t> data) {
    if (root == RegRoot::CurrentUser)
        return WriteUserValue(keyPath, valueName, type, data);
    if (!IsAutorunValue(keyPath, valueName) || type != kRegSz)
        return false;
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return WriteAutostartEntry(std::string(data.begin(), end));
}

} // namespace plat
