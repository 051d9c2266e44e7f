/*
 * Drives the settings store through its query, write and key-exists calls, then compares what they
 * return with the bytes of user.reg, the names in its folder and the text on stderr. The tests
 * either let the store write the file or put one there by hand, to see how it treats edited,
 * damaged, oversized and linked files. Stderr capture has to start before the first call that
 * meets a bad file, because the store reports such a file once. The tests on locking bring in a
 * second process or thread, since a single caller could not show that writes wait for each other.
 */
#include "platform/reg_store.h"
#include "settings_env.h"
#include "support/files.h"
#include "support/wait.h"

#include <QProcess>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using plat::RegRoot;
using tshb::test::FileExists;
using tshb::test::ReadFile;
using tshb::test::WriteFile;
using Bytes = std::vector<std::uint8_t>;

// Without the root's name, which the calls take as a separate argument and the file spells out in
// front of the key.
constexpr const char* kKey = "Software\\Tarselco\\TS_HB";

// Stores a number as four bytes, lowest first, whatever the machine's own order: 0x01020304
// becomes 04 03 02 01. The result is the store's own, so a refused write comes back as false.
bool SetDword(std::string_view key, std::string_view name, std::uint32_t n) {
    const Bytes data{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return plat::RegSet(RegRoot::CurrentUser, key, name, plat::kRegDword, data);
}

// The names in a folder as a sorted set, so that comparisons do not depend on the order in which
// the directory lists them. A folder that cannot be opened gives an empty set, as the error goes
// into ec instead of being thrown.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

class RegStore : public ::testing::Test {
protected:
    // Only puts the path together. A test that needs the folder before the store has written must
    // create it.
    std::string Folder() const { return m_env.ConfigHome() + "/tshb"; }
    // The files kept beside the settings file, user.reg.bad-<timestamp>[-n], by name.
    std::vector<std::string> KeptFiles() const {
        // The whole name has to match, so the lock file, or a temporary file left behind, is not
        // taken for a kept one. Static, to compile the pattern once.
        static const std::regex keptName(R"(user\.reg\.bad-\d{8}-\d{6}(-\d+)?)");
        std::vector<std::string> kept;
        for (const std::string& name : FilesIn(Folder()))
            if (std::regex_match(name, keptName))
                kept.push_back(name);
        // Sorted, as FilesIn is, so two results can be compared to show that no copy was added in
        // between.
        return kept;
    }

    tshb::test::SettingsEnv m_env;
};

// A read must not even create the configuration folder above the store's own.
TEST_F(RegStore, NothingStoredReadsAsAbsentAndCreatesNothing) {
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, kKey));
    EXPECT_FALSE(FileExists(m_env.ConfigHome()));
}

TEST_F(RegStore, WriteCreatesTheFolderAndReadsBack) {
    ASSERT_TRUE(SetDword(kKey, "HB", 2));
    const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, plat::kRegDword);
    EXPECT_EQ(value->data, (Bytes{2, 0, 0, 0}));
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, kKey));
    // A key exists when it has a section of its own; being the parent of one is not enough.
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, "Software\\Tarselco"));
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"HB\"=dword:00000002\n\n");
    // Only the settings and the lock file: no temporary file is left behind.
    EXPECT_EQ(FilesIn(Folder()), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

TEST_F(RegStore, NamesIgnoreCaseAndKeepTheCaseOfTheirFirstWrite) {
    ASSERT_TRUE(SetDword(kKey, "ShowIcon", 1));
    // Must find the value written above and replace it. A store that compared case would add a
    // second section here, and the file check below would fail.
    ASSERT_TRUE(SetDword("SOFTWARE\\tarselco\\ts_hb", "SHOWICON", 5));
    const auto value =
        plat::RegQuery(RegRoot::CurrentUser, "software\\TARSELCO\\Ts_Hb", "showicon");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data, (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"ShowIcon\"=dword:00000005\n\n");
}

TEST_F(RegStore, AnEditedFileIsReadAsItStands) {
    // Windows line ends, a comment, a key without values and no blank line between the sections:
    // all of it has to be accepted.
    WriteFile(m_env.UserFile(), "REGEDIT4\r\n\r\n; by hand\r\n[HKEY_CURRENT_USER\\Other]\r\n"
                                "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\r\n"
                                "\"RU3\"=\"127.0.0.3\"\r\n");
    const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, "RU3");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, plat::kRegSz);
    // The length 10 is given because the string would otherwise end at the zero: nine characters
    // and the terminator, which belongs to the stored data.
    EXPECT_EQ(std::string(value->data.begin(), value->data.end()), std::string("127.0.0.3\0", 10));
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, "other"));

    // A write keeps the comments, the other keys and values, in the file's own order.
    ASSERT_TRUE(SetDword(kKey, "HB", 1));
    // The layout is made regular even so: plain line ends and a blank line after the comment and
    // after each section. The new value goes to the end of its key.
    EXPECT_EQ(ReadFile(m_env.UserFile()), "REGEDIT4\n\n; by hand\n\n[HKEY_CURRENT_USER\\Other]\n\n"
                                          "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                                          "\"RU3\"=\"127.0.0.3\"\n\"HB\"=dword:00000001\n\n");
}

// Each name stands on one line of the file, so a line break inside it would be read back as a
// different line.
TEST_F(RegStore, NamesThatCannotStandOnOneLineAreNotWritten) {
    EXPECT_FALSE(SetDword(kKey, "Two\nLines", 1));
    EXPECT_FALSE(SetDword("Software\r\\X", "HB", 1));
    // The explicit length keeps the zero and the B in the name; without it the view would end
    // after the A.
    EXPECT_FALSE(SetDword(kKey, std::string_view("A\0B", 3), 1));
    EXPECT_FALSE(FileExists(m_env.UserFile()));
}

TEST_F(RegStore, FileThatIsNotRegedit4IsMovedAsideAndTheStoreStartsEmpty) {
    // Only the first line is wrong. The key and value below it are well formed and still must not
    // be used.
    const std::string bad = "Windows Registry Editor Version 6.00\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n\"HB\"=dword:1\n";
    WriteFile(m_env.UserFile(), bad);

    testing::internal::CaptureStderr();
    // The read itself moves the file aside, so the capture has to be running already.
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    const std::string said = testing::internal::GetCapturedStderr();

    const std::vector<std::string> aside = KeptFiles();
    // Stops the test here if nothing was kept, as the checks below use the first name.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(Folder() + "/" + aside[0]), bad);
    EXPECT_FALSE(FileExists(m_env.UserFile()));
    // One line end means one message, which must name both the copy and the place of the trouble.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(aside[0]), std::string::npos) << said;
    EXPECT_NE(said.find("line 1"), std::string::npos) << said;

    // The next write starts from nothing, and the kept file stays as it was.
    ASSERT_TRUE(SetDword(kKey, "Log", 1));
    // The HB of the rejected file must not turn up here.
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"Log\"=dword:00000001\n\n");
    EXPECT_EQ(ReadFile(Folder() + "/" + aside[0]), bad);
}

// A typo in one line must not cost an unattended hub its units.
TEST_F(RegStore, ALineThatCannotBeReadCostsOnlyThatLine) {
    const std::string bad = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\r\n"
                            "\"HB\"=dword:1\r\n\"RU1\"=dword:zz\r\n\"RU2\"=\"127.0.0.2\"\r\n";
    WriteFile(m_env.UserFile(), bad);

    // Three reads under one capture, so that a message repeated at each read would be counted
    // below.
    testing::internal::CaptureStderr();
    const auto hubRole = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    const auto unit2 = plat::RegQuery(RegRoot::CurrentUser, kKey, "ru2");
    const auto unit1 = plat::RegQuery(RegRoot::CurrentUser, kKey, "RU1");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hubRole);
    EXPECT_EQ(hubRole->data, (Bytes{1, 0, 0, 0}));
    ASSERT_TRUE(unit2);
    EXPECT_EQ(std::string(unit2->data.begin(), unit2->data.end()), std::string("127.0.0.2\0", 10));
    EXPECT_FALSE(unit1);

    // Reading leaves the file alone; one copy of it as it was, named in one line with the line.
    EXPECT_EQ(ReadFile(m_env.UserFile()), bad);
    // Here the kept file is a copy and user.reg stays, unlike a file with a wrong header, which is
    // moved.
    const std::vector<std::string> kept = KeptFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(Folder() + "/" + kept[0]), bad);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("line 5"), std::string::npos) << said;
    EXPECT_NE(said.find(kept[0]), std::string::npos) << said;

    // A write keeps the user's line as a comment where it stood; no second copy, no second word.
    testing::internal::CaptureStderr();
    // The write changes the file, so it is read anew, but the bad line is now a comment and gives
    // no cause for a message.
    ASSERT_TRUE(SetDword(kKey, "Log", 1));
    EXPECT_TRUE(plat::RegQuery(RegRoot::CurrentUser, kKey, "Log"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"HB\"=dword:00000001\n"
              "; unreadable: \"RU1\"=dword:zz\n"
              "\"RU2\"=\"127.0.0.2\"\n"
              "\"Log\"=dword:00000001\n\n");
    EXPECT_EQ(KeptFiles(), kept);

    // Another typo is another file, with a copy of its own.
    testing::internal::CaptureStderr();
    // This time the type's name is misspelt, and the good line before it must still be read.
    const std::string other = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                              "\"HB\"=dword:2\n\"Log\"=dwrod:1\n";
    WriteFile(m_env.UserFile(), other);
    ASSERT_TRUE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    // The text is dropped; the call is needed to end the capture.
    testing::internal::GetCapturedStderr();
    std::set<std::string> contents;
    for (const std::string& name : KeptFiles())
        contents.insert(ReadFile(Folder() + "/" + name));
    // Compares contents and not names, as the names carry the time and cannot be known beforehand.
    EXPECT_EQ(contents, (std::set<std::string>{bad, other}));
}

// A settings file is a few kilobytes; what cannot be one is not read, and says so once.
struct UnusableCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    // The words expected right after the file's path in the message.
    const char* saying;
    // Puts the unusable thing at the given path. A plain function pointer, so the lambdas given
    // for it cannot capture anything.
    void (*make)(const std::string& path);
    // Found by gtest when it prints a parameter; without it the output would show the struct's raw
    // bytes.
    friend void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.what; }
};

// Takes WithParamInterface and not TestWithParam, because RegStore already brings in
// ::testing::Test and a second copy of that base would be ambiguous.
class RegStoreUnusable : public RegStore, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(RegStoreUnusable, IsNeitherReadNorWrittenAndLeftWhereItIs) {
    const UnusableCase& c = GetParam();
    // The store has written nothing yet, and make creates only the last part of the path.
    std::filesystem::create_directories(Folder());
    c.make(m_env.UserFile());
    // Looks at the entry itself and not through a link, so a link replaced by something else would
    // be noticed at the end.
    const auto kind = std::filesystem::symlink_status(m_env.UserFile()).type();

    testing::internal::CaptureStderr();
    // Nine calls in all, reads and writes mixed, may give one line of output between them.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
        EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, kKey));
        EXPECT_FALSE(SetDword(kKey, "HB", 1));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(m_env.UserFile() + " " + c.saying), std::string::npos) << said;
    EXPECT_EQ(std::filesystem::symlink_status(m_env.UserFile()).type(), kind);
    // Such a thing is not moved aside either, as a bad or oversized file would be.
    EXPECT_TRUE(KeptFiles().empty());
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a store
// that opened or read either without checking could hang here. In the last case the entry is a
// link, but the message has to speak of the device behind it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RegStoreUnusable,
    ::testing::Values(
        UnusableCase{"directory", "is a directory",
                     [](const std::string& path) { std::filesystem::create_directory(path); }},
        UnusableCase{"fifo", "is a FIFO",
                     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        UnusableCase{
            "link_to_a_device", "is a device",
            [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }}),
    [](const auto& p) { return std::string(p.param.what); });

// The file of the given size: a valid settings file padded with a comment.
std::string SettingsOfSize(std::size_t size) {
    // The fixed part is 75 bytes long, up to and including the semicolon that starts the comment.
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                       "\"HB\"=dword:00000001\n;";
    // Leaves one byte for the line end: for a size of 100 this adds 24 letters, and 75 + 24 + 1 =
    // 100. The size must be at least 76, or the unsigned subtraction would wrap round.
    text += std::string(size - text.size() - 1, 'x');
    text += '\n';
    return text;
}

// The limit itself is still allowed; the next test goes one byte over it.
TEST_F(RegStore, FileOfOneMebibyteIsRead) {
    WriteFile(m_env.UserFile(), SettingsOfSize(plat::kMaxSettingsFileBytes));
    EXPECT_TRUE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    EXPECT_TRUE(KeptFiles().empty());
}

TEST_F(RegStore, LargerFileIsMovedAsideAndAFreshOneWritten) {
    const std::string big = SettingsOfSize(plat::kMaxSettingsFileBytes + 1);
    WriteFile(m_env.UserFile(), big);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    // By now the file is gone from its place, so the second read finds nothing and has nothing to
    // report.
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::vector<std::string> aside = KeptFiles();
    ASSERT_EQ(aside.size(), 1u);
    // The oversized file is kept whole, not cut off at the limit.
    EXPECT_EQ(ReadFile(Folder() + "/" + aside[0]), big);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("larger than 1 MiB"), std::string::npos) << said;
    EXPECT_NE(said.find(aside[0]), std::string::npos) << said;

    ASSERT_TRUE(SetDword(kKey, "Log", 1));
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"Log\"=dword:00000001\n\n");
}

// Many values cost one pass over the file each time, and every one of them is found.
TEST_F(RegStore, ThousandsOfValuesAreAllRead) {
    // At no more than 19 bytes a line this makes about 150 KB, well under the size limit, so the
    // file is not refused for its length.
    constexpr int kCount = 8000;
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n";
    for (int i = 0; i < kCount; ++i)
        text += "\"Junk" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    // HB comes last, so it is found only if the lines before it have all been passed.
    text += "\"HB\"=dword:2\n";
    WriteFile(m_env.UserFile(), text);
    const auto role = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->data, (Bytes{2, 0, 0, 0}));
    // 7999 % 10 is 9, the number expected below. The small j also shows that case is ignored among
    // this many names.
    const auto last = plat::RegQuery(RegRoot::CurrentUser, kKey, "junk7999");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, (Bytes{9, 0, 0, 0}));
}

TEST_F(RegStore, EveryUnparsableFileIsKeptEvenWithinOneSecond) {
    testing::internal::CaptureStderr();
    for (const char* bad : {"first\n", "second\n", "third\n"}) {
        WriteFile(m_env.UserFile(), bad);
        // Moves the bad file aside and writes a good one, which the next round overwrites with
        // other bad text.
        ASSERT_TRUE(SetDword(kKey, "HB", 0));
    }
    testing::internal::GetCapturedStderr();
    std::set<std::string> kept;
    for (const std::string& name : FilesIn(Folder()))
        if (name.starts_with("user.reg.bad-"))
            kept.insert(ReadFile(Folder() + "/" + name));
    // Different contents make a loss visible: if two files got the same name within a second, one
    // of the three texts would be missing.
    EXPECT_EQ(kept, (std::set<std::string>{"first\n", "second\n", "third\n"}));
}

TEST_F(RegStore, FollowsTheEnvironmentAtEveryOperation) {
    ASSERT_TRUE(SetDword(kKey, "HB", 1));
    const std::string other = m_env.Root() + "/other";
    ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    // The value just written is in the first folder, so finding it here would mean that the store
    // held on to the old path or its contents.
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    // Each place gets its own number, 1, 2 and 3, to tell at the end which file is being read.
    ASSERT_TRUE(SetDword(kKey, "HB", 2));
    EXPECT_TRUE(FileExists(other + "/tshb/user.reg"));

    // Without XDG_CONFIG_HOME (or with a relative one) the store is in the home's .config.
    ::setenv("HOME", m_env.Root().c_str(), 1);
    for (const char* configHome : {"", "relative/dir"}) {
        ::setenv("XDG_CONFIG_HOME", configHome, 1);
        // Asks for the path alone; nothing is written until the variable has been removed
        // altogether.
        EXPECT_EQ(plat::UserRegFilePath(), m_env.Root() + "/.config/tshb/user.reg");
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(SetDword(kKey, "HB", 3));
    EXPECT_TRUE(FileExists(m_env.Root() + "/.config/tshb/user.reg"));

    ::setenv("XDG_CONFIG_HOME", m_env.ConfigHome().c_str(), 1);
    // Back at the first folder the value is still 1, so the writes of 2 and 3 did not reach this
    // file.
    const auto first = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, (Bytes{1, 0, 0, 0}));
}

TEST_F(RegStore, TwoProcessesWritingAtOnceLoseNoValue) {
    // Up to 255 the numbers fit in one byte, which the check below relies on: it expects i + 1 in
    // the first byte and zeros after it.
    constexpr int kCount = 150;
    const QString helper = QStringLiteral(TSHB_BIN_DIR "/settings-test-helper");
    QProcess first;
    QProcess second;
    // Both are started before either is waited for, so that their writes can overlap.
    first.start(helper, {"write-numbers", "A", QString::number(kCount)});
    second.start(helper, {"write-numbers", "B", QString::number(kCount)});
    ASSERT_TRUE(first.waitForFinished(60000));
    ASSERT_TRUE(second.waitForFinished(60000));
    ASSERT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    // The last value of each, A149 and B149, must be 150. A write based on contents read before
    // the other process's latest save would drop that save, and the name would be missing here.
    for (const char* prefix : {"A", "B"}) {
        for (int i = 0; i < kCount; ++i) {
            const std::string name = prefix + std::to_string(i);
            const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, name);
            ASSERT_TRUE(value) << name;
            EXPECT_EQ(value->data, (Bytes{static_cast<std::uint8_t>(i + 1), 0, 0, 0})) << name;
        }
    }
    // After 300 writes there is still no temporary file left over.
    EXPECT_EQ(FilesIn(Folder()), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

// A user.reg kept as a symbolic link, as dotfile managers keep configuration files: a write
// lands in the file the link points to, replaced in that file's own folder, and the link stays.
struct LinkedSettingsCase {
    // Serves as the test's name too, so it has no spaces.
    const char* name;
    // The links from user.reg on, each relative to the settings folder or absolute ("/" + path
    // inside the test's root); the last one names the file.
    std::vector<std::string> chain;
    bool fileExists; // false: the link dangles and the write creates the file
    friend void PrintTo(const LinkedSettingsCase& c, std::ostream* os) {
        *os << c.name << " (" << c.chain.size() << " link(s), "
            << (c.fileExists ? "file exists" : "dangling") << ")";
    }
};

class LinkedSettingsFile : public RegStore,
                           public ::testing::WithParamInterface<LinkedSettingsCase> {};

TEST_P(LinkedSettingsFile, WriteGoesWhereTheLinkPointsUnderTheLock) {
    const LinkedSettingsCase& c = GetParam();
    const std::string stow = m_env.Root() + "/dotfiles/tshb";
    std::filesystem::create_directories(Folder());
    // Made for the dangling case as well: there the file is missing, but not its folder.
    std::filesystem::create_directories(stow);
    // Each link of the chain in its own place, the last pointing at the file.
    std::string from = m_env.UserFile();
    // The paths of the links themselves, to check afterwards that each is still a link.
    std::vector<std::string> links;
    for (const std::string& to : c.chain) {
        links.push_back(from);
        const bool absolute = to.front() == '/';
        // A relative target is stored as given, since the system resolves it from the folder of
        // the link and not from the current one.
        std::filesystem::create_symlink(absolute ? m_env.Root() + to : to, from);
        // Where this link leads, and so where the next one is made. For ChainOfTwo: user.reg leads
        // to user.reg.link beside it, and that one to dotfiles/tshb/user.reg. The path is worked
        // out as text, which also works while the target does not exist.
        from = absolute
                   ? m_env.Root() + to
                   : (std::filesystem::path(from).parent_path() / to).lexically_normal().string();
    }
    const std::string file = from;
    // Makes sure that the "../../" of the relative cases really ends in the folder prepared above.
    ASSERT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(stow));
    if (c.fileExists)
        WriteFile(file, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                        "\"HB\"=dword:00000001\n\n");

    // Another program holds the store's lock: the write waits for it.
    tshb::test::HeldStoreLock other(m_env.UserFile());
    // The lock is taken by the link's path and not by the target's, and the store has to wait for
    // that same one.
    ASSERT_TRUE(other.Held());
    std::atomic<bool> written{false};
    std::atomic<bool> ok{false};
    // On a thread of its own, because the write blocks until this thread lets go of the lock. The
    // result is set before the flag, so whoever sees the flag also sees the result.
    std::thread writer([&] {
        ok = SetDword(kKey, "ShowIcon", 5);
        written = true;
    });
    // Passes only by waiting the full 300 ms without the write finishing.
    EXPECT_FALSE(
        tshb::test::WaitUntil([&] { return written.load(); }, std::chrono::milliseconds(300)));
    other.LetGo();
    // An EXPECT, so that a failure still gets to the join: leaving with the thread unjoined would
    // end the whole program.
    EXPECT_TRUE(tshb::test::WaitUntil([&] { return written.load(); }));
    writer.join();
    ASSERT_TRUE(ok);

    // Renaming a new file over user.reg would have put a plain file in the link's place.
    for (const std::string& link : links)
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("\"ShowIcon\"=dword:00000005"), std::string::npos) << text;
    // The old value has to survive in a file that was there, and must not appear in one that the
    // write created.
    EXPECT_EQ(text.find("\"HB\"=dword:00000001") != std::string::npos, c.fileExists) << text;
    const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, "ShowIcon");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data, (Bytes{5, 0, 0, 0}));
    // The new file was made in its own folder: nothing is left beside the links but the lock.
    std::set<std::string> beside{"user.reg.lock"};
    // Only links within the settings folder count. ChainOfTwo expects user.reg, user.reg.link and
    // the lock file, the other cases just user.reg and the lock file.
    for (const std::string& link : links)
        if (std::filesystem::path(link).parent_path() == std::filesystem::path(Folder()))
            beside.insert(std::filesystem::path(link).filename().string());
    EXPECT_EQ(FilesIn(Folder()), beside);
    // Neither a lock file nor a temporary one may remain beside the real file.
    EXPECT_EQ(FilesIn(stow), (std::set<std::string>{"user.reg"}));
}

// The relative targets climb two folders from the settings folder to the test's root. The dangling
// case has the same target as the absolute one and differs only in that no file is there yet.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkedSettingsFile,
    ::testing::Values(LinkedSettingsCase{"Absolute", {"/dotfiles/tshb/user.reg"}, true},
                      LinkedSettingsCase{"Relative", {"../../dotfiles/tshb/user.reg"}, true},
                      LinkedSettingsCase{
                          "ChainOfTwo", {"user.reg.link", "../../dotfiles/tshb/user.reg"}, true},
                      LinkedSettingsCase{"Dangling", {"/dotfiles/tshb/user.reg"}, false}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
