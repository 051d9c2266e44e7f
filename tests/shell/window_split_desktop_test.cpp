// The built tshb on a desktop of its own (Xvfb, openbox, trayer) whose display stops or dies
// while units and an application are on the hub: the relay goes on as before, since the hub
// itself holds no display connection; its window is a child that catches up when the display
// resumes, and a tshb started on another display becomes the window of the hub that lost its
// own. The hub runs in a network namespace of its own; its units are simulators on the host end.
#include "hub/app_client.h"
#include "rusim/unit_sim.h"
#include "service/hub_status.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"
#include "x_desktop.h"

#include <QImage>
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
constexpr auto kStopped = 10s;
constexpr const char* kWindowGone = "tshb: the window has gone; running without a window";
// The status window's client area (the balls and their slot numbers), below its menu bar.
constexpr int kClientHeight = 83;

class WindowSplitDesktopTest : public ::testing::Test {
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
        ASSERT_TRUE(m_desktop.StartTrayHost());
    }

    void TearDown() override {
        m_desktop.SuspendServer(false);
        for (const auto& process : m_processes)
            process->Stop();
        m_processes.clear();
        m_units.clear();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }
    std::string UnitAddress(int slot) const { return m_ns->AddressAt(10 + slot); }

    // Units on slots 3 and 4 answer; slot 5 is named in the settings, its unit not yet there.
    void StartUnits() {
        for (int slot : {3, 4, 5}) {
            ASSERT_TRUE(m_ns->AddHostAddress(UnitAddress(slot)));
            rusim::UnitConfig config;
            config.address = UnitAddress(slot);
            config.unitNumber = static_cast<std::uint8_t>(slot);
            config.echo = slot == 3; // the others would echo the hub's greeting to the application
            m_units.push_back(std::make_unique<rusim::UnitSim>(config));
            if (slot != 5) {
                ASSERT_TRUE(m_units.back()->Start());
            }
        }
        m_home.WriteSettings({"\"RU3\"=\"" + UnitAddress(3) + "\"",
                              "\"RU4\"=\"" + UnitAddress(4) + "\"",
                              "\"RU5\"=\"" + UnitAddress(5) + "\"", "\"ShowIcon\"=dword:00000001",
                              "\"Log\"=dword:00000001"});
    }
    rusim::UnitSim& Unit(int slot) { return *m_units[static_cast<std::size_t>(slot - 3)]; }

    NetNs::ExecOptions Options(const XDesktop& desktop, const std::string& name) {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.environment->push_back("XDG_RUNTIME_DIR=" + m_home.Dir().string());
        options.environment->push_back("DISPLAY=" + desktop.Display());
        options.stderrFile = m_home.Dir() / ("stderr-" + name);
        options.stdoutFile = m_home.Dir() / ("stdout-" + name);
        return options;
    }
    std::shared_ptr<NetNs::Process> Start(const std::vector<std::string>& argv,
                                          const XDesktop& desktop, const std::string& name) {
        auto process = m_ns->Exec(argv, Options(desktop, name));
        if (process)
            m_processes.push_back(process);
        return process;
    }
    std::string Stderr(const std::string& name) const {
        return ReadAll(m_home.Dir() / ("stderr-" + name));
    }

    void StartHub() {
        m_hub = Start({Program()}, m_desktop, "hub");
        ASSERT_NE(m_hub, nullptr);
        ASSERT_TRUE(
            WaitUntil([&] { return m_desktop.IsViewable(StatusWindow(m_desktop)); }, kBound));
        for (int slot : {3, 4}) {
            ASSERT_TRUE(WaitForLog("Address:#0" + std::to_string(slot) + " Connected", 1)) << slot;
        }
    }

    static std::string StatusWindow(XDesktop& desktop) {
        const auto found = desktop.Search({"--name", "^Vardex Manager$"});
        return found.empty() ? std::string() : found.front();
    }

    // What the window shows of the units now.
    QImage Balls(XDesktop& desktop) {
        const std::string path = (m_home.Dir() / "window.png").string();
        if (!desktop.Capture(StatusWindow(desktop), path))
            return {};
        const QImage shot(QString::fromStdString(path));
        return shot.isNull()
                   ? shot
                   : shot.copy(0, shot.height() - kClientHeight, shot.width(), kClientHeight);
    }

    int CountLog(const std::string& text) const {
        const auto texts = LogTexts(m_home.LogFile());
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    bool WaitForLog(const std::string& text, int count,
                    std::chrono::milliseconds bound = kLinkBound) const {
        return WaitUntil([&] { return CountLog(text) >= count; }, bound);
    }

    // The hub's state from `tshb --status --json`, asked within the bound.
    std::optional<svc::HubStatus> Status() {
        auto client = Start({Program(), "--status", "--json"}, m_desktop, "status");
        if (!client)
            return std::nullopt;
        const auto code = client->Wait(5s);
        if (!code || *code != 0)
            return std::nullopt;
        return svc::StatusFromJson(
            QByteArray::fromStdString(ReadAll(m_home.Dir() / "stdout-status")));
    }

    // Reads until these bytes have come (after whatever the hub tells the application of units
    // that come and go); false when they did not within the bound.
    static bool ReadUntil(AppClient& app, const Bytes& wanted, std::chrono::milliseconds bound) {
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            const Bytes byte = app.Read(1, 100ms);
            got.insert(got.end(), byte.begin(), byte.end());
            if (got.size() >= wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), got.end() - wanted.size()))
                return true;
        }
        return false;
    }

    // A frame for slot 3 and its echo; the time it took, or nothing when none came in time.
    std::optional<std::chrono::microseconds> RoundTrip(AppClient& app) {
        const Bytes request{0x02, 0x03, 0x41, 0x03};
        const Bytes echo{0x02, 0x03, 0x1B, 0x04, 0x02, 0x03, 0x41, 0x03, 0x03};
        const auto start = std::chrono::steady_clock::now();
        if (!app.Send(request) || !ReadUntil(app, echo, 2s))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // The processes pid started that still run.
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

    bool HubAddressAnswered(AppClient& app) {
        const Bytes reply{0x02, 0x8A, 0x11, 0x80, 0x03};
        return app.Send({0x02, 0x8A, 0x43, 0x03}) && ReadUntil(app, reply, 2s);
    }

    ProgramHome m_home{"tshb-split"};
    XDesktop m_desktop;
    std::unique_ptr<NetNs> m_ns;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::vector<std::shared_ptr<NetNs::Process>> m_processes;
    std::shared_ptr<NetNs::Process> m_hub;
};

TEST_F(WindowSplitDesktopTest, AStoppedDisplayHoldsUpNoFrameAndTheWindowCatchesUpAfter) {
    StartUnits();
    StartHub();
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection", 1));
    std::chrono::microseconds usual{0};
    for (int i = 0; i < 5; ++i) {
        const auto took = RoundTrip(app);
        ASSERT_TRUE(took.has_value());
        usual = std::max(usual, *took);
    }
    SpinFor(500ms);
    const QImage before = Balls(m_desktop);
    ASSERT_FALSE(before.isNull());

    // The display stops; meanwhile unit 4 goes and unit 5 comes.
    m_desktop.SuspendServer(true);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(Unit(5).Start());
    Unit(4).Stop();
    std::chrono::microseconds slowest{0};
    int trips = 0;
    while (std::chrono::steady_clock::now() - stoppedAt < kStopped) {
        const auto took = RoundTrip(app);
        ASSERT_TRUE(took.has_value()) << "no echo from slot 3 " << trips << " trips in\n"
                                      << ReadAll(m_home.LogFile()) << Stderr("hub");
        slowest = std::max(slowest, *took);
        ++trips;
        SpinFor(200ms);
    }
    EXPECT_TRUE(HubAddressAnswered(app));
    const auto status = Status();
    ASSERT_TRUE(status.has_value()) << Stderr("status");
    ASSERT_EQ(status->rows.size(), 17u);
    EXPECT_TRUE(status->rows[3].linkUp);
    EXPECT_FALSE(status->rows[4].linkUp);
    EXPECT_TRUE(status->rows[5].linkUp);
    std::printf("round trips to slot 3: usual (before) at most %lld us, while the display was "
                "stopped at most %lld us over %d trips\n",
                static_cast<long long>(usual.count()), static_cast<long long>(slowest.count()),
                trips);
    EXPECT_LT(slowest, std::max(usual * 10, std::chrono::microseconds(500000)));

    // Resumed, the window shows slot 4 gone and slot 5 come; back as before, so does it.
    m_desktop.SuspendServer(false);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const QImage now = Balls(m_desktop);
            return !now.isNull() && now != before;
        },
        kBound));
    const QImage after = Balls(m_desktop);
    ASSERT_TRUE(Unit(4).Start());
    Unit(5).Stop();
    ASSERT_TRUE(WaitForLog("Address:#04 Connected", 2));
    EXPECT_TRUE(WaitUntil([&] { return Balls(m_desktop) == before; }, kLinkBound))
        << "the window does not show the states as before";
    EXPECT_NE(after, before);
    EXPECT_TRUE(m_hub->IsRunning());
    EXPECT_EQ(Stderr("hub").find(kWindowGone), std::string::npos);

    // The window is the hub's own child; SIGTERM to the hub's pid ends both, the hub with its
    // exit line.
    const std::vector<pid_t> children = Children(m_hub->Pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_TRUE(m_hub->Kill(SIGTERM));
    EXPECT_EQ(m_hub->Wait(kBound), 0) << Stderr("hub");
    EXPECT_TRUE(WaitUntil([&] { return ::kill(children.front(), 0) != 0; }, kBound));
    const auto texts = LogTexts(m_home.LogFile());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Exit VDXManager");
}

TEST_F(WindowSplitDesktopTest, ADisplayThatDiesCostsNoLinkAndANewOneGetsTheHubsWindow) {
    StartUnits();
    StartHub();
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    ASSERT_TRUE(WaitForLog("Server accept user application connection", 1));
    ASSERT_TRUE(RoundTrip(app).has_value());
    const QImage shown = Balls(m_desktop);

    m_desktop.KillServer();
    ASSERT_TRUE(
        WaitUntil([&] { return Stderr("hub").find(kWindowGone) != std::string::npos; }, kBound))
        << Stderr("hub");
    SpinFor(1s);
    const std::string err = Stderr("hub");
    EXPECT_EQ(err.find(kWindowGone), err.rfind(kWindowGone)) << err;
    ASSERT_TRUE(m_hub->IsRunning());
    // The same application connection and the same unit links carry on.
    ASSERT_TRUE(RoundTrip(app).has_value());
    EXPECT_TRUE(HubAddressAnswered(app));
    EXPECT_EQ(CountLog("Server close user application connection"), 0);
    EXPECT_EQ(CountLog("Address:#03 Connected"), 1);

    // tshb on a new display: the running hub's window, with the states it shows now.
    XDesktop next;
    std::string why;
    ASSERT_TRUE(next.Start(&why)) << why;
    ASSERT_TRUE(next.StartTrayHost());
    auto window = Start({Program()}, next, "window");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return next.IsViewable(StatusWindow(next)); }, kBound))
        << Stderr("window");
    EXPECT_TRUE(WaitUntil([&] { return Balls(next) == shown; }, kBound));
    // One more tshb while that window is shown ends at once.
    auto third = Start({Program()}, next, "third");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Wait(kBound), 0);
    EXPECT_TRUE(window->IsRunning());

    // Esc on the window ends the hub with its exit line, and the window with it. The key goes
    // to the focused window, as a person's would: the window may be gone before the key's
    // release, which a key sent to the window's id would then have no window to go to.
    const QString status = QString::fromStdString(StatusWindow(next));
    ASSERT_TRUE(next.Run("xdotool", {"windowactivate", "--sync", status}));
    ASSERT_TRUE(next.Run("xdotool", {"key", "Escape"}));
    EXPECT_EQ(m_hub->Wait(kBound), 0) << Stderr("hub");
    EXPECT_EQ(window->Wait(kBound), 0) << Stderr("window");
    const auto texts = LogTexts(m_home.LogFile());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Exit VDXManager");
}

} // namespace
} // namespace tshb::test
