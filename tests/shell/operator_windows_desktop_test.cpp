// The built tshb on a desktop of its own (Xvfb, openbox, trayer) with units on slots 3 and 4,
// driven with xdotool as an operator would: a ball's tool tip tells its slot's status and
// follows it, a ball's menu relinks or suspends that slot alone, the event log window shows the
// hub's lines as they come and the frames window the frames that pass, a field a column, with a
// filter by slot; a stopped window holds up no frame. What the windows show is read as the user
// copies it (their Copy button, then the clipboard through xclip). The hub runs in a network
// namespace of its own; its units are simulators on the host end.
#include "hub/app_client.h"
#include "hub/host_units.h"
#include "rusim/unit_sim.h"
#include "service/hub_status.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"
#include "x_desktop.h"

#include <QString>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 10s;
constexpr auto kLinkBound = 20s;
// The status window's client area (the balls and their slot numbers), below its menu bar, and
// its scale: 371 x 51 dialog units at 1.5 pixels each.
constexpr int kClientHeight = 83;
constexpr double kPixelsPerUnit = 1.5;

class OperatorWindowsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = XDesktop::Unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        if (!std::filesystem::exists("/usr/bin/xclip"))
            GTEST_SKIP() << "skipped: xclip is not installed";
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
        std::string why;
        ASSERT_TRUE(m_desktop.Start(&why)) << why;
        ASSERT_TRUE(m_desktop.StartTrayHost());
    }

    void TearDown() override {
        if (m_window > 0)
            ::kill(m_window, SIGCONT);
        for (const auto& process : m_processes)
            process->Stop();
        m_processes.clear();
        m_units.clear();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }
    std::string UnitAddress(int slot) const { return HostUnitAddress(*m_ns, slot); }

    // Units on slots 3 (it echoes) and 4.
    void StartUnitsAndHub() {
        for (int slot : {3, 4}) {
            m_units.push_back(StartHostUnit(*m_ns, slot, slot == 3));
            ASSERT_NE(m_units.back(), nullptr) << "unit " << slot;
        }
        m_home.WriteSettings({"\"RU3\"=\"" + UnitAddress(3) + "\"",
                              "\"RU4\"=\"" + UnitAddress(4) + "\"", "\"Log\"=dword:00000001"});
        m_hub = Start({Program()}, "hub");
        ASSERT_NE(m_hub, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return m_desktop.IsViewable(StatusWindow()); }, kBound))
            << Stderr("hub");
        for (int slot : {3, 4}) {
            ASSERT_TRUE(WaitForLog("Address:#0" + std::to_string(slot) + " Connected", 1)) << slot;
        }
        const auto children = Children(m_hub->Pid());
        ASSERT_EQ(children.size(), 1u);
        m_window = children.front();
    }
    rusim::UnitSim& Unit(int slot) { return *m_units[static_cast<std::size_t>(slot - 3)]; }

    std::shared_ptr<NetNs::Process> Start(const std::vector<std::string>& argv,
                                          const std::string& name) {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.environment->push_back("XDG_RUNTIME_DIR=" + m_home.Dir().string());
        options.environment->push_back("DISPLAY=" + m_desktop.Display());
        options.stderrFile = m_home.Dir() / ("stderr-" + name);
        options.stdoutFile = m_home.Dir() / ("stdout-" + name);
        auto process = m_ns->Exec(argv, options);
        if (process)
            m_processes.push_back(process);
        return process;
    }
    std::string Stderr(const std::string& name) const {
        return ReadAll(m_home.Dir() / ("stderr-" + name));
    }
    static std::vector<pid_t> Children(pid_t pid) {
        std::vector<pid_t> children;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::istringstream in(ReadAll(task.path() / "children"));
            for (pid_t child = 0; in >> child;)
                children.push_back(child);
        }
        return children;
    }

    int CountLog(const std::string& text) const {
        const auto texts = LogTexts(m_home.LogFile());
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    bool WaitForLog(const std::string& text, int count,
                    std::chrono::milliseconds bound = kLinkBound) const {
        return WaitUntil([&] { return CountLog(text) >= count; }, bound);
    }

    // The hub's state from `tshb --status --json`.
    std::optional<svc::HubStatus> Status() {
        auto client = Start({Program(), "--status", "--json"}, "status");
        if (!client)
            return std::nullopt;
        const auto code = client->Wait(5s);
        if (!code || *code != 0)
            return std::nullopt;
        return svc::StatusFromJson(
            QByteArray::fromStdString(ReadAll(m_home.Dir() / "stdout-status")));
    }
    int UnitState(int slot) {
        const auto status = Status();
        return status && status->rows.size() == 17
                   ? status->rows[static_cast<std::size_t>(slot)].unitState
                   : -1;
    }

    std::string StatusWindow() { return Named("^Vardex Manager$"); }
    std::string Named(const std::string& pattern) {
        const auto found =
            m_desktop.Search({"--onlyvisible", "--name", QString::fromStdString(pattern)});
        return found.empty() ? std::string() : found.front();
    }
    std::string WindowName(const std::string& window) {
        std::string name =
            m_desktop.Run("xdotool", {"getwindowname", QString::fromStdString(window)})
                .value_or("");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        return name;
    }

    // Where a slot's ball is in the status window, and a spot of the client area beside the
    // balls.
    QStringList BallPoint(int slot) {
        const int top = m_desktop.Size(StatusWindow()).second - kClientHeight;
        const int x = static_cast<int>((3 + 23 * slot + 10) * kPixelsPerUnit);
        const int y = top + static_cast<int>((22 + 11) * kPixelsPerUnit);
        return {QString::number(x), QString::number(y)};
    }
    bool MoveTo(const QStringList& point) {
        return m_desktop
            .Run("xdotool",
                 QStringList{"mousemove", "--window", QString::fromStdString(StatusWindow())} +
                     point)
            .has_value();
    }
    bool Hover(int slot) {
        // From outside the ball, so that it sees the mouse come.
        return MoveTo({"2", "2"}) && MoveTo(BallPoint(slot));
    }
    // A shown menu: a window of the hub's besides the status window, the tray icon, a tool tip
    // and the event log and frames windows.
    std::string Menu() {
        const std::string status = StatusWindow();
        for (const auto& window : m_desktop.Search({"--onlyvisible", "--class", "tshb"})) {
            const auto [width, height] = m_desktop.Size(window);
            const std::string name = WindowName(window);
            if (window != status && width > 64 && height > 40 && height <= 400 &&
                name.find("RU") != 0 && name != "Event Log" && name != "Frames")
                return window;
        }
        return {};
    }
    // Right-clicks at the point and chooses the menu's item by its mnemonic.
    bool Choose(const QStringList& point, const QString& key) {
        // The status window in front, above the event log and frames windows.
        if (!m_desktop.Run("xdotool",
                           {"windowactivate", "--sync", QString::fromStdString(StatusWindow())}))
            return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!MoveTo(point) || !m_desktop.Run("xdotool", {"click", "3"}))
                return false;
            if (WaitUntil([&] { return !Menu().empty(); }, 3s)) {
                return m_desktop.Run("xdotool", {"key", key}).has_value() &&
                       WaitUntil([&] { return Menu().empty(); }, 3s);
            }
        }
        return false;
    }
    bool ChooseOnBall(int slot, const QString& key) { return Choose(BallPoint(slot), key); }
    bool ChooseOnWindow(const QString& key) {
        const int top = m_desktop.Size(StatusWindow()).second - kClientHeight;
        return Choose({"3", QString::number(top + 3)}, key);
    }

    // What a window shows, as its Copy button puts it on the clipboard.
    std::string Copied(const std::string& window) {
        const QString id = QString::fromStdString(window);
        if (!m_desktop.Run("xdotool", {"windowactivate", "--sync", id}) ||
            !m_desktop.Run("xdotool", {"key", "--window", id, "alt+c"}))
            return {};
        SpinFor(50ms);
        return m_desktop.Run("xclip", {"-o", "-selection", "clipboard"}, 2s).value_or("");
    }
    bool CopiedHas(const std::string& window, const std::string& text,
                   std::chrono::milliseconds bound) {
        return WaitUntil([&] { return Copied(window).find(text) != std::string::npos; }, bound);
    }

    static bool ReadUntil(AppClient& app, const Bytes& wanted, std::chrono::milliseconds bound) {
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            const Bytes chunk = app.Read(1, 100ms);
            got.insert(got.end(), chunk.begin(), chunk.end());
            if (got.size() >= wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), got.end() - wanted.size()))
                return true;
        }
        return false;
    }
    void ConnectApp(AppClient& app) {
        ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
        ASSERT_TRUE(WaitForLog("Server accept user application connection", 1));
    }

    ProgramHome m_home{"tshb-operator"};
    XDesktop m_desktop;
    std::unique_ptr<NetNs> m_ns;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::vector<std::shared_ptr<NetNs::Process>> m_processes;
    std::shared_ptr<NetNs::Process> m_hub;
    pid_t m_window = -1;
};

TEST_F(OperatorWindowsDesktopTest, ABallsToolTipTellsItsSlotsStatusAndFollowsIt) {
    StartUnitsAndHub();
    ASSERT_TRUE(Hover(3));
    std::string tip;
    ASSERT_TRUE(WaitUntil(
        [&] {
            tip = Named("^RU3  ");
            return !tip.empty() && WindowName(tip).find("Link: up") != std::string::npos;
        },
        kBound))
        << WindowName(tip);
    const std::string text = WindowName(tip);
    EXPECT_NE(text.find("RU3  " + UnitAddress(3)), std::string::npos) << text;
    EXPECT_NE(text.find("Unit: connected (48)"), std::string::npos) << text;
    EXPECT_NE(text.find("To the unit: "), std::string::npos) << text;
    EXPECT_NE(text.find("Queued: 0 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("File: none"), std::string::npos) << text;
    m_desktop.Capture("root", std::string(TSHB_BIN_DIR) + "/../operator-ball-tip.png");

    // The unit goes while the tip is shown: the tip says so.
    Unit(3).Stop();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string now = WindowName(Named("^RU3  "));
            return now.find("Unit: no link (16)") != std::string::npos &&
                   now.find("Link: down") != std::string::npos;
        },
        kBound))
        << WindowName(Named("^RU3  "));

    // Another ball tells its own slot.
    ASSERT_TRUE(Hover(4));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return WindowName(Named("^RU4  ")).find("RU4  " + UnitAddress(4)) == 0 &&
                   Named("^RU3  ").empty();
        },
        kBound));
}

TEST_F(OperatorWindowsDesktopTest, ABallsMenuRelinksOrSuspendsThatSlotAlone) {
    StartUnitsAndHub();
    ASSERT_TRUE(ChooseOnBall(3, "n")); // "Reconnect now"
    ASSERT_TRUE(WaitForLog("Address:#03 Connection closed", 1)) << ReadAll(m_home.LogFile());
    ASSERT_TRUE(WaitForLog("Address:#03 Connected", 2)) << ReadAll(m_home.LogFile());
    SpinFor(500ms);
    EXPECT_EQ(CountLog("Address:#04 Connection closed"), 0);
    EXPECT_EQ(CountLog("Address:#04 Connected"), 1);

    // Suspend and resume from the menu are the hub commands ',' and '-'.
    ASSERT_EQ(UnitState(3), 48);
    ASSERT_TRUE(ChooseOnBall(3, "s")); // "Suspend relaying"
    EXPECT_TRUE(WaitUntil([&] { return UnitState(3) == 32; }, kBound));
    EXPECT_EQ(UnitState(4), 48);
    ASSERT_TRUE(ChooseOnBall(3, "r")); // "Resume relaying"
    EXPECT_TRUE(WaitUntil([&] { return UnitState(3) == 48; }, kBound));

    AppClient app;
    ConnectApp(app);
    ASSERT_TRUE(app.Send({0x02, 0x8A, 0x2C, 0x04, 0x03})); // ',' for slot 4
    ASSERT_TRUE(WaitUntil([&] { return UnitState(4) == 32; }, kBound));
    ASSERT_TRUE(ChooseOnBall(4, "r"));
    EXPECT_TRUE(WaitUntil([&] { return UnitState(4) == 48; }, kBound));
    EXPECT_EQ(UnitState(3), 48);
    EXPECT_EQ(CountLog("Address:#04 Connected"), 1);
}

TEST_F(OperatorWindowsDesktopTest, TheEventLogWindowShowsAUnitsLinesAsTheyCome) {
    StartUnitsAndHub();
    ASSERT_TRUE(ChooseOnWindow("e")); // "Event Log..."
    std::string log;
    ASSERT_TRUE(WaitUntil([&] { return !(log = Named("^Event Log$")).empty(); }, kBound));
    // The lines logged before the window opened are there.
    EXPECT_TRUE(CopiedHas(log, "Address:#03 Connected", kBound));

    Unit(4).Stop();
    ASSERT_TRUE(WaitForLog("Address:#04 Connection closed", 1, kLinkBound));
    EXPECT_TRUE(CopiedHas(log, "Address:#04 Connection closed", 1s))
        << "not in the window within a second:\n"
        << Copied(log);
    // And the hub's state change, as a headless hub says it on stderr.
    EXPECT_TRUE(CopiedHas(log, "tshb: slot 4 link down", kBound)) << Copied(log);
    m_desktop.Capture(log, std::string(TSHB_BIN_DIR) + "/../operator-event-log.png");
}

TEST_F(OperatorWindowsDesktopTest, TheFramesWindowShowsEachFieldFiltersAndHoldsUpNothing) {
    StartUnitsAndHub();
    AppClient app;
    ConnectApp(app);
    ASSERT_TRUE(ChooseOnWindow("f")); // "Frames..."
    std::string frames;
    ASSERT_TRUE(WaitUntil([&] { return !(frames = Named("^Frames$")).empty(); }, kBound));
    SpinFor(300ms); // its monitor is on
    ASSERT_TRUE(app.Send({0x02, 0x03, 0x41, 0x03}));
    // time, slot, direction, address, code and its name, length, bytes
    EXPECT_TRUE(CopiedHas(frames, "\t3\tapp->unit\t3\t65 'A'\t\t4\t02 03 41 03", kBound))
        << Copied(frames);
    EXPECT_TRUE(
        CopiedHas(frames, "\t3\tunit->app\t3\t27\t\t9\t02 03 1B 04 02 03 41 03 03", kBound));

    // "Show frames" of ball 4: slot 4's frames alone.
    ASSERT_TRUE(ChooseOnBall(4, "f"));
    ASSERT_TRUE(app.Send({0x02, 0x04, 0x42, 0x03}));
    ASSERT_TRUE(app.Send({0x02, 0x03, 0x43, 0x03}));
    EXPECT_TRUE(CopiedHas(frames, "\t4\tapp->unit\t4\t66 'B'\t\t4\t02 04 42 03", kBound));
    const std::string slot4 = Copied(frames);
    EXPECT_EQ(slot4.find("\t3\t"), std::string::npos) << slot4;
    m_desktop.Capture(frames, std::string(TSHB_BIN_DIR) + "/../operator-frames.png");

    // A stopped window: every frame is relayed at once all the same.
    ASSERT_TRUE(ChooseOnWindow("f")); // every slot again
    (void)app.ReadFor(300ms);         // the echoes of the frames above
    ASSERT_EQ(::kill(m_window, SIGSTOP), 0);
    constexpr int kBatches = 60;
    constexpr int kPerBatch = 100;
    const Bytes request{0x02, 0x03, 0x44, 0x03};
    const Bytes echo{0x02, 0x03, 0x1B, 0x04, 0x02, 0x03, 0x44, 0x03, 0x03};
    Bytes batch;
    for (int i = 0; i < kPerBatch; ++i)
        batch.insert(batch.end(), request.begin(), request.end());
    const std::size_t before = Unit(3).ReceivedCount();
    Bytes echoes;
    for (int i = 0; i < kPerBatch; ++i)
        echoes.insert(echoes.end(), echo.begin(), echo.end());
    for (int i = 0; i < kBatches; ++i) {
        ASSERT_TRUE(app.Send(batch));
        const Bytes got = app.Read(echoes.size(), 2s);
        ASSERT_EQ(got.size(), echoes.size()) << "batch " << i;
        ASSERT_EQ(got, echoes) << "batch " << i;
    }
    EXPECT_GE(Unit(3).ReceivedCount() - before, static_cast<std::size_t>(kBatches * kPerBatch * 4));
    ASSERT_EQ(::kill(m_window, SIGCONT), 0);
    // Resumed, it says how many it could not show (those the hub dropped while it was stopped,
    // and while it catches up), then shows the frames that pass as before.
    EXPECT_TRUE(CopiedHas(frames, "frames were not shown: the window did not keep up", kBound));
    ASSERT_TRUE(app.Send({0x02, 0x03, 0x45, 0x03}));
    EXPECT_TRUE(CopiedHas(frames, "\t3\tapp->unit\t3\t69 'E'\t\t4\t02 03 45 03", kBound));
}

} // namespace
} // namespace tshb::test
