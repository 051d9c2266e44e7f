// The controller and its status window on the two ends of a real socket pair, as the program
// runs them in two processes (here in one, on the offscreen platform): the IP Setting dialog
// opened from the window's menu freezes the controller, its preview comes back to the window
// through the controller, and Save and Exit has the controller take the new addresses over;
// Options' OK in the window has the controller apply them; the menu's Exit ends the controller.
#include "hub/remote_status_view.h"
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "platform/ui_thread.h"
#include "resources/resource_ids.h"
#include "rusim/unit_sim.h"
#include "settings/settings_readers.h"
#include "shell/ip_address_edit.h"
#include "shell/ip_map_dlg.h"
#include "shell/status_window.h"
#include "shell/view_client.h"
#include "support/private_home.h"
#include "support/wait.h"

#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/socket.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

constexpr int kUp = res::kIconUnitUp;
constexpr int kDown = res::kIconUnitDown;

class WindowSplitHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::UiThread::Init();
        m_home.emplace("tshb-split-hub");
    }

    void TearDown() override {
        if (m_dlg) {
            m_dlg->Shutdown();
            m_dlg->SetView(nullptr);
        }
        m_client.reset();
        m_window.reset();
        m_remote.reset();
        m_connection.reset();
        m_view.reset();
        m_commands.reset();
        m_dlg.reset();
        SpinFor(20ms);
        CloseLog();
        m_home.reset();
    }

    void StartHub(const std::string& listenAddress) {
        HubNetConfig net;
        net.listenAddress = listenAddress;
        m_dlg = std::make_unique<CTSHBDlg>(nullptr, net);
        m_commands = std::make_unique<WindowCommandServer>(
            *m_dlg, *m_dlg,
            [this] {
                ++m_applied;
                m_dlg->ApplyOptions();
            },
            [this] { return m_view->IpSetting() != nullptr; });
        m_view = std::make_unique<RemoteStatusView>(
            [this](const winproto::Message& message) { m_commands->Handle(message); });
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ASSERT_TRUE(m_view->Attach(fds[0]));
        m_connection = std::make_unique<HubConnection>(fds[1]);
        m_remote = std::make_unique<RemoteHub>(*m_connection);
        m_window = std::make_unique<CStatusWindow>(*m_remote);
        m_client = std::make_unique<ViewClient>(*m_connection, *m_window, *m_remote, [this] {
            // What Options' OK stores.
            WriteSettingNumber("ShowIcon", 1);
            return true;
        });
        m_dlg->SetView(m_view.get());
        m_dlg->OnInitDialog();
    }

    QAction* MenuCommand(int id) {
        for (QAction* action : m_window->findChildren<QAction*>())
            if (action->data().toInt() == id)
                return action;
        return nullptr;
    }
    template <typename T> static T* Control(CIPMapDlg& dlg, int id) {
        return dlg.findChild<T*>(QStringLiteral("control%1").arg(id));
    }

    std::optional<PrivateHome> m_home;
    std::unique_ptr<CTSHBDlg> m_dlg;
    std::unique_ptr<WindowCommandServer> m_commands;
    std::unique_ptr<RemoteStatusView> m_view;
    std::unique_ptr<HubConnection> m_connection;
    std::unique_ptr<RemoteHub> m_remote;
    std::unique_ptr<CStatusWindow> m_window;
    std::unique_ptr<ViewClient> m_client;
    int m_applied = 0;
};

TEST_F(WindowSplitHubTest, IpSettingFromTheWindowFreezesPreviewsAndSavesThroughTheController) {
    rusim::UnitSim unit(rusim::UnitConfig{.address = "127.0.196.10", .unitNumber = 0});
    ASSERT_TRUE(unit.Start());
    WriteSettingText("RU0", "127.0.196.10");
    StartHub("127.0.196.1");
    ASSERT_TRUE(WaitUntil([&] { return m_window->isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_window->SlotIcon(0) == kUp; }, 10s));

    QAction* ipSetting = MenuCommand(res::kCmdIpSetting);
    ASSERT_NE(ipSetting, nullptr);
    ipSetting->trigger();
    ASSERT_TRUE(WaitUntil([&] {
        return m_window->IpMapDialog() != nullptr && m_window->IpMapDialog()->isVisible();
    }));
    CIPMapDlg& dlg = *m_window->IpMapDialog();
    EXPECT_TRUE(m_dlg->IsFrozen());
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->GetLink(0) == nullptr; }));
    EXPECT_EQ(m_window->SlotIcon(0), kUp); // the states copied at opening

    // The dialog's preview goes to the controller and comes back as the window's icons.
    EXPECT_EQ(m_window->SlotIcon(5), kDown);
    Control<QCheckBox>(dlg, CIPMapDlg::kCheckIdFirst + 5)->click();
    EXPECT_TRUE(WaitUntil([&] { return m_window->SlotIcon(5) == kUp; }));
    Control<QCheckBox>(dlg, CIPMapDlg::kCheckIdFirst + 5)->click();
    EXPECT_TRUE(WaitUntil([&] { return m_window->SlotIcon(5) == kDown; }));

    // Save and Exit with a new address for slot 4: the controller takes it over and unfreezes,
    // the dialog goes, and unit 0's link comes back.
    Control<CIpAddressEdit>(dlg, CIPMapDlg::kIpBoxIds[4])->SetText("127.0.196.14");
    Control<QPushButton>(dlg, CIPMapDlg::kIdSaveAndExit)->click();
    EXPECT_TRUE(WaitUntil([&] { return m_dlg->GetUnitAddress(4) == "127.0.196.14"; }));
    EXPECT_EQ(ReadSettingText("RU4"), "127.0.196.14");
    EXPECT_TRUE(WaitUntil([&] { return !m_dlg->IsFrozen(); }));
    EXPECT_TRUE(WaitUntil([&] { return m_window->IpMapDialog() == nullptr; }));
    EXPECT_TRUE(WaitUntil([&] { return m_dlg->GetLink(0) != nullptr; }, 10s));
}

TEST_F(WindowSplitHubTest, OptionsOkInTheWindowHasTheControllerApplyThem) {
    WriteSettingNumber("ShowIcon", 0);
    StartHub("127.0.196.2");
    ASSERT_TRUE(WaitUntil([&] { return m_window->isVisible(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_client->State().tray == winproto::Tray::kHidden; }));
    QAction* options = MenuCommand(res::kCmdOptions);
    ASSERT_NE(options, nullptr);
    options->trigger();
    // The icon is wanted at once, without a restart.
    EXPECT_TRUE(WaitUntil([&] { return m_applied == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return m_client->State().tray == winproto::Tray::kShown; }));
    EXPECT_EQ(m_view->State(), m_client->State());

    MenuCommand(res::kCmdMenuExit)->trigger();
    EXPECT_TRUE(WaitUntil([&] { return m_dlg->HasEnded(); }));
}

} // namespace
} // namespace tshb::test
