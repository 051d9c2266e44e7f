// Start-up order, first log lines, the ways the hub ends, and the status icons at start.
#include "hub/hub_fixture.h"
#include "resources/resource_ids.h"
#include "settings/settings_readers.h"
#include "support/wait.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tshb::test {
namespace {

// Starts a real hub for each test and checks what start-up and ending leave behind: log lines, the
// settings file, the view's recorded calls and the dialog's end. Settings have to be stored with
// SetNumber before StartHub, because start-up reads them; a test that stores none runs on the
// defaults. The ways to end and the hub roles are tables, run through parameterised fixtures that
// add only the table row to HubFixture.
class StartupTest : public HubFixture {};

TEST_F(StartupTest, LogStartsWithSeparatorAndRunLine) {
    SetNumber("Log", 1);
    StartHub("127.0.9.1");
    const auto texts = LogTexts();
    // Stops the test on a shorter log, where the indexed reads below would run past the end.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string(50, '='));
    EXPECT_EQ(texts[1], "Run VDXManager");
}

// Log is left at its default. Cancelling matters here: with Log on, that path writes an exit line,
// so both start and end get their chance to create the file.
TEST_F(StartupTest, LogOffWritesNothing) {
    StartHub("127.0.9.2");
    m_dlg->OnCancel();
    EXPECT_FALSE(std::filesystem::exists(m_dir / "vdxmanager.log"));
}

TEST_F(StartupTest, AllIconsShowDownAndTitleIsSet) {
    StartHub("127.0.9.3");
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(m_view.icons[static_cast<std::size_t>(slot)], res::kIconUnitDown) << slot;
    EXPECT_EQ(m_view.title, "Vardex Manager");
}

// Numbers must appear as zero dwords and texts as empty strings. The closing quote in each pattern
// keeps "HB" from matching "HBIP".
TEST_F(StartupTest, FirstStartCreatesEveryValueItRead) {
    StartHub("127.0.9.4");
    std::ifstream in(SettingsFile());
    std::stringstream text;
    text << in.rdbuf();
    const std::string reg = text.str();
    for (const char* name : {"\"Min\"=dword:00000000", "\"ShowIcon\"=dword:00000000",
                             "\"HB\"=dword:00000000", "\"Manual\"=dword:00000000",
                             "\"Log\"=dword:00000000", "\"RU0\"=\"\"", "\"RU15\"=\"\"",
                             "\"HBIP\"=\"\""})
        EXPECT_NE(reg.find(name), std::string::npos) << name << "\n" << reg;
}

struct EndingCase {
    const char* name;
    void (CTSHBDlg::*end)();
    bool logsExit;
    // GoogleTest finds this by argument-dependent lookup and prints it for the parameter instead
    // of raw bytes.
    friend void PrintTo(const EndingCase& c, std::ostream* os) {
        *os << c.name << (c.logsExit ? ", logs the exit" : ", logs no exit");
    }
};

class EndingTest : public HubFixture, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, EndsTheDialogAndLogsExitAsTheWayRequires) {
    SetNumber("Log", 1);
    StartHub("127.0.9.5");
    bool ended = false;
    QObject::connect(m_dlg.get(), &CTSHBDlg::Ended, [&] { ended = true; });
    (m_dlg.get()->*GetParam().end)();
    // Checked with no wait, so Ended has to be emitted before the ending method returns.
    EXPECT_TRUE(ended);
    EXPECT_TRUE(m_dlg->HasEnded());
    const auto texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    // Compares two booleans, so the row with false also fails if an exit line is the last one
    // logged.
    EXPECT_EQ(texts.back() == "Exit VDXManager", GetParam().logsExit) << texts.back();
}

// The lambda's result becomes part of the test name, so row names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, EndingTest,
                         ::testing::Values(EndingCase{"CloseBox", &CTSHBDlg::OnCancel, true},
                                           EndingCase{"TrayExit", &CTSHBDlg::OnTrayExit, true},
                                           EndingCase{"MenuExit", &CTSHBDlg::OnMenuExit, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(StartupTest, MinSettingMinimisesRightAfterStart) {
    SetNumber("Min", 1);
    StartHub("127.0.9.7");
    ASSERT_TRUE(WaitUntil([&] {
        return std::find(m_view.calls.begin(), m_view.calls.end(), "minimize") != m_view.calls.end();
    }));
    // Shown first (at idle), then minimised by the one-shot timer.
    const auto show = std::find(m_view.calls.begin(), m_view.calls.end(), "show");
    const auto minimize = std::find(m_view.calls.begin(), m_view.calls.end(), "minimize");
    // Both iterators come from the same unchanged vector. A missing "show" would give end() and
    // fail here too.
    EXPECT_LT(show, minimize);
    EXPECT_EQ(std::count(m_view.calls.begin(), m_view.calls.end(), "minimize"), 1);
}

TEST_F(StartupTest, TrayIconIsHiddenUnlessShowIconIsOn) {
    StartHub("127.0.9.8");
    EXPECT_NE(std::find(m_view.calls.begin(), m_view.calls.end(), "tray-hide"), m_view.calls.end());
}

struct RoleCase {
    const char* name;
    std::uint32_t role;
    int hubAddress;
    friend void PrintTo(const RoleCase& c, std::ostream* os) {
        *os << c.name << " (HB " << c.role << "), hub address " << c.hubAddress;
    }
};

class StartupRoleTest : public HubFixture, public ::testing::WithParamInterface<RoleCase> {};

// The role is stored as the HB number: 2 must give address 143, while 0 and 1 both give 128.
TEST_P(StartupRoleTest, HubAddressFollowsTheRole) {
    SetNumber("HB", GetParam().role);
    SetNumber("Manual", 1);
    StartHub("127.0.9.9");
    EXPECT_EQ(m_dlg->GetHubAddress(), GetParam().hubAddress);
}

INSTANTIATE_TEST_SUITE_P(Roles, StartupRoleTest,
                         ::testing::Values(RoleCase{"Normal", 0, 128},
                                           RoleCase{"BackupMain", 1, 128},
                                           RoleCase{"BackupSlave", 2, 143}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(StartupTest, EnterDoesNothing) {
    StartHub("127.0.9.6");
    bool ended = false;
    QObject::connect(m_dlg.get(), &CTSHBDlg::Ended, [&] { ended = true; });
    m_dlg->OnOK();
    // Lets the event loop run, so that an end merely queued by OnOK would also be noticed.
    SpinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    // The hub still accepts applications.
    AppClient app;
    EXPECT_TRUE(ConnectApp(app));
}

} // namespace
} // namespace tshb::test
