// A redundant pair of real tshb programs under a seeded random series of faults: a Backup Main
// hub and a Backup Slave hub with automatic redundancy, each in a test host of its own, serving
// the same two simulated units (on the slave's test host's host end, as bench_failover has
// them). One hub at a time, and now and then both, is killed (SIGKILL, then started again),
// frozen (SIGSTOP, then SIGCONT) or cut off (an nftables table in its test host drops all but
// loopback traffic, then goes). An application on each hub asks 'C' every 50 ms.
//
// Printed: the seed and every fault; the longest time both hubs answered 128 (bound 3 s, the
// takeover bound); the longest time neither did while at least one was running, unfrozen and
// linked (bound 3 s); how long the slave took to take over from a faulted active main and to
// stand by again once the main was back (medians and maxima); the faults of the active hub that
// ended before the other took over; and every time a hub that was running, unfrozen and linked
// did not answer for more than a second.
//
// A frozen main is the exception to the 3 s: it still answers echoes and accepts connections
// (its kernel does that), so only the slave's watchdog can tell, which counts the main offline
// once more than 4 s (in whole seconds, rounded) have passed without an answered heartbeat,
// looking every 2 s: 4.5 to 6.5 s after the last answer. The time without an active hub while
// the main was frozen has a bound of its own, 7 s (those 6.5 s, and the takeover as the
// application sees it), and the takeovers from a frozen main are printed apart.
//
// Options: --minutes=N (default 1), --seed=N (default: from the clock). Needs root; skipped
// otherwise. Exits 1 when a hub ended that was not killed; the timing bounds are held to their
// targets only in runs of 10 minutes or more.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <rusim/unit_sim.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;
using tshb::test::NetNs;

constexpr int kSlots[] = {3, 4};
constexpr double kBoundMs = 3000;
// Telling a frozen main: more than 4 s (rounded) without an answered heartbeat, seen at the next
// 2-s watchdog tick, then the takeover as the application sees it.
constexpr double kFrozenMainBoundMs = 7000;
constexpr auto kAskEvery = 50ms;
constexpr auto kFresh = 150ms;        // an answer older than this no longer tells the state
constexpr auto kSilentLimit = 1000ms; // a serving hub silent for longer stopped answering
constexpr auto kGrace = 3s;           // after a hub starts, thaws or is linked again

enum class Fault { None, Killed, Stopped, Cut };

const char* FaultName(Fault f) {
    switch (f) {
    case Fault::Killed:
        return "SIGKILL";
    case Fault::Stopped:
        return "SIGSTOP";
    case Fault::Cut:
        return "link cut";
    case Fault::None:
        break;
    }
    return "none";
}

// Runs a program to its end, at most five seconds; its exit code, or -1.
int RunCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An application on one hub asking 'C' every 50 ms on a thread of its own; it reconnects by
// itself. Every wait has a deadline.
class Asker final {
public:
    explicit Asker(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { Run(); });
    }
    ~Asker() {
        m_stop.store(true);
        m_thread.join();
    }
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;

    struct Seen {
        Clock::time_point answeredAt{}; // the last answer of any kind
        Clock::time_point activeAt{};   // the last 128
        Clock::time_point standbyAt{};  // the last 143
    };
    Seen Last() const {
        const std::lock_guard lock(m_guard);
        return m_seen;
    }

private:
    void Run() {
        auto next = Clock::now();
        while (!m_stop.load()) {
            next += kAskEvery;
            if (const auto address = Ask()) {
                const std::lock_guard lock(m_guard);
                const auto now = Clock::now();
                m_seen.answeredAt = now;
                if (*address == proto::kHubActive)
                    m_seen.activeAt = now;
                else if (*address == proto::kHubStandby)
                    m_seen.standbyAt = now;
            }
            if (next < Clock::now())
                next = Clock::now();
            std::this_thread::sleep_until(next);
        }
    }

    std::optional<int> Ask() {
        if (!m_app.IsConnected() && !m_app.Connect(m_address, 3000, 100ms))
            return std::nullopt;
        const std::uint8_t ask[] = {proto::kStx, proto::kAddrHub, proto::code::kAskHubAddress,
                                    proto::kEtx};
        if (!m_app.Send(ask)) {
            m_app.Close();
            return std::nullopt;
        }
        // 02 8A 11 a 03; anything else the hub passes on is skipped.
        const auto deadline = Clock::now() + 200ms;
        while (const auto frame = m_app.NextFrame(deadline)) {
            const proto::Frame& f = *frame;
            if (f.size() == 5 && f[1] == proto::kAddrHub && f[2] == proto::code::kHubAddress)
                return f[3];
        }
        m_app.Close(); // a hub that does not answer in time gets a new connection next turn
        return std::nullopt;
    }

    const std::string m_address;
    AppConnection m_app; // this thread's only
    mutable std::mutex m_guard;
    Seen m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One hub of the pair: its test host, its program, what is done to it now.
struct Member {
    std::string name; // "main", "slave"
    std::unique_ptr<NetNs> host;
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<Asker> asker;
    Fault fault = Fault::None;
    Clock::time_point faultUntil{};
    Clock::time_point servingSince{}; // when it last started, thawed or was linked again
    // The current time without an answer although it served, if any.
    std::optional<Clock::time_point> silentSince;
    bool silentCounted = false;

    bool Serving() const { return fault == Fault::None; }
    bool Settled(Clock::time_point now) const { return Serving() && now - servingSince >= kGrace; }
};

// A time that runs from a start until a condition is seen.
struct Pending {
    Clock::time_point since{};
    bool open = false;
    Fault cause = Fault::None;
};

class Chaos final {
public:
    Chaos(Report& report, int minutes, std::uint32_t seed)
        : m_report(report), m_minutes(minutes), m_random(seed) {
        m_main.name = "main";
        m_slave.name = "slave";
    }

    ~Chaos() {
        for (Member* m : {&m_main, &m_slave}) {
            m->asker.reset();
            if (m->hub && m->fault == Fault::Stopped)
                ::kill(m->hub->Pid(), SIGCONT);
            m->hub.reset();
        }
        for (auto& unit : m_units)
            unit->Stop();
        m_main.host.reset();
        m_slave.host.reset();
        std::error_code ec;
        if (!m_rulesFile.empty())
            std::filesystem::remove(m_rulesFile, ec);
    }

    bool Build(std::string& why) {
        m_main.host = NetNs::Create(&why);
        m_slave.host = m_main.host ? NetNs::Create(&why) : nullptr;
        if (!m_slave.host)
            return false;
        if (!m_main.host->RouteTo(*m_slave.host) || !m_slave.host->RouteTo(*m_main.host)) {
            why = "cannot route between the two test hosts";
            return false;
        }
        for (int slot : kSlots) {
            const std::string address =
                StartUnitOnHostEnd(*m_slave.host, slot, false, m_units, why);
            if (address.empty())
                return false;
            m_unitAddresses.resize(static_cast<std::size_t>(slot) + 1);
            m_unitAddresses[static_cast<std::size_t>(slot)] = address;
        }
        m_rulesFile = std::filesystem::temp_directory_path() /
                      ("tshb-chaos-" + std::to_string(::getpid()) + ".nft");
        {
            std::ofstream out(m_rulesFile, std::ios::trunc);
            out << "table inet tshb_chaos {\n"
                   "  chain in { type filter hook input priority 0; policy drop; "
                   "iifname \"lo\" accept; }\n"
                   "  chain out { type filter hook output priority 0; policy drop; "
                   "oifname \"lo\" accept; }\n"
                   "}\n";
            if (!out) {
                why = "cannot write " + m_rulesFile.string();
                return false;
            }
        }
        if (!Start(m_main, why) || !Start(m_slave, why))
            return false;
        m_main.asker = std::make_unique<Asker>(m_main.host->Address());
        m_slave.asker = std::make_unique<Asker>(m_slave.host->Address());
        // The steady state first: the main active, the slave standing by.
        const bool settled = PollUntil(
            [&] {
                const auto now = Clock::now();
                return now - m_main.asker->Last().activeAt < kFresh &&
                       now - m_slave.asker->Last().standbyAt < kFresh;
            },
            30s, 20ms);
        if (!settled) {
            why = "the pair did not settle: main active, slave standing by";
            return false;
        }
        return true;
    }

    void Run() {
        const auto start = Clock::now();
        const auto end = start + std::chrono::minutes(m_minutes);
        m_start = start;
        auto nextFault = start + 2s;
        while (Clock::now() < end && !Interrupted()) {
            const auto now = Clock::now();
            for (Member* m : {&m_main, &m_slave}) {
                if (m->fault != Fault::None && now >= m->faultUntil)
                    Recover(*m);
                else if (m->fault != Fault::Killed && m->fault != Fault::None &&
                         !m->hub->IsRunning())
                    Crashed(*m);
                else if (m->fault == Fault::None && !m->hub->IsRunning())
                    Crashed(*m);
            }
            if (now >= nextFault) {
                Inject();
                nextFault = now + std::chrono::milliseconds(
                                      std::uniform_int_distribution<int>(1500, 7000)(m_random));
            }
            Observe(Clock::now());
            std::this_thread::sleep_for(10ms);
        }
        // Everything back, and the pair given time to settle, so the last faults are measured.
        for (Member* m : {&m_main, &m_slave})
            if (m->fault != Fault::None)
                Recover(*m);
        const auto settleBy = Clock::now() + 15s;
        while (Clock::now() < settleBy && !Interrupted() && (m_takeover.open || m_standDown.open)) {
            Observe(Clock::now());
            std::this_thread::sleep_for(10ms);
        }
        Observe(Clock::now());
    }

    void Finish() {
        const bool strict = m_minutes >= 10;
        const auto bound = [&](const std::string& name, double value, double limit = kBoundMs) {
            if (strict) {
                m_report.AtMost(name, value, "ms", limit);
                return;
            }
            m_report.Figure(name, value, "ms");
            if (value > limit)
                m_report.Note(name + " is above its bound of " +
                              std::to_string(static_cast<int>(limit)) + " ms");
        };
        m_report.Figure("chaos_faults", m_faults, "faults");
        m_report.Figure("chaos_faults_sigkill", m_faultsBy[1], "faults");
        m_report.Figure("chaos_faults_sigstop", m_faultsBy[2], "faults");
        m_report.Figure("chaos_faults_link_cut", m_faultsBy[3], "faults");
        m_report.Figure("chaos_both_faulted_at_once", m_bothFaulted, "times");
        bound("chaos_longest_two_active", m_longestTwoMs);
        m_report.Figure("chaos_longest_none_active_while_one_could_serve", m_longestNoneMs, "ms");
        bound("chaos_longest_none_active_while_the_main_was_not_frozen", m_longestNoneOtherMs);
        bound("chaos_longest_none_active_while_the_main_was_frozen", m_longestNoneFrozenMs,
              kFrozenMainBoundMs);
        std::vector<double> all = m_takeovers;
        all.insert(all.end(), m_takeoversFromFrozen.begin(), m_takeoversFromFrozen.end());
        const Summary take = Summarise(all);
        const Summary takeOther = Summarise(m_takeovers);
        const Summary takeFrozen = Summarise(m_takeoversFromFrozen);
        const Summary down = Summarise(m_standDowns);
        m_report.Figure("chaos_takeovers", static_cast<double>(take.count), "takeovers");
        m_report.Figure("chaos_takeover_median", take.median, "ms");
        m_report.Figure("chaos_takeover_max", take.max, "ms");
        m_report.Figure("chaos_takeovers_from_a_killed_or_cut_main",
                        static_cast<double>(takeOther.count), "takeovers");
        m_report.Figure("chaos_takeover_from_a_killed_or_cut_main_median", takeOther.median, "ms");
        m_report.Figure("chaos_takeover_from_a_killed_or_cut_main_max", takeOther.max, "ms");
        m_report.Figure("chaos_takeovers_from_a_frozen_main", static_cast<double>(takeFrozen.count),
                        "takeovers");
        m_report.Figure("chaos_takeover_from_a_frozen_main_median", takeFrozen.median, "ms");
        m_report.Figure("chaos_takeover_from_a_frozen_main_max", takeFrozen.max, "ms");
        for (int kind = 1; kind <= 3; ++kind)
            m_report.Figure(std::string("chaos_active_hub_faults_over_3_s_without_takeover_") +
                                (kind == 1   ? "sigkill"
                                 : kind == 2 ? "sigstop"
                                             : "link_cut"),
                            m_noTakeoverBy[kind], "faults");
        m_report.Figure("chaos_active_hub_faults_ended_within_3_s_without_takeover",
                        m_tooShortForTakeover, "faults");
        m_report.Figure("chaos_stand_downs", static_cast<double>(down.count), "stand-downs");
        m_report.Figure("chaos_stand_down_median", down.median, "ms");
        bound("chaos_stand_down_max", down.max);
        m_report.Figure("chaos_stand_downs_not_seen", m_standDownsMissed, "times");
        m_report.Figure("chaos_serving_hub_silent_over_1_s", m_silences, "times");
        m_report.Figure("chaos_serving_hub_longest_silence", m_longestSilenceMs, "ms");
        m_report.Exactly("chaos_hub_crashes", m_crashes, "crashes", 0);
    }

private:
    double Seconds(Clock::time_point t) const { return MillisecondsBetween(m_start, t) / 1000; }

    void Log(const std::string& text) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "t=%.1fs ", Seconds(Clock::now()));
        m_report.Note(prefix + text);
    }

    bool Start(Member& m, std::string& why) {
        HubProcess::Config config;
        config.unitAddresses = m_unitAddresses;
        if (&m == &m_main)
            config.values = {"\"HB\"=dword:00000001", "\"Manual\"=dword:00000000"};
        else
            config.values = {"\"HB\"=dword:00000002", "\"Manual\"=dword:00000000",
                             "\"MainIP\"=\"" + m_main.host->Address() + "\""};
        m.hub.reset();
        m.hub = HubProcess::Start(m.host.get(), config, why);
        m.servingSince = Clock::now();
        return m.hub != nullptr;
    }

    bool SetCut(Member& m, bool cut) {
        const std::vector<std::string> args =
            cut ? std::vector<std::string>{"ip",
                                           "netns",
                                           "exec",
                                           m.host->Name(),
                                           "nft",
                                           "-f",
                                           m_rulesFile.string()}
                : std::vector<std::string>{"ip",     "netns", "exec", m.host->Name(), "nft",
                                           "delete", "table", "inet", "tshb_chaos"};
        return RunCommand(args) == 0;
    }

    bool Active(const Member& m, Clock::time_point now) const {
        return m.asker && now - m.asker->Last().activeAt < kFresh;
    }
    bool Standby(const Member& m, Clock::time_point now) const {
        return m.asker && now - m.asker->Last().standbyAt < kFresh;
    }

    void Inject() {
        const auto now = Clock::now();
        Member* target = std::bernoulli_distribution(0.6)(m_random) ? &m_main : &m_slave;
        Member* other = target == &m_main ? &m_slave : &m_main;
        if (target->fault != Fault::None)
            std::swap(target, other);
        if (target->fault != Fault::None)
            return; // both are down already
        // Now and then both at once; mostly one at a time.
        if (other->fault != Fault::None && !std::bernoulli_distribution(0.3)(m_random))
            return;
        const auto fault = static_cast<Fault>(std::uniform_int_distribution<int>(1, 3)(m_random));
        const auto lasting =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 8000)(m_random));
        const bool wasActive = Active(*target, now);
        bool done = false;
        switch (fault) {
        case Fault::Killed:
            done = ::kill(target->hub->Pid(), SIGKILL) == 0;
            PollUntil([&] { return !target->hub->IsRunning(); }, 5s);
            break;
        case Fault::Stopped:
            done = ::kill(target->hub->Pid(), SIGSTOP) == 0;
            break;
        case Fault::Cut:
            done = SetCut(*target, true);
            break;
        case Fault::None:
            break;
        }
        if (!done) {
            Log(std::string("could not apply ") + FaultName(fault) + " to the " + target->name);
            return;
        }
        target->fault = fault;
        target->faultUntil = now + lasting;
        target->silentSince.reset();
        ++m_faults;
        ++m_faultsBy[static_cast<int>(fault)];
        if (other->fault != Fault::None)
            ++m_bothFaulted;
        char text[160];
        std::snprintf(text, sizeof text, "%s %s for %.1f s (it was %s; the %s %s)",
                      target->name.c_str(), FaultName(fault),
                      static_cast<double>(lasting.count()) / 1000,
                      wasActive ? "active" : "not active", other->name.c_str(),
                      other->fault == Fault::None ? "serves" : FaultName(other->fault));
        Log(text);
        // A fault of the active hub while the other one stands by: the other should take over.
        if (wasActive && other->fault == Fault::None && Standby(*other, now) && !m_takeover.open) {
            m_takeover = {now, true, fault};
            m_takeoverBy = other;
        }
        // Whatever was waiting on this hub cannot be measured any more.
        if (m_takeover.open && m_takeoverBy == target)
            m_takeover.open = false;
        if (m_standDown.open) {
            m_standDown.open = false;
        }
    }

    void Recover(Member& m) {
        const auto now = Clock::now();
        std::string why;
        switch (m.fault) {
        case Fault::Killed:
            if (!Start(m, why))
                Log("could not start the " + m.name + " again: " + why);
            break;
        case Fault::Stopped:
            ::kill(m.hub->Pid(), SIGCONT);
            break;
        case Fault::Cut:
            if (!SetCut(m, false))
                Log("could not remove the cut of the " + m.name);
            break;
        case Fault::None:
            return;
        }
        Log(m.name + " back from " + FaultName(m.fault));
        if (m_takeover.open && m_takeoverBy != &m) {
            // The faulted hub is back before the other took over: a miss when the fault lasted
            // longer than a takeover may take.
            const double lasted = MillisecondsBetween(m_takeover.since, now);
            if (lasted > kBoundMs)
                ++m_noTakeoverBy[static_cast<int>(m_takeover.cause)];
            else
                ++m_tooShortForTakeover;
            Log("no takeover during the " + m.name + "'s " + FaultName(m_takeover.cause) + " of " +
                std::to_string(static_cast<int>(lasted)) + " ms");
            m_takeover.open = false;
        }
        m.fault = Fault::None;
        m.servingSince = now;
        m.silentSince.reset();
        // The main back while the slave serves as active: the slave should stand by again.
        if (&m == &m_main && m_slave.fault == Fault::None && Active(m_slave, now) &&
            !m_standDown.open)
            m_standDown = {now, true, Fault::None};
    }

    void Crashed(Member& m) {
        ++m_crashes;
        Log("the " + m.name + " ended by itself: " + m.hub->ErrorOutput());
        std::string why;
        m.fault = Fault::None;
        if (!Start(m, why))
            Log("could not start the " + m.name + " again: " + why);
    }

    void Observe(Clock::time_point now) {
        const bool mainActive = Active(m_main, now);
        const bool slaveActive = Active(m_slave, now);
        const auto track = [&](bool on, std::optional<Clock::time_point>& since, double& longest) {
            if (on && !since)
                since = now;
            if (!on)
                since.reset();
            if (since)
                longest = std::max(longest, MillisecondsBetween(*since, now));
        };
        track(mainActive && slaveActive, m_twoSince, m_longestTwoMs);
        const bool none = !mainActive && !slaveActive && (m_main.Serving() || m_slave.Serving());
        track(none, m_noneSince, m_longestNoneMs);
        // The same apart by whether the main is frozen, which only the slave's watchdog can tell.
        track(none && m_main.fault == Fault::Stopped, m_noneFrozenSince, m_longestNoneFrozenMs);
        track(none && m_main.fault != Fault::Stopped, m_noneOtherSince, m_longestNoneOtherMs);
        if (m_takeover.open && Active(*m_takeoverBy, now)) {
            auto& times = m_takeover.cause == Fault::Stopped ? m_takeoversFromFrozen : m_takeovers;
            times.push_back(MillisecondsBetween(m_takeover.since, now));
            m_takeover.open = false;
            Log("the " + m_takeoverBy->name + " took over after " +
                std::to_string(static_cast<int>(times.back())) + " ms");
        }
        if (m_standDown.open && Standby(m_slave, now)) {
            m_standDowns.push_back(MillisecondsBetween(m_standDown.since, now));
            m_standDown.open = false;
            Log("the slave stood by after " +
                std::to_string(static_cast<int>(m_standDowns.back())) + " ms");
        } else if (m_standDown.open && now - m_standDown.since > 20s) {
            ++m_standDownsMissed;
            m_standDown.open = false;
        }
        for (Member* m : {&m_main, &m_slave}) {
            const bool silent = m->Settled(now) && now - m->asker->Last().answeredAt > kSilentLimit;
            if (silent && !m->silentSince) {
                m->silentSince = now - kSilentLimit;
                m->silentCounted = false;
            }
            if (!silent && m->silentSince) {
                Log(m->name + " answered again after " +
                    std::to_string(static_cast<int>(MillisecondsBetween(*m->silentSince, now))) +
                    " ms of silence while it served");
                m->silentSince.reset();
            }
            if (m->silentSince) {
                if (!m->silentCounted) {
                    ++m_silences;
                    m->silentCounted = true;
                    Log(m->name + " stopped answering while it served");
                }
                m_longestSilenceMs =
                    std::max(m_longestSilenceMs, MillisecondsBetween(*m->silentSince, now));
            }
        }
    }

    Report& m_report;
    const int m_minutes;
    std::mt19937 m_random;
    Member m_main;
    Member m_slave;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::vector<std::string> m_unitAddresses;
    std::filesystem::path m_rulesFile;
    Clock::time_point m_start{};

    int m_faults = 0;
    int m_faultsBy[4] = {};
    int m_noTakeoverBy[4] = {};
    int m_bothFaulted = 0;
    int m_tooShortForTakeover = 0;
    int m_crashes = 0;
    int m_silences = 0;
    int m_standDownsMissed = 0;
    double m_longestSilenceMs = 0;
    std::optional<Clock::time_point> m_twoSince;
    std::optional<Clock::time_point> m_noneSince;
    double m_longestTwoMs = 0;
    double m_longestNoneMs = 0;
    std::optional<Clock::time_point> m_noneFrozenSince;
    std::optional<Clock::time_point> m_noneOtherSince;
    double m_longestNoneFrozenMs = 0;
    double m_longestNoneOtherMs = 0;
    Pending m_takeover;
    Member* m_takeoverBy = nullptr;
    Pending m_standDown;
    std::vector<double> m_takeovers;           // from a main that was killed or cut off
    std::vector<double> m_takeoversFromFrozen; // from a main that was frozen
    std::vector<double> m_standDowns;
};

} // namespace

int main(int argc, char** argv) {
    return RunLongBenchOf<Chaos>(argc, argv, "chaos_pair", 1, "chaos_seed");
}
