#include "platform/reg_store.h"

#include "platform/autostart.h"
#include "platform/reg_file.h"
#include "platform/reg_mirror.h"
#include "platform/write_all.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr std::string_view kUserRoot = "HKEY_CURRENT_USER";
constexpr std::string_view kRunKey = "software\\microsoft\\windows\\currentversion\\run";
constexpr std::string_view kAutorunValue = "TSHB";
constexpr unsigned kNewFileMode = 0600;
// Tries of a store whose file an editor saved while the new text was on its way.
constexpr int kStoreAttempts = 3;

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
// is better than losing the setting. With a stop token that can stop, the wait for a lock that
// another program holds ends with the stop (Stopped() then says so, and nothing is locked);
// without, it lasts as long as the other program holds the lock.
class StoreLock final {
public:
    StoreLock(const std::string& settingsPath, int operation, std::stop_token stop = {}) {
        const std::string lockPath = settingsPath + ".lock";
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
        if (m_fd < 0)
            m_fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        if (!stop.stop_possible()) {
            while (::flock(m_fd, operation) != 0 && errno == EINTR) {
            }
            return;
        }
        // flock cannot be woken by a stop: the lock is tried again every few milliseconds.
        constexpr auto kRetry = std::chrono::milliseconds(5);
        std::mutex sleepGuard; // nothing but the wait's own
        std::condition_variable_any sleep;
        std::unique_lock sleeping(sleepGuard);
        while (::flock(m_fd, operation | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return; // unlocked, as when the lock file cannot be had
            if (stop.stop_requested() ||
                sleep.wait_for(sleeping, stop, kRetry, [] { return false; }) ||
                stop.stop_requested()) {
                m_stopped = true;
                Release();
                return;
            }
        }
    }
    ~StoreLock() { Release(); }
    [[nodiscard]] bool Stopped() const { return m_stopped; }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void Release() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_stopped = false;
};

std::string TimestampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// One line on stderr, once per process for the same words: the store reads the file for every
// value, and a file that stays unusable would otherwise say so for each of them.
void TellOnce(const std::string& line) {
    static std::mutex toldGuard; // told
    static std::set<std::string> told;
    const std::lock_guard lock(toldGuard);
    if (told.size() >= 64)
        told.clear();
    if (told.insert(line).second)
        std::fprintf(stderr, "%s\n", line.c_str());
}

// Where what is written to path lands: path itself, or for a symbolic link (dotfile managers keep
// the settings file as a link into a folder of their own) the name at the end of its links,
// which need not exist yet: a dangling link is written through, so the file it names is
// created. Nothing for links that do not end (a loop, or a chain longer than the system's).
std::optional<std::string> WriteTarget(const std::string& path) {
    constexpr int kMaxLinks = 40; // the kernel's own limit for one lookup
    std::string current = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
            return std::nullopt;
        const std::string link(buf, static_cast<std::size_t>(n));
        // A relative link is relative to the folder that holds it.
        current = link.front() == '/'
                      ? link
                      : (std::filesystem::path(current).parent_path() / link).string();
    }
    return std::nullopt;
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

// Tries place(target) with path<suffix><timestamp> (path.bad-<timestamp> unless told), then with
// -2, -3, ... appended while the name is taken (errno EEXIST). The name used, or nothing.
template <typename Place>
std::optional<std::string> PlaceAside(const std::string& path, Place place,
                                      std::string_view suffix = ".bad-") {
    const std::string base = path + std::string(suffix) + TimestampNow();
    std::string target = base;
    bool placed = place(target);
    for (int n = 2; !placed && errno == EEXIST && n < 100; ++n) {
        target = base + "-" + std::to_string(n);
        placed = place(target);
    }
    return placed ? std::optional<std::string>(target) : std::nullopt;
}

// Keeps a settings file that cannot be used for the user to look at instead of overwriting it.
// problem completes "settings file <path> ...".
bool MoveAside(const std::string& path, const std::string& problem) {
    // Behind a link the file itself is moved, beside itself: the link stays, dangling until the
    // next write creates the file again.
    const std::optional<std::string> file = WriteTarget(path);
    const auto target =
        file ? PlaceAside(*file,
                          [&file](const std::string& name) { return RenameNoReplace(*file, name); })
             : std::nullopt;
    if (target) {
        std::fprintf(stderr,
                     "tshb: settings file %s %s; moved it aside as %s and starting with empty "
                     "settings\n",
                     path.c_str(), problem.c_str(), target->c_str());
    } else {
        TellOnce("tshb: settings file " + path + " " + problem +
                 " and cannot be moved aside; settings are neither read nor written");
    }
    return target.has_value();
}

std::string WhatItIs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "not a file";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "not a regular file";
}

void TellNotAFile(const std::string& path) {
    TellOnce("tshb: settings file " + path + " is " + WhatItIs(path) +
             ", not a file; settings are neither read nor written");
}

std::string TooLargeProblem(const std::string& path) {
    struct stat st {};
    const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    return "is larger than 1 MiB (" + std::to_string(size) + " bytes)";
}

// Whether a file path.bad-* beside path holds exactly text already.
bool CopyAlreadyKept(const std::string& path, std::string_view text) {
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + ".bad-";
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec);
    // A folder that someone filled with thousands of copies is not searched to its end.
    for (int seen = 0; !ec && it != std::filesystem::directory_iterator() && seen < 1000;
         it.increment(ec), ++seen) {
        if (!it->path().filename().string().starts_with(prefix))
            continue;
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError) || it->file_size(sizeError) != text.size())
            continue;
        std::string kept;
        if (ReadRegularFile(it->path().string(), kept, kMaxSettingsFileBytes) == FileRead::Read &&
            kept == text)
            return true;
    }
    return false;
}

// A new file with content, never replacing one.
bool WriteNewFile(const std::string& target, std::string_view content) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(target.c_str());
        errno = EIO;
        return false;
    }
    return true;
}

std::string DescribeSkipped(const std::vector<RegParseError>& skipped) {
    constexpr std::size_t kNamed = 3;
    std::string out = skipped.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < skipped.size() && i < kNamed; ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(skipped[i].line) + " (" + skipped[i].reason + ")";
    }
    if (skipped.size() > kNamed)
        out += " and " + std::to_string(skipped.size() - kNamed) + " more";
    return out;
}

// A file that was read with some lines skipped: a copy of it as it was, unless one with the
// same content is there already, and one line that names the skipped lines.
void KeepCopyOfPartlyRead(const std::string& path, std::string_view text,
                          const std::vector<RegParseError>& skipped) {
    if (CopyAlreadyKept(path, text))
        return;
    const std::string said = "tshb: settings file " + path + ": " + DescribeSkipped(skipped) +
                             " cannot be read and " + (skipped.size() == 1 ? "is" : "are") +
                             " skipped; the other settings are used";
    const auto target =
        PlaceAside(path, [text](const std::string& name) { return WriteNewFile(name, text); });
    if (target)
        std::fprintf(stderr, "%s; the file as it was is kept as %s\n", said.c_str(),
                     target->c_str());
    else
        TellOnce(said + "; no copy of the file as it was could be kept");
}

enum class Import { NotAnExport, Converted, Failed };

// A file exported by the Windows registry editor, read as the same values: the original is kept
// as path.imported-<timestamp>, the file is written again as REGEDIT4, and one line says so.
// Failed (with one line) when it cannot be converted without losing the original.
Import ImportExport(const std::string& path, std::string_view text, std::optional<RegFile>& file) {
    std::string kind;
    file = RegFile::ParseExport(text, &kind);
    if (!file)
        return Import::NotAnExport;
    const auto kept = PlaceAside(
        path, [text](const std::string& name) { return WriteNewFile(name, text); }, ".imported-");
    struct stat st {};
    const unsigned mode =
        ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : kNewFileMode;
    if (!kept || !ReplaceFileAtomically(path, file->Serialize(), mode)) {
        if (kept)
            ::unlink(kept->c_str());
        TellOnce("tshb: settings file " + path + " is a Windows registry export (" + kind +
                 ") that cannot be converted here; settings are neither read nor written");
        file.reset();
        return Import::Failed;
    }
    std::string skipped;
    if (const auto& lines = file->SkippedLines(); !lines.empty())
        skipped = "; " + DescribeSkipped(lines) + " could not be read and " +
                  (lines.size() == 1 ? "is" : "are") + " kept as comments";
    std::fprintf(stderr,
                 "tshb: settings file %s is a Windows registry export (%s): converted it to "
                 "REGEDIT4%s; the original is kept as %s\n",
                 path.c_str(), kind.c_str(), skipped.c_str(), kept->c_str());
    return Import::Converted;
}

// The current settings under an exclusive lock, with a bad file moved aside first. text is what
// the file held (empty when absent or moved aside). Nothing when the file cannot be used.
std::optional<RegFile> LoadExclusive(const std::string& path, std::string& text) {
    const FileRead status = ReadRegularFile(path, text, kMaxSettingsFileBytes);
    switch (status) {
    case FileRead::Absent:
        return RegFile{};
    case FileRead::Failed:
        return std::nullopt;
    case FileRead::NotAFile:
        TellNotAFile(path);
        return std::nullopt;
    case FileRead::TooLarge:
        text.clear();
        if (!MoveAside(path, TooLargeProblem(path)))
            return std::nullopt;
        return RegFile{};
    case FileRead::Read:
        break;
    }
    RegParseError error;
    auto file = RegFile::Parse(text, &error);
    if (!file) {
        std::optional<RegFile> imported;
        switch (ImportExport(path, text, imported)) {
        case Import::Converted:
            // What the file holds now.
            text = imported->Serialize();
            return imported;
        case Import::Failed:
            return std::nullopt;
        case Import::NotAnExport:
            break;
        }
        text.clear();
        if (!MoveAside(path, "cannot be parsed (line " + std::to_string(error.line) + ": " +
                                 error.reason + ")"))
            return std::nullopt;
        return RegFile{};
    }
    if (!file->SkippedLines().empty())
        KeepCopyOfPartlyRead(path, text, file->SkippedLines());
    return file;
}

} // namespace

std::optional<RegFile> LoadUserRoot(std::stop_token stop, bool* stopped) {
    const std::string path = UserRegFilePath();
    if (path.empty())
        return std::nullopt;
    std::string text;
    {
        StoreLock shared(path, LOCK_SH, stop);
        if (shared.Stopped()) {
            if (stopped != nullptr)
                *stopped = true;
            return std::nullopt;
        }
        switch (ReadRegularFile(path, text, kMaxSettingsFileBytes)) {
        case FileRead::Absent:
            return RegFile{};
        case FileRead::Failed:
            return std::nullopt;
        case FileRead::NotAFile:
            TellNotAFile(path);
            return std::nullopt;
        case FileRead::TooLarge:
            break;
        case FileRead::Read:
            if (auto file = RegFile::Parse(text); file && file->SkippedLines().empty())
                return file;
            break;
        }
    }
    // Moving the file aside or keeping a copy changes the folder: only under the exclusive lock,
    // and after a fresh look, since another hub may have done it meanwhile.
    StoreLock exclusive(path, LOCK_EX, stop);
    if (exclusive.Stopped()) {
        if (stopped != nullptr)
            *stopped = true;
        return std::nullopt;
    }
    return LoadExclusive(path, text);
}

namespace {

bool SameValue(const std::optional<RegValue>& a, const std::optional<RegValue>& b) {
    return a.has_value() == b.has_value() && (!a || (a->type == b->type && a->data == b->data));
}

} // namespace

std::optional<RegFile> StoreUserValues(std::span<const RegWrite> writes, std::stop_token stop) {
    for (const RegWrite& write : writes)
        if (!IsStorableWrite(write.keyPath, write.valueName))
            return std::nullopt;
    const std::string path = UserRegFilePath();
    if (path.empty())
        return std::nullopt;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return std::nullopt;

    StoreLock exclusive(path, LOCK_EX, stop);
    if (exclusive.Stopped())
        return std::nullopt;
    // Another program of ours waits for the lock; an editor by hand does not, and may save while
    // the new text is on its way to the disk: then the writes go onto what it saved.
    for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
        std::string oldText;
        std::optional<RegFile> file = LoadExclusive(path, oldText);
        if (!file)
            return std::nullopt;
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
        for (const RegWrite& write : writes) {
            // A value that another program changed since the writer's copy was read is left as
            // that program wrote it.
            if (write.onlyIfStill &&
                !SameValue(QueryIn(*file, write.keyPath, write.valueName), *write.onlyIfStill))
                continue;
            SetIn(*file, write);
        }
        const std::string newText = file->Serialize();
        if (newText == oldText)
            return file;
        struct stat st {};
        const unsigned mode = ::stat(path.c_str(), &st) == 0
                                  ? static_cast<unsigned>(st.st_mode & 07777)
                                  : kNewFileMode;
        switch (ReplaceFileIfUnchanged(path, newText, mode,
                                       existed ? std::optional(oldText) : std::nullopt)) {
        case Replace::kReplaced:
            return file;
        case Replace::kFailed:
            return std::nullopt;
        case Replace::kChanged:
            break;
        }
    }
    return std::nullopt;
}

std::optional<RegValue> QueryIn(const RegFile& file, std::string_view keyPath,
                                std::string_view valueName) {
    const RegFileValue* value = file.FindValue(SectionPath(keyPath), valueName);
    if (!value)
        return std::nullopt;
    return RegValue{value->type, value->data};
}

bool KeyExistsIn(const RegFile& file, std::string_view keyPath) {
    return file.FindKey(SectionPath(keyPath)) != nullptr;
}

bool IsStorableWrite(std::string_view keyPath, std::string_view valueName) {
    return IsStorableName(keyPath) && IsStorableName(valueName);
}

void SetIn(RegFile& file, const RegWrite& write) {
    file.SetValue(SectionPath(write.keyPath), write.valueName, write.type, write.data);
}

FileRead ReadRegularFile(const std::string& path, std::string& text, std::size_t maxBytes) {
    text.clear();
    // A look before opening: opening a FIFO waits for a writer, and opening a device may do
    // things of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileRead::Absent : FileRead::Failed;
    if (!S_ISREG(st.st_mode))
        return FileRead::NotAFile;
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        return FileRead::TooLarge;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? FileRead::Absent : FileRead::Failed;
    // The name may have been given to something else since the look.
    FileRead status = FileRead::Read;
    if (::fstat(fd, &st) != 0)
        status = FileRead::Failed;
    else if (!S_ISREG(st.st_mode))
        status = FileRead::NotAFile;
    else
        text.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
    char buf[65536];
    while (status == FileRead::Read) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            // A file that grows while it is read is cut off at the limit all the same.
            if (text.size() > maxBytes)
                status = FileRead::TooLarge;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            status = FileRead::Failed;
        }
    }
    ::close(fd);
    if (status != FileRead::Read)
        text.clear();
    return status;
}

FileRead ReadWholeFile(const std::string& path, std::string& text) {
    const FileRead status = ReadRegularFile(path, text, kMaxSettingsFileBytes);
    return status == FileRead::NotAFile || status == FileRead::TooLarge ? FileRead::Failed : status;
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

bool ReplaceFileAtomically(const std::string& linkOrFile, std::string_view content, unsigned mode) {
    return ReplaceFileIfUnchanged(linkOrFile, content, mode, std::nullopt) == Replace::kReplaced;
}

Replace ReplaceFileIfUnchanged(const std::string& linkOrFile, std::string_view content,
                               unsigned mode, const std::optional<std::string>& expected) {
    // The new file takes the place of the one a link points to, in that file's folder: renamed
    // onto the link's own name it would put a file where the link was.
    const std::optional<std::string> target = WriteTarget(linkOrFile);
    if (!target)
        return Replace::kFailed;
    const std::string& path = *target;
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Replace::kFailed;
    const bool written = WriteAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (written && closed && expected) {
        std::string now;
        const FileRead read = ReadRegularFile(path, now, kMaxSettingsFileBytes);
        if (read != FileRead::Read || now != *expected) {
            ::unlink(temp.c_str());
            return Replace::kChanged;
        }
    }
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return Replace::kFailed;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dirFd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return Replace::kReplaced;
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
    if (auto mirrored = RegMirror::Query(keyPath, valueName))
        return *mirrored;
    const std::optional<RegFile> file = LoadUserRoot();
    if (!file)
        return std::nullopt;
    return QueryIn(*file, keyPath, valueName);
}

bool RegKeyExists(RegRoot root, std::string_view keyPath) {
    if (root == RegRoot::LocalMachine)
        return RegNamesEqual(keyPath, kRunKey);
    if (auto mirrored = RegMirror::KeyExists(keyPath))
        return *mirrored;
    const std::optional<RegFile> file = LoadUserRoot();
    return file && KeyExistsIn(*file, keyPath);
}

bool RegSet(RegRoot root, std::string_view keyPath, std::string_view valueName, std::uint32_t type,
            std::span<const std::uint8_t> data) {
    if (root == RegRoot::CurrentUser) {
        if (auto mirrored = RegMirror::Set(keyPath, valueName, type, data))
            return *mirrored;
        const RegWrite write{std::string(keyPath), std::string(valueName), type,
                             std::vector<std::uint8_t>(data.begin(), data.end()), std::nullopt};
        return StoreUserValues({&write, 1}).has_value();
    }
    if (!IsAutorunValue(keyPath, valueName) || type != kRegSz)
        return false;
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return WriteAutostartEntry(std::string(data.begin(), end));
}

} // namespace plat
