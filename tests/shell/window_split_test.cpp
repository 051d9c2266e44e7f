// The status window in one process and the controller's view of it in another, joined by a real
// socket pair: what the hub tells reaches the window's balls, title, visibility and tray icon;
// what the user does on the window reaches the hub as its commands; a hub that ends ends the
// connection the window runs on.
#include "hub/recording_hub.h"
#include "hub/remote_status_view.h"
#include "resources/resource_ids.h"
#include "shell/status_window.h"
#include "shell/view_client.h"
#include "support/wait.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using tshb::test::WaitUntil;

// Both ends of the split live in one process here. Members are destroyed in reverse order, so the
// client goes before the window, remote hub and connection it was built on, and the view goes
// before the server its callback calls.
class WindowSplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // The sockets don't block, so neither end can stall the test while the other still has
        // work to do. fds[0] is the controller's end, fds[1] the window's.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ASSERT_TRUE(view.Attach(fds[0]));
        connection = std::make_unique<HubConnection>(fds[1]);
        remote = std::make_unique<RemoteHub>(*connection);
        window = std::make_unique<CStatusWindow>(*remote);
        client = std::make_unique<ViewClient>(*connection, *window, *remote,
                                              [this] { return optionsOk; });
    }

    RecordingHub hub;
    // The recording hub fills both hub roles, and applying options is logged in the same list, so
    // one vector holds the order of everything that arrives.
    WindowCommandServer server{hub, hub, [this] { hub.calls.emplace_back("apply-options"); },
                               [this] { return view.IpSetting() != nullptr; }};
    RemoteStatusView view{[this](const winproto::Message& m) { server.Handle(m); }};
    std::unique_ptr<HubConnection> connection;
    std::unique_ptr<RemoteHub> remote;
    std::unique_ptr<CStatusWindow> window;
    std::unique_ptr<ViewClient> client;
    bool optionsOk = true;
};

TEST_F(WindowSplitTest, TheWindowShowsWhatTheHubTells) {
    for (int slot = 0; slot < 16; ++slot)
        view.SetSlotIcon(slot, slot % 2 == 0 ? res::kIconUnitUp : res::kIconUnitDown);
    // Slot 5 is odd, so the loop has just set it to down; this second icon must replace that one.
    view.SetSlotIcon(5, res::kIconUnitSeenByHub);
    view.SetTitle("Vardex Manager - Main Online");
    view.AddTrayIcon();
    view.ShowNormal();
    // ShowNormal is the last call made above, so waiting for visibility as well as slot 5 holds
    // the checks back until the window has caught up.
    ASSERT_TRUE(WaitUntil([&] {
        return window->isVisible() && window->SlotIcon(5) != 0 &&
               window->SlotIcon(5) == res::kIconUnitSeenByHub;
    }));
    for (int slot = 0; slot < 16; ++slot)
        if (slot != 5) {
            EXPECT_EQ(window->SlotIcon(slot), slot % 2 == 0 ? res::kIconUnitUp : res::kIconUnitDown)
                << slot;
        }
    EXPECT_EQ(window->windowTitle().toStdString(), "Vardex Manager - Main Online");
    // Comparing the whole state also covers the tray icon, which no check on the window itself
    // looks at.
    EXPECT_EQ(client->State(), view.State());
    view.Hide();
    ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }));

    // The window is hidden by now, so the notice has to become visible without it.
    view.ShowNotice("server error");
    ASSERT_TRUE(WaitUntil([&] {
        for (auto* box : window->findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == "server error")
                return true;
        return false;
    }));
}

TEST_F(WindowSplitTest, TheUsersCommandsReachTheHub) {
    view.ShowNormal();
    ASSERT_TRUE(WaitUntil([&] { return window->isVisible(); }));
    for (const char* name : {"actionIpSetting", "actionOptions", "actionMenuExit", "actionAbout"}) {
        auto* action = window->findChild<QAction*>(name);
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
    }
    // Escape and the close event each arrive as "cancel", which is why the expected list ends with
    // it twice. sendEvent delivers before it returns, so both events can live on the stack.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &esc);
    QCloseEvent close;
    QApplication::sendEvent(window.get(), &close);
    const std::vector<std::string> want = {"ip-setting", "options", "menu-exit",
                                           "about",      "cancel",  "cancel"};
    // Waiting for at least the expected number lets a surplus command that has already come in
    // fail the exact comparison below.
    ASSERT_TRUE(WaitUntil([&] { return hub.calls.size() >= want.size(); })) << hub.calls.size();
    EXPECT_EQ(hub.calls, want);
    EXPECT_TRUE(window->isVisible()); // the hub decides, not the window

    // Options run on the window's side; OK there tells the hub to apply them.
    hub.calls.clear();
    // False is not the user's answer: the OK comes back later as a command of its own, hence the
    // wait.
    EXPECT_FALSE(view.RunOptions());
    ASSERT_TRUE(WaitUntil([&] { return !hub.calls.empty(); }));
    EXPECT_EQ(hub.calls, std::vector<std::string>{"apply-options"});
}

TEST_F(WindowSplitTest, AHubThatEndsEndsTheWindowsConnection) {
    bool closed = false;
    // Connected before Detach, so the signal cannot be missed.
    QObject::connect(connection.get(), &HubConnection::Closed, [&] { closed = true; });
    view.Detach();
    ASSERT_TRUE(WaitUntil([&] { return closed; }));
    EXPECT_FALSE(connection->IsOpen());
}

} // namespace
