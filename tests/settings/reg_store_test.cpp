#include "platform/reg_store.h"
#include "settings_env.h"

#include <QProcess>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace {

using plat::RegRoot;
using tshb::test::FileExists;
using tshb::test::ReadFile;
using tshb::test::WriteFile;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKey = "Software\\Tarselco\\TS_HB";

bool SetDword(std::string_view key, std::string_view name, std::uint32_t n) {
    const Bytes data{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return plat::RegSet(RegRoot::CurrentUser, key, name, plat::kRegDword, data);
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

class RegStore : public ::testing::Test {
protected:
    std::string Folder() const { return m_env.ConfigHome() + "/tshb"; }

    tshb::test::SettingsEnv m_env;
};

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
    EXPECT_FALSE(plat::RegKeyExists(RegRoot::CurrentUser, "Software\\Tarselco"));
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"HB\"=dword:00000002\n\n");
    // Only the settings and the lock file: no temporary file is left behind.
    EXPECT_EQ(FilesIn(Folder()), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

TEST_F(RegStore, NamesIgnoreCaseAndKeepTheCaseOfTheirFirstWrite) {
    ASSERT_TRUE(SetDword(kKey, "ShowIcon", 1));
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
    WriteFile(m_env.UserFile(), "REGEDIT4\r\n\r\n; by hand\r\n[HKEY_CURRENT_USER\\Other]\r\n"
                                "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\r\n"
                                "\"RU3\"=\"127.0.0.3\"\r\n");
    const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, "RU3");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, plat::kRegSz);
    EXPECT_EQ(std::string(value->data.begin(), value->data.end()), std::string("127.0.0.3\0", 10));
    EXPECT_TRUE(plat::RegKeyExists(RegRoot::CurrentUser, "other"));

    // A write keeps the other keys and values, in the file's own order.
    ASSERT_TRUE(SetDword(kKey, "HB", 1));
    EXPECT_EQ(ReadFile(m_env.UserFile()), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Other]\n\n"
                                          "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                                          "\"RU3\"=\"127.0.0.3\"\n\"HB\"=dword:00000001\n\n");
}

TEST_F(RegStore, NamesThatCannotStandOnOneLineAreNotWritten) {
    EXPECT_FALSE(SetDword(kKey, "Two\nLines", 1));
    EXPECT_FALSE(SetDword("Software\r\\X", "HB", 1));
    EXPECT_FALSE(SetDword(kKey, std::string_view("A\0B", 3), 1));
    EXPECT_FALSE(FileExists(m_env.UserFile()));
}

TEST_F(RegStore, UnparsableFileIsMovedAsideAndTheStoreStartsEmpty) {
    const std::string bad = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                            "\"HB\"=dword:1\nShowIcon=1\n";
    WriteFile(m_env.UserFile(), bad);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    const std::string said = testing::internal::GetCapturedStderr();

    const std::regex asideName(R"(user\.reg\.bad-\d{8}-\d{6})");
    std::string aside;
    for (const std::string& name : FilesIn(Folder()))
        if (std::regex_match(name, asideName))
            aside = name;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(ReadFile(Folder() + "/" + aside), bad);
    EXPECT_FALSE(FileExists(m_env.UserFile()));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(aside), std::string::npos) << said;
    EXPECT_NE(said.find("line 5"), std::string::npos) << said;

    // The next write starts from nothing, and the kept file stays as it was.
    ASSERT_TRUE(SetDword(kKey, "Log", 1));
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
              "\"Log\"=dword:00000001\n\n");
    EXPECT_EQ(ReadFile(Folder() + "/" + aside), bad);
}

TEST_F(RegStore, EveryUnparsableFileIsKeptEvenWithinOneSecond) {
    testing::internal::CaptureStderr();
    for (const char* bad : {"first\n", "second\n", "third\n"}) {
        WriteFile(m_env.UserFile(), bad);
        ASSERT_TRUE(SetDword(kKey, "HB", 0));
    }
    testing::internal::GetCapturedStderr();
    std::set<std::string> kept;
    for (const std::string& name : FilesIn(Folder()))
        if (name.starts_with("user.reg.bad-"))
            kept.insert(ReadFile(Folder() + "/" + name));
    EXPECT_EQ(kept, (std::set<std::string>{"first\n", "second\n", "third\n"}));
}

TEST_F(RegStore, FollowsTheEnvironmentAtEveryOperation) {
    ASSERT_TRUE(SetDword(kKey, "HB", 1));
    const std::string other = m_env.Root() + "/other";
    ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    EXPECT_FALSE(plat::RegQuery(RegRoot::CurrentUser, kKey, "HB"));
    ASSERT_TRUE(SetDword(kKey, "HB", 2));
    EXPECT_TRUE(FileExists(other + "/tshb/user.reg"));

    // Without XDG_CONFIG_HOME (or with a relative one) the store is in the home's .config.
    ::setenv("HOME", m_env.Root().c_str(), 1);
    for (const char* configHome : {"", "relative/dir"}) {
        ::setenv("XDG_CONFIG_HOME", configHome, 1);
        EXPECT_EQ(plat::UserRegFilePath(), m_env.Root() + "/.config/tshb/user.reg");
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(SetDword(kKey, "HB", 3));
    EXPECT_TRUE(FileExists(m_env.Root() + "/.config/tshb/user.reg"));

    ::setenv("XDG_CONFIG_HOME", m_env.ConfigHome().c_str(), 1);
    const auto first = plat::RegQuery(RegRoot::CurrentUser, kKey, "HB");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, (Bytes{1, 0, 0, 0}));
}

TEST_F(RegStore, TwoProcessesWritingAtOnceLoseNoValue) {
    constexpr int kCount = 150;
    const QString helper = QStringLiteral(TSHB_BIN_DIR "/settings-test-helper");
    QProcess first;
    QProcess second;
    first.start(helper, {"write-numbers", "A", QString::number(kCount)});
    second.start(helper, {"write-numbers", "B", QString::number(kCount)});
    ASSERT_TRUE(first.waitForFinished(60000));
    ASSERT_TRUE(second.waitForFinished(60000));
    ASSERT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    for (const char* prefix : {"A", "B"}) {
        for (int i = 0; i < kCount; ++i) {
            const std::string name = prefix + std::to_string(i);
            const auto value = plat::RegQuery(RegRoot::CurrentUser, kKey, name);
            ASSERT_TRUE(value) << name;
            EXPECT_EQ(value->data, (Bytes{static_cast<std::uint8_t>(i + 1), 0, 0, 0})) << name;
        }
    }
    EXPECT_EQ(FilesIn(Folder()), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

} // namespace
