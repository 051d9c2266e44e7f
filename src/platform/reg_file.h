#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// One value of a key as the settings file holds it: the name keeps the case it was first written
// with, the data is raw bytes (a REG_SZ includes its terminating zero).
struct RegFileValue {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// One section of the file. The path includes the root, "HKEY_CURRENT_USER\Software\...".
struct RegFileKey {
    std::string path;
    std::vector<RegFileValue> values;
};

// Where and why a settings file could not be read.
struct RegParseError {
    int line = 0;
    std::string reason;
};

// The settings file as a REGEDIT4 text document: parsing, lookup with case-insensitive names,
// and writing back in a fixed layout. Knows nothing about files or locks.
//
// Accepted text: the first line is exactly "REGEDIT4"; every further line, with spaces and tabs
// around it ignored, is blank, a comment (";..."), a section ("[path]", path not starting with
// '-'), or a value line inside a section: a name ("\"...\"" with the escapes \\ and \", or @ for
// the unnamed value), '=', and one of
//   "text"              REG_SZ, same escapes, stored with a terminating zero
//   dword:1 to 8 hex digits
//   hex:bytes / hex(N):bytes   N in hex; bytes are two hex digits each, comma-separated, and a
//                       line ending in '\' continues on the next line
// Lines may end in CR LF. Anything else makes the whole file unparsable.
class RegFile final {
public:
    static std::optional<RegFile> Parse(std::string_view text, RegParseError* error = nullptr);

    // "REGEDIT4", a blank line, then each section with its values and a blank line after it.
    [[nodiscard]] std::string Serialize() const;

    [[nodiscard]] const RegFileKey* FindKey(std::string_view path) const;
    [[nodiscard]] const RegFileValue* FindValue(std::string_view path, std::string_view name) const;

    // Creates the section and the value as needed; existing names keep their case.
    void SetValue(std::string_view path, std::string_view name, std::uint32_t type,
                  std::span<const std::uint8_t> data);

private:
    RegFileKey& FindOrAddKey(std::string_view path);

    std::vector<RegFileKey> m_keys;
};

// Registry names compare without regard to ASCII case.
[[nodiscard]] bool RegNamesEqual(std::string_view a, std::string_view b);

} // namespace plat
