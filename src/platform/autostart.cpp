/*
 * Turns a program path into the text of a desktop entry and back again. Reading splits the file
 * into lines, finds the range of its main group and decodes the Exec value there. Writing always
 * reads first, builds the complete new text in memory and replaces the file only when that text
 * differs. ExecValueFor and ProgramOfExec are inverses, so a change to the escaping in one needs
 * the matching change in the other. Nothing is cached between calls.
 */
#include "platform/autostart.h"

#include "platform/reg_store.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace plat {

namespace {

constexpr std::string_view kGroupHeader = "[Desktop Entry]";
constexpr std::string_view kEntryName = "TSHB.desktop";
constexpr unsigned kEntryMode = 0644; // every user's session reads it

// The result is a view into the caller's text and lives no longer than it. A carriage return is
// dropped at the end only, so lines of a CRLF file still match.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Empty and relative items are skipped: "rel::/a:/b" gives "/a". With the variable unset, or no
// absolute item in it, the default folder is used.
std::string FirstConfigDir() {
    std::string_view dirs;
    if (const char* env = std::getenv("XDG_CONFIG_DIRS"))
        dirs = env;
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/')
            return std::string(dir);
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return "/etc/xdg";
}

// The Exec value that starts exactly this program: the path as one quoted argument (with ",
// `, $ and \ escaped inside the quotes), % doubled so it is no field code, then the escapes of a
// key-file string.
std::string ExecValueFor(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
        if (c == '%')
            quoted.push_back('%');
    }
    quoted.push_back('"');
    // Second layer: the backslashes added above are doubled here. The path /a$b becomes "/a\$b" in
    // quotes, and is stored as "/a\\$b".
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

std::string UnescapeKeyFileString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end is kept as it is; so is an unknown escape below, with
        // both its characters.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (const char c = value[++i]) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

// The program of an Exec value: its first argument, quoted or not.
std::string ProgramOfExec(std::string_view value) {
    // The layers come off in the reverse of the order ExecValueFor puts them on: key-file escapes,
    // then quoting, then doubled percent signs.
    const std::string exec = UnescapeKeyFileString(Trim(value));
    std::string arg;
    std::size_t i = 0;
    if (!exec.empty() && exec.front() == '"') {
        // A backslash makes the next character literal, so an escaped quote doesn't end the
        // argument. Without a closing quote the argument runs to the end.
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            arg.push_back(exec[i]);
        }
    } else {
        for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i)
            arg.push_back(exec[i]);
    }
    std::string program;
    for (std::size_t k = 0; k < arg.size(); ++k) {
        program.push_back(arg[k]);
        // "50%%" becomes "50%"; a single percent sign stays.
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%')
            ++k;
    }
    return program;
}

// A final line break adds no empty last line, but blank lines in between are kept: "a\n\nb" gives
// "a", "" and "b".
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Empty for a line without '=', which therefore matches no key.
std::string_view KeyOf(std::string_view line) {
    const std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : Trim(line.substr(0, eq));
}

// Lines [first, second) of the [Desktop Entry] group, when there is one.
std::optional<std::pair<std::size_t, std::size_t>>
FindGroup(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (Trim(lines[i]) != kGroupHeader)
            continue;
        std::size_t end = i + 1;
        // The group ends before the next line that opens with '[', or at the end of the file.
        while (end < lines.size() && !Trim(lines[end]).starts_with('['))
            ++end;
        return std::pair(i + 1, end);
    }
    return std::nullopt;
}

std::string NewEntry(std::string_view program) {
    return std::string(kGroupHeader) +
           "\nType=Application\nName=Vardex Manager\nComment=Relays command frames between "
           "applications and the RU units\nExec=" +
           ExecValueFor(program) + "\nHidden=false\n";
}

// The existing entry with Exec (when enabling) and Hidden set; every other line kept.
std::string UpdatedEntry(const std::string& old, std::string_view program) {
    std::vector<std::string> lines = SplitLines(old);
    const auto group = FindGroup(lines);
    if (!group)
        return NewEntry(program) + "\n" + old;

    const std::size_t begin = group->first;
    std::size_t end = group->second;
    // Replaces the first line with this key, or else adds one. It captures end by reference
    // because an insertion moves the group's end, and the next call must search the longer range.
    const auto setKey = [&lines, begin, &end](std::string_view key, std::string line) {
        for (std::size_t i = begin; i < end; ++i) {
            if (KeyOf(lines[i]) == key) {
                lines[i] = std::move(line);
                return;
            }
        }
        std::size_t at = end;
        while (at > begin && Trim(lines[at - 1]).empty())
            --at;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
        ++end;
    };
    if (!program.empty())
        setKey("Exec", "Exec=" + ExecValueFor(program));
    setKey("Hidden", program.empty() ? "Hidden=true" : "Hidden=false");

    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

std::string AutostartEntryPath() {
    return FirstConfigDir() + "/autostart/" + std::string(kEntryName);
}

std::optional<std::string> ReadAutostartEntry() {
    std::string text;
    if (ReadWholeFile(AutostartEntryPath(), text) != FileRead::Read)
        return std::nullopt;
    const std::vector<std::string> lines = SplitLines(text);
    const auto group = FindGroup(lines);
    if (!group)
        return std::string();
    std::string program;
    for (std::size_t i = group->first; i < group->second; ++i) {
        const std::string_view line = lines[i];
        const std::string_view key = KeyOf(line);
        // Without '=' find gives npos, and npos + 1 wraps to 0, so substr stays in range; the
        // empty key then matches nothing.
        const std::string_view value = Trim(line.substr(line.find('=') + 1));
        if (key == "Hidden" && value == "true")
            return std::string();
        // Not returned at once, since a Hidden line further down can still disable the entry.
        if (key == "Exec")
            program = ProgramOfExec(value);
    }
    return program;
}

bool WriteAutostartEntry(std::string_view programPath) {
    const std::string path = AutostartEntryPath();
    std::string old;
    const FileRead status = ReadWholeFile(path, old);
    // An entry that exists but can't be read is left alone, as its other lines would be lost in a
    // rewrite.
    if (status == FileRead::Failed)
        return false;
    // Disabling an entry that was never made: there is nothing that could start the hub.
    if (status == FileRead::Absent && programPath.empty())
        return true;
    const std::string text =
        status == FileRead::Absent ? NewEntry(programPath) : UpdatedEntry(old, programPath);
    // An entry already as wanted counts as success without needing write access.
    if (status == FileRead::Read && text == old)
        return true;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // The error code keeps this from throwing; whether the folder exists afterwards is what
    // decides.
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return false;
    return ReplaceFileAtomically(path, text, kEntryMode);
}

} // namespace plat
