// "&Options..." through the controller and its real window: the dialog is worked as a user
// would, then the controller applies what it stored (tray icon, log, role, title).
#include "hub/app_client.h"
#include "hub/hub_address_frames.h"
#include "hub_window_fixture.h"
#include "settings/settings_readers.h"
#include "shell/options_dlg.h"
#include "support/wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <functional>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class OptionsApplyTest : public HubWindowFixture {
protected:
    // Runs "&Options..." while the user clicks the controls given, then OK or Cancel. False when
    // the dialog never came up.
    bool RunOptions(const std::vector<int>& clicks, bool ok) {
        bool seen = false;
        int polls = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dlg = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget());
            if (dlg == nullptr) {
                if (++polls > 500) {
                    poll.stop();
                    QApplication::closeAllWindows();
                }
                return;
            }
            seen = true;
            poll.stop();
            for (const int id : clicks)
                dlg->findChild<QAbstractButton*>(QStringLiteral("control%1").arg(id))->click();
            dlg->findChild<QAbstractButton*>(QStringLiteral("control%1").arg(ok ? 1 : 2))->click();
        });
        poll.start(10);
        m_dlg->OnOptions();
        return seen;
    }

    Bytes AskHubAddress() {
        AppClient app;
        const auto before = m_dlg->FirstSession();
        if (!app.Connect("127.0.193.20", 3000) ||
            !WaitUntil([&] { return m_dlg->FirstSession() && m_dlg->FirstSession() != before; }))
            return {};
        app.Send(kAskHubAddress);
        return app.Read(kStandbyReply.size());
    }
};

TEST_F(OptionsApplyTest, NormalHubBecomesBackupSlaveAndAnswersCWith143AtOnce) {
    StartHub("127.0.193.20");
    ASSERT_EQ(m_dlg->GetHubAddress(), 128);
    // "Backup slave HB", with "Manually set to active when main offline".
    ASSERT_TRUE(RunOptions({COptionsDlg::kIdRoleBackupSlave, COptionsDlg::kIdManual}, true));
    EXPECT_EQ(ReadHubRole(), 2);
    EXPECT_FALSE(ReadAutoRedundancy());
    EXPECT_EQ(m_dlg->GetHubRole(), 2);
    EXPECT_EQ(m_dlg->GetHubAddress(), 143);
    EXPECT_EQ(m_window->windowTitle(), "Vardex Manager");
    EXPECT_EQ(AskHubAddress(), kStandbyReply);
}

TEST_F(OptionsApplyTest, CancelLeavesTheHubAsItWas) {
    StartHub("127.0.193.21");
    ASSERT_TRUE(RunOptions(
        {COptionsDlg::kIdRoleBackupSlave, COptionsDlg::kIdShowIcon, COptionsDlg::kIdLog}, false));
    EXPECT_EQ(ReadHubRole(), 0);
    EXPECT_EQ(m_dlg->GetHubAddress(), 128);
    EXPECT_TRUE(m_window->Tray().IsHidden());
    EXPECT_FALSE(ReadLogEnabled());
}

TEST_F(OptionsApplyTest, ShowIconTurnedOnShowsTheIconAndLogTurnedOnOpensTheLog) {
    StartHub("127.0.193.22");
    // "ShowIcon" off at start: the icon was added and hidden at once.
    ASSERT_TRUE(m_window->Tray().IsHidden());
    ASSERT_TRUE(RunOptions({COptionsDlg::kIdShowIcon, COptionsDlg::kIdLog}, true));
    // Shown, or waiting for a notification area where there is none (offscreen).
    EXPECT_FALSE(m_window->Tray().IsHidden());
    EXPECT_NE(m_window->Tray().IsShown(), m_window->Tray().IsPending());
    m_dlg->OnTrayExit();
    const auto texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Exit VDXManager");
}

TEST_F(OptionsApplyTest, ShowIconTurnedOffLeavesTheIconUntilTheNextStart) {
    SetNumber("ShowIcon", 1);
    StartHub("127.0.193.23");
    const bool shownBefore = m_window->Tray().IsShown();
    const bool waitingBefore = m_window->Tray().IsPending();
    ASSERT_TRUE(RunOptions({COptionsDlg::kIdShowIcon}, true));
    EXPECT_FALSE(ReadShowIcon());
    EXPECT_EQ(m_window->Tray().IsShown(), shownBefore);
    EXPECT_EQ(m_window->Tray().IsPending(), waitingBefore);
}

} // namespace
} // namespace tshb::test
