// The tray icon's states, default item and mouse rules. The notification area's answers are
// scripted where the real one cannot give them here (a refusal, a hidden state); the desktop's
// own area is used where it can (there is none on the offscreen platform). The tray under a real
// tray host is tried in tray_desktop_test.
#include "fake_hub_commands.h"
#include "resources/resource_ids.h"
#include "shell/resource_icons.h"
#include "shell/system_tray.h"
#include "support/wait.h"

#include <QAction>
#include <QFont>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

// A notification area that takes or refuses each request as the test says, and records them.
class ScriptedShell final : public ITrayShell {
public:
    // The answers the area gives. The shell keeps a pointer to this, so a test can change an
    // answer while the tray is in use.
    struct Script {
        // When false, the tray makes no request at all and AddToTray fails.
        bool supported = true;
        // Whether a registered icon can be hidden in place. When false, hiding turns into a delete
        // and showing into a new add.
        bool hidesByState = false;
        // The one answer shared by Add, SetHidden and Delete.
        bool accepts = true;
    };
    // Borrows both pointers. They must outlive the tray that owns this shell, since destroying a
    // tray with a registered icon still sends a delete.
    explicit ScriptedShell(Script* script, Calls* calls) : m_script(script), m_calls(calls) {}
    bool Supported() const override { return m_script->supported; }
    bool HidesByState() const override { return m_script->hidesByState; }
    // Records the request before answering, so a refused add shows in the list just like an
    // accepted one. The tool tip is kept for comparison; the icon is ignored.
    bool Add(const QString& toolTip, const QIcon&, bool hidden) override {
        m_calls->push_back(std::string("add") + (hidden ? " hidden" : ""));
        lastToolTip = toolTip;
        return m_script->accepts;
    }
    bool SetHidden(bool hidden) override {
        m_calls->push_back(hidden ? "hide" : "show");
        return m_script->accepts;
    }
    bool Delete() override {
        m_calls->push_back("delete");
        return m_script->accepts;
    }
    QString lastToolTip;

private:
    Script* m_script;
    Calls* m_calls;
};

// The tray's state as three flags compared together, so a failed check shows the whole state and
// not one flag of it.
struct Flags {
    bool hidden;
    bool removed;
    bool pending;
    bool operator==(const Flags&) const = default;
};

// gtest uses this to print a failed comparison with the flags named instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "{hidden " << f.hidden << ", removed " << f.removed << ", pending " << f.pending
               << "}";
}

class TrayStateTest : public ::testing::Test {
protected:
    // Builds the tray on first use and returns the same one afterwards, so a test can set the
    // script before the constructor could ask the area anything.
    CSystemTray& Tray() {
        if (!m_tray)
            m_tray = std::make_unique<CSystemTray>(
                commands, std::make_unique<ScriptedShell>(&script, &shellCalls));
        return *m_tray;
    }
    Flags State() { return {Tray().IsHidden(), Tray().IsRemoved(), Tray().IsPending()}; }
    void Add() { Tray().AddToTray("Vardex Manager", shell::ResourceIcon(res::kIconTray)); }

    FakeHubCommands commands;
    ScriptedShell::Script script;
    Calls shellCalls;
    // Declared last and so destroyed first: the delete sent on destruction still finds script and
    // shellCalls alive.
    std::unique_ptr<CSystemTray> m_tray;
};

// Flags in the order hidden, removed, pending. This is the state after a remove, and also after a
// hide where the area cannot hide icons in place.
constexpr Flags kNotRegistered{true, true, false};
constexpr Flags kShown{false, false, false};
// Still registered, so showing it again needs a "show" request and not a new add.
constexpr Flags kStateHidden{true, false, false};
// Wanted but refused: not hidden, not registered, and to be tried again when the area appears.
constexpr Flags kWaiting{false, true, true};

// One step of the state table: a start state reached by a few operations, one event with the
// notification area accepting or refusing, the state after it and what was asked of the area.
struct StateCase {
    const char* name;
    bool hidesByState;
    std::vector<std::string> before; // operations with the area accepting
    // The area's answer during the event alone; the steps before it ran with the area accepting,
    // apart from "refused add".
    bool accepts;
    // A key of the map in Run, like the entries of before.
    std::string event;
    Flags after;
    // What the event asked for; requests from the steps before it are not included.
    Calls asked;
    // Makes gtest print the case by its name instead of dumping the struct.
    friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class TrayStateTableTest : public TrayStateTest, public ::testing::WithParamInterface<StateCase> {
protected:
    // Turns an operation's name from the table into a call on the tray. A misspelt name fails the
    // test, though the assertion leaves just this function and not the test body.
    void Run(const std::string& op) {
        const std::map<std::string, std::function<void()>> ops = {
            {"add", [&] { Add(); }},
            {"refused add",
             [&] {
                 // Refuses this one add and then accepts again, which is how a table row reaches
                 // the waiting state before its event.
                 script.accepts = false;
                 Add();
                 script.accepts = true;
             }},
            {"remove", [&] { Tray().RemoveFromTray(); }},
            {"hide", [&] { Tray().HideInTray(); }},
            {"show", [&] { Tray().ShowInTray(); }},
            {"readd", [&] { Tray().ReAddToTray(); }},
            {"taskbar", [&] { Tray().OnTaskbarCreated(); }},
            {"workarea", [&] { Tray().OnWorkAreaChange(); }},
        };
        const auto found = ops.find(op);
        ASSERT_NE(found, ops.end()) << op;
        found->second();
    }
};

// Sets how the area hides before the first step, since the start state depends on it, and the
// event's answer after the last one. For "HideWithoutStateHidingDeletes" the add leaves the icon
// shown, its "add" is cleared, and the hide then yields "delete" and the not-registered state.
TEST_P(TrayStateTableTest, MovesAsTheTableSays) {
    const StateCase& c = GetParam();
    script.hidesByState = c.hidesByState;
    for (const auto& op : c.before)
        Run(op);
    shellCalls.clear();
    script.accepts = c.accepts;
    Run(c.event);
    EXPECT_EQ(State(), c.after);
    EXPECT_EQ(shellCalls, c.asked);
}

// Rows worth comparing: "readd" deletes a shown icon before adding it, while "taskbar" and
// "workarea" just add it again. A restart of the area while the icon is hidden asks for nothing
// but sets pending. The names given by the closing lambda become test names, so they must be
// unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayStateTableTest,
    ::testing::Values(
        StateCase{"AddAccepted", false, {}, true, "add", kShown, {"add"}},
        StateCase{"AddRefusedWaits", false, {}, false, "add", kWaiting, {"add"}},
        StateCase{"HideWithStateHiding", true, {"add"}, true, "hide", kStateHidden, {"hide"}},
        StateCase{"HideWithoutStateHidingDeletes",
                  false,
                  {"add"},
                  true,
                  "hide",
                  kNotRegistered,
                  {"delete"}},
        StateCase{"ShowStateHiddenIgnoresTheAnswer",
                  true,
                  {"add", "hide"},
                  false,
                  "show",
                  kShown,
                  {"show"}},
        StateCase{
            "ShowNotRegisteredAccepted", false, {"add", "hide"}, true, "show", kShown, {"add"}},
        StateCase{"ShowNotRegisteredRefusedWaits",
                  false,
                  {"add", "hide"},
                  false,
                  "show",
                  kWaiting,
                  {"add"}},
        StateCase{"ReAddNotRegistered", false, {"add", "remove"}, true, "readd", kShown, {"add"}},
        StateCase{
            "ReAddShownDeletesFirst", false, {"add"}, true, "readd", kShown, {"delete", "add"}},
        StateCase{"TaskbarAgainWhileShown", false, {"add"}, true, "taskbar", kShown, {"add"}},
        StateCase{
            "TaskbarRefusedWhileShownWaits", false, {"add"}, false, "taskbar", kWaiting, {"add"}},
        StateCase{"TaskbarWhileStateHidden",
                  true,
                  {"add", "hide"},
                  true,
                  "taskbar",
                  Flags{true, false, true},
                  {}},
        StateCase{"TaskbarWhileNotRegistered",
                  false,
                  {"add", "hide"},
                  true,
                  "taskbar",
                  Flags{true, true, true},
                  {}},
        StateCase{
            "TaskbarAddsAWaitingIcon", false, {"refused add"}, true, "taskbar", kShown, {"add"}},
        StateCase{"WorkAreaWhileShown", false, {"add"}, true, "workarea", kShown, {"add"}},
        StateCase{"WorkAreaWhileNotRegistered",
                  false,
                  {"add", "hide"},
                  true,
                  "workarea",
                  kNotRegistered,
                  {}},
        StateCase{"RemoveAccepted", false, {"add"}, true, "remove", kNotRegistered, {"delete"}},
        StateCase{"RemoveOfAWaitingIconStopsTheWait",
                  false,
                  {"refused add"},
                  true,
                  "remove",
                  kNotRegistered,
                  {}},
        StateCase{"HideOfAWaitingIconStopsTheWait",
                  false,
                  {"refused add"},
                  true,
                  "hide",
                  kNotRegistered,
                  {}},
        StateCase{
            "ShowOfAWaitingIconTriesAgain", false, {"refused add"}, true, "show", kShown, {"add"}}),
    [](const auto& param) { return std::string(param.param.name); });

// The later call passes no tool tip or icon, so the tray must keep what the refused AddToTray was
// given. Two adds are recorded: the refused one and the retry.
TEST_F(TrayStateTest, AWaitingIconIsAddedWhenTheAreaComes) {
    script.accepts = false;
    Add();
    EXPECT_EQ(State(), kWaiting);
    script.accepts = true;
    Tray().OnTaskbarCreated();
    EXPECT_EQ(State(), kShown);
    EXPECT_EQ(shellCalls, Calls({"add", "add"}));
}

TEST_F(TrayStateTest, WithoutNotificationIconsNothingIsEverAsked) {
    // Must come before the first use of Tray(), which builds the tray.
    script.supported = false;
    EXPECT_FALSE(Tray().AddToTray("Vardex Manager", shell::ResourceIcon(res::kIconTray)));
    const Flags start = State();
    EXPECT_EQ(start, kNotRegistered);
    // Hiding and removing report success although nothing is registered: the icon is already where
    // the caller wants it.
    EXPECT_TRUE(Tray().HideInTray());
    Tray().ShowInTray();
    Tray().ReAddToTray();
    Tray().OnTaskbarCreated();
    Tray().OnWorkAreaChange();
    EXPECT_TRUE(Tray().RemoveFromTray());
    EXPECT_EQ(State(), start);
    EXPECT_TRUE(shellCalls.empty());
}

TEST_F(TrayStateTest, StartingHiddenWithAHiddenStateAddsTheIconHidden) {
    script.hidesByState = true;
    Tray().AddToTray("Vardex Manager", shell::ResourceIcon(res::kIconTray), true);
    EXPECT_EQ(State(), kStateHidden);
    EXPECT_EQ(shellCalls, Calls{"add hidden"});
    // The shell restarts: the icon comes back as it was created, hidden, once it is shown.
    Tray().ShowInTray();
    // Drops the first add and the show, leaving just what the restart asks for.
    shellCalls.clear();
    Tray().OnTaskbarCreated();
    EXPECT_EQ(shellCalls, Calls{"add hidden"});
}

TEST_F(TrayStateTest, ReleaseDeletesARegisteredIcon) {
    Add();
    // Destroys the tray; the second request comes from its destructor.
    m_tray.reset();
    EXPECT_EQ(shellCalls, Calls({"add", "delete"}));
}

// The limit counts UTF-8 bytes, not characters. 126 letters and one two-byte character are 127
// characters but 128 bytes, so the last is dropped and 126 bytes stay; 125 letters with the same
// character make exactly 127 and are kept.
TEST_F(TrayStateTest, ToolTipIsCutTo127BytesAtACharacterBoundary) {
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
        Calls calls;
        auto shell = std::make_unique<ScriptedShell>(&script, &calls);
        // A plain pointer kept for reading lastToolTip after ownership moves to the tray; valid as
        // long as that tray lives.
        ScriptedShell* area = shell.get();
        CSystemTray tray(commands, std::move(shell));
        tray.AddToTray(c.given, shell::ResourceIcon(res::kIconTray));
        EXPECT_EQ(tray.ToolTip(), c.expected) << c.given.size();
        // The area has to receive the shortened text too, not just the getter.
        EXPECT_EQ(area->lastToolTip, c.expected) << c.given.size();
        EXPECT_LE(tray.ToolTip().toUtf8().size(), CSystemTray::kMaxToolTipBytes);
    }
}

TEST_F(TrayStateTest, PopupIsMenu132WithoutSeparators) {
    const QList<QAction*> items = Tray().Popup().actions();
    ASSERT_EQ(items.size(), 3);
    const std::pair<const char*, int> expected[] = {
        {"Hide RUs Status Window", res::kCmdHideStatusWindow},
        {"Show RUs Status_Window", res::kCmdShowStatusWindow},
        {"Exit", res::kCmdTrayExit},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i]->text(), expected[i].first);
        EXPECT_EQ(items[i]->data().toInt(), expected[i].second);
        EXPECT_FALSE(items[i]->isSeparator());
        EXPECT_TRUE(items[i]->isEnabled());
        EXPECT_FALSE(items[i]->isCheckable());
    }
}

TEST_F(TrayStateTest, EachPopupItemRunsItsOwnCommandOnceThePopupIsOver) {
    const struct {
        int commandId;
        const char* expected;
    } cases[] = {
        {res::kCmdHideStatusWindow, "OnHideStatusWindow"},
        {res::kCmdShowStatusWindow, "OnShowStatusWindow"},
        {res::kCmdTrayExit, "OnTrayExit"},
    };
    for (const auto& c : cases) {
        commands.calls.clear();
        QAction* item = nullptr;
        // Finds the item by the command id stored in its data, so this test does not depend on the
        // order of the items.
        for (QAction* action : Tray().Popup().actions())
            if (action->data().toInt() == c.commandId)
                item = action;
        ASSERT_NE(item, nullptr) << c.commandId;
        item->trigger();
        // The command is queued rather than run inside trigger(), so the list is still empty here
        // and fills once events are processed.
        EXPECT_TRUE(commands.calls.empty()) << "posted, not run inside the popup";
        EXPECT_TRUE(WaitUntil([&] { return !commands.calls.empty(); }));
        EXPECT_EQ(commands.calls, Calls{c.expected}) << c.commandId;
    }
}

// The default item by id or position: the one drawn in bold, and what a double click runs.
struct DefaultCase {
    // A position or a command id, depending on byPosition.
    int item;
    bool byPosition;
    int boldPosition; // -1: none
    // The callback a double click should record, or null when the item matches nothing in the
    // popup.
    const char* doubleClick;
};

TEST_F(TrayStateTest, DefaultItemByIdOrPositionIsBoldAndRunByADoubleClick) {
    // Double clicks are handled just when a target is set, so the tray needs one here.
    QWidget target;
    Tray().SetTarget(&target);
    // At construction: position 0.
    EXPECT_EQ(Tray().DefaultItem(), 0);
    EXPECT_TRUE(Tray().DefaultItemByPosition());
    const DefaultCase cases[] = {
        {0, true, 0, "OnHideStatusWindow"},
        {1, true, 1, "OnShowStatusWindow"},
        {2, true, 2, "OnTrayExit"},
        {res::kCmdHideStatusWindow, false, 0, "OnHideStatusWindow"},
        {res::kCmdShowStatusWindow, false, 1, "OnShowStatusWindow"},
        {res::kCmdTrayExit, false, 2, "OnTrayExit"},
        // Kept, but nothing to draw bold or run.
        {3, true, -1, nullptr},
        {res::kCmdMenuExit, false, -1, nullptr},
    };
    for (const auto& c : cases) {
        commands.calls.clear();
        // Accepts values that match no item as well: position 3 of a three-item popup is stored
        // and reported back, but marks and runs nothing.
        EXPECT_TRUE(Tray().SetDefaultItem(c.item, c.byPosition));
        EXPECT_EQ(Tray().DefaultItem(), c.item);
        EXPECT_EQ(Tray().DefaultItemByPosition(), c.byPosition);
        // Drawn in bold as the popup is about to show.
        Q_EMIT Tray().Popup().aboutToShow();
        const QList<QAction*> items = Tray().Popup().actions();
        EXPECT_EQ(Tray().Popup().defaultAction(),
                  c.boldPosition < 0 ? nullptr : items[c.boldPosition])
            << c.item;
        // Handled even when there is no default to run; the return value says the event was this
        // icon's, not that a command followed.
        EXPECT_TRUE(Tray().OnTrayMessage(CSystemTray::kIconId, QSystemTrayIcon::DoubleClick));
        // A fixed wait instead of WaitUntil, because the last two cases expect no command and a
        // wrong one needs time to turn up.
        SpinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(commands.calls, c.doubleClick ? Calls{c.doubleClick} : Calls{}) << c.item;
    }
}

TEST_F(TrayStateTest, MouseEventsOfAnotherIconOrWithoutATargetAreNotHandled) {
    Tray().SetDefaultItem(res::kCmdShowStatusWindow, false);
    // No target has been set yet, so even the tray's own icon id is turned down.
    EXPECT_FALSE(Tray().OnTrayMessage(CSystemTray::kIconId, QSystemTrayIcon::DoubleClick));
    QWidget target;
    Tray().SetTarget(&target);
    EXPECT_FALSE(Tray().OnTrayMessage(133, QSystemTrayIcon::DoubleClick));
    // With a target and the right id these clicks count as handled, yet none of them runs the
    // default item.
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context,
                              QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
        EXPECT_TRUE(Tray().OnTrayMessage(CSystemTray::kIconId, reason)) << reason;
    SpinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(commands.calls.empty());
}

// Observes the PreparePopup hook: how often it is called and which action is the default at that
// moment.
class CountingTray final : public CSystemTray {
public:
    using CSystemTray::CSystemTray;
    void PreparePopup(QMenu& popup) override {
        ++prepared;
        // Read inside the hook, since a look after the popup opens could not tell whether the
        // default was marked before or after it.
        boldWhenPrepared = popup.defaultAction();
    }
    int prepared = 0;
    QAction* boldWhenPrepared = nullptr;
};

// The bold item must already be set when the hook runs, so that an override sees the popup as it
// will be shown. Exit is at position 2.
TEST_F(TrayStateTest, PopupIsPreparedWithItsDefaultMarkedBeforeItShows) {
    CountingTray tray(commands, std::make_unique<ScriptedShell>(&script, &shellCalls));
    tray.SetDefaultItem(res::kCmdTrayExit, false);
    Q_EMIT tray.Popup().aboutToShow();
    EXPECT_EQ(tray.prepared, 1);
    EXPECT_EQ(tray.boldWhenPrepared, tray.Popup().actions().value(2));
}

TEST(SystemTrayDesktop, WithoutATrayHostTheIconWaitsAndTheDefaultStillRuns) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a notification area";
    FakeHubCommands commands;
    // Built without a scripted shell, so the desktop's own notification area answers.
    CSystemTray tray(commands);
    QWidget target;
    tray.SetTarget(&target);
    EXPECT_FALSE(tray.AddToTray("Vardex Manager", shell::ResourceIcon(res::kIconTray)));
    EXPECT_FALSE(tray.IsShown());
    EXPECT_TRUE(tray.IsPending());
    // Showing a waiting icon tries the add again; it fails here too and the icon goes on waiting.
    EXPECT_FALSE(tray.ShowInTray());
    EXPECT_TRUE(tray.IsPending());
    // Hiding gives up the wait, so the icon would not be added by itself later.
    tray.HideInTray();
    EXPECT_FALSE(tray.IsPending());
    tray.SetDefaultItem(1, true);
    // The icon is neither shown nor waiting at this point, yet a double click still runs the item
    // at position 1.
    tray.OnTrayMessage(CSystemTray::kIconId, QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(WaitUntil([&] { return !commands.calls.empty(); }));
    EXPECT_EQ(commands.calls, Calls{"OnShowStatusWindow"});
}

} // namespace
