/*
 * Checks the reader and writer of REGEDIT4 text, mostly by parsing a document, looking values up
 * by key and name, and comparing the serialized text. Tables of cases drive three parameterized
 * suites: value lines that are accepted, files that are rejected outright, and faulty lines that
 * are skipped while the rest is read. The remaining tests cover what the writer must preserve,
 * such as comments, order and the first spelling of names. Several of them parse the written text
 * once more, because reading and writing again must not change it.
 */
#include "platform/reg_file.h"

#include <cctype>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plat::RegFile;
using plat::RegParseError;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKey = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";

std::string Doc(const std::string& body) {
    return "REGEDIT4\n\n[" + std::string(kKey) + "]\n" + body;
}

// A test name from a case's description: "text with escapes" -> "text_with_escapes".
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    // gtest allows only letters, digits and underscores in these names and wants them unique in a
    // suite. Two descriptions that differ only in punctuation would therefore clash.
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    return name;
}

// One document, the value to look up in it, and the exact type and bytes expected.
struct AcceptedCase {
    const char* what;
    std::string text;
    std::string name;
    std::uint32_t type;
    Bytes data;
    // gtest finds this function by argument lookup and prints the description instead of a dump of
    // the struct's bytes.
    friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.what; }
};

class RegFileAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(RegFileAccepts, ValueLine) {
    const AcceptedCase& c = GetParam();
    // Filled in by a failed parse, so that the assertion below can tell which line was refused and
    // why.
    RegParseError error;
    const auto file = RegFile::Parse(c.text, &error);
    ASSERT_TRUE(file) << c.what << ": line " << error.line << ": " << error.reason;
    const plat::RegFileValue* value = file->FindValue(kKey, c.name);
    ASSERT_NE(value, nullptr) << c.what;
    EXPECT_EQ(value->type, c.type) << c.what;
    EXPECT_EQ(value->data, c.data) << c.what;
}

// A dword is stored lowest byte first, and fewer than eight digits are allowed: seven f's give
// 0x0fffffff, thus ff, ff, ff, 0f. Quoted text gains a zero, while hex data is kept exactly as
// listed, even where the length does not suit the type. The number in hex(...) is itself
// hexadecimal, so hex(b) is type 11, and hex without a number is type 3.
INSTANTIATE_TEST_SUITE_P(
    Forms, RegFileAccepts,
    ::testing::Values(
        AcceptedCase{"dword", Doc("\"HB\"=dword:0000000a\n"), "HB", 4, {10, 0, 0, 0}},
        AcceptedCase{"short upper-case dword",
                     Doc("\"HB\"=DWORD:FfFfFfF\n"),
                     "HB",
                     4,
                     {0xff, 0xff, 0xff, 0x0f}},
        AcceptedCase{"text with escapes",
                     Doc(R"("RU1"="a\"b\\c")"
                         "\n"),
                     "RU1",
                     1,
                     {'a', '"', 'b', '\\', 'c', 0}},
        AcceptedCase{"empty text", Doc("\"RU1\"=\"\"\n"), "RU1", 1, {0}},
        AcceptedCase{"text keeps inner spaces and bytes",
                     Doc("\"T\"=\" x\xe9 \"\n"),
                     "T",
                     1,
                     {' ', 'x', 0xe9, ' ', 0}},
        AcceptedCase{
            "hex of a long dword", Doc("\"HB\"=hex(4):01,02,03,04,05\n"), "HB", 4, {1, 2, 3, 4, 5}},
        AcceptedCase{"text without its zero", Doc("\"T\"=hex(1):41,42\n"), "T", 1, {'A', 'B'}},
        AcceptedCase{"plain hex is binary", Doc("\"B\"=hex:ff\n"), "B", 3, {0xff}},
        AcceptedCase{"hex type in hex digits", Doc("\"Q\"=hex(b):00\n"), "Q", 11, {0}},
        AcceptedCase{"empty hex", Doc("\"N\"=hex(0):\n"), "N", 0, {}},
        AcceptedCase{"continued hex",
                     Doc("\"B\"=hex:41,42,\\\n  43,\\\n  44\n"),
                     "B",
                     3,
                     {'A', 'B', 'C', 'D'}},
        AcceptedCase{"unnamed value", Doc("@=\"d\"\n"), "", 1, {'d', 0}},
        AcceptedCase{"spaces around =", Doc("  \"HB\" = dword:2  \n"), "HB", 4, {2, 0, 0, 0}},
        AcceptedCase{"CR LF, comments and blank lines",
                     "REGEDIT4\r\n\r\n; a comment\r\n[" + std::string(kKey) +
                         "]\r\n   \r\n;\"HB\"=dword:9\r\n\"HB\"=dword:1\r\n",
                     "HB",
                     4,
                     {1, 0, 0, 0}},
        AcceptedCase{
            "value names ignore case", Doc("\"ShowIcon\"=dword:1\n"), "SHOWICON", 4, {1, 0, 0, 0}},
        AcceptedCase{
            "a later line wins", Doc("\"HB\"=dword:1\n\"hb\"=dword:2\n"), "HB", 4, {2, 0, 0, 0}}),
    CaseName<AcceptedCase>);

// A file that is not REGEDIT4 at all cannot be read.
struct RejectedCase {
    const char* what;
    std::string text;
    friend void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.what; }
};

class RegFileRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RegFileRejects, File) {
    const RejectedCase& c = GetParam();
    RegParseError error;
    EXPECT_FALSE(RegFile::Parse(c.text, &error)) << c.what;
    EXPECT_EQ(error.line, 1) << c.what << ": " << error.reason;
    EXPECT_FALSE(error.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RegFileRejects,
    ::testing::Values(RejectedCase{"empty file", ""},
                      RejectedCase{"other header", "Windows Registry Editor Version 5.00\n\n"},
                      RejectedCase{"header in lower case", "regedit4\n"},
                      RejectedCase{"header after a blank line", "\nREGEDIT4\n"}),
    CaseName<RejectedCase>);

// Any other fault costs only its own line: the rest of the file is read, and writing the file
// back keeps the line as a comment.
struct SkippedCase {
    const char* what;
    std::string text;
    int line;
    friend void PrintTo(const SkippedCase& c, std::ostream* os) { *os << c.what; }
};

class RegFileSkips : public ::testing::TestWithParam<SkippedCase> {};

// A good section is appended to each faulty text, so a fault that swallowed later lines would lose
// the value Kept.
TEST_P(RegFileSkips, TheLineAndReadsTheRest) {
    const SkippedCase& c = GetParam();
    const std::string after = "HKEY_CURRENT_USER\\After";
    // For the case that ends in a continuation backslash, the line after it is this section
    // header, which must not be taken as more hex data.
    const std::string text = c.text + "\n[" + after + "]\n\"Kept\"=dword:7\n";
    const auto file = RegFile::Parse(text);
    ASSERT_TRUE(file) << c.what;
    ASSERT_FALSE(file->SkippedLines().empty()) << c.what;
    // Lines are counted from 1 in the text as given, blank lines included.
    EXPECT_EQ(file->SkippedLines().front().line, c.line) << c.what;
    EXPECT_FALSE(file->SkippedLines().front().reason.empty());
    const plat::RegFileValue* kept = file->FindValue(after, "Kept");
    ASSERT_NE(kept, nullptr) << c.what;
    EXPECT_EQ(kept->data, (Bytes{7, 0, 0, 0}));

    // Written back, the line stays in the file as a comment, and the file reads clean.
    const std::string written = file->Serialize();
    std::istringstream lines(text);
    std::string badLine;
    for (int n = 0; n < c.line; ++n)
        std::getline(lines, badLine);
    EXPECT_NE(written.find("\n; unreadable: " + badLine + "\n"), std::string::npos)
        << c.what << "\n"
        << written;
    // The kept line is now an ordinary comment, so a second reading reports no fault and a second
    // writing adds no further prefix.
    const auto again = RegFile::Parse(written);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->SkippedLines().empty()) << written;
    EXPECT_NE(again->FindValue(after, "Kept"), nullptr);
    EXPECT_EQ(again->Serialize(), written);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RegFileSkips,
    ::testing::Values(SkippedCase{"value before any section", "REGEDIT4\n\n\"HB\"=dword:1", 3},
                      SkippedCase{"plain words", Doc("hello"), 4},
                      SkippedCase{"unquoted name", Doc("HB=dword:1"), 4},
                      SkippedCase{"section not closed", "REGEDIT4\n[HKEY_CURRENT_USER", 2},
                      SkippedCase{"empty section", "REGEDIT4\n[]", 2},
                      SkippedCase{"section deletion", "REGEDIT4\n[-HKEY_CURRENT_USER\\X]", 2},
                      SkippedCase{"value deletion", Doc("\"HB\"=-"), 4},
                      SkippedCase{"no =", Doc("\"HB\" dword:1"), 4},
                      SkippedCase{"no data", Doc("\"HB\"="), 4},
                      SkippedCase{"name not closed", Doc("\"HB=dword:1"), 4},
                      SkippedCase{"dword of nine digits", Doc("\"HB\"=dword:000000001"), 4},
                      SkippedCase{"dword not hex", Doc("\"RU1\"=dword:zz"), 4},
                      SkippedCase{"dword empty", Doc("\"HB\"=dword:"), 4},
                      SkippedCase{"text not closed", Doc("\"T\"=\"abc"), 4},
                      SkippedCase{"words after the text", Doc("\"T\"=\"abc\" x"), 4},
                      SkippedCase{"unknown escape", Doc(R"("T"="a\nb")"), 4},
                      SkippedCase{"one-digit byte", Doc("\"B\"=hex:4"), 4},
                      SkippedCase{"trailing comma", Doc("\"B\"=hex:41,"), 4},
                      SkippedCase{"bad hex type", Doc("\"B\"=hex(zz):41"), 4},
                      SkippedCase{"hex type not closed", Doc("\"B\"=hex(1:41"), 4},
                      SkippedCase{"continued into the next section", Doc("\"B\"=hex:41,\\"), 4},
                      SkippedCase{"unknown data kind", Doc("\"T\"=sz:abc"), 4},
                      SkippedCase{"fault after good lines",
                                  Doc("\"HB\"=dword:1\n\n\"Log\"=dword:zz"), 6}),
    CaseName<SkippedCase>);

TEST(RegFileSkip, EveryValueThatParsesIsKept) {
    const auto file = RegFile::Parse(Doc("\"HB\"=dword:1\n\"RU1\"=dword:zz\n\"RU2\"=\"127.0.0.2\"\n"
                                         "\"B\"=hex:41,\\\n\"Log\"=dword:1\n"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->SkippedLines().size(), 2u);
    EXPECT_EQ(file->SkippedLines()[0].line, 5);
    // A broken continuation does not swallow the value after it.
    EXPECT_EQ(file->SkippedLines()[1].line, 7);
    for (const char* name : {"HB", "RU2", "Log"})
        EXPECT_NE(file->FindValue(kKey, name), nullptr) << name;
    // A faulty value is left out entirely; B does not appear with the one byte that could be read.
    for (const char* name : {"RU1", "B"})
        EXPECT_EQ(file->FindValue(kKey, name), nullptr) << name;
}

TEST(RegFileSkip, ValuesUnderASectionNameThatCannotBeReadGoWithIt) {
    // Were they read, they would land in the section above and change its values.
    auto file = RegFile::Parse(Doc("\"HB\"=dword:1\n"
                                   "[HKEY_CURRENT_USER\\Other\n"
                                   "\"HB\"=dword:9\n"
                                   "\"B\"=hex:41,\\\n"
                                   "  42\n"
                                   "[HKEY_CURRENT_USER\\Last]\n"
                                   "\"L\"=dword:3\n"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->SkippedLines().size(), 3u);
    EXPECT_EQ(file->SkippedLines()[0].line, 5);
    EXPECT_EQ(file->SkippedLines()[1].line, 6);
    EXPECT_EQ(file->SkippedLines()[2].line, 7);
    // HB must still be 1. A value of 9 would mean that the line under the unreadable name had
    // landed in this section.
    EXPECT_EQ(file->FindValue(kKey, "HB")->data, (Bytes{1, 0, 0, 0}));
    // Reading resumes at the next section whose name can be read.
    EXPECT_NE(file->FindValue("HKEY_CURRENT_USER\\Last", "L"), nullptr);

    // A value written later into the section above stays readable after the kept lines.
    file->SetValue(kKey, "Log", 4, Bytes{1, 0, 0, 0});
    const std::string written = file->Serialize();
    // Each lost line gets its own comment, the continuation with its two leading spaces included.
    // They stay in the section above, and Log is added after them but before the blank line that
    // ends the section.
    EXPECT_EQ(written, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                       "\"HB\"=dword:00000001\n"
                       "; unreadable: [HKEY_CURRENT_USER\\Other\n"
                       "; unreadable: \"HB\"=dword:9\n"
                       "; unreadable: \"B\"=hex:41,\\\n"
                       "; unreadable:   42\n"
                       "\"Log\"=dword:00000001\n\n"
                       "[HKEY_CURRENT_USER\\Last]\n"
                       "\"L\"=dword:00000003\n\n");
    const auto again = RegFile::Parse(written);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->SkippedLines().empty());
    EXPECT_NE(again->FindValue(kKey, "Log"), nullptr);
}

TEST(RegFileWrite, CommentsStayWhereTheyWere) {
    const auto file =
        RegFile::Parse("REGEDIT4\r\n; before any section\r\n\r\n[" + std::string(kKey) +
                       "]\r\n;\"HB\"=dword:9\r\n\"HB\"=dword:1\r\n  ; indented\r\n");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->SkippedLines().empty());
    // Comments keep their text and indentation, while values are rewritten in the standard form,
    // so dword:1 is padded to eight digits. Line ends become a bare LF, and the writer sets its
    // own blank lines.
    EXPECT_EQ(file->Serialize(), "REGEDIT4\n\n; before any section\n\n[" + std::string(kKey) +
                                     "]\n;\"HB\"=dword:9\n\"HB\"=dword:00000001\n  ; indented\n\n");
}

// The short forms are used only where reading them gives the same bytes. A dword needs exactly
// four bytes, so Long and Short go out as hex(4). Quoted text needs one zero at its end and
// neither an inner zero nor a line break, so NoZero, InnerZero and LineBreak go out as hex(1).
TEST(RegFileWrite, ChoosesTheFormThatReadsBackTheSameBytes) {
    RegFile file;
    const std::string key = kKey;
    file.SetValue(key, "HB", 4, Bytes{10, 0, 0, 0});
    file.SetValue(key, "MainIP", 1, Bytes{'1', '.', '2', 0});
    file.SetValue(key, "Quote", 1, Bytes{'a', '"', '\\', 0});
    file.SetValue(key, "NoZero", 1, Bytes{'A', 'B'});
    file.SetValue(key, "InnerZero", 1, Bytes{'A', 0, 'B', 0});
    file.SetValue(key, "LineBreak", 1, Bytes{'A', '\n', 0});
    file.SetValue(key, "Long", 4, Bytes{1, 2, 3, 4, 5});
    file.SetValue(key, "Short", 4, Bytes{1});
    // The unnamed value is written as @, its type in hexadecimal, and its missing data as nothing
    // after the colon.
    file.SetValue(key, "", 0x1b, Bytes{});
    file.SetValue("HKEY_CURRENT_USER\\Empty", "E", 3, Bytes{0xff});

    // Keys and values appear in the order in which they were set.
    const std::string expected = "REGEDIT4\n"
                                 "\n"
                                 "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                                 "\"HB\"=dword:0000000a\n"
                                 "\"MainIP\"=\"1.2\"\n"
                                 "\"Quote\"=\"a\\\"\\\\\"\n"
                                 "\"NoZero\"=hex(1):41,42\n"
                                 "\"InnerZero\"=hex(1):41,00,42,00\n"
                                 "\"LineBreak\"=hex(1):41,0a,00\n"
                                 "\"Long\"=hex(4):01,02,03,04,05\n"
                                 "\"Short\"=hex(4):01\n"
                                 "@=hex(1b):\n"
                                 "\n"
                                 "[HKEY_CURRENT_USER\\Empty]\n"
                                 "\"E\"=hex(3):ff\n"
                                 "\n";
    const std::string text = file.Serialize();
    EXPECT_EQ(text, expected);

    const auto again = RegFile::Parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Serialize(), text);
    // Equal text alone would not show that the bytes survived, so type and data are also compared
    // value by value.
    for (const char* name :
         {"HB", "MainIP", "Quote", "NoZero", "InnerZero", "LineBreak", "Long", "Short", ""}) {
        const auto* before = file.FindValue(key, name);
        const auto* after = again->FindValue(key, name);
        ASSERT_NE(after, nullptr) << name;
        EXPECT_EQ(after->type, before->type) << name;
        EXPECT_EQ(after->data, before->data) << name;
    }
}

// Two sections whose names differ only in case become one, placed and spelled like the first, and
// Log moves into it. Setting SHOWICON changes the number but keeps the name ShowIcon and its
// position, and the new value goes to the end.
TEST(RegFileWrite, NamesIgnoreCaseAndKeepTheirFirstCase) {
    auto file = RegFile::Parse("REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\tarselco]\n"
                               "\"ShowIcon\"=dword:1\n\n"
                               "[hkey_current_user\\software\\TARSELCO]\n\"Log\"=dword:1\n");
    ASSERT_TRUE(file);
    file->SetValue("HKEY_CURRENT_USER\\Software\\Tarselco", "SHOWICON", 4, Bytes{5, 0, 0, 0});
    file->SetValue("HKEY_CURRENT_USER\\Software\\Tarselco", "NewOne", 4, Bytes{0, 0, 0, 0});
    EXPECT_EQ(file->Serialize(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\tarselco]\n"
                                 "\"ShowIcon\"=dword:00000005\n"
                                 "\"Log\"=dword:00000001\n"
                                 "\"NewOne\"=dword:00000000\n\n");
}

TEST(RegFileWrite, EmptySectionIsAKeyWithoutValues) {
    const auto file = RegFile::Parse("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco]\n");
    ASSERT_TRUE(file);
    // A key without values is still found, unlike a key that does not exist, which gives null.
    const plat::RegFileKey* key = file->FindKey("hkey_current_user\\software\\tarselco");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->values.empty());
    // A longer path does not imply its parents: Software has no section of its own here and is not
    // found.
    EXPECT_EQ(file->FindKey("HKEY_CURRENT_USER\\Software"), nullptr);
}

// A line that ends in more than one CR (an editor that wrote CR CR LF) is kept without them, so
// that every write of the file gives the same text instead of losing one CR each time.
TEST(RegFileWrite, WritingWhatWasReadIsAFixedPoint) {
    // The comment, the section, the value and the unreadable line each end in extra CRs, so every
    // kind of line is tried. The section and the value must still parse despite them.
    const auto file = RegFile::Parse("REGEDIT4\r\n; note\r\r\r\n[" + std::string(kKey) +
                                     "]\r\r\n\"HB\"=dword:1\r\r\nnot a line\r\r\n");
    ASSERT_TRUE(file);
    ASSERT_NE(file->FindValue(kKey, "HB"), nullptr);
    const std::string written = file->Serialize();
    // The unreadable line loses its CRs too before it is kept as a comment.
    EXPECT_EQ(written, "REGEDIT4\n\n; note\n\n[" + std::string(kKey) +
                           "]\n\"HB\"=dword:00000001\n; unreadable: not a line\n\n");
    const auto again = RegFile::Parse(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Serialize(), written);
}

} // namespace
