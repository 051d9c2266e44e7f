#pragma once

// What the hub benchmarks share: their figure lines and exit code, a private network for the
// whole run, the real tshb program with its own settings and working directory, a blocking
// application client, and the figures /proc keeps of a process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <protocol/frames.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace rusim {
class UnitSim;
}

namespace tshb::test {
class NetNs;
}

namespace tshb::bench {

class ChildProcess; // a program this benchmark started, inside a test host or here

using Clock = std::chrono::steady_clock;

// ---- figures ------------------------------------------------------------------------------

// The figures of one benchmark program, one line each: "name: value unit (target ...)". A
// figure held to a target that it misses gets " MISSED" behind it and makes the exit code 1.
class Report final {
public:
    explicit Report(std::string program) : m_program(std::move(program)) {}

    void Figure(std::string_view name, double value, std::string_view unit);
    // value must stay at or below limit ("<="), or strictly below it ("<").
    bool AtMost(std::string_view name, double value, std::string_view unit, double limit);
    bool Below(std::string_view name, double value, std::string_view unit, double limit);
    // A count that must equal expected (frames received, frames lost, ...).
    bool Exactly(std::string_view name, double value, std::string_view unit, double expected);
    // Something that went wrong before a figure could be had; counts as a miss.
    void Fail(std::string_view what);
    void Note(std::string_view text) const;

    int Misses() const { return m_misses; }
    // Prints the closing line and gives the program's exit code.
    int Finish() const;

private:
    bool Checked(std::string_view name, double value, std::string_view unit, bool met,
                 std::string_view target);

    std::string m_program;
    int m_misses = 0;
    int m_checked = 0;
};

// Order statistics of a series (nearest rank). All zero for an empty series.
struct Summary {
    std::size_t count = 0;
    double min = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};
Summary Summarise(std::vector<double> values);

double MicrosecondsBetween(Clock::time_point from, Clock::time_point to);
double MillisecondsBetween(Clock::time_point from, Clock::time_point to);

// ---- the run's surroundings -----------------------------------------------------------------

// Drops the command-line arguments scripts/bench gives every program (--benchmark_...); any
// other argument is refused, and false tells main() to stop.
bool AcceptArguments(int argc, char** argv, std::string_view usage);

// Why the program cannot run here (not root, no `ip`), or nothing.
std::optional<std::string> SkipReason();

// Moves the whole process into a network namespace of its own, with lo up, before any thread
// is started: the test hosts' host ends, the simulated units and the application then live in
// a network that nothing else on the machine sees, and that the kernel removes when the program
// ends, however it ends. Returns false (and why) when that failed.
bool EnterPrivateNetwork(std::string& why);

// SIGINT and SIGTERM end the program's waits early instead of killing it, so that the hub,
// the simulators and the namespaces are still cleaned up.
void InstallInterruptHandler();

// Runs one benchmark program around its body: checks that it was given no options, skips (exit
// 0) without root, moves into a private network, installs the interrupt handler, and reports the
// machine's load before and after. Returns the program's exit status.
int RunBench(int argc, char** argv, std::string_view name,
             const std::function<void(Report&)>& body);
bool Interrupted();

// The same for the long runs that take --minutes=N and --seed=N (besides the --benchmark_
// arguments, which they drop): the body gets the length (defaultMinutes when not given) and the
// seed (from the clock when not given), which is printed as the figure <seedFigure>.
int RunLongBench(int argc, char** argv, std::string_view name, int defaultMinutes,
                 std::string_view seedFigure,
                 const std::function<void(Report&, int minutes, std::uint32_t seed)>& body);
// A long run whose whole body is a Bench(report, minutes, seed) that is built (its set-up
// failing the run with its reason), run and finished.
template <typename Bench>
int RunLongBenchOf(int argc, char** argv, std::string_view name, int defaultMinutes,
                   std::string_view seedFigure) {
    return RunLongBench(argc, argv, name, defaultMinutes, seedFigure,
                        [](Report& report, int minutes, std::uint32_t seed) {
                            Bench bench(report, minutes, seed);
                            std::string why;
                            if (!bench.Build(why)) {
                                report.Fail("set-up: " + why);
                                return;
                            }
                            bench.Run();
                            bench.Finish();
                        });
}

// Polls pred every `step` until it holds, the timeout passes, or the run is interrupted.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(2));
// Sleeps, waking early when the run is interrupted. False when it was.
bool PauseFor(std::chrono::milliseconds duration);

// ---- the hub program --------------------------------------------------------------------------

// The real build/bin/tshb, headless, as a user would run it: its own folder holds the settings
// (XDG_CONFIG_HOME/tshb/user.reg, written before the start), the autostart folder
// (XDG_CONFIG_DIRS), and, as the working directory, "vdxmanager.log" and any file an
// application asks it to send. The destructor ends the hub (SIGTERM, then SIGKILL) and removes
// the folder.
class HubProcess final {
public:
    struct Config {
        std::vector<std::string> unitAddresses; // "RU0" ..., at most sixteen texts
        bool log = true;
        // More lines of the settings file, as written there ("\"HB\"=dword:00000001", ...).
        std::vector<std::string> values;
    };

    // Starts the hub inside ns, or in the calling process's network namespace when ns is null.
    // Nothing (and why) when the folder or the process could not be made.
    static std::unique_ptr<HubProcess> Start(test::NetNs* ns, const Config& config,
                                             std::string& why);
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool IsRunning();
    const std::filesystem::path& Folder() const { return m_folder; }
    // The log's lines without their time stamps ("Address:#03 Connected", ...).
    std::vector<std::string> LogTexts() const;
    // What the hub wrote on stderr, for a report on failure.
    std::string ErrorOutput() const;

private:
    HubProcess() = default;

    std::filesystem::path m_folder;
    std::unique_ptr<ChildProcess> m_child;
    pid_t m_pid = -1;
};

// ---- the yardstick ----------------------------------------------------------------------------

// Debian's HAProxy in TCP mode, in the foreground (-db), as a user who only needs bytes moved
// would put it between an application and one unit: it listens on listenAddress:listenPort
// inside the test host and forwards every connection, byte for byte, to unitAddress:unitPort
// (and the same for each of Config::moreRoutes).
// Its configuration lives in a folder of its own, which the destructor removes after ending the
// proxy (SIGTERM, then SIGKILL).
class HaproxyProcess final {
public:
    struct Config {
        std::string listenAddress;
        std::uint16_t listenPort = 0;
        std::string unitAddress;
        std::uint16_t unitPort = 0;
        // More listeners, each forwarding to a unit of its own (HAProxy cannot route by a
        // frame's address byte, so sixteen units take sixteen ports).
        struct Route {
            std::string listenAddress;
            std::uint16_t listenPort = 0;
            std::string unitAddress;
            std::uint16_t unitPort = 0;
        };
        std::vector<Route> moreRoutes;
    };

    // The haproxy program, or nothing when it is not installed (scripts/common.sh installs it).
    static std::optional<std::filesystem::path> Program();
    // The first line of `haproxy -v`, for the report; empty when it cannot be had.
    static std::string Version();

    // Starts the proxy inside ns once its configuration has passed `haproxy -c`. Nothing (and
    // why) otherwise; the proxy may still be binding its port when this returns.
    static std::unique_ptr<HaproxyProcess> Start(test::NetNs& ns, const Config& config,
                                                 std::string& why);
    ~HaproxyProcess();
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool IsRunning();
    // What the proxy wrote on stderr, for a report on failure.
    std::string ErrorOutput() const;

private:
    HaproxyProcess() = default;

    std::filesystem::path m_folder;
    std::unique_ptr<ChildProcess> m_child;
    pid_t m_pid = -1;
};

// ---- the application ------------------------------------------------------------------------

// A user application: a blocking TCP client with TCP_NODELAY whose every wait has a deadline.
// Frames coming from the hub are cut with the unit length rules, as the hub's applications cut
// them.
class AppConnection final {
public:
    AppConnection() = default;
    ~AppConnection();
    AppConnection(const AppConnection&) = delete;
    AppConnection& operator=(const AppConnection&) = delete;

    // Tries again until the listener takes the connection or the timeout passes (the hub may
    // still be starting).
    bool Connect(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout);
    bool IsConnected() const { return m_fd >= 0; }
    bool Send(std::span<const std::uint8_t> bytes);
    // The next complete frame, or nothing when none is complete by the deadline or the
    // connection ended. receivedAt (when given) is when the frame's last byte was read.
    std::optional<proto::Frame> NextFrame(Clock::time_point deadline,
                                          Clock::time_point* receivedAt = nullptr);
    // Reads and drops whatever arrives during the given time.
    void Drain(std::chrono::milliseconds duration);
    void Close();

private:
    bool ReadMore(Clock::time_point deadline);
    std::optional<proto::Frame> CutFrame();

    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    Clock::time_point m_lastRead{};
};

// A non-blocking TCP connection to address:port with TCP_NODELAY, made within the timeout:
// its descriptor, or -1.
int ConnectWithin(const std::string& address, std::uint16_t port,
                  std::chrono::milliseconds timeout);

// ---- a process's cost -----------------------------------------------------------------------

struct ProcessSample {
    bool valid = false;
    double cpuSeconds = 0; // utime + stime of every thread, dead ones included
    long rssKiB = 0;       // VmRSS
    int threads = 0;
    long long contextSwitches = 0; // of the threads alive now: about how often the process woke
    Clock::time_point at{};
};
ProcessSample SampleProcess(pid_t pid);

// The context switches of each thread of a process alive now (/proc/<pid>/task/<tid>/status).
// A voluntary switch is a thread that blocked and was woken again: one wake-up.
struct ThreadSwitches {
    pid_t tid = -1;
    long long voluntary = 0;
    long long involuntary = 0; // preempted while it still had work
};
std::vector<ThreadSwitches> SampleThreadSwitches(pid_t pid);

// The machine's load average over the last minute (/proc/loadavg): the round trips and delays
// measured here grow when every core is busy with other work, so each program prints it.
double LoadAverage();

// The machine's CPU time so far, from the first line of /proc/stat, in clock ticks: what the
// hypervisor gave to other guests while this one wanted to run (steal), and everything.
struct CpuTicks {
    long long steal = 0;
    long long total = 0;
};
CpuTicks SampleCpuTicks();
// Steal between two samples, as a share of all CPU time in between (0 .. 1). On a virtual
// machine a round trip or delay that grows while this is above a few per cent measured the host,
// not the program.
double StealShare(const CpuTicks& before, const CpuTicks& after);

// ---- the relay set-up -----------------------------------------------------------------------

// Starts a simulated unit numbered `slot` (echoing when `echo`) on a new address of the host end
// of `host`, AddressAt(10 + slot), and keeps it in `units`. Returns that address, or "" with
// `why` told.
std::string StartUnitOnHostEnd(test::NetNs& host, int slot, bool echo,
                               std::vector<std::unique_ptr<rusim::UnitSim>>& units,
                               std::string& why);

// Sixteen simulated units (echo mode) on addresses of a test host's host end, the hub inside
// that test host with the units as RU0 .. RU15, and one application connected to the hub's
// port 3000 from the host side: the set-up of the relay and idle benchmarks. Create() returns it
// once every link is up (each unit has its link greeting and local address frame). Everything is
// torn down in the reverse order: application, hub, units, test host.
class RelayBed final {
public:
    static constexpr int kUnits = 16;
    static constexpr std::uint16_t kAppPort = 3000;

    // extraValues: more lines of the hub's settings file ("\"Metrics\"=\"...\"").
    static std::unique_ptr<RelayBed> Create(std::string& why,
                                            const std::vector<std::string>& extraValues = {});
    ~RelayBed();
    RelayBed(const RelayBed&) = delete;
    RelayBed& operator=(const RelayBed&) = delete;

    test::NetNs& HubHost() { return *m_hubHost; }
    HubProcess& Hub() { return *m_hub; }
    rusim::UnitSim& Unit(int slot) { return *m_units.at(static_cast<std::size_t>(slot)); }
    AppConnection& App() { return *m_app; }
    // How long it took from the hub's start until every link was up.
    double StartupMilliseconds() const { return m_startupMs; }

private:
    RelayBed() = default;

    std::unique_ptr<test::NetNs> m_hubHost;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::unique_ptr<HubProcess> m_hub;
    std::unique_ptr<AppConnection> m_app;
    double m_startupMs = 0;
};

// Frame makers and readers for the benchmarks' traffic.
void PutBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes);
std::uint64_t GetBigEndian(std::span<const std::uint8_t> bytes);

} // namespace tshb::bench
