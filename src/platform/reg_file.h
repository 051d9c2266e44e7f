#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat {

// One value of a key as the settings file holds it: the name keeps the case it was first written
// with, the data is raw bytes (a REG_SZ includes its terminating zero).
struct RegFileValue {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// A line of the file that is not a value of its section, kept so that writing the file back does
// not lose what a user wrote there: a comment as it stands, or a line that could not be read,
// turned into a comment. It stands before the value with index `before` in its section.
struct RegFileKeptLine {
    std::size_t before = 0;
    std::string text;
};

// One section of the file. The path includes the root, "HKEY_CURRENT_USER\Software\...".
struct RegFileKey {
    std::string path;
    std::vector<RegFileValue> values;
    std::vector<RegFileKeptLine> kept;
};

// Where and why (part of) a settings file could not be read.
struct RegParseError {
    int line = 0;
    std::string reason;
};

// The settings file as a REGEDIT4 text document: parsing, lookup with case-insensitive names,
// and writing back in a fixed layout. Knows nothing about files or locks. Parsing, lookup and
// writing take time in proportion to the size of the file.
//
// Accepted text: the first line is exactly "REGEDIT4"; every further line, with spaces and tabs
// around it ignored, is blank, a comment (";..."), a section ("[path]", path not starting with
// '-'), or a value line inside a section: a name ("\"...\"" with the escapes \\ and \", or @ for
// the unnamed value), '=', and one of
//   "text"              REG_SZ, same escapes, stored with a terminating zero
//   dword:1 to 8 hex digits
//   hex:bytes / hex(N):bytes   N in hex; bytes are two hex digits each, comma-separated, and a
//                       line ending in '\' continues on the next line (not into a line that
//                       begins a value, a section or a comment)
// Lines may end in CR LF. A file without the header cannot be read at all. Any other line that
// does not fit (a typo in one value, a value outside any section, a malformed section line and
// the values under it) is skipped and reported in SkippedLines(); every value that fits is read.
// Comments are kept; a skipped line is kept as the comment "; unreadable: <line>", so that the
// next write of the file leaves the user's text in place instead of deleting it.
class RegFile final {
public:
    // Nothing only when the text is not a REGEDIT4 file; error then says why.
    static std::optional<RegFile> Parse(std::string_view text, RegParseError* error = nullptr);

    // A file as the Windows registry editor exports it: "Windows Registry Editor Version 5.00"
    // (or "REGEDIT4") as the first line, in UTF-16LE with or without its byte-order mark, or in
    // 8-bit text with or without a UTF-8 byte-order mark. The lines after the header read as in
    // Parse. Text, names and key paths come out in UTF-8 (8-bit text stays as it stands);
    // the data of hex values (hex(2), hex(7) and the like) are kept byte for byte. Nothing when
    // the text is none of these; error then says why. kind, when given, names the header and the
    // encoding for a message.
    static std::optional<RegFile> ParseExport(std::string_view bytes, std::string* kind = nullptr,
                                              RegParseError* error = nullptr);

    // "REGEDIT4", a blank line, the comments before the first section, then each section with
    // its values and kept lines and a blank line after it.
    [[nodiscard]] std::string Serialize() const;

    [[nodiscard]] const std::vector<RegFileKey>& Keys() const { return m_keys; }
    [[nodiscard]] const RegFileKey* FindKey(std::string_view path) const;
    [[nodiscard]] const RegFileValue* FindValue(std::string_view path, std::string_view name) const;

    // Creates the section and the value as needed; existing names keep their case.
    void SetValue(std::string_view path, std::string_view name, std::uint32_t type,
                  std::span<const std::uint8_t> data);

    // The lines that Parse skipped, in file order, each with its first line number.
    [[nodiscard]] const std::vector<RegParseError>& SkippedLines() const { return m_skipped; }

private:
    std::size_t FindOrAddKey(std::string_view path);
    // Keeps text in the key with this index, after its values so far; npos: before any section.
    void KeepLine(std::size_t key, std::string text);

    std::vector<std::string> m_preamble; // kept lines before the first section
    std::vector<RegFileKey> m_keys;
    // Lookup by name with ASCII case folded: paths to indexes into m_keys, and for each key its
    // value names to indexes into its values.
    std::unordered_map<std::string, std::size_t> m_keyIndex;
    std::vector<std::unordered_map<std::string, std::size_t>> m_valueIndex;
    std::vector<RegParseError> m_skipped;
};

// Registry names compare without regard to ASCII case.
[[nodiscard]] bool RegNamesEqual(std::string_view a, std::string_view b);

} // namespace plat
