// Settings brought over from a Windows installation: the key exported with the registry editor
// and put in place of user.reg.
#include "platform/reg_file.h"
#include "platform/reg_store.h"
#include "settings_env.h"

#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

using plat::RegRoot;
using tshb::test::FileExists;
using tshb::test::ReadFile;
using tshb::test::WriteFile;
using Bytes = std::vector<std::uint8_t>;

// The path leaves out the root, which is passed separately; in the files the same key stands
// behind HKEY_CURRENT_USER.
constexpr const char* kKey = "Software\\Tarselco\\TS_HB";
constexpr const char* kOtherKey = "Software\\Tarselco\\Other";

// UTF-8 text as UTF-16LE code units, the way the registry editor writes its files.
std::string Utf16(std::string_view utf8) {
    // The input has to be well-formed UTF-8, since the lead byte alone decides how many bytes are
    // consumed. That rules out the ANSI sample below, whose byte f6 would be taken for the start
    // of a four-byte sequence.
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t code = b;
        std::size_t length = 1;
        if (b >= 0xf0) {
            code = b & 0x07;
            length = 4;
        } else if (b >= 0xe0) {
            code = b & 0x0f;
            length = 3;
        } else if (b >= 0xc0) {
            code = b & 0x1f;
            length = 2;
        }
        // Each continuation byte adds six bits: e2 82 ac starts as 2, becomes 82 and ends as 20ac,
        // which goes out as the bytes ac 20.
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += length;
        const auto unit = [&out](std::uint32_t u) {
            out.push_back(static_cast<char>(u & 0xff));
            out.push_back(static_cast<char>(u >> 8));
        };
        // Code points above ffff need a surrogate pair. For 1f600 the remainder is f600; its upper
        // bits give 3d and its lower ten bits 200, so the units are d83d and de00.
        if (code >= 0x10000) {
            unit(0xd800 + ((code - 0x10000) >> 10));
            unit(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            unit(code);
        }
    }
    return out;
}

// The hub's own key as both kinds of export write it.
const std::string kHubSection = "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\r\n"
                                "\"RU0\"=\"198.18.1.10\"\r\n"
                                "\"RU1\"=\"HB\"\r\n"
                                "\"HBIP\"=\"198.18.1.20\"\r\n"
                                "\"CheckStart\"=\"198.18.1.1\"\r\n"
                                "\"HB\"=dword:00000002\r\n"
                                "\"MainIP\"=\"198.18.1.5\"\r\n"
                                "\"Log\"=dword:00000001\r\n"
                                "\r\n";

// The key of a Windows installation as "Windows Registry Editor Version 5.00" exports it: the
// parent key, the hub's values, and a key of another program whose expandable and multi-string
// values hold UTF-16LE, with long hex lines wrapped as the editor wraps them.
const std::string kVersion5 =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tarselco]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tarselco\\Other]\r\n"
    "\"Path\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,4c,00,\\\r\n"
    "  45,00,25,00,5c,00,76,00,64,00,78,00,00,00\r\n"
    "\"Names\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Gr\xc3\xb6\xc3\x9f"
    "e\"=\"\xe2\x82\xac 5 \xf0\x9f\x98\x80\"\r\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
    "\r\n" +
    kHubSection;

// The same as REGEDIT4 exports it, in the ANSI code page: text and expandable strings in 8 bits.
const std::string kRegedit4 =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tarselco]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Tarselco\\Other]\r\n"
    "\"Path\"=hex(2):25,55,53,45,52,50,52,4f,46,49,4c,45,25,5c,76,64,78,00\r\n"
    "\"Names\"=hex(7):61,00,62,00,00\r\n"
    "\"Gr\xf6\xdf"
    "e\"=\"\x80 5\"\r\n"
    "\r\n" +
    kHubSection;

// The hex(2) data of kVersion5 with its wrapped line joined: %USERPROFILE%\vdx and a NUL, 18 units
// in 36 bytes. A conversion turns quoted text into UTF-8 but has to leave these bytes in 16 bits.
const Bytes kPath16{0x25, 0, 0x55, 0, 0x53, 0, 0x45, 0, 0x52, 0, 0x50, 0,
                    0x52, 0, 0x4f, 0, 0x46, 0, 0x49, 0, 0x4c, 0, 0x45, 0,
                    0x25, 0, 0x5c, 0, 0x76, 0, 0x64, 0, 0x78, 0, 0,    0};
// The strings "a" and "b", each with its own NUL, and one more NUL that closes the list: five
// units.
const Bytes kNames16{0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0};
// The same path with one byte per character, 18 bytes, as the ANSI export holds it.
const Bytes kPath8{0x25, 0x55, 0x53, 0x45, 0x52, 0x50, 0x52, 0x4f, 0x46,
                   0x49, 0x4c, 0x45, 0x25, 0x5c, 0x76, 0x64, 0x78, 0};
const Bytes kNames8{0x61, 0, 0x62, 0, 0};

// One form of the export with what the store has to return for it. The name and data of the text
// value are UTF-8 where the file gets converted, and the file's own ANSI bytes where it is used as
// it stands.
struct ExportCase {
    const char* what;
    std::string bytes;
    // True when the first read has to replace the file, report that and keep a copy; false when
    // reading must leave the file untouched.
    bool converted;
    // The other program's values, and its text value's name and data.
    Bytes path;
    Bytes names;
    std::string textName;
    std::string text;
    friend void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.what; }
};

// GoogleTest accepts only letters, digits and underscores in a test name, so "REGEDIT4 in
// UTF-16LE" becomes REGEDIT4_in_UTF_16LE. The descriptions must still differ after this
// replacement.
std::string CaseName(const ::testing::TestParamInfo<ExportCase>& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    return name;
}

// Returns the text without its final NUL. An absent value, another type or data lacking that NUL
// gives a marker, so a comparison fails with a readable message instead of dereferencing an empty
// optional.
std::string Text(const std::optional<plat::RegValue>& value) {
    if (!value || value->type != plat::kRegSz || value->data.empty() || value->data.back() != 0)
        return "<not a text>";
    return std::string(value->data.begin(), value->data.end() - 1);
}

// The iterator throws if the folder does not exist, so this is called only after the settings file
// has been written. The optional last group admits a counter behind the timestamp.
std::vector<std::string> ImportedCopies(const std::string& folder) {
    static const std::regex name(R"(user\.reg\.imported-\d{8}-\d{6}(-\d+)?)");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (std::regex_match(entry.path().filename().string(), name))
            found.push_back(entry.path().filename().string());
    return found;
}

class RegImport : public ::testing::TestWithParam<ExportCase> {
protected:
    std::string Folder() const { return m_env.ConfigHome() + "/tshb"; }
    tshb::test::SettingsEnv m_env;
};

TEST_P(RegImport, ReadsTheSameValuesAndKeepsTheOtherKeysAsTheyAre) {
    const ExportCase& c = GetParam();
    WriteFile(m_env.UserFile(), c.bytes);

    // The capture spans all five queries: the first one triggers the conversion, and the later
    // ones must not report it again.
    testing::internal::CaptureStderr();
    const auto role = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kKey, "RU0")), "198.18.1.10");
    // Asked for in lower case, although the file spells it RU1: lookups in an imported file ignore
    // case too.
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kKey, "ru1")), "HB");
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kKey, "HBIP")), "198.18.1.20");
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kKey, "MainIP")), "198.18.1.5");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(role);
    EXPECT_EQ(role->type, plat::kRegDword);
    EXPECT_EQ(role->data, (Bytes{2, 0, 0, 0}));
    // The parent key holds no values; its bare section header is enough to make it exist.
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, "Software\\Tarselco"));

    const std::vector<std::string> copies = ImportedCopies(Folder());
    if (c.converted) {
        // Said once, in one line, naming the copy of the original, which is kept byte for byte.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("Windows registry export"), std::string::npos) << said;
        // This has to stop the test on failure, because the lines below use the first element.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(said.find(copies[0]), std::string::npos) << said;
        EXPECT_EQ(ReadFile(Folder() + "/" + copies[0]), c.bytes);
        EXPECT_TRUE(ReadFile(m_env.UserFile()).starts_with("REGEDIT4\n\n[HKEY_CURRENT_USER"));
    } else {
        // REGEDIT4 in 8 bits is the store's own format, so reading it makes no copy and leaves
        // even the carriage returns in place.
        EXPECT_EQ(said, "");
        EXPECT_TRUE(copies.empty());
        EXPECT_EQ(ReadFile(m_env.UserFile()), c.bytes);
    }

    // The hub writes its values; the other program's stay as they were, types and bytes.
    testing::internal::CaptureStderr();
    const Bytes on{1, 0, 0, 0};
    // One value is new and the other replaces the imported 2, so both ways of changing the file
    // are covered.
    ASSERT_TRUE(plat::RegSet(RegRoot::CurrentUser, kKey, "ShowIcon", plat::kRegDword, on));
    ASSERT_TRUE(plat::RegSet(RegRoot::CurrentUser, kKey, "HB", plat::kRegDword, on));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto path = plat::RegQuery(RegRoot::CurrentUser, kOtherKey, "Path");
    const auto names = plat::RegQuery(RegRoot::CurrentUser, kOtherKey, "Names");
    ASSERT_TRUE(path && names);
    // Types 2 and 7 are REG_EXPAND_SZ and REG_MULTI_SZ, the numbers in hex(2) and hex(7).
    EXPECT_EQ(path->type, 2u);
    EXPECT_EQ(path->data, c.path);
    EXPECT_EQ(names->type, 7u);
    EXPECT_EQ(names->data, c.names);
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kOtherKey, c.textName)), c.text);
    EXPECT_EQ(Text(plat::RegQuery(RegRoot::CurrentUser, kKey, "CheckStart")), "198.18.1.1");
    EXPECT_EQ(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB")->data, on);
    // Writing to a file that was already converted must not produce a second copy.
    EXPECT_EQ(ImportedCopies(Folder()), copies);
    const std::string written = ReadFile(m_env.UserFile());
    EXPECT_TRUE(written.starts_with("REGEDIT4\n")) << written;
    // The first write normalises line ends, also in the ANSI case, whose carriage returns survived
    // the reads.
    EXPECT_EQ(written.find('\r'), std::string::npos) << written;
}

// The last case joins the eight characters of the REGEDIT4 header to the body of kVersion5 from
// its first line end on, because the ANSI body is not UTF-8. The literals are split before the "e"
// since a hex escape would otherwise swallow it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Exports, RegImport,
    ::testing::Values(ExportCase{"version 5 in UTF-16LE with its byte-order mark",
                                 "\xff\xfe" + Utf16(kVersion5), true, kPath16, kNames16,
                                 "Gr\xc3\xb6\xc3\x9f"
                                 "e",
                                 "\xe2\x82\xac 5 \xf0\x9f\x98\x80"},
                      ExportCase{"version 5 in UTF-16LE without a byte-order mark",
                                 Utf16(kVersion5), true, kPath16, kNames16,
                                 "Gr\xc3\xb6\xc3\x9f"
                                 "e",
                                 "\xe2\x82\xac 5 \xf0\x9f\x98\x80"},
                      ExportCase{"version 5 in UTF-8 with its byte-order mark",
                                 "\xef\xbb\xbf" + kVersion5, true, kPath16, kNames16,
                                 "Gr\xc3\xb6\xc3\x9f"
                                 "e",
                                 "\xe2\x82\xac 5 \xf0\x9f\x98\x80"},
                      ExportCase{"REGEDIT4 in the ANSI code page", kRegedit4, false, kPath8,
                                 kNames8,
                                 "Gr\xf6\xdf"
                                 "e",
                                 "\x80 5"},
                      ExportCase{"REGEDIT4 in UTF-16LE",
                                 "\xff\xfe" + Utf16(kRegedit4.substr(0, 8)) +
                                     Utf16(kVersion5.substr(kVersion5.find('\r'))),
                                 true, kPath16, kNames16,
                                 "Gr\xc3\xb6\xc3\x9f"
                                 "e",
                                 "\xe2\x82\xac 5 \xf0\x9f\x98\x80"}),
    CaseName);

// What is not an export is moved aside as before, and a line of an export that cannot be read
// costs only that line.
TEST(RegFileExport, TellsExportsFromOtherFiles) {
    std::string kind;
    EXPECT_FALSE(plat::RegFile::ParseExport("\xff\xfe" + Utf16("[General]\r\nHB=1\r\n")));
    // The extra byte makes 2 * 36 + 1 = 73 bytes, which cannot be divided into 16-bit units.
    EXPECT_FALSE(plat::RegFile::ParseExport(Utf16("Windows Registry Editor Version 5.00") + "x"));
    EXPECT_FALSE(plat::RegFile::ParseExport("Windows Registry Editor Version 4.00\r\n"));

    // The bytes 00 d8 are a high surrogate with no partner. Their length is given explicitly
    // because the leading NUL would otherwise end the string at once.
    const auto lone = plat::RegFile::ParseExport(
        Utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"A\"=\"") +
            std::string("\x00\xd8", 2) + Utf16("\"\r\n\"B\"=dword:zz\r\n\"C\"=dword:3\r\n"),
        &kind);
    ASSERT_TRUE(lone);
    EXPECT_EQ(kind, "Windows Registry Editor Version 5.00, UTF-16LE without a byte-order mark");
    const plat::RegFileValue* a = lone->FindValue("HKEY_CURRENT_USER\\X", "A");
    ASSERT_NE(a, nullptr);
    // The lone surrogate is replaced by U+FFFD, ef bf bd in UTF-8, so the value survives.
    EXPECT_EQ(a->data, (Bytes{0xef, 0xbf, 0xbd, 0}));
    EXPECT_EQ(lone->FindValue("HKEY_CURRENT_USER\\X", "B"), nullptr);
    ASSERT_EQ(lone->SkippedLines().size(), 1u);
    EXPECT_EQ(lone->SkippedLines()[0].line, 5);
    EXPECT_NE(lone->FindValue("HKEY_CURRENT_USER\\X", "C"), nullptr);
}

} // namespace
