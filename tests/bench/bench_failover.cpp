// How fast a redundant pair of real tshb programs changes over: a Backup Main hub and a Backup
// Slave hub with automatic redundancy, each in a test host of its own, serving the same two
// simulated units (on the slave's test host's host end; the main reaches them, and the slave
// reaches the main's port 8123, through this program's namespace).
//
// Each trial measures, from the moment of the change until an application on the slave sees
// it ('C' for the hub address, '*' for the unit state table):
//  - the main killed with SIGKILL: the slave answers 128 with both units linked, target 3 s;
//  - the main's link cut (its test host's host end set down): the same, target 3 s;
//  - the main stopped with SIGSTOP (a hung hub: its kernel still answers echoes and takes
//    connections, but no heartbeat is answered): the same, target 10 s, since the main is offline
//    only after more than 4 s without an answer;
//  - the main back (started again, or its link set up again, or SIGCONT): the slave answers 143
//    with no unit link left, target 3 s.
// Throughout, both hubs are asked for their unit links every few milliseconds; the longest time
// both held unit links at once is printed as a figure of its own.
//
// Needs root; skipped otherwise.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <rusim/unit_sim.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;
using tshb::test::NetNs;

constexpr int kSlots[] = {3, 4};
constexpr int kTrials = 3;
constexpr double kChangeLimitMs = 3000;
constexpr double kStoppedMainLimitMs = 10000;
constexpr auto kChangeWait = 20s;
constexpr auto kSettle = 20s;
constexpr std::uint8_t kActive = 0x80;
constexpr std::uint8_t kStandby = 0x8F;
constexpr std::uint8_t kLinked = 0x30;

// What an application sees of one hub: its hub address and how many of the pair's unit slots
// it has linked and relaying.
struct HubView {
    int hubAddress = -1;
    int linked = 0;
};

// An application on one hub, asking 'C' and '*' together; it reconnects by itself when the hub
// is gone and comes back. Every wait has a deadline.
class HubWatcher final {
public:
    explicit HubWatcher(std::string address) : m_address(std::move(address)) {}
    ~HubWatcher() { Close(); }
    HubWatcher(const HubWatcher&) = delete;
    HubWatcher& operator=(const HubWatcher&) = delete;

    // Nothing while the hub cannot be reached.
    std::optional<HubView> Look() {
        if (m_fd < 0 && !Connect())
            return std::nullopt;
        const std::uint8_t ask[] = {0x02, 0x8A, 0x43, 0x03, 0x02, 0x8A, 0x2A, 0x03};
        if (::send(m_fd, ask, sizeof ask, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ask)) {
            Close();
            return std::nullopt;
        }
        HubView view;
        bool haveAddress = false;
        bool haveTable = false;
        const auto deadline = Clock::now() + 500ms;
        while (!(haveAddress && haveTable)) {
            if (!ReadMore(deadline)) {
                Close();
                return std::nullopt;
            }
            // 02 8A 11 a 03 and 02 8A 10 10 <sixteen states> 03; frames the units' links sent
            // the application meanwhile are skipped.
            for (std::size_t i = 0; i + 5 <= m_buffer.size(); ++i) {
                if (m_buffer[i] != 0x02 || m_buffer[i + 1] != 0x8A)
                    continue;
                if (!haveAddress && m_buffer[i + 2] == 0x11 && m_buffer[i + 4] == 0x03) {
                    view.hubAddress = m_buffer[i + 3];
                    haveAddress = true;
                }
                if (!haveTable && m_buffer[i + 2] == 0x10 && i + 21 <= m_buffer.size() &&
                    m_buffer[i + 20] == 0x03) {
                    for (int slot : kSlots)
                        if (m_buffer[i + 4 + static_cast<std::size_t>(slot)] == kLinked)
                            ++view.linked;
                    haveTable = true;
                }
            }
        }
        m_buffer.clear();
        return view;
    }

    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

private:
    bool Connect() {
        m_fd = ConnectWithin(m_address, 3000, 100ms);
        return m_fd >= 0;
    }

    bool ReadMore(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) != 1)
            return false;
        std::uint8_t chunk[512];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.insert(m_buffer.end(), chunk, chunk + n);
        return true;
    }

    std::string m_address;
    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
};

class Pair final {
public:
    bool Build(std::string& why) {
        m_mainHost = NetNs::Create(&why);
        m_slaveHost = m_mainHost ? NetNs::Create(&why) : nullptr;
        if (!m_slaveHost)
            return false;
        if (!m_mainHost->RouteTo(*m_slaveHost) || !m_slaveHost->RouteTo(*m_mainHost)) {
            why = "cannot route between the two test hosts";
            return false;
        }
        for (int slot : kSlots) {
            const std::string address = StartUnitOnHostEnd(*m_slaveHost, slot, false, m_units, why);
            if (address.empty())
                return false;
            m_unitAddresses.resize(static_cast<std::size_t>(slot) + 1);
            m_unitAddresses[static_cast<std::size_t>(slot)] = address;
        }
        m_mainWatch = std::make_unique<HubWatcher>(m_mainHost->Address());
        m_slaveWatch = std::make_unique<HubWatcher>(m_slaveHost->Address());
        return StartMain(why) && StartSlave(why);
    }

    bool StartMain(std::string& why) {
        HubProcess::Config config;
        config.unitAddresses = m_unitAddresses;
        config.values = {"\"HB\"=dword:00000001", "\"Manual\"=dword:00000000"};
        m_main = HubProcess::Start(m_mainHost.get(), config, why);
        return m_main != nullptr;
    }

    bool StartSlave(std::string& why) {
        HubProcess::Config config;
        config.unitAddresses = m_unitAddresses;
        config.values = {"\"HB\"=dword:00000002", "\"Manual\"=dword:00000000",
                         "\"MainIP\"=\"" + m_mainHost->Address() + "\""};
        m_slave = HubProcess::Start(m_slaveHost.get(), config, why);
        return m_slave != nullptr;
    }

    void KillMain() {
        if (m_main && m_main->IsRunning())
            ::kill(m_main->Pid(), SIGKILL);
        PollUntil([&] { return !m_main->IsRunning(); }, 5s);
    }

    void SetMainLinkUp(bool up) { m_mainHost->SetHostLinkUp(up); }

    // SIGSTOP or SIGCONT to the main.
    void StopMain(bool stop) {
        if (m_main && m_main->IsRunning())
            ::kill(m_main->Pid(), stop ? SIGSTOP : SIGCONT);
    }

    // Looks at both hubs once, and keeps the overlap of their unit links up to date.
    HubView LookAtSlave() {
        const auto slave = m_slaveWatch->Look();
        const auto main = m_mainWatch->Look();
        const bool both = slave && main && slave->linked > 0 && main->linked > 0;
        const auto now = Clock::now();
        if (both && !m_overlapSince)
            m_overlapSince = now;
        if (!both)
            m_overlapSince.reset();
        if (m_overlapSince)
            m_longestOverlapMs =
                std::max(m_longestOverlapMs, MillisecondsBetween(*m_overlapSince, now));
        return slave.value_or(HubView{});
    }

    // Waits until the slave shows the hub address and unit link count: the time in ms, or
    // nothing when it did not come within the wait.
    // addressAt (when given) gets the time until the hub address alone had changed.
    std::optional<double> TimeUntilSlave(int hubAddress, int linked, Clock::time_point from,
                                         std::chrono::milliseconds wait,
                                         std::vector<double>* addressAt = nullptr) {
        std::optional<double> took;
        bool addressSeen = false;
        PollUntil(
            [&] {
                const HubView view = LookAtSlave();
                if (view.hubAddress == hubAddress && !addressSeen) {
                    addressSeen = true;
                    if (addressAt != nullptr)
                        addressAt->push_back(MillisecondsBetween(from, Clock::now()));
                }
                if (view.hubAddress == hubAddress && view.linked == linked)
                    took = MillisecondsBetween(from, Clock::now());
                return took.has_value();
            },
            wait, 5ms);
        return took;
    }

    // The steady state: the main active with both units, the slave standing by without any.
    bool Settle() {
        return PollUntil(
            [&] {
                const HubView slave = LookAtSlave();
                const auto main = m_mainWatch->Look();
                return slave.hubAddress == kStandby && slave.linked == 0 && main &&
                       main->hubAddress == kActive && main->linked == 2;
            },
            kSettle, 20ms);
    }

    double LongestOverlapMs() const { return m_longestOverlapMs; }

private:
    std::unique_ptr<NetNs> m_mainHost;
    std::unique_ptr<NetNs> m_slaveHost;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::vector<std::string> m_unitAddresses;
    std::unique_ptr<HubProcess> m_main;
    std::unique_ptr<HubProcess> m_slave;
    std::unique_ptr<HubWatcher> m_mainWatch;
    std::unique_ptr<HubWatcher> m_slaveWatch;
    std::optional<Clock::time_point> m_overlapSince;
    double m_longestOverlapMs = 0;
};

void RecordTime(const std::optional<double>& took, std::chrono::milliseconds wait,
                std::vector<double>& times, int& missing) {
    if (took) {
        times.push_back(*took);
    } else {
        times.push_back(static_cast<double>(wait.count()));
        ++missing;
    }
}

void ReportSeries(Report& report, const std::string& name, const std::vector<double>& times,
                  int missing, double limitMs = kChangeLimitMs) {
    const Summary s = Summarise(times);
    report.Figure(name + "_median", s.median, "ms");
    report.AtMost(name + "_max", s.max, "ms", limitMs);
    report.Exactly(name + "_not_seen", missing, "trials", 0);
}

void Body(Report& report) {
    Pair pair;
    std::string why;
    if (!pair.Build(why)) {
        report.Fail(why);
        return;
    }
    if (!pair.Settle()) {
        report.Fail("the pair did not settle: main active with its units, slave standing by");
        return;
    }
    std::vector<double> killed, cut, stopped, back, killedAddress, cutAddress;
    int killedMissing = 0, cutMissing = 0, stoppedMissing = 0, backMissing = 0;
    for (int trial = 0; trial < kTrials && !Interrupted(); ++trial) {
        // The main killed, then started again.
        auto at = Clock::now();
        pair.KillMain();
        RecordTime(pair.TimeUntilSlave(kActive, 2, at, kChangeWait, &killedAddress), kChangeWait,
                   killed, killedMissing);
        at = Clock::now();
        if (!pair.StartMain(why)) {
            report.Fail(why);
            return;
        }
        RecordTime(pair.TimeUntilSlave(kStandby, 0, at, kChangeWait), kChangeWait, back,
                   backMissing);
        if (!pair.Settle()) {
            report.Fail("the pair did not settle after the main's restart");
            return;
        }

        // The main's link cut, then set up again.
        at = Clock::now();
        pair.SetMainLinkUp(false);
        RecordTime(pair.TimeUntilSlave(kActive, 2, at, kChangeWait, &cutAddress), kChangeWait, cut,
                   cutMissing);
        at = Clock::now();
        pair.SetMainLinkUp(true);
        RecordTime(pair.TimeUntilSlave(kStandby, 0, at, kChangeWait), kChangeWait, back,
                   backMissing);
        if (!pair.Settle()) {
            report.Fail("the pair did not settle after the main's link came back");
            return;
        }

        // The main stopped, then let go on.
        at = Clock::now();
        pair.StopMain(true);
        RecordTime(pair.TimeUntilSlave(kActive, 2, at, kChangeWait), kChangeWait, stopped,
                   stoppedMissing);
        at = Clock::now();
        pair.StopMain(false);
        RecordTime(pair.TimeUntilSlave(kStandby, 0, at, kChangeWait), kChangeWait, back,
                   backMissing);
        if (!pair.Settle()) {
            report.Fail("the pair did not settle after the stopped main went on");
            return;
        }
    }
    ReportSeries(report, "takeover_after_main_killed", killed, killedMissing);
    ReportSeries(report, "takeover_after_main_link_cut", cut, cutMissing);
    ReportSeries(report, "takeover_after_main_stopped", stopped, stoppedMissing,
                 kStoppedMainLimitMs);
    ReportSeries(report, "standby_after_main_back", back, backMissing);
    // Of those times, how long until the slave answered 128, before its unit links were up.
    report.Figure("slave_active_after_main_killed_median", Summarise(killedAddress).median, "ms");
    report.Figure("slave_active_after_main_link_cut_median", Summarise(cutAddress).median, "ms");
    report.Figure("longest_time_both_hubs_held_unit_links", pair.LongestOverlapMs(), "ms");
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_failover", Body);
}
