// "ShowIcon" and minimising, through the controller and its real window: with "ShowIcon" on a
// minimised window is hidden (it leaves the task bar), for the user's minimise and for "Min" at
// start alike; with it off the window stays minimised.
#include "hub_window_fixture.h"
#include "resources/resource_ids.h"
#include "support/wait.h"

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

struct MinimizeCase {
    const char* name;
    std::uint32_t showIcon;
    bool minAtStart;
    bool hidden;
    friend void PrintTo(const MinimizeCase& c, std::ostream* os) { *os << c.name; }
};

class MinimizeTest : public HubWindowFixture, public ::testing::WithParamInterface<MinimizeCase> {};

TEST_P(MinimizeTest, MinimisedWindowIsHiddenOnlyWithShowIcon) {
    const MinimizeCase& c = GetParam();
    SetNumber("ShowIcon", c.showIcon);
    SetNumber("Min", c.minAtStart ? 1 : 0);
    StartHub("127.0.193.1");
    CStatusWindow& window = *m_window;
    if (!c.minAtStart) {
        ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
        window.showMinimized(); // the user's minimise box
    }
    ASSERT_TRUE(WaitUntil([&] { return window.isMinimized(); }));
    if (c.hidden) {
        ASSERT_TRUE(WaitUntil([&] { return !window.isVisible(); }));
        // A double click on the tray icon now shows the window.
        EXPECT_EQ(window.Tray().DefaultCommand(), res::kCmdShowStatusWindow);
    } else {
        SpinFor(100ms);
        EXPECT_TRUE(window.isVisible());
    }

    // "Show RUs Status_Window" brings it back at its normal size.
    m_dlg->OnShowStatusWindow();
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible() && !window.isMinimized(); }));
    EXPECT_EQ(window.size(), window.minimumSize());
    SpinFor(50ms);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.Tray().DefaultCommand(), res::kCmdHideStatusWindow);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinimizeTest,
                         ::testing::Values(MinimizeCase{"UserShowIconOn", 1, false, true},
                                           MinimizeCase{"UserShowIconOff", 0, false, false},
                                           MinimizeCase{"UserShowIconFive", 5, false, true},
                                           MinimizeCase{"MinAtStartShowIconOn", 1, true, true},
                                           MinimizeCase{"MinAtStartShowIconOff", 0, true, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(HubWindowFixture, ShowIconIsReadAtEachMinimise) {
    StartHub("127.0.193.2");
    CStatusWindow& window = *m_window;
    ASSERT_TRUE(WaitUntil([&] { return window.isVisible(); }));
    // Turned on while the hub runs (the Options dialog stores it): the next minimise hides.
    SetNumber("ShowIcon", 1);
    window.showMinimized();
    EXPECT_TRUE(WaitUntil([&] { return !window.isVisible(); }));
}

} // namespace
} // namespace tshb::test
