/*
 * Drives a real CStatusWindow in-process and checks two things: what its widgets show, and which
 * callbacks reach the FakeHubCommands it was built with, read as names in commands.calls. The
 * fixture makes a new window for each test and paints the slots down; a test then acts through
 * menu items, key events, close requests, tray messages or direct calls. Since the commands are a
 * fake, a callback changes nothing in the window, so tests call Hide or ShowNormal themselves
 * where a controller would. Effects that come through the event loop are awaited with WaitUntil
 * before they are compared. The call list grows until cleared, so tests that look at one step
 * clear it first.
 */
#include "fake_hub_commands.h"
#include "resources/resource_ids.h"
#include "shell/resource_icons.h"
#include "shell/status_window.h"
#include "support/wait.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using tshb::test::WaitUntil;

constexpr int kSlots = CStatusWindow::kSlotCount;

// Converts horizontal dialog units to whole pixels, rounding halves up: 3 units give 4.5, hence 5,
// and 21 units give 31.5, hence 32.
int DluX(double units) {
    return static_cast<int>(std::floor(units * 1.5 + 0.5));
}
// The vertical counterpart, with its own factor and rounding to the nearest pixel: 22 units give
// 35.75, hence 36, while 23 give 37.375, hence 37.
int DluY(double units) {
    return static_cast<int>(std::floor(units * 1.625 + 0.5));
}

// Each test gets its own window and recorder from gtest, so icons, titles and recorded calls do
// not carry over from one test to the next.
class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What the controller does at start-up before the first link is up.
        for (int slot = 0; slot < kSlots; ++slot)
            window.SetSlotIcon(slot, res::kIconUnitDown);
    }

    // Looks the label up by object name, built from the first control id plus the slot. The names
    // the window gives its labels are therefore part of what these tests depend on; an unknown
    // name gives null.
    QLabel* IconControl(int slot) {
        return window.findChild<QLabel*>(
            QStringLiteral("icon%1").arg(res::kIconControlFirst + slot));
    }

    // A missing control gives a null image, which differs from a rendered icon, so the comparison
    // fails instead of dereferencing null.
    QImage Shown(int slot) {
        QLabel* control = IconControl(slot);
        return control != nullptr ? control->pixmap().toImage() : QImage();
    }

    // Renders the expected picture at 32 pixels with the shell's own renderer, so that the
    // comparison with a slot covers pixels and not just an id.
    static QImage IconImage(int iconId) { return shell::RenderResourceIcon(iconId, 32).toImage(); }

    // sendEvent hands both events straight to the window, whatever has the focus, and returns
    // after they are handled. A command run directly by the key handler is thus already in calls
    // when this returns.
    void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(&window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(&window, &release);
    }

    // Declared before the window, which is constructed with it: members are destroyed in reverse
    // order, so the recorder outlives the window.
    FakeHubCommands commands;
    CStatusWindow window{commands};
};

// A plain TEST with its own window, because the fixture's SetUp would replace the icons the
// constructor left.
TEST(StatusWindowTemplate, ShowsTheUpBallUntilTheControllerPaints) {
    FakeHubCommands commands;
    CStatusWindow window(commands);
    for (int slot = 0; slot < kSlots; ++slot)
        EXPECT_EQ(window.SlotIcon(slot), res::kIconUnitUp) << slot;
    EXPECT_TRUE(commands.calls.empty());
}

// Checks the reported icon id and the drawn pixmap separately, since either could be right while
// the other is stale.
TEST_F(StatusWindowTest, StartsWithSixteenDownBallsUnderTheirSlotNumbers) {
    const QImage down = IconImage(res::kIconUnitDown);
    for (int slot = 0; slot < kSlots; ++slot) {
        QLabel* control = IconControl(slot);
        ASSERT_NE(control, nullptr) << slot;
        EXPECT_EQ(window.SlotIcon(slot), res::kIconUnitDown) << slot;
        EXPECT_EQ(Shown(slot), down) << slot;
        // Slots are 23 units apart and 21 wide. Slot 0 starts at x 5 and is 32 pixels wide; slot 1
        // starts at 26 units, which is x 39, so two pixels lie between them.
        EXPECT_EQ(control->geometry(), QRect(DluX(3 + 23 * slot), DluY(22), DluX(21), DluY(23)))
            << slot;
        EXPECT_EQ(control->alignment(), Qt::AlignCenter) << slot;

        QLabel* number = window.findChild<QLabel*>(QStringLiteral("label%1").arg(slot));
        ASSERT_NE(number, nullptr) << slot;
        EXPECT_EQ(number->text(), slot == 0 ? QString("RU0") : QString::number(slot));
        // The same parent means both geometries use the same coordinates; the position checks that
        // follow rely on this.
        EXPECT_EQ(number->parentWidget(), control->parentWidget());
        EXPECT_EQ(number->y(), DluY(8));
        EXPECT_LT(number->geometry().bottom(), control->y());
        EXPECT_LE(std::abs(number->geometry().center().x() - control->geometry().center().x()), 3)
            << slot;
        // The text fits its label.
        EXPECT_LE(number->fontMetrics().horizontalAdvance(number->text()), number->width()) << slot;
    }
    EXPECT_EQ(window.windowTitle(), "Vardex Manager");
    EXPECT_TRUE(commands.calls.empty());
}

TEST_F(StatusWindowTest, HasAFixedSizeAndNoMaximiseBox) {
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    QWidget* client = window.findChild<QWidget*>("client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->size(), QSize(CStatusWindow::kClientWidth, CStatusWindow::kClientHeight));
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.size(), window.minimumSize());
    // The client area keeps its full height, with the menu bar added to it rather than taken from
    // it.
    EXPECT_GE(window.height(), CStatusWindow::kClientHeight + window.menuBar()->height());

    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(window.windowIcon().isNull());
}

TEST_F(StatusWindowTest, MenuBarIsSettingAndExit) {
    QMenuBar* bar = window.menuBar();
    ASSERT_NE(bar, nullptr);
    // A native bar may be drawn outside the window on some platforms; the height check of the
    // fixed-size test counts on one inside it.
    EXPECT_FALSE(bar->isNativeMenuBar());
    const QList<QAction*> popups = bar->actions();
    ASSERT_EQ(popups.size(), 2);
    EXPECT_EQ(popups[0]->text(), "&Setting");
    EXPECT_EQ(popups[1]->text(), "&Exit");
    ASSERT_NE(popups[0]->menu(), nullptr);
    ASSERT_NE(popups[1]->menu(), nullptr);

    QStringList setting;
    // Separators are written as a dash, so the comparison also fixes where they stand, not just
    // the order of the items.
    for (QAction* item : popups[0]->menu()->actions())
        setting << (item->isSeparator() ? QString("-") : item->text());
    // The About item stands where the window menu would have it: last, after a separator.
    EXPECT_EQ(setting, QStringList({"&IP -> RU#", "&Options...", "-", "&About Me..."}));
    QStringList exit;
    for (QAction* item : popups[1]->menu()->actions())
        exit << item->text();
    EXPECT_EQ(exit, QStringList({"E&xit"}));
}

TEST_F(StatusWindowTest, EachMenuItemRunsItsOwnCommandOnly) {
    const struct {
        int popup;
        // Position in the popup with separators counted: About is 3 because the separator takes
        // position 2.
        int item;
        int commandId;
        const char* expected;
    } cases[] = {
        {0, 0, res::kCmdIpSetting, "OnIpSetting"},
        {0, 1, res::kCmdOptions, "OnOptions"},
        {0, 3, res::kCmdAbout, "OnAbout"},
        {1, 0, res::kCmdMenuExit, "OnMenuExit"},
    };
    for (const auto& c : cases) {
        commands.calls.clear();
        QMenu* popup = window.menuBar()->actions().value(c.popup)->menu();
        ASSERT_NE(popup, nullptr);
        // value() gives null past the end of the list, so a menu that is too short fails the next
        // assertion instead of reading out of range.
        QAction* item = popup->actions().value(c.item);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->isEnabled());
        EXPECT_FALSE(item->isCheckable());
        EXPECT_EQ(item->data().toInt(), c.commandId) << c.expected;
        item->trigger();
        // Compares the whole list, so a second command would fail too. There is no wait here: a
        // menu bar item runs its command inside trigger(), unlike the tray popup, which posts it.
        EXPECT_EQ(commands.calls, Calls{c.expected}) << c.expected;
    }
}

TEST_F(StatusWindowTest, AboutIsOfferedOnTheWindowsContextMenu) {
    QAction* about = window.findChild<QAction*>("actionAbout");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "&About Me...");
    EXPECT_EQ(about->data().toInt(), res::kCmdAbout);
    EXPECT_TRUE(window.findChild<QWidget*>("client")->actions().contains(about));
    about->trigger();
    EXPECT_EQ(commands.calls, Calls{"OnAbout"});
}

TEST_F(StatusWindowTest, CloseBoxAsksTheControllerAndLeavesTheWindowOpen) {
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // close() returns whether the window was closed; false shows that the close event was refused.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(commands.calls, Calls{"OnCancel"});

    // The same for a close that comes from the desktop.
    QCloseEvent event;
    // A QCloseEvent starts out accepted, so the window has to ignore it explicitly for
    // isAccepted() to be false. The list was not cleared, hence two entries afterwards.
    QApplication::sendEvent(&window, &event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(commands.calls, Calls({"OnCancel", "OnCancel"}));
}

// Return and the keypad's Enter are different Qt keys and each needs its own row. An empty
// expectation means that neither press nor release may reach the controller.
TEST_F(StatusWindowTest, EscCancelsEnterIsOkOtherKeysNothing) {
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        Calls expected;
    } cases[] = {
        {Qt::Key_Escape, Qt::NoModifier, {"OnCancel"}},
        {Qt::Key_Return, Qt::NoModifier, {"OnOK"}},
        {Qt::Key_Enter, Qt::KeypadModifier, {"OnOK"}},
        {Qt::Key_Space, Qt::NoModifier, {}},
        {Qt::Key_A, Qt::NoModifier, {}},
        {Qt::Key_F4, Qt::NoModifier, {}},
    };
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    for (const auto& c : cases) {
        commands.calls.clear();
        Press(c.key, c.modifiers);
        EXPECT_EQ(commands.calls, c.expected) << c.key;
        EXPECT_TRUE(window.isVisible()) << c.key;
    }
}

TEST_F(StatusWindowTest, SetSlotIconChangesThatSlotOnly) {
    const struct {
        int slot;
        int iconId;
        int shown;
    } cases[] = {
        {3, res::kIconUnitUp, res::kIconUnitUp},
        {0, res::kIconUnitSeenByHub, res::kIconUnitSeenByHub},
        {15, res::kIconUnitUp, res::kIconUnitUp},
        {7, res::kIconUnitDown, res::kIconUnitDown},
        // Any other number is a unit that is not up.
        {9, 48, res::kIconUnitDown},
        {9, 0, res::kIconUnitDown},
        {9, res::kIconProgram, res::kIconUnitDown},
    };
    for (const auto& c : cases) {
        // Slots keep their icon from the case before: without this reset, slot 3 would still be up
        // when slot 0 is tested.
        for (int slot = 0; slot < kSlots; ++slot)
            window.SetSlotIcon(slot, res::kIconUnitDown);
        window.SetSlotIcon(c.slot, c.iconId);
        for (int slot = 0; slot < kSlots; ++slot) {
            const int expected = slot == c.slot ? c.shown : res::kIconUnitDown;
            EXPECT_EQ(window.SlotIcon(slot), expected) << c.slot << "/" << c.iconId << " " << slot;
            EXPECT_EQ(Shown(slot), IconImage(expected)) << c.slot << "/" << c.iconId << " " << slot;
        }
    }
}

TEST_F(StatusWindowTest, SlotsOutsideZeroToFifteenAreIgnored) {
    // One slot that differs from the rest makes the final check cover both icons. If numbers
    // wrapped at 16, then 16, 17 and 239 would land on slots 0, 1 and 15 and show there.
    window.SetSlotIcon(2, res::kIconUnitUp);
    for (const int slot : {-1, 16, 17, 239})
        window.SetSlotIcon(slot, res::kIconUnitSeenByHub);
    for (int slot = 0; slot < kSlots; ++slot)
        EXPECT_EQ(window.SlotIcon(slot), slot == 2 ? res::kIconUnitUp : res::kIconUnitDown);
    // Reading outside the range gives 0 rather than an icon id, while writing there has no effect.
    EXPECT_EQ(window.SlotIcon(-1), 0);
    EXPECT_EQ(window.SlotIcon(16), 0);
}

TEST_F(StatusWindowTest, TitleIsWhatTheControllerSets) {
    window.SetTitle("Vardex Manager [Main Online]");
    EXPECT_EQ(window.windowTitle(), "Vardex Manager [Main Online]");
    // The two bytes are the UTF-8 form of U+00E9. Read as Latin-1 they would become two
    // characters, so this fixes the encoding SetTitle expects.
    window.SetTitle("Vardex Manager \xc3\xa9");
    EXPECT_EQ(window.windowTitle(), QString("Vardex Manager ") + QChar(0xE9));
}

TEST_F(StatusWindowTest, TrayDoubleClickTogglesWithTheWindow) {
    // Returns what one double click recorded. If nothing comes in time, the wait's result is
    // dropped and the empty list fails the caller's comparison.
    const auto doubleClick = [&] {
        commands.calls.clear();
        window.Tray().OnTrayMessage(CSystemTray::kIconId, QSystemTrayIcon::DoubleClick);
        WaitUntil([&] { return !commands.calls.empty(); });
        return commands.calls;
    };
    window.ShowNormal();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // The default command follows the window's visibility: hide while it is shown, show once it is
    // hidden. It is set by command id, not by position.
    EXPECT_EQ(window.Tray().DefaultCommand(), res::kCmdHideStatusWindow);
    EXPECT_FALSE(window.Tray().DefaultItemByPosition());
    EXPECT_EQ(doubleClick(), Calls{"OnHideStatusWindow"});

    window.Hide();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.Tray().DefaultCommand(), res::kCmdShowStatusWindow);
    EXPECT_EQ(doubleClick(), Calls{"OnShowStatusWindow"});
}

TEST_F(StatusWindowTest, MinimisingAndRestoringAreToldToTheController) {
    window.ShowNormal();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    commands.calls.clear();
    window.Minimize();
    ASSERT_TRUE(WaitUntil([&] { return !commands.calls.empty(); }));
    EXPECT_EQ(commands.calls, Calls{"OnSize(minimized)"});
    // The window itself stays: hiding it is the controller's choice.
    EXPECT_TRUE(window.isVisible());

    // Cleared before Hide as well, so the single entry expected below also proves that hiding
    // reports no size change.
    commands.calls.clear();
    window.Hide();
    window.ShowNormal();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible() && !window.isMinimized(); }));
    ASSERT_TRUE(WaitUntil([&] { return !commands.calls.empty(); }));
    EXPECT_EQ(commands.calls, Calls{"OnSize(restored)"});
    EXPECT_EQ(window.size(), window.minimumSize());
}

TEST_F(StatusWindowTest, TellsWhenItMoves) {
    int moves = 0;
    QObject::connect(&window, &CStatusWindow::Moved, [&] { ++moves; });
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // Taken after the window is up, because showing it may already have caused moves.
    const int before = moves;
    window.move(window.pos() + QPoint(30, 20));
    EXPECT_TRUE(WaitUntil([&] { return moves > before; }));
}

// Written to hold on both kinds of desktop by comparing with Qt's own answer. Without an area the
// add fails and the icon waits; hiding ends that wait.
TEST_F(StatusWindowTest, AddTrayIconFailsWithoutANotificationArea) {
    EXPECT_EQ(window.AddTrayIcon(), QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(window.Tray().ToolTip(), "Vardex Manager");
    EXPECT_EQ(window.Tray().IsPending(), !QSystemTrayIcon::isSystemTrayAvailable());
    window.HideTrayIcon();
    EXPECT_FALSE(window.Tray().IsShown());
    EXPECT_FALSE(window.Tray().IsPending());
    window.ShowTrayIcon();
    EXPECT_EQ(window.Tray().IsShown(), QSystemTrayIcon::isSystemTrayAvailable());
}

// The notice returns at once: nothing on the UI thread waits for the user to dismiss it.
TEST_F(StatusWindowTest, NoticeIsAMessageBoxWithTheProgramTitleThatDoesNotBlock) {
    window.ShowNotice("server error");
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "Vardex Manager");
    EXPECT_EQ(box->text(), "server error");
    box->button(QMessageBox::Ok)->click();
    // The box goes away through the event loop after the click, so its removal is awaited rather
    // than checked at once.
    EXPECT_TRUE(WaitUntil([&] { return window.findChild<QMessageBox*>() == nullptr; }));
    EXPECT_TRUE(commands.calls.empty());
}

// An unattended slave whose main hub fails again and again gets one notice to read, not one
// more window for every failure.
TEST_F(StatusWindowTest, ARepeatedNoticeWhileTheFirstIsOpenShowsNoSecondBox) {
    window.ShowNotice("server error");
    window.ShowNotice("server error");
    EXPECT_EQ(window.findChildren<QMessageBox*>().size(), 1);
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(WaitUntil([&] { return window.findChild<QMessageBox*>() == nullptr; }));
    window.ShowNotice("server error"); // dismissed: the next failure is shown again
    EXPECT_EQ(window.findChildren<QMessageBox*>().size(), 1);
}

TEST_F(StatusWindowTest, TheProgramEndsWithExitWhileTheWindowRefusesToClose) {
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // The controller ends the event loop; a stuck loop is cut short so the test fails instead.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(7); });
    // Returns 0 when the first timer ends the loop and 7 when the five-second one has to. exit()
    // stops the loop without asking windows to close, so no OnCancel is expected.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(commands.calls.empty());
}

TEST_F(StatusWindowTest, ScreenshotForAPersonToLookAt) {
    window.SetSlotIcon(0, res::kIconUnitUp);
    window.SetSlotIcon(1, res::kIconUnitSeenByHub);
    window.SetSlotIcon(5, res::kIconUnitUp);
    window.show();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // grab() renders the widget into a pixmap without reading the screen, so it also works on the
    // offscreen platform.
    const QPixmap shot = window.grab();
    ASSERT_FALSE(shot.isNull());
    const QString path = QDir(TSHB_BIN_DIR).absoluteFilePath("shell_status_window.png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
}

} // namespace
