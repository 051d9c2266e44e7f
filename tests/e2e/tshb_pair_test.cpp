// A redundant pair of real tshb programs, each in a test host of its own: a Backup Main hub and
// a Backup Slave hub with automatic redundancy, serving the same two simulated units. The units
// listen on the main's test host's host end; the slave reaches them, and the main hub's port
// 8123, through the caller's namespace. Applications ask each hub for its hub address ('C') and
// its unit state table ('*').
#include "hub/app_client.h"
#include "rusim/unit_sim.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSlots[] = {3, 4};
constexpr std::uint8_t kLinked = 0x30;
constexpr auto kSwitchBound = 20s;
// Longer than the 4 s after which a silent main counts as offline.
constexpr auto kStopLength = 6s;
// How long a hub is watched for a change that must not come.
constexpr auto kSteadyWatch = 8s;

// One hub of the pair: its home (settings, working directory) and its process.
struct PairHub {
    explicit PairHub(const std::string& prefix) : home(prefix) {}
    ProgramHome home;
    std::shared_ptr<NetNs::Process> process;
};

class TshbPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTestHost(m_mainHost);
        if (!m_mainHost)
            return;
        MakeTestHost(m_slaveHost);
        if (!m_slaveHost)
            return;
        ASSERT_TRUE(m_mainHost->RouteTo(*m_slaveHost));
        ASSERT_TRUE(m_slaveHost->RouteTo(*m_mainHost));
        for (int slot : kSlots) {
            ASSERT_TRUE(m_mainHost->AddHostAddress(UnitAddress(slot)));
            rusim::UnitConfig unit;
            unit.address = UnitAddress(slot);
            unit.unitNumber = static_cast<std::uint8_t>(slot);
            m_units.push_back(std::make_unique<rusim::UnitSim>(unit));
            ASSERT_TRUE(m_units.back()->Start());
        }
        WriteSettings(m_main, {"\"HB\"=dword:00000001", "\"Manual\"=dword:00000000"});
        WriteSettings(m_slave, {"\"HB\"=dword:00000002", "\"Manual\"=dword:00000000",
                                "\"MainIP\"=\"" + m_mainHost->Address() + "\""});
    }

    void TearDown() override {
        m_mainApp.reset();
        m_slaveApp.reset();
        for (auto* hub : {&m_main, &m_slave})
            if (hub->process)
                hub->process->Stop();
        m_units.clear();
        m_slaveHost.reset();
        m_mainHost.reset();
    }

    std::string UnitAddress(int slot) const { return m_mainHost->AddressAt(10 + slot); }

    void WriteSettings(PairHub& hub, const std::vector<std::string>& values) {
        std::vector<std::string> settings;
        for (int slot : kSlots)
            settings.push_back("\"RU" + std::to_string(slot) + "\"=\"" + UnitAddress(slot) + "\"");
        settings.push_back("\"Log\"=dword:00000001");
        settings.insert(settings.end(), values.begin(), values.end());
        hub.home.WriteSettings(settings);
    }

    void StartHub(PairHub& hub, NetNs& host) {
        NetNs::ExecOptions options = hub.home.ExecOptions();
        options.stderrFile = hub.home.Dir() / "stderr";
        hub.process = host.Exec({std::string(TSHB_BIN_DIR) + "/tshb"}, options);
        ASSERT_NE(hub.process, nullptr);
    }

    // Connects an application, trying again while the hub is still starting.
    static std::unique_ptr<AppClient> ConnectTo(const std::string& address) {
        std::unique_ptr<AppClient> app;
        WaitUntil(
            [&] {
                app = std::make_unique<AppClient>();
                return app->Connect(address, 3000);
            },
            10s);
        return app->IsConnected() ? std::move(app) : nullptr;
    }

    // Sends a hub command and returns the body of its reply (02 8A code body 03), skipping
    // whatever the units' links sent the application meanwhile.
    static std::optional<Bytes> Ask(AppClient& app, std::uint8_t code, std::uint8_t replyCode,
                                    std::size_t bodyLength) {
        if (!app.Send({0x02, 0x8A, code, 0x03}))
            return std::nullopt;
        Bytes got;
        std::optional<Bytes> body;
        WaitUntil(
            [&] {
                const Bytes more = app.Read(0, 0ms);
                got.insert(got.end(), more.begin(), more.end());
                for (std::size_t i = 0; i + bodyLength + 4 <= got.size(); ++i)
                    if (got[i] == 0x02 && got[i + 1] == 0x8A && got[i + 2] == replyCode &&
                        got[i + 3 + bodyLength] == 0x03) {
                        body = Bytes(got.begin() + static_cast<long>(i + 3),
                                     got.begin() + static_cast<long>(i + 3 + bodyLength));
                        return true;
                    }
                return false;
            },
            3s);
        return body;
    }

    static int HubAddress(AppClient& app) {
        const auto body = Ask(app, 0x43, 0x11, 1);
        return body ? (*body)[0] : -1;
    }

    // How many of the pair's unit slots the hub has linked and relaying.
    static int LinkedUnits(AppClient& app) {
        // 02 8A 10 10 <sixteen unit states> 03
        const auto body = Ask(app, 0x2A, 0x10, 17);
        if (!body)
            return -1;
        return static_cast<int>(std::count_if(std::begin(kSlots), std::end(kSlots), [&](int slot) {
            return (*body)[static_cast<std::size_t>(slot) + 1] == kLinked;
        }));
    }

    bool WaitForState(AppClient& app, int hubAddress, int linked) {
        return WaitUntil(
            [&] { return HubAddress(app) == hubAddress && LinkedUnits(app) == linked; },
            kSwitchBound);
    }

    // The pair as it runs: the main active with both units, the slave standing by because it
    // has seen its main answer (not only in the standby it starts in).
    void StartPair() {
        StartHub(m_main, *m_mainHost);
        m_mainApp = ConnectTo(m_mainHost->Address());
        ASSERT_NE(m_mainApp, nullptr);
        ASSERT_TRUE(WaitForState(*m_mainApp, 0x80, 2));
        StartHub(m_slave, *m_slaveHost);
        m_slaveApp = ConnectTo(m_slaveHost->Address());
        ASSERT_NE(m_slaveApp, nullptr);
        ASSERT_TRUE(WaitUntil(
            [&] { return Stderr(m_slave).find("tshb: main hub online\n") != std::string::npos; },
            kSwitchBound));
        ASSERT_TRUE(WaitForState(*m_slaveApp, 0x8F, 0));
        ASSERT_TRUE(WaitForState(*m_mainApp, 0x80, 2));
    }

    // The slave stands by with no unit link, and the main has both units again.
    void ExpectTheMainServesAgain() {
        EXPECT_TRUE(WaitForState(*m_slaveApp, 0x8F, 0));
        EXPECT_TRUE(WaitForState(*m_mainApp, 0x80, 2));
    }

    // Asks the hub its hub address over and over for the whole time: true when every answer
    // was hubAddress.
    static bool KeepsHubAddress(AppClient& app, int hubAddress, std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            if (HubAddress(app) != hubAddress)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static std::string Stderr(const PairHub& hub) { return ReadAll(hub.home.Dir() / "stderr"); }

    int UnitAccepts() const {
        int accepts = 0;
        for (const auto& unit : m_units)
            accepts += unit->AcceptCount();
        return accepts;
    }

    // Seconds from start until the slave has become active with both units linked, or a
    // negative number when it did not within the bound.
    double SecondsUntilTheSlaveTakesOver(std::chrono::steady_clock::time_point start) {
        if (!WaitForState(*m_slaveApp, 0x80, 2))
            return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::unique_ptr<NetNs> m_mainHost;
    std::unique_ptr<NetNs> m_slaveHost;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    PairHub m_main{"tshb-pair-main"};
    PairHub m_slave{"tshb-pair-slave"};
    std::unique_ptr<AppClient> m_mainApp;
    std::unique_ptr<AppClient> m_slaveApp;
};

TEST_F(TshbPairTest, SlaveTakesOverWhenTheMainDiesAndStandsByWhenItIsBack) {
    StartHub(m_main, *m_mainHost);
    m_mainApp = ConnectTo(m_mainHost->Address());
    ASSERT_NE(m_mainApp, nullptr);
    ASSERT_TRUE(WaitForState(*m_mainApp, 0x80, 2));

    StartHub(m_slave, *m_slaveHost);
    m_slaveApp = ConnectTo(m_slaveHost->Address());
    ASSERT_NE(m_slaveApp, nullptr);
    // The slave stands by while its main is online, and the main keeps its units.
    ASSERT_TRUE(WaitForState(*m_slaveApp, 0x8F, 0));
    EXPECT_TRUE(WaitForState(*m_mainApp, 0x80, 2));

    ASSERT_TRUE(m_main.process->Kill(SIGKILL));
    ASSERT_TRUE(m_main.process->Wait(5s).has_value());
    m_mainApp.reset();
    EXPECT_TRUE(WaitForState(*m_slaveApp, 0x80, 2));

    StartHub(m_main, *m_mainHost);
    m_mainApp = ConnectTo(m_mainHost->Address());
    ASSERT_NE(m_mainApp, nullptr);
    ExpectTheMainServesAgain();
}

// A hung main (here: stopped) still has a kernel that answers echoes and completes connects
// to its port 8123; only its heartbeat answers stop. The slave takes over, and stands by again
// once the main answers again.
TEST_F(TshbPairTest, SlaveTakesOverFromAStoppedMainAndStandsByWhenItRunsAgain) {
    StartPair();
    if (HasFatalFailure())
        return;

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_main.process->Kill(SIGSTOP));
    const double took = SecondsUntilTheSlaveTakesOver(stopped);
    EXPECT_GE(took, 0) << "the slave never took over from the stopped main";
    std::printf("stopped main: the slave active with both units after %.2f s\n", took);
    EXPECT_NE(Stderr(m_slave).find("server error"), std::string::npos);

    ASSERT_TRUE(m_main.process->Kill(SIGCONT));
    ExpectTheMainServesAgain();
}

// A main that is stopped while its link is cut comes back on the network still stopped: its
// kernel takes the slave's new connection, but no heartbeat is answered. The slave keeps the
// units until the main answers.
TEST_F(TshbPairTest, SlaveStaysActiveWhenAStoppedMainComesBackAfterACut) {
    StartPair();
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(m_mainHost->SetHostLinkUp(false));
    ASSERT_TRUE(WaitForState(*m_slaveApp, 0x80, 2));
    ASSERT_TRUE(m_main.process->Kill(SIGSTOP));
    ASSERT_TRUE(m_mainHost->SetHostLinkUp(true));
    EXPECT_TRUE(KeepsHubAddress(*m_slaveApp, 0x80, kSteadyWatch));
    EXPECT_EQ(LinkedUnits(*m_slaveApp), 2);

    ASSERT_TRUE(m_main.process->Kill(SIGCONT));
    ExpectTheMainServesAgain();
}

// A slave that was itself stopped for longer than the watchdog's limit finds no heartbeat
// answer for all that time; it checks with the main before it counts it as offline, and so
// leaves a healthy main its units. It is stopped a few times, at different points of its
// heartbeat turns.
TEST_F(TshbPairTest, SlaveThatWasStoppedLeavesAHealthyMainItsUnits) {
    StartPair();
    if (HasFatalFailure())
        return;

    const int accepts = UnitAccepts();
    const std::chrono::milliseconds pauses[] = {kStopLength, kStopLength + 700ms,
                                                kStopLength + 1400ms};
    for (const auto pause : pauses) {
        SCOPED_TRACE(pause.count());
        ASSERT_TRUE(m_slave.process->Kill(SIGSTOP));
        std::this_thread::sleep_for(pause);
        ASSERT_TRUE(m_slave.process->Kill(SIGCONT));
        EXPECT_TRUE(KeepsHubAddress(*m_slaveApp, 0x8F, kSteadyWatch / 2)) << Stderr(m_slave);
    }
    EXPECT_EQ(UnitAccepts(), accepts) << "a unit was connected anew while the main was healthy";
    EXPECT_EQ(Stderr(m_slave).find("server error"), std::string::npos) << Stderr(m_slave);
    EXPECT_TRUE(WaitForState(*m_mainApp, 0x80, 2));
}

} // namespace
} // namespace tshb::test
