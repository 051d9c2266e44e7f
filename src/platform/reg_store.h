#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The registry that the settings live in, on a system that has none.
//
// CurrentUser is the file ${XDG_CONFIG_HOME:-$HOME/.config}/tshb/user.reg in REGEDIT4 text (see
// RegFile). The environment is read at every operation. Every write is a read-modify-write of
// the whole file under an exclusive flock on user.reg.lock beside it, written to a temporary
// file and renamed over the old one, so two hubs, or a hub and an editor, keep each other's
// values. A user.reg that is a symbolic link stays one: the file it points to is replaced in its
// own folder (a dangling link is written through, creating that file); the lock stays beside
// user.reg. Nothing is cached: each operation reads the file afresh, once, in time proportional
// to its size; unless the process keeps the root in memory (RegMirror, as the hub does).
//
// A settings file is a few kilobytes of text, and an unattended hub must come back from a reboot
// with its units; so, each time with one line on stderr:
// - a line that cannot be read (a typo in one value) is skipped and every other value is used;
//   a copy of the file as it was is kept as user.reg.bad-<timestamp> (once for the same
//   content), and the next write keeps the line as the comment "; unreadable: <line>";
// - a file that is not REGEDIT4 at all, or a regular file larger than kMaxSettingsFileBytes, is
//   moved aside as user.reg.bad-<timestamp> and the store starts empty;
// - a directory, FIFO, device or socket in its place is not read (nothing blocks, nothing
//   endless is read) and is left where it is; settings are then neither read nor written.
//
// LocalMachine holds only the autorun entry: the value "TSHB" in
// "software\microsoft\windows\currentversion\run", kept as an XDG autostart entry (autostart.h).
//
// Key paths and value names are case-insensitive and keep the case they were created with.
enum class RegRoot { CurrentUser, LocalMachine };

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// The value's type and data, or nothing when the key or the value does not exist.
std::optional<RegValue> RegQuery(RegRoot root, std::string_view keyPath,
                                 std::string_view valueName);

// Whether the key can be opened for reading.
bool RegKeyExists(RegRoot root, std::string_view keyPath);

// Creates the key as needed and sets the value. False when nothing was written.
bool RegSet(RegRoot root, std::string_view keyPath, std::string_view valueName, std::uint32_t type,
            std::span<const std::uint8_t> data);

// Where the CurrentUser root lives now; empty when neither XDG_CONFIG_HOME nor a home is known.
std::string UserRegFilePath();

// The most a settings file (or an autostart entry) may hold.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;

// File helpers shared with the autostart entry.
enum class FileRead { Absent, Read, Failed, NotAFile, TooLarge };
// Reads a regular file of at most maxBytes whole. Anything else at path is not read: NotAFile
// for a directory, FIFO, device or socket (never opened in a way that blocks), TooLarge for a
// larger file.
FileRead ReadRegularFile(const std::string& path, std::string& text, std::size_t maxBytes);
// ReadRegularFile with kMaxSettingsFileBytes, where NotAFile and TooLarge count as Failed.
FileRead ReadWholeFile(const std::string& path, std::string& text);

// Replaces the file at path with content: a temporary file in the same folder, fsync, rename.
// For a symbolic link it is the file at the end of the links that is replaced, in its own
// folder, and the link stays (a dangling link gets its file). The folder must exist. False (and
// the old file untouched) on any failure.
bool ReplaceFileAtomically(const std::string& linkOrFile, std::string_view content, unsigned mode);
// ReplaceFileAtomically, made only while the file still holds `expected` (nullopt: no check)
// at the moment of the rename: an editor that takes no lock (an administrator's) may have saved
// since the caller read it. kChanged leaves the file as that editor saved it.
enum class Replace { kReplaced, kChanged, kFailed };
Replace ReplaceFileIfUnchanged(const std::string& linkOrFile, std::string_view content,
                               unsigned mode, const std::optional<std::string>& expected);

// The file's own side, for a process that keeps the CurrentUser root in memory (RegMirror).
class RegFile;

// One value to write under CurrentUser. With onlyIfStill, the write is made only while the file
// still holds that (nothing: the value is still absent), so that a writer whose copy was old
// does not undo what another program stored meanwhile.
struct RegWrite {
    std::string keyPath;
    std::string valueName;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::optional<RegValue>> onlyIfStill;
};

// The CurrentUser root as RegQuery reads it, under the store's lock (a bad file moved aside and
// so on). Nothing when the file cannot be used, or when stop came while another program held
// the lock (stopped, when given, is then set).
std::optional<RegFile> LoadUserRoot(std::stop_token stop = {}, bool* stopped = nullptr);
// The writes, in order, in one read-modify-write of the file under the store's lock; the file
// as it is afterwards, or nothing when nothing was written (or stop came first).
std::optional<RegFile> StoreUserValues(std::span<const RegWrite> writes, std::stop_token stop = {});
// Lookups and changes in a root held in memory, with the store's key paths.
std::optional<RegValue> QueryIn(const RegFile& file, std::string_view keyPath,
                                std::string_view valueName);
bool KeyExistsIn(const RegFile& file, std::string_view keyPath);
void SetIn(RegFile& file, const RegWrite& write);
// Whether the names fit on one line of the file.
bool IsStorableWrite(std::string_view keyPath, std::string_view valueName);

} // namespace plat
