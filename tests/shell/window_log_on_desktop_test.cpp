// The built tshb started at a desktop log-on: the session starts the window manager (openbox) and
// the hub's autostart entry at the same moment, on a desktop of the test's own (Xvfb). The
// status window is on the screen within a few seconds on every try, also when it asks to be
// mapped while the window manager is still starting and no other program opens a window after it.
// The hub runs in a network namespace of its own with its own settings.
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"
#include "x_desktop.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// How long a person at the log-on waits for the window.
constexpr auto kShownBound = 5s;
// Log-ons tried; the window manager's start-up window is a few milliseconds wide, so most of
// them hit it.
constexpr int kLogOns = 5;

class WindowLogOnDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = XDesktop::Unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
    }

    void TearDown() override { m_ns.reset(); }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }

    std::shared_ptr<NetNs::Process> StartHub(const ProgramHome& home, const XDesktop& desktop) {
        NetNs::ExecOptions options = home.ExecOptions();
        options.environment->push_back("XDG_RUNTIME_DIR=" + home.Dir().string());
        options.environment->push_back("DISPLAY=" + desktop.Display());
        options.stderrFile = home.Dir() / "stderr";
        return m_ns->Exec({Program()}, options);
    }

    static std::string StatusWindow(XDesktop& desktop) {
        const auto found = desktop.Search({"--name", "^Vardex Manager$"});
        return found.empty() ? std::string() : found.front();
    }

    std::unique_ptr<NetNs> m_ns;
};

TEST_F(WindowLogOnDesktopTest, TheWindowComesUpWhenTheWindowManagerStartsWithTheHub) {
    if (!m_ns)
        return;
    for (int logOn = 1; logOn <= kLogOns; ++logOn) {
        SCOPED_TRACE("log-on " + std::to_string(logOn));
        XDesktop desktop;
        std::string why;
        ASSERT_TRUE(desktop.StartServer(&why)) << why;
        ProgramHome home("tshb-log-on");
        // Side by side, as the session starts its window manager and its autostart entries.
        auto hub = StartHub(home, desktop);
        ASSERT_NE(hub, nullptr);
        ASSERT_TRUE(desktop.StartWindowManager());
        const bool shown = WaitUntil(
            [&] {
                const std::string window = StatusWindow(desktop);
                return !window.empty() && desktop.IsViewable(window);
            },
            kShownBound);
        EXPECT_TRUE(shown) << "the status window is not on the screen; its state: "
                           << desktop.Run("xwininfo", {"-name", "Vardex Manager"}).value_or("none")
                           << ReadAll(home.Dir() / "stderr");
        hub->Stop();
    }
}

} // namespace
} // namespace tshb::test
