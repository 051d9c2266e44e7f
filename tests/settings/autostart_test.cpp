/*
 * Checks the desktop entry that starts the hub at login, which is reached in three ways: by the
 * autostart functions, as the TSHB value under the Run key of the machine root, and by the
 * settings code. All of them end in one file, TSHB.desktop, in a folder chosen by XDG_CONFIG_DIRS,
 * so a test writes by one way and reads back by another or compares the file's text. Switching the
 * entry off keeps the file and marks it hidden; it then reads as an empty string, whereas a
 * missing entry reads as no value.
 */
#include "platform/autostart.h"
#include "platform/reg_store.h"
#include "settings/reg_text.h"
#include "settings/settings_readers.h"
#include "settings_env.h"

#include <QProcess>
#include <climits>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using plat::RegRoot;
using tshb::test::FileExists;
using tshb::test::ReadFile;
using tshb::test::WriteFile;

// Written in lower case on purpose of comparison: other calls here spell the same key in mixed
// case and must reach the same value.
constexpr const char* kRunKey = "software\\microsoft\\windows\\currentversion\\run";

std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink() adds no terminating zero, so the string is built from the returned length; a
    // failure, -1, gives an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// What the entry starts: the hub program beside this one, as the build tree has it.
std::string HubPath() {
    const std::string self = SelfPath();
    // Replaces the last part of the path: /build/bin/some-test gives /build/bin/tshb.
    return self.substr(0, self.rfind('/')) + "/tshb";
}

// String data as the store holds it, with its terminating zero: "/x" becomes 2F 78 00.
std::vector<std::uint8_t> Sz(std::string_view text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// Counts the lines that begin with the prefix; the same text further along a line does not count.
// A last line without a line break is included.
int CountLines(const std::string& text, std::string_view prefix) {
    int count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (std::string_view(text).substr(at).starts_with(prefix))
            ++count;
        // Without another line break the position jumps to the end of the text, which ends the
        // loop.
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return count;
}

class Autostart : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each gets its own environment object.
    tshb::test::SettingsEnv m_env;
};

TEST_F(Autostart, EntryLivesInTheFirstAbsoluteConfigDir) {
    EXPECT_EQ(plat::AutostartEntryPath(), m_env.ConfigDir() + "/autostart/TSHB.desktop");
    ::setenv("XDG_CONFIG_DIRS", "relative:/first/dir:/second", 1);
    // The relative entry is passed over, and of the two absolute ones the first wins.
    EXPECT_EQ(plat::AutostartEntryPath(), "/first/dir/autostart/TSHB.desktop");
    ::setenv("XDG_CONFIG_DIRS", "", 1);
    // An empty variable counts as an unset one: both fall back to /etc/xdg.
    EXPECT_EQ(plat::AutostartEntryPath(), "/etc/xdg/autostart/TSHB.desktop");
    ::unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(plat::AutostartEntryPath(), "/etc/xdg/autostart/TSHB.desktop");
}

TEST_F(Autostart, EnableThenDisableKeepsTheEntry) {
    EXPECT_FALSE(plat::RegQuery(RegRoot::LocalMachine, kRunKey, "TSHB"));

    WriteAutorunEntry(true);
    const std::string enabled = ReadFile(m_env.AutostartFile());
    EXPECT_NE(enabled.find("\nExec=\"" + HubPath() + "\"\n"), std::string::npos) << enabled;
    EXPECT_NE(enabled.find("\nHidden=false\n"), std::string::npos) << enabled;
    EXPECT_TRUE(enabled.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(enabled.find("\nType=Application\n"), std::string::npos) << enabled;
    // Key and value name differ in case from the ones used above, and the lookup still has to find
    // the entry.
    const auto value = plat::RegQuery(RegRoot::LocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows\\"
                                      "CurrentVersion\\Run",
                                      "tshb");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, plat::kRegSz);
    // The value is the bare path, without the quotes that the Exec line carries.
    EXPECT_EQ(value->data, Sz(HubPath()));
    // Readable for every user, whose session has to read the entry, but writable for its owner
    // alone.
    EXPECT_EQ(std::filesystem::status(m_env.AutostartFile()).permissions(),
              std::filesystem::perms(0644));

    WriteAutorunEntry(false);
    const std::string disabled = ReadFile(m_env.AutostartFile());
    EXPECT_NE(disabled.find("\nHidden=true\n"), std::string::npos) << disabled;
    // The program path stays in the file, so only the Hidden line tells an entry that is off from
    // one that is on.
    EXPECT_NE(disabled.find("\nExec=\"" + HubPath() + "\"\n"), std::string::npos) << disabled;
    // An empty string, not nullopt: the entry exists but starts nothing.
    EXPECT_EQ(plat::ReadAutostartEntry(), std::optional<std::string>(""));
    CRegText entry("software\\microsoft\\windows\\currentversion\\run\\TSHB", "default",
                   RegRoot::LocalMachine);
    EXPECT_EQ(entry.Get(), "");

    WriteAutorunEntry(true);
    const std::string again = ReadFile(m_env.AutostartFile());
    EXPECT_EQ(CountLines(again, "Exec="), 1) << again;
    EXPECT_EQ(CountLines(again, "Hidden="), 1) << again;
    // Switching off and on again must give back the same bytes, with no line doubled or moved.
    EXPECT_EQ(again, enabled);
}

TEST_F(Autostart, DisablingWithoutAnEntryMakesNone) {
    WriteAutorunEntry(false);
    // Not even the folder may be made when there is nothing to switch off.
    EXPECT_FALSE(FileExists(m_env.ConfigDir()));
    EXPECT_FALSE(plat::ReadAutostartEntry());
}

TEST_F(Autostart, ProgramPathsSurviveTheExecQuoting) {
    // Two layers of escaping meet here. Exec quoting puts a backslash before a quote, backtick,
    // dollar or backslash and doubles a percent sign; the file's string escaping then doubles each
    // backslash. So a\b becomes a\\b and then a\\\\b in the file. A tab is touched by the second
    // layer only and becomes \t.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/tshb/bin/tshb", R"(Exec="/opt/tshb/bin/tshb")"},
        {"/opt/my hub/tshb", R"(Exec="/opt/my hub/tshb")"},
        {"/opt/100%/tshb", R"(Exec="/opt/100%%/tshb")"},
        {"/opt/a\\b/tshb", R"(Exec="/opt/a\\\\b/tshb")"},
        {"/opt/\"q\"/$HOME/`x`", R"(Exec="/opt/\\"q\\"/\\$HOME/\\`x\\`")"},
        {"/opt/tab\there", R"(Exec="/opt/tab\there")"},
    };
    for (const auto& [program, execLine] : cases) {
        ASSERT_TRUE(plat::WriteAutostartEntry(program)) << program;
        const std::string text = ReadFile(m_env.AutostartFile());
        EXPECT_NE(text.find(std::string("\n") + execLine + "\n"), std::string::npos)
            << program << "\n"
            << text;
        // Reading has to undo both layers and return the very path that was written.
        EXPECT_EQ(plat::ReadAutostartEntry(), std::optional<std::string>(program));
    }
}

TEST_F(Autostart, AnEntryEditedByHandKeepsItsOtherLines) {
    WriteFile(m_env.AutostartFile(), "# made by the administrator\n"
                                     "[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Hub\n"
                                     "Exec=/usr/bin/old-hub --flag\n"
                                     "X-Custom=1\n"
                                     "\n"
                                     "[Desktop Action Stop]\n"
                                     "Exec=/usr/bin/stop\n");
    // Reading gives the program alone, without its arguments, and accepts a path without quotes.
    EXPECT_EQ(plat::ReadAutostartEntry(), std::optional<std::string>("/usr/bin/old-hub"));
    ASSERT_TRUE(plat::WriteAutostartEntry("/usr/bin/tshb"));
    // Exec is replaced where it stood, and the missing Hidden line goes at the end of its group,
    // before the blank line. The comment, the unknown key and the Exec line of the second group
    // stay as they were.
    EXPECT_EQ(ReadFile(m_env.AutostartFile()), "# made by the administrator\n"
                                               "[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=Hub\n"
                                               "Exec=\"/usr/bin/tshb\"\n"
                                               "X-Custom=1\n"
                                               "Hidden=false\n"
                                               "\n"
                                               "[Desktop Action Stop]\n"
                                               "Exec=/usr/bin/stop\n");
    ASSERT_TRUE(plat::WriteAutostartEntry(""));
    EXPECT_EQ(plat::ReadAutostartEntry(), std::optional<std::string>(""));
    // The existing Hidden=false line is changed in place, not joined by a second one.
    EXPECT_EQ(CountLines(ReadFile(m_env.AutostartFile()), "Hidden=true"), 1);
}

TEST_F(Autostart, OnlyTheTshbRunValueExistsOnTheMachineRoot) {
    // The key exists although no entry has been written yet.
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::LocalMachine, "Software\\Microsoft\\Windows\\"
                                                          "CurrentVersion\\Run"));
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::LocalMachine, "Software\\Tarselco\\TS_HB"));
    // Three refusals, each for another reason: a wrong value name, a wrong key, and a type other
    // than string under the right name.
    EXPECT_FALSE(plat::RegSet(RegRoot::LocalMachine, kRunKey, "Other", plat::kRegSz, Sz("/x")));
    EXPECT_FALSE(plat::RegSet(RegRoot::LocalMachine, "Software\\Tarselco\\TS_HB", "TSHB",
                              plat::kRegSz, Sz("/x")));
    EXPECT_FALSE(plat::RegSet(RegRoot::LocalMachine, kRunKey, "TSHB", plat::kRegDword,
                              std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_FALSE(FileExists(m_env.ConfigDir()));
    // With a real entry in place, the queries below find nothing because of the name, key or root
    // they ask for, not because the file is missing.
    ASSERT_TRUE(plat::WriteAutostartEntry("/usr/bin/tshb"));
    EXPECT_FALSE(plat::RegQuery(RegRoot::LocalMachine, kRunKey, "Other"));
    EXPECT_FALSE(plat::RegQuery(RegRoot::LocalMachine, "Software\\Other", "TSHB"));
    // The machine root and the user's settings never mix.
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kRunKey, "TSHB"));
}

TEST_F(Autostart, FolderThatCannotBeMadeWritesNothing) {
    // A plain file where a parent folder should be makes creation fail for root as well, whom
    // permission bits would not stop.
    WriteFile(m_env.Root() + "/plain-file", "not a folder\n");
    const std::string under = m_env.Root() + "/plain-file/xdg";
    ::setenv("XDG_CONFIG_DIRS", under.c_str(), 1);
    EXPECT_FALSE(
        plat::RegSet(RegRoot::LocalMachine, kRunKey, "TSHB", plat::kRegSz, Sz("/usr/bin/tshb")));
    WriteAutorunEntry(true); // reports nothing
    EXPECT_FALSE(plat::ReadAutostartEntry());
    EXPECT_EQ(ReadFile(m_env.Root() + "/plain-file"), "not a folder\n");
}

TEST_F(Autostart, OrdinaryUserCannotWriteTheMachineEntry) {
    // The machine's folder belongs to root and is only readable for others, like /etc/xdg.
    std::filesystem::create_directories(m_env.ConfigDir() + "/autostart");
    // Each folder on the way is opened for reading and passing through, so that a refusal comes
    // from the missing write permission and not from a closed folder above.
    for (const std::string& dir :
         {m_env.Root(), m_env.ConfigDir(), m_env.ConfigDir() + "/autostart"})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    // Both branches use the same codes: 0 for an entry written and 4 for a write refused.
    int result = -1;
    // Root is not held back by permission bits, so the attempt has to come from a process with
    // another user id.
    if (::geteuid() == 0) {
        // Run the writer as "nobody".
        QProcess writer;
        // Runs in the child between fork and exec. The user id goes last, since without root's
        // rights the groups could no longer be changed. _exit() leaves without running the exit
        // handlers copied from the test process.
        writer.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(99);
        });
        writer.start(QStringLiteral(TSHB_BIN_DIR "/settings-test-helper"),
                     {"write-autorun", "/usr/bin/tshb"});
        ASSERT_TRUE(writer.waitForFinished(30000));
        ASSERT_EQ(writer.exitStatus(), QProcess::NormalExit);
        result = writer.exitCode();
        ASSERT_NE(result, 99) << "cannot become nobody";
        ASSERT_NE(result, 2) << writer.readAllStandardError().toStdString();
    } else {
        // An ordinary user owns this folder, so its write permission is taken away to get the same
        // refusal.
        ASSERT_EQ(::chmod((m_env.ConfigDir() + "/autostart").c_str(), 0555), 0);
        result =
            plat::RegSet(RegRoot::LocalMachine, kRunKey, "TSHB", plat::kRegSz, Sz("/usr/bin/tshb"))
                ? 0
                : 4;
    }
    EXPECT_EQ(result, 4);
    EXPECT_FALSE(FileExists(m_env.AutostartFile()));
    // Stricter than the check above: no temporary file may be left behind either.
    EXPECT_TRUE(std::filesystem::is_empty(m_env.ConfigDir() + "/autostart"));
}

} // namespace
