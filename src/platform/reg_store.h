#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
// to its size.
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

} // namespace plat
