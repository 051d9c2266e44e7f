// The settings held in memory (the hub's way): reads and writes never touch the file on the
// caller's thread, the file gets the writes once the lock is free, an old copy never undoes
// another program's save, and a refresh (or a look at a file changed by hand) brings it in.
#include "platform/reg_mirror.h"
#include "platform/reg_store.h"
#include "platform/ui_thread.h"
#include "settings/settings_readers.h"
#include "settings_env.h"
#include "support/files.h"
#include "support/wait.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using plat::RegRoot;
using tshb::test::HeldStoreLock;
using tshb::test::ReadFile;
using tshb::test::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKey = "Software\\Tarselco\\TS_HB";

// Another hub process that writes the numbers PREFIX0.. with 1, 2, ... Spawned, not forked
// (QProcess forks): ThreadSanitizer cannot follow a process with threads that forks.
bool OtherProcessWrites(const std::string& prefix, int count) {
    const std::string program = TSHB_BIN_DIR "/settings-test-helper";
    const std::string number = std::to_string(count);
    std::vector<std::string> args{program, "write-numbers", prefix, number};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = -1;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RegMirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::UiThread::Init();
        std::filesystem::create_directories(m_env.ConfigHome() + "/tshb");
    }
    tshb::test::SettingsEnv m_env;
};

TEST_F(RegMirrorTest, ReadsAndWritesGoOnWhileTheLockIsHeldAndReachTheFileAfter) {
    std::optional<plat::RegMirror> mirror(std::in_place);
    HeldStoreLock other(m_env.UserFile());
    ASSERT_TRUE(other.Held());
    // A first start's readers: absent values read as 0 and "" and are written back.
    EXPECT_FALSE(ReadShowIcon());
    EXPECT_EQ(ReadMainIP(), "");
    WriteSettingNumber("HB", 2);
    EXPECT_EQ(ReadHubRole(), 2);
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, kKey));
    EXPECT_EQ(ReadFile(m_env.UserFile()), "");

    other.LetGo();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = ReadFile(m_env.UserFile());
        return text.find("\"HB\"=dword:00000002") != std::string::npos &&
               text.find("\"ShowIcon\"=dword:00000000") != std::string::npos &&
               text.find("\"MainIP\"=\"\"") != std::string::npos;
    })) << ReadFile(m_env.UserFile());
    // And as another process reads it after.
    mirror.reset();
    EXPECT_EQ(ReadHubRole(), 2);
}

TEST_F(RegMirrorTest, AnOldCopyKeepsAnotherProgramsSaveAndARefreshBringsItIn) {
    // No look at the file by itself meanwhile: the copy stays old until the refresh.
    plat::RegMirror mirror(std::chrono::hours(1));
    ASSERT_TRUE(OtherProcessWrites("P", 2)); // P0 = 1, P1 = 2, after the copy was read
    // The copy does not have them yet: the readers give 0 and write 0 back, but the file keeps
    // what the other process stored.
    EXPECT_EQ(ReadSettingNumber("P0"), 0u);
    WriteSettingNumber("Q", 7);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(m_env.UserFile()).find("\"Q\"=dword:00000007") != std::string::npos;
    }));
    EXPECT_NE(ReadFile(m_env.UserFile()).find("\"P0\"=dword:00000001"), std::string::npos)
        << ReadFile(m_env.UserFile());

    ASSERT_TRUE(OtherProcessWrites("R", 1));
    bool done = false;
    std::uint32_t seen = 0;
    plat::RegMirror::Refresh([&] {
        done = true;
        seen = ReadSettingNumber("R0");
    });
    EXPECT_FALSE(done); // on the UI thread, once the file has been read
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(ReadSettingNumber("P1"), 2u);
    EXPECT_EQ(ReadSettingNumber("Q"), 7u);
}

TEST_F(RegMirrorTest, AFileChangedByHandCountsWithoutANotice) {
    plat::RegMirror mirror(50ms);
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "ShowIcon"));
    // An editor's save: no lock, no word to the hub.
    tshb::test::WriteFile(m_env.UserFile(),
                          "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                          "\"ShowIcon\"=dword:00000001\n\n");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, "ShowIcon");
            return value && value->data == Bytes{1, 0, 0, 0};
        },
        5000ms));
}

TEST_F(RegMirrorTest, EndsAtOnceWhileAnotherProgramHoldsTheLock) {
    std::optional<plat::RegMirror> mirror(std::in_place);
    HeldStoreLock other(m_env.UserFile());
    ASSERT_TRUE(other.Held());
    WriteSettingNumber("HB", 1);
    bool refreshed = false;
    plat::RegMirror::Refresh([&] { refreshed = true; });
    std::atomic<bool> ended{false};
    std::thread ending([&] {
        mirror.reset();
        ended = true;
    });
    const bool endedInTime = WaitUntil([&] { return ended.load(); }, 2000ms);
    other.LetGo();
    ending.join();
    EXPECT_TRUE(endedInTime);
    // What could not be written is not; the refresh that never read runs nothing.
    EXPECT_EQ(ReadFile(m_env.UserFile()), "");
    tshb::test::SpinFor(20ms);
    EXPECT_FALSE(refreshed);
}

// A read that fails (here the name leads nowhere for a moment: a link that points at itself, as a
// dotfile manager may leave it halfway through) keeps the values the hub had. Before, the copy
// went empty until the file next changed: every setting read as absent, and an IP Setting
// reload dropped every unit link.
TEST_F(RegMirrorTest, AReadThatFailsKeepsTheValuesTheHubHad) {
    auto fileWithRole = [](int role) {
        return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
               "\"HB\"=dword:0000000" +
               std::to_string(role) + "\n\n";
    };
    tshb::test::WriteFile(m_env.UserFile(), fileWithRole(2));
    plat::RegMirror mirror(50ms);
    ASSERT_EQ(ReadHubRole(), 2);

    std::filesystem::remove(m_env.UserFile());
    std::filesystem::create_symlink("user.reg", m_env.UserFile());
    bool done = false;
    int roleThen = -1;
    plat::RegMirror::Refresh([&] {
        done = true;
        roleThen = ReadHubRole();
    });
    ASSERT_TRUE(WaitUntil([&] { return done; }, 5000ms));
    EXPECT_EQ(roleThen, 2) << "the failed read emptied the settings";
    tshb::test::SpinFor(200ms); // looks of the store's thread at a name that still leads nowhere
    EXPECT_EQ(ReadHubRole(), 2);

    // The file back, with a change: the next look brings it in.
    std::filesystem::remove(m_env.UserFile());
    tshb::test::WriteFile(m_env.UserFile(), fileWithRole(1));
    EXPECT_TRUE(WaitUntil([&] { return ReadHubRole() == 1; }, 5000ms));
}

TEST_F(RegMirrorTest, WithoutAMirrorARefreshRunsAtOnce) {
    bool done = false;
    plat::RegMirror::Refresh([&] { done = true; });
    EXPECT_TRUE(done);
}

} // namespace
