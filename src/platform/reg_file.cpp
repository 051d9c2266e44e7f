/*
 * Turns the text of a settings file into keys and values and writes them back as text. Parse cuts
 * the text into lines and walks them once: values go through SetValue into the current section,
 * while comments and lines that do not fit go through KeepLine, so Serialize can put them back in
 * place. ParseExport brings other encodings and the other header into the form Parse takes, then
 * hands over to it. Lookups and additions share two indexes keyed by folded name, which hold
 * positions and therefore rely on keys and values being appended and not reordered.
 */
#include "platform/reg_file.h"

#include <algorithm>
#include <cstdio>

namespace plat {

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kExportHeader = "Windows Registry Editor Version 5.00";
constexpr std::uint32_t kTypeSz = 1;
constexpr std::uint32_t kTypeBinary = 3;
constexpr std::uint32_t kTypeDword = 4;
// Begins with ';', so the next Parse takes a marked line as an ordinary comment: it is neither
// reported again nor marked a second time.
constexpr std::string_view kUnreadableMark = "; unreadable: ";

// Folds A to Z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The form in which names enter both indexes. It has to fold just as RegNamesEqual does, or a
// lookup and a comparison would disagree about the same name.
std::string Folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = FoldCase(c);
    return out;
}

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && RegNamesEqual(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Every CR at the end of a line goes: the file is written with LF alone, and a CR kept in a
// line would be lost at the next read, so that a write of what was read would change it.
std::string_view StripCr(std::string_view s) {
    while (!s.empty() && s.back() == '\r')
        s.remove_suffix(1);
    return s;
}

// Gives -1 for a character that is no hex digit; callers test for that before they use the result
// in arithmetic.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to 8 hex digits, nothing else.
std::optional<std::uint32_t> ParseHexNumber(std::string_view digits) {
    // Eight digits fill 32 bits exactly, so the shift below cannot push out a digit. Leading zeros
    // count too: nine digits are refused even when the number is small.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

// A quoted string starting at text[pos] == '"'; on success pos is just past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view text, std::size_t& pos) {
    // Collects the text with its escapes undone. On failure pos stays as it was. A backslash
    // before anything but a backslash or a quote is an error, so "C:\temp" is refused and has to
    // be written "C:\\temp".
    std::string out;
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"'))
                return std::nullopt;
            out.push_back(text[++i]);
            continue;
        }
        out.push_back(c);
    }
    return std::nullopt;
}

// An empty list is valid and gives no bytes, unlike a malformed one, which gives nothing. "01, ff"
// gives 1 and 255; "01," is refused, because the item after the last comma is empty.
std::optional<std::vector<std::uint8_t>> ParseHexList(std::string_view list) {
    std::vector<std::uint8_t> bytes;
    list = Trim(list);
    if (list.empty())
        return bytes;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = Trim(list.substr(0, comma));
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
        if (comma == std::string_view::npos)
            return bytes;
        list.remove_prefix(comma + 1);
    }
}

// Gives at least one line, even for empty text, which lets Parse look at the first without a
// check. "a\r\nb\n" gives "a", "b" and "". The lines are views, so the text must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t nl = text.find('\n');
        lines.push_back(StripCr(text.substr(0, nl)));
        if (nl == std::string_view::npos)
            return lines;
        text.remove_prefix(nl + 1);
    }
}

// The reverse of ParseQuoted. Line breaks have no escape here, so text that contains one does not
// fit on a line and must not come this way.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ can be written as "text" only when reading it back gives the same bytes: exactly one
// zero, at the end, and no line break that would split the line.
bool IsPlainText(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.back() != 0)
        return false;
    // The range stops before the final zero, which the check above has made sure of. Data of a
    // single zero passes and is written as "".
    return std::none_of(data.begin(), data.end() - 1,
                        [](std::uint8_t b) { return b == 0 || b == '\n' || b == '\r'; });
}

// Picks the short form only where ParseValueLine gets the same type and bytes back from it.
// Anything else carries its type in hex: a dword of two bytes becomes hex(4):, a text without its
// zero hex(1):, and binary data hex(3):.
std::string FormatData(const RegFileValue& value) {
    char buf[32];
    if (value.type == kTypeDword && value.data.size() == 4) {
        // The lowest byte comes first, so 10 00 00 00 is written as dword:00000010. The last byte
        // is made unsigned before its shift, since from 0x80 up it would reach the sign bit of an
        // int.
        const std::uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                (static_cast<std::uint32_t>(value.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        return buf;
    }
    if (value.type == kTypeSz && IsPlainText(value.data))
        return Quote(std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                      value.data.size() - 1));
    std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
    std::string out = buf;
    for (std::size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ",%02x", value.data[i]);
        out += buf;
    }
    return out;
}

bool BeginsEntry(std::string_view trimmedLine) {
    return !trimmedLine.empty() && (trimmedLine.front() == '"' || trimmedLine.front() == '@' ||
                                    trimmedLine.front() == '[' || trimmedLine.front() == ';');
}

// An empty name is the unnamed value, so a line with @ and one with "" lead to the same value.
struct ParsedValue {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Parses the value line at lines[index]; a hex list continued with '\' advances index.
std::optional<ParsedValue> ParseValueLine(const std::vector<std::string_view>& lines,
                                          std::size_t& index, std::string& reason) {
    // The caller has seen that this line begins with a quote or @, so it is not empty. On failure
    // too, index stays on the last line taken in, which tells the caller how many lines to skip
    // together.
    const std::string_view line = Trim(lines[index]);
    ParsedValue value;
    std::size_t pos = 0;
    if (line.front() == '@') {
        pos = 1;
    } else if (auto name = ParseQuoted(line, pos)) {
        value.name = std::move(*name);
    } else {
        reason = "value name malformed";
        return std::nullopt;
    }
    std::string_view rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != '=') {
        reason = "'=' missing after the value name";
        return std::nullopt;
    }
    rest = Trim(rest.substr(1));

    if (!rest.empty() && rest.front() == '"') {
        std::size_t end = 0;
        auto text = ParseQuoted(rest, end);
        // Nothing may follow the closing quote: a line such as "a"="b" ; note is refused as a
        // whole.
        if (!text || end != rest.size()) {
            reason = "text malformed";
            return std::nullopt;
        }
        value.type = kTypeSz;
        value.data.assign(text->begin(), text->end());
        value.data.push_back(0);
        return value;
    }
    if (StartsWithFolded(rest, "dword:")) {
        const auto n = ParseHexNumber(rest.substr(6));
        if (!n) {
            reason = "dword malformed";
            return std::nullopt;
        }
        value.type = kTypeDword;
        // Stored lowest byte first, whatever the machine's byte order: dword:1f gives 1f 00 00 00.
        value.data = {static_cast<std::uint8_t>(*n), static_cast<std::uint8_t>(*n >> 8),
                      static_cast<std::uint8_t>(*n >> 16), static_cast<std::uint8_t>(*n >> 24)};
        return value;
    }
    if (StartsWithFolded(rest, "hex")) {
        rest.remove_prefix(3);
        // Plain hex: means binary; a type in parentheses replaces it below. For hex(2): the
        // closing parenthesis is at 2, so one character is read as the type, and empty parentheses
        // are refused.
        value.type = kTypeBinary;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            const auto type = close == std::string_view::npos
                                  ? std::nullopt
                                  : ParseHexNumber(rest.substr(1, close - 1));
            if (!type) {
                reason = "hex type malformed";
                return std::nullopt;
            }
            value.type = *type;
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            reason = "':' missing after hex";
            return std::nullopt;
        }
        // A copy, because the pieces of several lines are joined here. "01,\" followed by an
        // indented "02" becomes "01,02" before the bytes are parsed.
        std::string list(rest.substr(1));
        while (!list.empty() && list.back() == '\\') {
            list.pop_back();
            if (index + 1 >= lines.size()) {
                reason = "hex data continued past the end of the file";
                return std::nullopt;
            }
            // A continuation holds hex bytes only: a line that begins an entry of its own is not
            // swallowed, so that one broken value cannot take the next one with it.
            if (BeginsEntry(Trim(lines[index + 1]))) {
                reason = "hex data continued into the next entry";
                return std::nullopt;
            }
            list += Trim(lines[++index]);
        }
        auto bytes = ParseHexList(list);
        if (!bytes) {
            reason = "hex data malformed";
            return std::nullopt;
        }
        value.data = std::move(*bytes);
        return value;
    }
    reason = "value data is neither text, dword nor hex";
    return std::nullopt;
}

// Writes one to four bytes, depending on the size of the code: 0x20ac becomes e2 82 ac. Surrogates
// are not checked here; Utf16LeToUtf8 replaces or joins them first.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}

// UTF-16LE to UTF-8; a surrogate without its pair becomes U+FFFD. Nothing for an odd length.
std::optional<std::string> Utf16LeToUtf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    // Joins two bytes, low one first. The step through unsigned char keeps a byte from 0x80 up
    // from turning into a negative number that would fill the upper bits.
    const auto unit = [bytes](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
    };
    constexpr std::uint32_t kReplacement = 0xfffd;
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        // A high half counts only with a low half right after it. The pair d83d de00 gives 0x10000
        // + 0xf400 + 0x200 = 0x1f600, and the low half is then passed over. When the pair is
        // broken, only this unit is replaced and the next is judged by itself.
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units && unit(i + 1) >= 0xdc00 &&
            unit(i + 1) < 0xe000) {
            AppendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u < 0xe000) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

} // namespace

// The sizes are compared first, since std::equal walks b for the length of a.
bool RegNamesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return FoldCase(x) == FoldCase(y);
           });
}

std::optional<RegFile> RegFile::Parse(std::string_view text, RegParseError* error) {
    const std::vector<std::string_view> lines = SplitLines(text);
    // An exact comparison: other case, blanks around the header or a byte-order mark before it
    // make the text unreadable here.
    if (lines.front() != kHeader) {
        if (error)
            *error = RegParseError{1, "no REGEDIT4 header"};
        return std::nullopt;
    }

    RegFile file;
    constexpr std::size_t kNoKey = std::string_view::npos;
    // The section that values go to; none before the first one and under one that cannot be
    // read, whose values cannot be told apart from those of any other key.
    std::size_t section = kNoKey;
    bool sectionUnreadable = false;
    // Where kept lines go: the last section that could be read, as they stand in the file.
    std::size_t keepIn = kNoKey;
    // Reports a run of lines once, with its first line counted from 1, but keeps each line of it
    // as a comment of its own. The lines go wherever keepIn points at the time of the call.
    const auto skip = [&](std::size_t first, std::size_t last, std::string reason) {
        file.m_skipped.push_back(RegParseError{static_cast<int>(first + 1), std::move(reason)});
        for (std::size_t i = first; i <= last; ++i)
            file.KeepLine(keepIn, std::string(kUnreadableMark) + std::string(lines[i]));
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = Trim(lines[i]);
        if (line.empty())
            continue;
        if (line.front() == ';') {
            // The line goes in untrimmed, so the indentation of a comment survives the next write.
            file.KeepLine(keepIn, std::string(lines[i]));
            continue;
        }
        if (line.front() == '[') {
            // The shortest section is "[a]". A line starting with "[-", which in registry files
            // deletes a key, is refused as well, and the values under it are not added to the
            // section before it.
            if (line.size() < 3 || line.back() != ']' || line[1] == '-') {
                // keepIn stays where it is, so the bad section line and the values under it end up
                // as comments at the end of the last readable section, in their old order.
                section = kNoKey;
                sectionUnreadable = true;
                skip(i, i, "section name malformed");
                continue;
            }
            // A path that appeared before, in whatever case, leads back to its first section, so
            // repeated sections merge into one.
            section = file.FindOrAddKey(line.substr(1, line.size() - 2));
            sectionUnreadable = false;
            keepIn = section;
            continue;
        }
        if (line.front() == '"' || line.front() == '@') {
            const std::size_t first = i;
            std::string reason;
            // Parsed even without a section to put it in, because this moves i past the
            // continuation lines; otherwise each of them would be reported as a line of its own.
            auto value = ParseValueLine(lines, i, reason);
            // The missing section is tested first, so it is the reason given even when the value
            // is malformed too.
            if (section == kNoKey)
                skip(first, i,
                     sectionUnreadable ? "value line under a section name that cannot be read"
                                       : "value line outside any section");
            else if (!value)
                skip(first, i, std::move(reason));
            else
                file.SetValue(file.m_keys[section].path, value->name, value->type, value->data);
            continue;
        }
        skip(i, i, "neither a section, a value, a comment nor blank");
    }
    return file;
}

std::optional<RegFile> RegFile::ParseExport(std::string_view bytes, std::string* kind,
                                            RegParseError* error) {
    std::string text;
    std::string encoding;
    // The registry editor writes UTF-16LE with its byte-order mark; a file that lost the mark
    // on the way still starts with an ASCII letter and a zero byte.
    if (bytes.starts_with("\xff\xfe") ||
        (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0')) {
        const bool marked = bytes.starts_with("\xff\xfe");
        auto decoded = Utf16LeToUtf8(bytes.substr(marked ? 2 : 0));
        if (!decoded) {
            if (error)
                *error = RegParseError{1, "UTF-16 text of an odd number of bytes"};
            return std::nullopt;
        }
        text = std::move(*decoded);
        encoding = marked ? "UTF-16LE" : "UTF-16LE without a byte-order mark";
    } else if (bytes.starts_with("\xef\xbb\xbf")) {
        text = bytes.substr(3);
        encoding = "UTF-8";
    } else {
        text = bytes;
        encoding = "8-bit text";
    }
    const std::size_t firstEnd = text.find('\n');
    const std::string_view first = StripCr(std::string_view(text).substr(0, firstEnd));
    if (first != kExportHeader && first != kHeader) {
        if (error)
            *error = RegParseError{1, "neither a REGEDIT4 nor a registry editor header"};
        return std::nullopt;
    }
    if (kind)
        *kind = std::string(first) + ", " + encoding;
    // Begins with the line break itself, so only the header is swapped and the line numbers that
    // Parse reports still fit the exported file. A file of just the header has no rest.
    const std::string rest = firstEnd == std::string::npos ? std::string() : text.substr(firstEnd);
    return Parse(std::string(kHeader) + rest, error);
}

std::string RegFile::Serialize() const {
    // The layout is fixed so that reading this text and writing it again gives the same text;
    // WriteUserValue compares the two to see whether a write is needed.
    std::string out = std::string(kHeader) + "\n\n";
    for (const std::string& line : m_preamble)
        out += line + "\n";
    if (!m_preamble.empty())
        out += "\n";
    for (const RegFileKey& key : m_keys) {
        out += "[" + key.path + "]\n";
        auto kept = key.kept.begin();
        // Runs one step past the last value to write the lines that stand after it. With two
        // values, a comment at the end has before == 2 and comes out at i == 2, just ahead of the
        // break.
        for (std::size_t i = 0; i <= key.values.size(); ++i) {
            // One forward pass is enough, because KeepLine appends with a count of values that
            // only grows, leaving kept in ascending order of before.
            for (; kept != key.kept.end() && kept->before <= i; ++kept)
                out += kept->text + "\n";
            if (i == key.values.size())
                break;
            const RegFileValue& value = key.values[i];
            out += value.name.empty() ? std::string("@") : Quote(value.name);
            out += "=" + FormatData(value) + "\n";
        }
        out += "\n";
    }
    return out;
}

// The pointer leads into m_keys, so it must not be used after a SetValue that adds a section,
// which may move them.
const RegFileKey* RegFile::FindKey(std::string_view path) const {
    const auto it = m_keyIndex.find(Folded(path));
    return it == m_keyIndex.end() ? nullptr : &m_keys[it->second];
}

const RegFileValue* RegFile::FindValue(std::string_view path, std::string_view name) const {
    const auto key = m_keyIndex.find(Folded(path));
    if (key == m_keyIndex.end())
        return nullptr;
    // Both vectors use the same position for a key, so the index found for the path also selects
    // its table of value names.
    const auto& names = m_valueIndex[key->second];
    const auto it = names.find(Folded(name));
    return it == names.end() ? nullptr : &m_keys[key->second].values[it->second];
}

void RegFile::SetValue(std::string_view path, std::string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data) {
    const std::size_t index = FindOrAddKey(path);
    // Taken only after FindOrAddKey, which can move the keys. Parse passes a path that lies inside
    // m_keys itself; that works because the section exists already and nothing is added.
    RegFileKey& key = m_keys[index];
    // The size before the push is the position the new value will get. A name already present
    // keeps its place and spelling and gets the new type and data, so of two lines with one name
    // the later wins.
    const auto [it, added] = m_valueIndex[index].try_emplace(Folded(name), key.values.size());
    if (added)
        key.values.push_back(RegFileValue{std::string(name), 0, {}});
    RegFileValue& value = key.values[it->second];
    value.type = type;
    value.data.assign(data.begin(), data.end());
}

std::size_t RegFile::FindOrAddKey(std::string_view path) {
    const auto [it, added] = m_keyIndex.try_emplace(Folded(path), m_keys.size());
    if (added) {
        m_keys.push_back(RegFileKey{std::string(path), {}, {}});
        // Grows together with m_keys; without this step the new key would have no table of value
        // names at its position.
        m_valueIndex.emplace_back();
    }
    return it->second;
}

void RegFile::KeepLine(std::size_t key, std::string text) {
    // npos is beyond any position, so lines ahead of the first section land in the preamble.
    if (key >= m_keys.size()) {
        m_preamble.push_back(std::move(text));
        return;
    }
    RegFileKey& section = m_keys[key];
    // The number of values so far is the position of the next one: after two values the line gets
    // before == 2 and stays between the second and a third added later.
    section.kept.push_back(RegFileKeptLine{section.values.size(), std::move(text)});
}

} // namespace plat
