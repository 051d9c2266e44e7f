#include "fake_hub_commands.h"
#include "resources/resource_ids.h"
#include "shell/resource_icons.h"
#include "shell/system_tray.h"

#include <QAction>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

QAction* PopupItem(CSystemTray& tray, int commandId) {
    for (QAction* action : tray.Popup().actions()) {
        if (!action->isSeparator() && action->data().toInt() == commandId)
            return action;
    }
    return nullptr;
}

TEST(SystemTray, PopupListsHideShowAndExitWithTheirCommandIds) {
    FakeHubCommands commands;
    CSystemTray tray(commands);
    const QList<QAction*> items = tray.Popup().actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), "Hide RUs Status Window");
    EXPECT_EQ(items[0]->data().toInt(), res::kCmdHideStatusWindow);
    EXPECT_EQ(items[1]->text(), "Show RUs Status_Window");
    EXPECT_EQ(items[1]->data().toInt(), res::kCmdShowStatusWindow);
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3]->text(), "Exit");
    EXPECT_EQ(items[3]->data().toInt(), res::kCmdTrayExit);
    for (QAction* item : items) {
        EXPECT_TRUE(item->isEnabled());
        EXPECT_FALSE(item->isChecked());
    }
}

TEST(SystemTray, EachPopupItemRunsItsOwnCommandOnly) {
    const struct {
        int commandId;
        const char* expected;
    } cases[] = {
        {res::kCmdHideStatusWindow, "OnHideStatusWindow"},
        {res::kCmdShowStatusWindow, "OnShowStatusWindow"},
        {res::kCmdTrayExit, "OnTrayExit"},
    };
    for (const auto& c : cases) {
        FakeHubCommands commands;
        CSystemTray tray(commands);
        QAction* item = PopupItem(tray, c.commandId);
        ASSERT_NE(item, nullptr) << c.commandId;
        item->trigger();
        EXPECT_EQ(commands.calls, Calls{c.expected}) << c.commandId;
    }
}

TEST(SystemTray, DoubleClickRunsTheDefaultItemWhichStartsAsShow) {
    FakeHubCommands commands;
    CSystemTray tray(commands);
    EXPECT_EQ(tray.DefaultItem(), res::kCmdShowStatusWindow);
    EXPECT_EQ(tray.Popup().defaultAction(), PopupItem(tray, res::kCmdShowStatusWindow));

    EXPECT_TRUE(tray.OnTrayMessage(QSystemTrayIcon::DoubleClick));
    EXPECT_EQ(commands.calls, Calls{"OnShowStatusWindow"});

    commands.calls.clear();
    ASSERT_TRUE(tray.SetDefaultItem(res::kCmdHideStatusWindow));
    EXPECT_EQ(tray.Popup().defaultAction(), PopupItem(tray, res::kCmdHideStatusWindow));
    tray.OnTrayMessage(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(commands.calls, Calls{"OnHideStatusWindow"});

    commands.calls.clear();
    ASSERT_TRUE(tray.SetDefaultItem(res::kCmdTrayExit));
    tray.OnTrayMessage(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(commands.calls, Calls{"OnTrayExit"});
}

TEST(SystemTray, DefaultItemMustBeAPopupCommand) {
    FakeHubCommands commands;
    CSystemTray tray(commands);
    for (const int id : {0, 1, res::kCmdMenuExit, res::kCmdIpSetting, res::kCmdAbout}) {
        EXPECT_FALSE(tray.SetDefaultItem(id)) << id;
        EXPECT_EQ(tray.DefaultItem(), res::kCmdShowStatusWindow) << id;
    }
}

TEST(SystemTray, OtherMouseEventsRunNothing) {
    FakeHubCommands commands;
    CSystemTray tray(commands);
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context,
                              QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
        EXPECT_TRUE(tray.OnTrayMessage(reason));
    EXPECT_TRUE(commands.calls.empty());
}

TEST(SystemTray, ToolTipIsCutTo127BytesAtACharacterBoundary) {
    const struct {
        QString given;
        QString expected;
    } cases[] = {
        {QString::fromUtf8(res::kStrTitle), QString::fromUtf8(res::kStrTitle)},
        {QString(127, 'x'), QString(127, 'x')},
        {QString(200, 'x'), QString(127, 'x')},
        // Two-byte character on bytes 127 and 128: dropped whole.
        {QString(126, 'x') + QChar(0xE9), QString(126, 'x')},
        {QString(125, 'x') + QChar(0xE9), QString(125, 'x') + QChar(0xE9)},
    };
    for (const auto& c : cases) {
        FakeHubCommands commands;
        CSystemTray tray(commands);
        tray.AddToTray(c.given, shell::ResourceIcon(res::kIconTray));
        EXPECT_EQ(tray.ToolTip(), c.expected) << c.given.size();
        EXPECT_LE(tray.ToolTip().toUtf8().size(), CSystemTray::kMaxToolTipBytes);
    }
}

TEST(SystemTray, WithoutANotificationAreaTheIconIsNeverShown) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a notification area";
    FakeHubCommands commands;
    CSystemTray tray(commands);
    EXPECT_FALSE(tray.AddToTray("Vardex Manager", shell::ResourceIcon(res::kIconTray)));
    EXPECT_FALSE(tray.IsShown());
    EXPECT_FALSE(tray.ShowInTray());
    EXPECT_FALSE(tray.IsShown());
    tray.HideInTray();
    tray.RemoveFromTray();
    EXPECT_FALSE(tray.IsShown());
    // The default item is still kept and run.
    tray.OnTrayMessage(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(commands.calls, Calls{"OnShowStatusWindow"});
}

} // namespace
