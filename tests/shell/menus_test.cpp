// The menus and the tray popup through the controller and its real window: "E&xit" ends the hub
// without "Exit VDXManager", the tray's "Exit" writes it, "&About Me..." runs the About box.
#include "hub_window_fixture.h"
#include "resources/resource_ids.h"
#include "shell/about_dlg.h"
#include "support/wait.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// Matches on the command id kept in the action's data. An action without data, such as a
// separator, reads as 0, so commandId must be nonzero. Gives null when nothing matches.
QAction* TrayItem(CStatusWindow& window, int commandId) {
    for (QAction* action : window.Tray().Popup().actions())
        if (action->data().toInt() == commandId)
            return action;
    return nullptr;
}

// Looks one level deep, in the popups directly on the menu bar, and the first match wins. The text
// is compared with its mnemonic mark, so the caller passes "E&xit", not "Exit".
QAction* MenuBarItem(CStatusWindow& window, const QString& text) {
    for (QAction* popup : window.menuBar()->actions())
        if (popup->menu() != nullptr)
            for (QAction* item : popup->menu()->actions())
                if (item->text() == text)
                    return item;
    return nullptr;
}

class MenusTest : public HubWindowFixture {};

TEST_F(MenusTest, TrayExitWritesExitVdxManagerMenuExitDoesNot) {
    for (const bool viaTray : {true, false}) {
        SetNumber("Log", 1);
        StartHub("127.0.193.10");
        bool ended = false;
        QObject::connect(m_dlg.get(), &CTSHBDlg::Ended, [&] { ended = true; });
        QAction* item =
            viaTray ? TrayItem(*m_window, res::kCmdTrayExit) : MenuBarItem(*m_window, "E&xit");
        ASSERT_NE(item, nullptr);
        item->trigger();
        ASSERT_TRUE(WaitUntil([&] { return ended; }));
        const auto texts = LogTexts();
        ASSERT_FALSE(texts.empty());
        // Checks both directions: the tray pass needs this text as the last entry, the menu pass
        // needs any other.
        EXPECT_EQ(texts.back() == "Exit VDXManager", viaTray) << texts.back();
        // Each pass needs a fixture of its own. The SetUp after the last pass leaves one for the
        // TearDown that the test framework runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(MenusTest, TrayHideAndShowMoveTheWindow) {
    StartHub("127.0.193.11");
    CStatusWindow& window = *m_window;
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    TrayItem(window, res::kCmdHideStatusWindow)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !window.isVisible(); }));
    TrayItem(window, res::kCmdShowStatusWindow)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    EXPECT_FALSE(m_dlg->HasEnded());
}

TEST_F(MenusTest, AboutItemRunsTheAboutBoxModally) {
    StartHub("127.0.193.12");
    QString seenVersion;
    QTimer poll;
    int polls = 0;
    // The poll has to run before the trigger below, which returns only once the box has closed;
    // the timer fires inside the box's own event loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget())) {
            seenVersion = box->findChild<QLabel*>("control1079")->text();
            box->findChild<QPushButton*>("button1")->click();
            poll.stop();
        } else if (++polls > 500) {
            // After about 5 s (500 polls of 10 ms) closing the windows ends the wait, and the
            // empty seenVersion then fails the test.
            poll.stop();
            QApplication::closeAllWindows();
        }
    });
    poll.start(10);
    QAction* about = MenuBarItem(*m_window, "&About Me...");
    ASSERT_NE(about, nullptr);
    about->trigger();
    EXPECT_EQ(seenVersion, "4.2");
    EXPECT_FALSE(m_dlg->HasEnded());
}

} // namespace
} // namespace tshb::test
