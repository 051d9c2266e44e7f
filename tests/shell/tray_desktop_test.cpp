// The built tshb on a desktop of its own (Xvfb, openbox, Debian's trayer), driven with xdotool as
// a person would: the icon appears in the tray, its popup's three items hide and show the window
// and end the hub, a double click toggles the window, and with "ShowIcon" on a minimised window
// leaves the task bar. The hub runs in a network namespace of its own with its own settings; its
// X connection is the display's socket file, which a namespace does not hide.
#include "hub/app_client.h"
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

constexpr auto kBound = 10s;

class TrayDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = XDesktop::Unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
        std::string why;
        ASSERT_TRUE(m_desktop.Start(&why)) << why;
    }

    void TearDown() override {
        if (m_hub)
            m_hub->Stop();
        m_hub.reset();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }

    void StartHub(bool minimisedAtStart = false) {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.environment->push_back("XDG_RUNTIME_DIR=" + m_home.Dir().string());
        options.environment->push_back("DISPLAY=" + m_desktop.Display());
        options.stderrFile = m_home.Dir() / "stderr";
        m_hub = m_ns->Exec({Program()}, options);
        ASSERT_NE(m_hub, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return !StatusWindow().empty(); }, kBound))
            << ReadAll(m_home.Dir() / "stderr");
        if (minimisedAtStart)
            ASSERT_TRUE(WaitUntil([&] { return WmState() == "Iconic"; }, kBound));
        else
            ASSERT_TRUE(WaitUntil([&] { return m_desktop.IsViewable(StatusWindow()); }, kBound));
    }
    std::string WmState() { return m_desktop.WmState(StatusWindow()); }
    bool Minimise() {
        return m_desktop.Run("xdotool", {"windowminimize", QString::fromStdString(StatusWindow())})
            .has_value();
    }
    // The task bar's restore: the window manager maps the iconified window again.
    bool Restore() {
        return m_desktop
            .Run("xdotool", {"windowactivate", "--sync", QString::fromStdString(StatusWindow())})
            .has_value();
    }
    // A picture of the whole screen for a person to look at, kept in the build folder, once what
    // just came on the screen has been drawn.
    void Capture(const std::string& name) {
        SpinFor(500ms);
        const std::string path = std::string(TSHB_BIN_DIR) + "/../tray-" + name + ".png";
        EXPECT_TRUE(m_desktop.Capture("root", path)) << path;
    }

    std::string StatusWindow() {
        const auto found = m_desktop.Search({"--name", "^Vardex Manager$"});
        return found.empty() ? std::string() : found.front();
    }
    bool WindowShown() { return m_desktop.IsViewable(StatusWindow()); }

    // The hub's other small, visible windows: the tray icon (embedded in the tray) and, while it
    // is open, the popup.
    std::vector<std::string> SmallHubWindows(int maxHeight) {
        std::vector<std::string> windows;
        const std::string status = StatusWindow();
        for (const auto& window : m_desktop.Search({"--onlyvisible", "--class", "tshb"})) {
            if (window == status)
                continue;
            const auto [width, height] = m_desktop.Size(window);
            if (width >= 8 && height >= 8 && height <= maxHeight)
                windows.push_back(window);
        }
        return windows;
    }
    std::string TrayIcon() {
        for (const auto& window : SmallHubWindows(64))
            if (m_desktop.Size(window).first <= 64)
                return window;
        return {};
    }
    std::string Popup() {
        for (const auto& window : SmallHubWindows(400))
            if (window != m_icon)
                return window;
        return {};
    }

    bool Click(const char* button, bool twice = false) {
        QStringList args{"mousemove", "--window", QString::fromStdString(m_icon),
                         "10",        "12",       "click"};
        if (twice)
            args << "--repeat"
                 << "2"
                 << "--delay"
                 << "80";
        args << button;
        return m_desktop.Run("xdotool", args).has_value();
    }
    // Opens the popup with the right button; false when it does not come up.
    bool OpenPopup() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!Click("3"))
                return false;
            if (WaitUntil([&] { return !Popup().empty(); }, 3s))
                return true;
        }
        return false;
    }
    // Chooses the popup's item at this position with the keyboard.
    bool ChooseItem(int position) {
        if (!OpenPopup())
            return false;
        QStringList keys{"key", "--delay", "60"};
        for (int i = 0; i <= position; ++i)
            keys << "Down";
        keys << "Return";
        return m_desktop.Run("xdotool", keys).has_value();
    }

    ProgramHome m_home{"tshb-tray"};
    XDesktop m_desktop;
    std::unique_ptr<NetNs> m_ns;
    std::shared_ptr<NetNs::Process> m_hub;
    std::string m_icon;
};

TEST_F(TrayDesktopTest, TrayIconPopupDoubleClickMinimiseAndExit) {
    ASSERT_TRUE(m_desktop.StartTrayHost());
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000001", "\"Log\"=dword:00000001"});
    StartHub();
    ASSERT_TRUE(WaitUntil([&] { return !(m_icon = TrayIcon()).empty(); }, kBound))
        << "no icon in the tray";

    // The popup opens on the right button, holds three items and closes on Esc with no command.
    ASSERT_TRUE(OpenPopup());
    const auto [popupWidth, popupHeight] = m_desktop.Size(Popup());
    EXPECT_GT(popupWidth, 100);
    ASSERT_TRUE(m_desktop.Run("xdotool", {"key", "Escape"}));
    EXPECT_TRUE(WaitUntil([&] { return Popup().empty(); }, kBound));
    EXPECT_TRUE(WindowShown());

    // Item 0 "Hide RUs Status Window", item 1 "Show RUs Status_Window".
    ASSERT_TRUE(ChooseItem(0));
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(); }, kBound));
    ASSERT_TRUE(ChooseItem(1));
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));

    // A double click runs the default item: hide while shown, show while hidden.
    ASSERT_TRUE(Click("1", true));
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(); }, kBound));
    ASSERT_TRUE(Click("1", true));
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));

    // Minimised with "ShowIcon" on: hidden, out of the task bar (not iconified).
    ASSERT_TRUE(
        m_desktop.Run("xdotool", {"windowminimize", QString::fromStdString(StatusWindow())}));
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(); }, kBound));
    SpinFor(200ms);
    EXPECT_NE(m_desktop.WmState(StatusWindow()), "Iconic");
    ASSERT_TRUE(Click("1", true));
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
    EXPECT_TRUE(m_hub->IsRunning());

    // Item 2 "Exit" ends the hub with "Exit VDXManager"; there is no fourth item.
    ASSERT_TRUE(ChooseItem(2));
    const auto status = m_hub->Wait(kBound);
    ASSERT_TRUE(status.has_value()) << "the hub did not end";
    EXPECT_EQ(*status, 0) << ReadAll(m_home.Dir() / "stderr");
    const auto texts = LogTexts(m_home.LogFile());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Exit VDXManager");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Exit VDXManager"), 1);
    EXPECT_LT(popupHeight, 120);
}

TEST_F(TrayDesktopTest, WithShowIconOffAMinimisedWindowStaysInTheTaskBar) {
    ASSERT_TRUE(m_desktop.StartTrayHost());
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000000"});
    StartHub();
    // Added and hidden at once: no icon in the tray.
    SpinFor(500ms);
    EXPECT_TRUE(TrayIcon().empty());
    ASSERT_TRUE(
        m_desktop.Run("xdotool", {"windowminimize", QString::fromStdString(StatusWindow())}));
    EXPECT_TRUE(WaitUntil([&] { return m_desktop.WmState(StatusWindow()) == "Iconic"; }, kBound));
}

TEST_F(TrayDesktopTest, WithoutATrayHostTheHubRunsOnAndAddsItsIconWhenOneAppears) {
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000001"});
    StartHub();
    SpinFor(500ms);
    EXPECT_TRUE(TrayIcon().empty());
    EXPECT_TRUE(WindowShown());
    ASSERT_TRUE(m_desktop.StartTrayHost());
    EXPECT_TRUE(WaitUntil([&] { return !TrayIcon().empty(); }, kBound))
        << "no icon after the host came";
    // The host restarts: the icon comes back.
    m_desktop.StopTrayHost();
    EXPECT_TRUE(WaitUntil([&] { return TrayIcon().empty(); }, kBound));
    ASSERT_TRUE(m_desktop.StartTrayHost());
    EXPECT_TRUE(WaitUntil([&] { return !TrayIcon().empty(); }, kBound))
        << "no icon after a restart";
    EXPECT_TRUE(m_hub->IsRunning());
}

// "ShowIcon" on but no notification area (a desktop without one): minimising keeps the window in
// the task bar, since nothing could bring a hidden one back. Once a tray host comes, a minimised
// window leaves the task bar for the icon; when the host goes while the window is hidden, the
// window comes back to the task bar.
TEST_F(TrayDesktopTest, WithShowIconOnButNoTrayHostAMinimisedWindowStaysInTheTaskBar) {
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000001"});
    StartHub();
    ASSERT_TRUE(Minimise());
    ASSERT_TRUE(WaitUntil([&] { return WmState() == "Iconic"; }, kBound)) << WmState();
    SpinFor(500ms);
    EXPECT_EQ(WmState(), "Iconic");
    ASSERT_TRUE(Restore());
    ASSERT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
    Capture("no-host-restored");

    ASSERT_TRUE(m_desktop.StartTrayHost());
    ASSERT_TRUE(WaitUntil([&] { return !(m_icon = TrayIcon()).empty(); }, kBound))
        << "no icon after the host came";
    ASSERT_TRUE(Minimise());
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(); }, kBound));
    SpinFor(200ms);
    EXPECT_NE(WmState(), "Iconic");
    Capture("host-hidden");

    m_desktop.StopTrayHost();
    EXPECT_TRUE(WaitUntil([&] { return WmState() == "Iconic"; }, kBound)) << WmState();
    ASSERT_TRUE(Restore());
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
    Capture("host-gone-restored");
    EXPECT_TRUE(m_hub->IsRunning());
}

// "Min" at start with "ShowIcon" on and no tray host: the window starts minimised in the task
// bar, not hidden; the icon that comes with a later host takes over from the next minimise.
TEST_F(TrayDesktopTest, MinAtStartWithoutATrayHostStartsInTheTaskBar) {
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000001", "\"Min\"=dword:00000001"});
    StartHub(true);
    SpinFor(500ms);
    EXPECT_EQ(WmState(), "Iconic");
    ASSERT_TRUE(m_desktop.StartTrayHost());
    ASSERT_TRUE(WaitUntil([&] { return !(m_icon = TrayIcon()).empty(); }, kBound))
        << "no icon after the host came";
    Capture("min-at-start-host-came");
    ASSERT_TRUE(Restore());
    ASSERT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
    Capture("min-at-start-restored");
    ASSERT_TRUE(Minimise());
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(); }, kBound));
    SpinFor(200ms);
    EXPECT_NE(WmState(), "Iconic");
    // The icon brings it back.
    ASSERT_TRUE(Click("1", true));
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
}

// "Min" at start with "ShowIcon" off: the window starts minimised and stays so; the show that
// puts it on the screen at start never undoes the minimise.
TEST_F(TrayDesktopTest, MinAtStartWithShowIconOffStaysMinimised) {
    ASSERT_TRUE(m_desktop.StartTrayHost());
    m_home.WriteSettings({"\"ShowIcon\"=dword:00000000", "\"Min\"=dword:00000001"});
    StartHub(true);
    SpinFor(1s);
    EXPECT_EQ(WmState(), "Iconic");
    EXPECT_TRUE(TrayIcon().empty());
    ASSERT_TRUE(Restore());
    EXPECT_TRUE(WaitUntil([&] { return WindowShown(); }, kBound));
    Capture("min-at-start-show-icon-off-restored");
}

TEST_F(TrayDesktopTest, OptionsFromTheMenuShowTheIconMakeABackupSlaveAtOnceAndStartTheHubAtLogOn) {
    ASSERT_TRUE(m_desktop.StartTrayHost());
    m_home.WriteSettings({"\"Log\"=dword:00000001", "\"Manual\"=dword:00000001"});
    StartHub();
    const std::string status = StatusWindow();
    std::string dialog;
    for (int attempt = 0; attempt < 3 && dialog.empty(); ++attempt) {
        m_desktop.Run("xdotool", {"windowactivate", "--sync", QString::fromStdString(status)});
        m_desktop.Run("xdotool", {"key", "--window", QString::fromStdString(status), "alt+s"});
        SpinFor(300ms);
        m_desktop.Run("xdotool", {"key", "o"});
        WaitUntil(
            [&] {
                const auto found = m_desktop.Search({"--onlyvisible", "--name", "^Options...$"});
                dialog = found.empty() ? std::string() : found.front();
                return !dialog.empty();
            },
            3s);
    }
    ASSERT_FALSE(dialog.empty()) << "no Options dialog from the Setting menu";
    // "ShowIcon" is off: no icon yet.
    EXPECT_TRUE(TrayIcon().empty());
    // From OK (the focus at opening): Tab to "Automaticly Run When OS boot" and check it, and
    // "Add ICON to tray" after it, on to the role buttons, down to "Backup slave HB"; Enter is OK.
    m_desktop.Run("xdotool", {"windowactivate", "--sync", QString::fromStdString(dialog)});
    ASSERT_TRUE(m_desktop.Run("xdotool", {"key", "--delay", "80", "Tab", "Tab", "space", "Tab",
                                          "space", "Tab", "Tab", "Down", "Down", "Return"}));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return m_desktop.Search({"--onlyvisible", "--name", "^Options...$"}).empty();
        },
        kBound));
    // The icon shows at once, without a restart.
    EXPECT_TRUE(WaitUntil([&] { return !TrayIcon().empty(); }, kBound));
    const std::string reg = ReadAll(m_home.SettingsFile());
    EXPECT_NE(reg.find("\"HB\"=dword:00000002"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"ShowIcon\"=dword:00000001"), std::string::npos) << reg;
    EXPECT_NE(reg.find("\"Auto\"=dword:00000001"), std::string::npos) << reg;
    // The window's Options wrote the autorun entry, and it starts the hub that runs, not the
    // window program: a window started at log-on would find no hub.
    const std::string entry = ReadAll(m_home.Dir() / "xdg" / "autostart" / "TSHB.desktop");
    const std::string hub = std::filesystem::canonical(Program()).string();
    EXPECT_NE(entry.find("\nExec=\"" + hub + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nHidden=false\n"), std::string::npos) << entry;

    // An application that connects now is told 143 at once.
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    const std::vector<std::uint8_t> askHubAddress{0x02, 0x8A, 0x43, 0x03};
    const std::vector<std::uint8_t> standby{0x02, 0x8A, 0x11, 0x8F, 0x03};
    ASSERT_TRUE(app.Send(askHubAddress));
    EXPECT_EQ(app.Read(standby.size(), kBound), standby);
}

} // namespace
} // namespace tshb::test
