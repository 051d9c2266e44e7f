// The relay of the real hub program, measured from the outside. The hub runs inside a test host
// (a network namespace, so its port 3000 and its single-instance lock are its own), sixteen
// simulated units listen on the host end, and the benchmark is the application.
//
// 1. Round trip application -> relay -> unit (echoing) -> relay -> application, on three paths
//    taking turns in short blocks within one run: through the hub; through HAProxy in TCP mode,
//    which a user who only needs bytes moved would put in the hub's place (same test host, its own
//    echoing simulated unit on the host end, as each of the hub's units has); and straight to a
//    simulated unit where the hub is. The hub must be at least as fast as HAProxy at the median
//    and the 99th percentile, and may add 100 us at the median and 1 ms at the 99th percentile
//    over the straight path. Each round trip is split at the unit into its two legs, and the
//    context switches of the relay's threads are counted over the blocks, to show where the hub's
//    time goes (tests/bench/trace_relay_wakeups.sh follows the hand-offs between threads with perf
//    sched). Without haproxy (scripts/common.sh installs it) the comparison is skipped.
// 2. Sixteen units each send 200 frames a second for ten seconds: every frame reaches the
//    application, in order for each unit, with a 99th-percentile delay under 1 ms.
// 3. A 1 MiB file sent to one unit: how long it takes and the pace of the data frames the unit
//    sees; the file must arrive whole.
// 4. The CPU time of a frame: sixteen units each send 200 frames a second to the application
//    while the application sends 200 a second to each unit, for five seconds, first through the
//    hub and then through HAProxy in TCP mode (sixteen listeners, one per unit, each to a unit of
//    its own, and sixteen application connections, since it cannot route by a frame's address
//    byte). The CPU time of the relay process over its run (utime + stime), divided by the frames
//    it carried both ways, must be no more for the hub than for HAProxy; every frame is counted
//    at its end, so both did the same work.
//
// The hub serves its metrics page throughout. In part 1 a fourth path, "hub_scraped", is the
// hub's path again with a scraper fetching the page every 100 ms while its blocks run: what
// the round trips lose to scrapes is the scrape cost (rtt_scrape_cost_*), with the scrapes'
// own figures beside it. A fifth path, "hub_polled", is the same with the status page's polling
// instead: /status.json fetched every 100 ms (ten open pages, each asking once a second), whose
// cost is rtt_poll_cost_*.
//
// Needs root (network namespaces); skipped otherwise. The whole run lives in a network of its
// own (bench_support.h), and every wait is bounded. Like every target here, a missed ratio
// makes the exit code 1; scripts/test reports that and goes on, since timings depend on how
// busy the machine is.

#include "bench/bench_support.h"
#include "service/http_get.h"
#include "support/netns.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <rusim/unit_sim.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;

constexpr int kWarmUpTrips = 500; // per path
// Short blocks, so that a pause of the machine (a few milliseconds on a busy host) falls on
// every path alike instead of on the tail of whichever path had the block, and enough trips
// that the 99th percentile rests on 80 of them.
constexpr int kTripsPerBlock = 50;
constexpr int kBlocks = 160;
constexpr double kAddedMedianLimitUs = 100;
constexpr double kAddedP99LimitUs = 1000;
constexpr double kHaproxyRatioLimit = 1.0; // hub / HAProxy, at the median and at the p99
constexpr std::uint16_t kHaproxyPort = 3001;
constexpr int kHaproxyUnitHostByte = 40; // the hub's sixteen units are at 10 .. 25

constexpr int kStreamRate = 200;
constexpr int kStreamFrames = 2000; // ten seconds
constexpr double kStreamP99LimitMs = 1;

constexpr int kMetricsPort = 9758;
constexpr auto kScrapeEvery = 100ms;
constexpr double kScrapeCostMedianLimitUs = 10;

constexpr std::size_t kFileSize = 1024 * 1024;
constexpr const char* kFileName = "bench.bin";

// ---- 1. round trips ---------------------------------------------------------------------------

// A code-7 frame (8 bytes by the application rules) to unit 0 with a sequence number as body;
// the unit echoes it as 02 00 1B 08 <frame> 03.
proto::Frame TripFrame(std::uint32_t seq) {
    proto::Frame frame = {proto::kStx, 0, 7};
    PutBigEndian(frame, seq, 4);
    frame.push_back(proto::kEtx);
    return frame;
}

// When the unit last saw a trip frame, from its frame observer (the simulator's I/O thread).
struct UnitSighting {
    std::atomic<std::uint32_t> seq{0xFFFFFFFF};
    std::atomic<Clock::rep> at{0};
};

struct Trip {
    double totalUs = 0;
    double toUnitUs = -1; // application to unit, when the unit's sighting was recorded
};

void WatchTrips(rusim::UnitSim& unit, UnitSighting& sighting) {
    unit.SetFrameObserver([&sighting](const proto::Frame& frame) {
        if (frame.size() == 8 && frame[2] == 7) {
            sighting.at.store(Clock::now().time_since_epoch().count());
            sighting.seq.store(static_cast<std::uint32_t>(GetBigEndian({frame.data() + 3, 4})));
        }
    });
}

// One round trip, or nothing when the echo did not come back within a second.
std::optional<Trip> RoundTrip(AppConnection& app, std::uint32_t seq, const UnitSighting& unit) {
    const proto::Frame frame = TripFrame(seq);
    const auto sent = Clock::now();
    if (!app.Send(frame))
        return std::nullopt;
    Clock::time_point at{};
    const auto echo = app.NextFrame(sent + 1s, &at);
    if (!echo || echo->size() != frame.size() + 5 || (*echo)[2] != rusim::kEchoCode ||
        !std::equal(frame.begin(), frame.end(), echo->begin() + 4))
        return std::nullopt;
    Trip trip;
    trip.totalUs = MicrosecondsBetween(sent, at);
    // The observer stores the time before the sequence number, so a matching number comes with
    // its own time.
    if (unit.seq.load() == seq)
        trip.toUnitUs =
            MicrosecondsBetween(sent, Clock::time_point(Clock::duration(unit.at.load())));
    return trip;
}

// One way from the application to an echoing unit and back, and what was measured on it.
struct TripPath {
    std::string name; // in the figures' names
    AppConnection* app = nullptr;
    pid_t relay = -1; // the process between the application and the unit; -1: none
    UnitSighting sighting;
    // Another path's sighting, for a path to the same unit through the same relay.
    const UnitSighting* sameUnitAs = nullptr;
    // Called with true before each of the path's blocks and with false after it.
    std::function<void(bool)> around;

    std::vector<double> total;
    std::vector<double> toUnit;   // application -> unit leg
    std::vector<double> fromUnit; // unit -> application leg, the rest of the same trip
    // The relay's context switches over the measured blocks, by thread.
    std::map<pid_t, ThreadSwitches> switches;
};

void AddSwitches(TripPath& path, const std::vector<ThreadSwitches>& before,
                 const std::vector<ThreadSwitches>& after) {
    for (const ThreadSwitches& now : after) {
        const auto then = std::find_if(before.begin(), before.end(),
                                       [&](const ThreadSwitches& t) { return t.tid == now.tid; });
        ThreadSwitches& sum = path.switches[now.tid];
        sum.tid = now.tid;
        sum.voluntary += now.voluntary - (then != before.end() ? then->voluntary : 0);
        sum.involuntary += now.involuntary - (then != before.end() ? then->involuntary : 0);
    }
}

// count round trips on one path; measured ones go into its series. False at the first trip
// without an echo.
bool RunBlock(TripPath& path, int count, bool measured, std::uint32_t& seq) {
    const auto before = measured && path.relay > 0 ? SampleThreadSwitches(path.relay)
                                                   : std::vector<ThreadSwitches>{};
    if (path.around)
        path.around(true);
    const UnitSighting& sighting = path.sameUnitAs ? *path.sameUnitAs : path.sighting;
    bool echoed = true;
    for (int i = 0; i < count && !Interrupted(); ++i) {
        const auto trip = RoundTrip(*path.app, seq++, sighting);
        if (!(echoed = trip.has_value()))
            break;
        if (!measured)
            continue;
        path.total.push_back(trip->totalUs);
        if (trip->toUnitUs >= 0) {
            path.toUnit.push_back(trip->toUnitUs);
            path.fromUnit.push_back(trip->totalUs - trip->toUnitUs);
        }
    }
    if (path.around)
        path.around(false);
    if (!echoed)
        return false;
    if (measured && path.relay > 0)
        AddSwitches(path, before, SampleThreadSwitches(path.relay));
    return !Interrupted();
}

// Fetches one of the hub's pages (the metrics, or the status object a browser polls) every
// kScrapeEvery while it is switched on, on a thread of its own, and keeps how long each fetch
// took.
class Scraper final {
public:
    struct Figures {
        std::vector<double> ms; // each good fetch, request to the page's last byte
        std::size_t pageBytes = 0;
        int failed = 0;
    };

    Scraper(std::string address, int port, std::string path)
        : m_address(std::move(address)), m_port(port), m_path(std::move(path)),
          m_thread([this](const std::stop_token& stop) { Run(stop); }) {}
    ~Scraper() {
        m_thread.request_stop();
        m_wake.notify_all();
    }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    void SetOn(bool on) {
        {
            const std::lock_guard lock(m_mutex);
            m_on = on;
        }
        m_wake.notify_all();
    }
    Figures Take() {
        const std::lock_guard lock(m_mutex);
        return m_figures;
    }

private:
    void Run(const std::stop_token& stop) {
        auto next = Clock::now();
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            if (!m_on) {
                m_wake.wait(lock, stop, [&] { return m_on; });
                continue;
            }
            if (Clock::now() < next) {
                m_wake.wait_until(lock, stop, next, [&] { return !m_on; });
                continue;
            }
            lock.unlock();
            const auto start = Clock::now();
            const tshb::test::HttpAnswer page = tshb::test::HttpGet(m_address, m_port, m_path, 2s);
            const auto end = Clock::now();
            next = start + kScrapeEvery;
            lock.lock();
            if (page.status == 200) {
                m_figures.ms.push_back(MillisecondsBetween(start, end));
                m_figures.pageBytes = page.body.size();
            } else {
                ++m_figures.failed;
            }
        }
    }

    const std::string m_address;
    const int m_port;
    const std::string m_path;
    std::mutex m_mutex; // m_on, m_figures
    std::condition_variable_any m_wake;
    bool m_on = false;
    Figures m_figures;
    std::jthread m_thread; // last: it ends before the members it uses go
};

// blocks x count round trips on each path, the paths taking turns block by block (and each
// path leading a round in turn) so that a change in the machine's load hits all alike.
bool RunTrips(std::vector<TripPath*>& paths, int count, int blocks, bool measured,
              std::uint32_t& seq) {
    for (int block = 0; block < blocks; ++block) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            TripPath& path = *paths[(i + static_cast<std::size_t>(block)) % paths.size()];
            if (!RunBlock(path, count, measured, seq))
                return false;
        }
    }
    return true;
}

// An echoing simulated unit 0 on address, listening from the calling thread's namespace.
std::unique_ptr<rusim::UnitSim> EchoUnit(const std::string& address, const std::string& name) {
    rusim::UnitConfig config;
    config.address = address;
    config.unitNumber = 0;
    config.echo = true;
    config.name = name;
    auto unit = std::make_unique<rusim::UnitSim>(config);
    if (!unit->Start())
        unit.reset();
    return unit;
}

void ReportPath(Report& report, const TripPath& path) {
    const Summary trips = Summarise(path.total);
    const Summary out = Summarise(path.toUnit);
    const Summary back = Summarise(path.fromUnit);
    const std::string prefix = "rtt_" + path.name;
    report.Figure(prefix + "_median", trips.median, "us");
    report.Figure(prefix + "_p99", trips.p99, "us");
    report.Figure(prefix + "_max", trips.max, "us");
    report.Figure(prefix + "_app_to_unit_median", out.median, "us");
    report.Figure(prefix + "_app_to_unit_p99", out.p99, "us");
    report.Figure(prefix + "_unit_to_app_median", back.median, "us");
    report.Figure(prefix + "_unit_to_app_p99", back.p99, "us");
    if (path.relay <= 0 || path.total.empty())
        return;
    const auto n = static_cast<double>(path.total.size());
    long long voluntary = 0;
    long long involuntary = 0;
    long long restSwitches = 0;
    int busyThreads = 0;
    int restThreads = 0;
    for (const auto& [tid, sum] : path.switches) {
        voluntary += sum.voluntary;
        involuntary += sum.involuntary;
        const long long switches = sum.voluntary + sum.involuntary;
        // Threads that switch less than once in twenty trips (timers, probes) are summed up.
        if (static_cast<double>(switches) < n / 20) {
            restThreads += switches > 0 ? 1 : 0;
            restSwitches += switches;
            continue;
        }
        ++busyThreads;
        // The main thread (tid == pid) is the hub's UI thread.
        char text[160];
        std::snprintf(
            text, sizeof text, "%s thread %d%s: %.2f wake-ups and %.2f preemptions per round trip",
            path.name.c_str(), static_cast<int>(tid), tid == path.relay ? " (main)" : "",
            static_cast<double>(sum.voluntary) / n, static_cast<double>(sum.involuntary) / n);
        report.Note(text);
    }
    if (restThreads > 0) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %d other threads, %.3f switches per round trip",
                      path.name.c_str(), restThreads, static_cast<double>(restSwitches) / n);
        report.Note(text);
    }
    report.Figure(prefix + "_wakeups_per_trip", static_cast<double>(voluntary) / n, "switches");
    report.Figure(prefix + "_preemptions_per_trip", static_cast<double>(involuntary) / n,
                  "switches");
    report.Figure(prefix + "_threads_busy_in_trips", busyThreads, "threads");
}

void MeasureRoundTrips(RelayBed& bed, Report& report) {
    tshb::test::NetNs& host = bed.HubHost();

    // The straight path: a simulated unit where the hub is, inside the test host, so every path
    // starts with the same hop from the application.
    std::unique_ptr<rusim::UnitSim> direct;
    const bool placed = host.RunInside([&] { direct = EchoUnit(host.Address(), "direct"); });
    AppConnection directApp;
    if (!placed || !direct || !directApp.Connect(host.Address(), rusim::kUnitPort, 5s)) {
        report.Fail("no simulated unit for the direct path");
        return;
    }

    // The yardstick: HAProxy in the hub's test host, forwarding to a unit of its own on the
    // host end, as the hub's units are. (A unit takes one connection at a time, so it cannot
    // share the hub's unit 0.)
    std::unique_ptr<HaproxyProcess> haproxy;
    std::unique_ptr<rusim::UnitSim> haproxyUnit;
    AppConnection haproxyApp;
    if (!HaproxyProcess::Program()) {
        report.Note("skipped the comparison with HAProxy: haproxy is not installed "
                    "(scripts/common.sh installs Debian's haproxy)");
    } else {
        report.Note("yardstick: " + HaproxyProcess::Version() + ", TCP mode");
        const std::string unitAddress = host.AddressAt(kHaproxyUnitHostByte);
        std::string why;
        if (!host.AddHostAddress(unitAddress) ||
            !(haproxyUnit = EchoUnit(unitAddress, "haproxy-unit"))) {
            report.Fail("no simulated unit on " + unitAddress + " for HAProxy");
            return;
        }
        HaproxyProcess::Config config;
        config.listenAddress = host.Address();
        config.listenPort = kHaproxyPort;
        config.unitAddress = unitAddress;
        config.unitPort = rusim::kUnitPort;
        haproxy = HaproxyProcess::Start(host, config, why);
        // In TCP mode HAProxy connects to the unit as soon as the application connects.
        if (!haproxy || !haproxyApp.Connect(host.Address(), kHaproxyPort, 10s) ||
            !haproxyUnit->WaitForConnection(5s)) {
            report.Fail("HAProxy did not relay to its unit: " +
                        (haproxy ? haproxy->ErrorOutput() : why));
            return;
        }
    }

    TripPath viaHub;
    viaHub.name = "hub";
    viaHub.app = &bed.App();
    viaHub.relay = bed.Hub().Pid();
    TripPath viaHaproxy;
    viaHaproxy.name = "haproxy";
    viaHaproxy.app = &haproxyApp;
    viaHaproxy.relay = haproxy ? haproxy->Pid() : -1;
    TripPath straight;
    straight.name = "direct";
    straight.app = &directApp;
    // The hub again, with its metrics page scraped every 100 ms while this path's blocks run.
    Scraper scraper(host.Address(), kMetricsPort, "/metrics");
    TripPath scraped;
    scraped.name = "hub_scraped";
    scraped.app = &bed.App();
    scraped.relay = bed.Hub().Pid();
    scraped.sameUnitAs = &viaHub.sighting;
    scraped.around = [&scraper](bool on) { scraper.SetOn(on); };
    // And with the status page's polling of /status.json.
    Scraper poller(host.Address(), kMetricsPort, "/status.json");
    TripPath polled;
    polled.name = "hub_polled";
    polled.app = &bed.App();
    polled.relay = bed.Hub().Pid();
    polled.sameUnitAs = &viaHub.sighting;
    polled.around = [&poller](bool on) { poller.SetOn(on); };
    std::vector<TripPath*> paths = {&viaHub, &scraped, &polled, &straight};
    if (haproxy)
        paths.insert(paths.begin() + 2, &viaHaproxy);

    // Where the time goes: the unit's frame observer tells when a frame reached it.
    WatchTrips(bed.Unit(0), viaHub.sighting);
    WatchTrips(*direct, straight.sighting);
    if (haproxyUnit)
        WatchTrips(*haproxyUnit, viaHaproxy.sighting);
    std::uint32_t seq = 0;
    const bool warm = RunTrips(paths, kWarmUpTrips, 1, false, seq);
    const CpuTicks before = SampleCpuTicks();
    const bool complete = warm && RunTrips(paths, kTripsPerBlock, kBlocks, true, seq);
    const double steal = StealShare(before, SampleCpuTicks());

    bed.Unit(0).SetFrameObserver(nullptr);
    direct->SetFrameObserver(nullptr);
    if (haproxyUnit)
        haproxyUnit->SetFrameObserver(nullptr);
    const bool compared = haproxy != nullptr;
    const bool haproxyRan = !haproxy || haproxy->IsRunning();
    haproxyApp.Close();
    haproxy.reset();
    if (haproxyUnit)
        haproxyUnit->Stop();
    directApp.Close();
    direct->Stop();
    if (!complete || Interrupted()) {
        report.Fail("a round trip got no echo within 1 s (after " + std::to_string(seq) +
                    " frames)" + (haproxyRan ? "" : "; HAProxy had ended"));
        return;
    }

    report.Figure("rtt_round_trips_per_path", static_cast<double>(viaHub.total.size()), "trips");
    report.Figure("rtt_trips_per_block", kTripsPerBlock, "trips");
    report.Figure("rtt_machine_steal", 100 * steal, "% of CPU time");
    for (const TripPath* path : paths)
        ReportPath(report, *path);

    const Summary hub = Summarise(viaHub.total);
    const Summary straightTrips = Summarise(straight.total);
    report.AtMost("rtt_added_by_hub_median", hub.median - straightTrips.median, "us",
                  kAddedMedianLimitUs);
    // What fetches from the metrics listener cost the relay: the same hub path with and without
    // them. `what` names the figures ("scrape", "poll"), `count` their unit.
    const auto reportFetchCost = [&](const std::string& what, const std::string& sizeName,
                                     const char* count, const Scraper::Figures& fetches,
                                     const TripPath& fetched) {
        const Summary times = Summarise(fetches.ms);
        const Summary trips = Summarise(fetched.total);
        report.Figure(what + "_count", static_cast<double>(fetches.ms.size()), count);
        report.Figure(what + "_" + sizeName, static_cast<double>(fetches.pageBytes), "bytes");
        report.Figure(what + "_time_median", times.median, "ms");
        report.Figure(what + "_time_p99", times.p99, "ms");
        report.Exactly(what + "_failed", fetches.failed, count, 0);
        report.Figure("rtt_" + what + "_cost_p99", trips.p99 - hub.p99, "us");
        report.AtMost("rtt_" + what + "_cost_median", trips.median - hub.median, "us",
                      kScrapeCostMedianLimitUs);
    };
    reportFetchCost("scrape", "page_size", "scrapes", scraper.Take(), scraped);
    // The status page's polling: its object is made on the hub's UI thread.
    reportFetchCost("poll", "object_size", "fetches", poller.Take(), polled);
    report.Below("rtt_added_by_hub_p99", hub.p99 - straightTrips.p99, "us", kAddedP99LimitUs);
    if (!compared)
        return;
    const Summary yardstick = Summarise(viaHaproxy.total);
    report.Figure("rtt_added_by_haproxy_median", yardstick.median - straightTrips.median, "us");
    report.Figure("rtt_hub_minus_haproxy_median", hub.median - yardstick.median, "us");
    report.Figure("rtt_hub_minus_haproxy_app_to_unit_median",
                  Summarise(viaHub.toUnit).median - Summarise(viaHaproxy.toUnit).median, "us");
    report.Figure("rtt_hub_minus_haproxy_unit_to_app_median",
                  Summarise(viaHub.fromUnit).median - Summarise(viaHaproxy.fromUnit).median, "us");
    report.AtMost("rtt_hub_over_haproxy_median", hub.median / yardstick.median, "x",
                  kHaproxyRatioLimit);
    report.AtMost("rtt_hub_over_haproxy_p99", hub.p99 / yardstick.p99, "x", kHaproxyRatioLimit);
}

// ---- 2. sixteen streams -------------------------------------------------------------------------

// 02 u 1B 0D <u> <seq: 4 bytes> <send time: 8 bytes, ns of the steady clock> 03: a code-27
// frame, which the hub passes to the application with the slot in byte 1.
constexpr std::size_t kStreamFrameSize = 18;

proto::Frame StreamFrame(std::uint8_t unit, int seq) {
    proto::Frame frame = {proto::kStx, unit, rusim::kEchoCode, 13, unit};
    PutBigEndian(frame, static_cast<std::uint32_t>(seq), 4);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    PutBigEndian(frame, static_cast<std::uint64_t>(now.count()), 8);
    frame.push_back(proto::kEtx);
    return frame;
}

void MeasureStreams(RelayBed& bed, Report& report) {
    bed.App().Drain(100ms);
    for (int slot = 0; slot < RelayBed::kUnits; ++slot) {
        const auto unit = static_cast<std::uint8_t>(slot);
        if (!bed.Unit(slot).StartStream(
                kStreamRate, kStreamFrames, [unit](int seq) { return StreamFrame(unit, seq); },
                15s)) {
            report.Fail("unit " + std::to_string(slot) + " could not start its stream");
            for (int s = 0; s < slot; ++s)
                bed.Unit(s).StopStream();
            return;
        }
    }
    const auto started = Clock::now();
    const CpuTicks ticksAtStart = SampleCpuTicks();

    constexpr int kTotal = RelayBed::kUnits * kStreamFrames;
    std::vector<std::vector<bool>> seen(RelayBed::kUnits, std::vector<bool>(kStreamFrames));
    std::vector<int> last(RelayBed::kUnits, -1);
    std::vector<double> delays;
    delays.reserve(kTotal);
    int received = 0;
    int orderBreaks = 0;
    int misaddressed = 0;
    const auto deadline =
        started + std::chrono::milliseconds(1000 * kStreamFrames / kStreamRate) + 5s;
    while (received < kTotal && !Interrupted()) {
        Clock::time_point at{};
        const auto frame = bed.App().NextFrame(deadline, &at);
        if (!frame)
            break;
        if (frame->size() != kStreamFrameSize || (*frame)[2] != rusim::kEchoCode)
            continue;
        const int slot = (*frame)[1];
        const int unit = (*frame)[4];
        const auto seq = static_cast<int>(GetBigEndian({frame->data() + 5, 4}));
        if (slot != unit || slot >= RelayBed::kUnits || seq >= kStreamFrames) {
            ++misaddressed;
            continue;
        }
        const Clock::time_point sent{std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(GetBigEndian({frame->data() + 9, 8})))};
        delays.push_back(MillisecondsBetween(sent, at));
        if (seq != last[static_cast<std::size_t>(slot)] + 1)
            ++orderBreaks;
        last[static_cast<std::size_t>(slot)] = seq;
        auto&& mark = seen[static_cast<std::size_t>(slot)][static_cast<std::size_t>(seq)];
        if (!mark) {
            mark = true;
            ++received;
        }
    }
    const double seconds = MillisecondsBetween(started, Clock::now()) / 1000;
    int sent = 0;
    for (int slot = 0; slot < RelayBed::kUnits; ++slot) {
        bed.Unit(slot).WaitForStreamEnd(2s);
        sent += bed.Unit(slot).Stream().sent;
        bed.Unit(slot).StopStream();
    }
    const Summary delay = Summarise(delays);
    report.Figure("stream_frames_sent", sent, "frames");
    report.Figure("stream_rate_received", received / seconds, "frames/s");
    report.Exactly("stream_frames_received", received, "frames", kTotal);
    report.Exactly("stream_frames_lost", kTotal - received, "frames", 0);
    report.Exactly("stream_order_breaks", orderBreaks, "frames", 0);
    report.Exactly("stream_frames_misaddressed", misaddressed, "frames", 0);
    report.Figure("stream_delay_median", delay.median, "ms");
    report.Below("stream_delay_p99", delay.p99, "ms", kStreamP99LimitMs);
    report.Figure("stream_machine_steal", 100 * StealShare(ticksAtStart, SampleCpuTicks()),
                  "% of CPU time");
    report.Figure("stream_delay_max", delay.max, "ms");
}

// ---- 3. a file to one unit ------------------------------------------------------------------

struct SeenFrame {
    Clock::time_point at;
    proto::Frame frame;
};

void MeasureFile(RelayBed& bed, Report& report) {
    std::vector<std::uint8_t> content(kFileSize);
    std::mt19937 random(20240611);
    for (auto& b : content)
        b = static_cast<std::uint8_t>(random());
    {
        std::ofstream out(bed.Hub().Folder() / kFileName, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        if (!out) {
            report.Fail("cannot write the file to send");
            return;
        }
    }

    rusim::UnitSim& unit = bed.Unit(0);
    unit.SetEcho(false); // the header and end frames would otherwise come back to the application
    std::mutex seenGuard;
    std::vector<SeenFrame> seen;
    seen.reserve(kFileSize / 1024 + 8);
    unit.SetFrameObserver([&](const proto::Frame& frame) {
        const std::lock_guard lock(seenGuard);
        seen.push_back({Clock::now(), frame});
    });
    const auto ended = [&] {
        const std::lock_guard lock(seenGuard);
        return !seen.empty() && seen.back().frame.size() == 4 &&
               seen.back().frame[2] == proto::code::kFileEnd;
    };

    bed.App().Drain(100ms);
    const std::string_view name(kFileName);
    proto::Frame request(name.size() + 4);
    request[0] = proto::kStx;
    request[1] = 0;
    request[2] = proto::code::kFileRequest;
    std::copy(name.begin(), name.end(), request.begin() + 3);
    request.back() = proto::kEtx;
    const auto requested = Clock::now();
    bool noticed = false;
    Clock::time_point noticedAt{};
    if (bed.App().Send(request)) {
        const auto deadline = requested + 60s;
        while (!noticed && !Interrupted()) {
            const auto frame = bed.App().NextFrame(deadline, &noticedAt);
            if (!frame)
                break;
            noticed = *frame == proto::FileSent(0);
        }
    }
    const bool complete = PollUntil(ended, 5s);
    unit.SetFrameObserver(nullptr);
    unit.SetEcho(true);
    std::vector<SeenFrame> frames;
    {
        const std::lock_guard lock(seenGuard);
        frames.swap(seen);
    }
    if (!noticed || !complete) {
        report.Fail(std::string("the file transfer did not end: ") +
                    (noticed ? "" : "no file-sent frame; ") +
                    (complete ? "" : "no end frame at the unit; ") + std::to_string(frames.size()) +
                    " frames at the unit");
        return;
    }

    // Header 02 00 23 <length: 3 bytes> <name length> <name> 03, data frames, end frame.
    proto::Frame header = {proto::kStx, 0, proto::code::kFileHeader};
    PutBigEndian(header, kFileSize & 0xFFFFFF, 3);
    header.push_back(static_cast<std::uint8_t>(std::string_view(kFileName).size()));
    header.insert(header.end(), kFileName, kFileName + std::string_view(kFileName).size());
    header.push_back(proto::kEtx);
    std::vector<std::uint8_t> arrived;
    std::vector<double> spacing;
    int dataFrames = 0;
    int fullChunks = 0;
    std::size_t bytesOnLink = 0;
    Clock::time_point previous{};
    for (const SeenFrame& seenFrame : frames) {
        const proto::Frame& f = seenFrame.frame;
        bytesOnLink += f.size();
        if (f.size() < 6 || f[2] != proto::code::kFileData)
            continue;
        const std::size_t count = 256u * f[3] + f[4];
        if (f.size() != count + 6)
            continue;
        arrived.insert(arrived.end(), f.begin() + 5, f.begin() + 5 + static_cast<long>(count));
        if (dataFrames > 0)
            spacing.push_back(MillisecondsBetween(previous, seenFrame.at));
        previous = seenFrame.at;
        ++dataFrames;
        fullChunks += count == 1024 ? 1 : 0;
    }
    const bool headerRight = frames.front().frame == header;
    const double transferS = MillisecondsBetween(requested, frames.back().at) / 1000;
    const double dataS = MillisecondsBetween(frames.front().at, frames.back().at) / 1000;
    const Summary gaps = Summarise(spacing);
    report.Figure("file_size", static_cast<double>(kFileSize), "bytes");
    report.Figure("file_time_to_end_frame", transferS, "s");
    report.Figure("file_time_to_file_sent_notice", MillisecondsBetween(requested, noticedAt) / 1000,
                  "s");
    report.Figure("file_frames_per_s", dataS > 0 ? dataFrames / dataS : 0, "frames/s");
    report.Figure("file_bytes_per_s", dataS > 0 ? static_cast<double>(bytesOnLink) / dataS : 0,
                  "bytes/s");
    report.Figure("file_data_frame_spacing_median", gaps.median, "ms");
    report.Figure("file_data_frame_spacing_p99", gaps.p99, "ms");
    report.Figure("file_data_frame_spacing_max", gaps.max, "ms");
    report.Exactly("file_header_frames_as_expected", headerRight ? 1 : 0, "frames", 1);
    report.Exactly("file_data_frames_of_1024_bytes", fullChunks, "frames", kFileSize / 1024);
    report.Exactly("file_bytes_matching", arrived == content ? arrived.size() : 0, "bytes",
                   kFileSize);
}

// ---- 4. the CPU time of a frame, both ways ------------------------------------------------------

// 02 u 07 <u> <seq: 3 bytes> 03: a code-7 frame from the application to unit u, eight bytes as
// the application rules have it. The unit takes it without an answer while it does not echo.
proto::Frame CommandFrame(std::uint8_t unit, int seq) {
    proto::Frame frame = {proto::kStx, unit, 7, unit};
    PutBigEndian(frame, static_cast<std::uint32_t>(seq), 3);
    frame.push_back(proto::kEtx);
    return frame;
}

// What one unit took of the application's frames, counted on the unit's I/O thread.
struct UnitTally {
    std::atomic<int> frames{0};
    std::atomic<int> next{0}; // the sequence number expected next
    std::atomic<int> outOfOrder{0};
    std::atomic<int> misaddressed{0};
};

// The CPU time of each thread of a process alive now (/proc/<pid>/task/<tid>/stat), in clock
// ticks, with the thread's name: where a relay's time went.
struct ThreadCpu {
    pid_t tid = -1;
    std::string name;
    long long ticks = 0; // utime + stime
};

std::vector<ThreadCpu> SampleThreadCpu(pid_t pid) {
    std::vector<ThreadCpu> threads;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        // After the name: field 3 (state) onwards; utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> tokens;
        for (std::string token; tokens.size() < 13 && fields >> token;)
            tokens.push_back(token);
        if (tokens.size() < 13)
            continue;
        ThreadCpu thread;
        thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        thread.name = stat.substr(open + 1, close - open - 1);
        thread.ticks = std::stoll(tokens[11]) + std::stoll(tokens[12]);
        threads.push_back(std::move(thread));
    }
    return threads;
}

// What one relay did with 16 units x kCpuRate frames a second each way for kCpuFrames frames.
struct BothWays {
    bool ran = false;
    double cpuSeconds = 0;
    double seconds = 0;
    int toUnits = 0; // frames the units counted
    int toApp = 0;   // frames the application counted
    int outOfOrder = 0;
    int misaddressed = 0;
    int unsent = 0;                 // frames the application could not write
    std::vector<ThreadCpu> threads; // the ticks of each thread over the run
};

constexpr int kCpuRate = 200;
constexpr int kCpuFrames = 1000;            // five seconds
constexpr int kCpuHaproxyUnitHostByte = 60; // its sixteen units are at 60 .. 75
constexpr std::uint16_t kCpuHaproxyFirstPort = 3010;
constexpr double kCpuRatioLimit = 1.0; // hub / HAProxy

// Runs the traffic through `relay`: each of units[u] streams kCpuFrames frames to the
// application at kCpuRate, while the application sends as many to each unit at the same rate,
// on apps[u] when there is a connection per unit, else all on apps[0]. The relay's CPU time is
// taken from just before the first frame until the last one arrived (or the wait ran out).
BothWays RunBothWays(pid_t relay, const std::vector<rusim::UnitSim*>& units,
                     const std::vector<AppConnection*>& apps) {
    constexpr int kUnits = RelayBed::kUnits;
    BothWays result;
    std::vector<UnitTally> tallies(kUnits);
    for (int u = 0; u < kUnits; ++u) {
        UnitTally& tally = tallies[static_cast<std::size_t>(u)];
        units[static_cast<std::size_t>(u)]->SetEcho(false);
        units[static_cast<std::size_t>(u)]->SetFrameObserver(
            [&tally, u](const proto::Frame& frame) {
                if (frame.size() != 8 || frame[2] != 7)
                    return;
                if (frame[3] != u) {
                    tally.misaddressed.fetch_add(1);
                    return;
                }
                const auto seq = static_cast<int>(GetBigEndian({frame.data() + 4, 3}));
                if (seq != tally.next.load())
                    tally.outOfOrder.fetch_add(1);
                tally.next.store(seq + 1);
                tally.frames.fetch_add(1);
            });
    }
    for (AppConnection* app : apps)
        app->Drain(100ms);

    const std::vector<ThreadCpu> threadsBefore = SampleThreadCpu(relay);
    const ProcessSample before = SampleProcess(relay);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(1000 * kCpuFrames / kCpuRate) + 5s;
    bool streaming = true;
    for (int u = 0; u < kUnits && streaming; ++u) {
        const auto unit = static_cast<std::uint8_t>(u);
        streaming = units[static_cast<std::size_t>(u)]->StartStream(
            kCpuRate, kCpuFrames, [unit](int seq) { return StreamFrame(unit, seq); }, 15s);
    }

    // The application's side: one reader per connection, and one writer that sends a frame to
    // every unit every 1/kCpuRate s (absolute deadlines, so the pace does not drift).
    std::vector<int> received(apps.size(), 0);
    std::vector<int> receivedOutOfOrder(apps.size(), 0);
    std::vector<int> receivedMisaddressed(apps.size(), 0);
    {
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < apps.size() && streaming; ++i) {
            readers.emplace_back([&, i] {
                const int expected = kUnits * kCpuFrames / static_cast<int>(apps.size());
                std::vector<int> last(kUnits, -1);
                while (received[i] < expected && !Interrupted()) {
                    const auto frame = apps[i]->NextFrame(deadline);
                    if (!frame)
                        break;
                    if (frame->size() != kStreamFrameSize || (*frame)[2] != rusim::kEchoCode)
                        continue;
                    const int slot = (*frame)[1];
                    const int unit = (*frame)[4];
                    const auto seq = static_cast<int>(GetBigEndian({frame->data() + 5, 4}));
                    if (slot != unit || slot >= kUnits || seq >= kCpuFrames ||
                        (apps.size() > 1 && slot != static_cast<int>(i))) {
                        ++receivedMisaddressed[i];
                        continue;
                    }
                    if (seq != last[static_cast<std::size_t>(slot)] + 1)
                        ++receivedOutOfOrder[i];
                    last[static_cast<std::size_t>(slot)] = seq;
                    ++received[i];
                }
            });
        }
        for (int k = 0; k < kCpuFrames && streaming && !Interrupted(); ++k) {
            const auto at = started + std::chrono::microseconds(1000000LL * k / kCpuRate);
            if (at > deadline)
                break;
            std::this_thread::sleep_until(at);
            for (int u = 0; u < kUnits; ++u) {
                AppConnection& app = *apps[apps.size() > 1 ? static_cast<std::size_t>(u) : 0];
                if (!app.Send(CommandFrame(static_cast<std::uint8_t>(u), k)))
                    ++result.unsent;
            }
        }
        // The units' count of the application's frames is complete once the last has arrived.
        PollUntil(
            [&] {
                for (const UnitTally& tally : tallies)
                    if (tally.frames.load() < kCpuFrames)
                        return false;
                return true;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration(0))));
    } // the readers end here, with every frame or at the deadline
    const auto ended = Clock::now();
    const ProcessSample after = SampleProcess(relay);
    for (ThreadCpu thread : SampleThreadCpu(relay)) {
        const auto then = std::find_if(threadsBefore.begin(), threadsBefore.end(),
                                       [&](const ThreadCpu& t) { return t.tid == thread.tid; });
        thread.ticks -= then != threadsBefore.end() ? then->ticks : 0;
        if (thread.ticks > 0)
            result.threads.push_back(std::move(thread));
    }

    for (int u = 0; u < kUnits; ++u) {
        rusim::UnitSim& unit = *units[static_cast<std::size_t>(u)];
        unit.WaitForStreamEnd(1s);
        unit.StopStream();
        unit.SetFrameObserver(nullptr);
        unit.SetEcho(true);
        const UnitTally& tally = tallies[static_cast<std::size_t>(u)];
        result.toUnits += tally.frames.load();
        result.outOfOrder += tally.outOfOrder.load();
        result.misaddressed += tally.misaddressed.load();
    }
    for (std::size_t i = 0; i < apps.size(); ++i) {
        result.toApp += received[i];
        result.outOfOrder += receivedOutOfOrder[i];
        result.misaddressed += receivedMisaddressed[i];
    }
    result.ran = streaming && before.valid && after.valid;
    result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    result.seconds = MillisecondsBetween(started, ended) / 1000;
    return result;
}

// The figures of one relay's run; false when a frame went missing or astray.
bool ReportBothWays(Report& report, const std::string& name, const BothWays& run) {
    constexpr int kEachWay = RelayBed::kUnits * kCpuFrames;
    const std::string prefix = "cpu_" + name;
    report.Figure(prefix + "_run_time", run.seconds, "s");
    report.Figure(prefix + "_time", run.cpuSeconds * 1000, "ms");
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const ThreadCpu& thread : run.threads) {
        char text[160];
        std::snprintf(text, sizeof text, "%s thread %d (%s): %.0f ms of CPU time", name.c_str(),
                      static_cast<int>(thread.tid), thread.name.c_str(),
                      tick * static_cast<double>(thread.ticks));
        report.Note(text);
    }
    bool complete = report.Exactly(prefix + "_frames_to_units", run.toUnits, "frames", kEachWay);
    complete &= report.Exactly(prefix + "_frames_to_app", run.toApp, "frames", kEachWay);
    complete &= report.Exactly(prefix + "_frames_unsent", run.unsent, "frames", 0);
    complete &= report.Exactly(prefix + "_frames_out_of_order", run.outOfOrder, "frames", 0);
    complete &= report.Exactly(prefix + "_frames_misaddressed", run.misaddressed, "frames", 0);
    return complete;
}

void MeasureCpuPerFrame(RelayBed& bed, Report& report) {
    constexpr int kUnits = RelayBed::kUnits;
    constexpr int kCarried = 2 * kUnits * kCpuFrames;
    std::vector<rusim::UnitSim*> hubUnits;
    for (int u = 0; u < kUnits; ++u)
        hubUnits.push_back(&bed.Unit(u));
    const BothWays hub = RunBothWays(bed.Hub().Pid(), hubUnits, {&bed.App()});
    if (!hub.ran) {
        report.Fail("the hub's run of frames both ways did not start");
        return;
    }
    const bool hubComplete = ReportBothWays(report, "hub", hub);
    const double hubUs = 1e6 * hub.cpuSeconds / kCarried;
    report.Figure("cpu_per_frame_hub_us", hubUs, "us");
    if (!HaproxyProcess::Program() || Interrupted())
        return; // part 1 has said why

    // HAProxy carries the same frames: sixteen listeners, each to a unit of its own on the host
    // end, and sixteen application connections.
    tshb::test::NetNs& host = bed.HubHost();
    std::vector<std::unique_ptr<rusim::UnitSim>> units;
    HaproxyProcess::Config config;
    for (int u = 0; u < kUnits; ++u) {
        const std::string address = host.AddressAt(kCpuHaproxyUnitHostByte + u);
        if (!host.AddHostAddress(address)) {
            report.Fail("cannot add the host address " + address + " for HAProxy's unit");
            return;
        }
        rusim::UnitConfig unitConfig;
        unitConfig.address = address;
        unitConfig.unitNumber = static_cast<std::uint8_t>(u);
        unitConfig.name = "haproxy-unit-" + std::to_string(u);
        units.push_back(std::make_unique<rusim::UnitSim>(unitConfig));
        if (!units.back()->Start()) {
            report.Fail("no simulated unit on " + address + " for HAProxy");
            return;
        }
        const auto port = static_cast<std::uint16_t>(kCpuHaproxyFirstPort + u);
        if (u == 0) {
            config.listenAddress = host.Address();
            config.listenPort = port;
            config.unitAddress = address;
            config.unitPort = rusim::kUnitPort;
        } else {
            config.moreRoutes.push_back({host.Address(), port, address, rusim::kUnitPort});
        }
    }
    std::string why;
    auto haproxy = HaproxyProcess::Start(host, config, why);
    std::vector<std::unique_ptr<AppConnection>> connections;
    std::vector<AppConnection*> apps;
    for (int u = 0; u < kUnits && haproxy; ++u) {
        connections.push_back(std::make_unique<AppConnection>());
        apps.push_back(connections.back().get());
        // In TCP mode HAProxy connects to the unit as soon as the application connects.
        if (!connections.back()->Connect(
                host.Address(), static_cast<std::uint16_t>(kCpuHaproxyFirstPort + u), 10s) ||
            !units[static_cast<std::size_t>(u)]->WaitForConnection(5s)) {
            report.Fail("HAProxy did not relay to unit " + std::to_string(u) + ": " +
                        haproxy->ErrorOutput());
            return;
        }
    }
    if (!haproxy) {
        report.Fail("HAProxy did not start: " + why);
        return;
    }
    std::vector<rusim::UnitSim*> unitPointers;
    for (const auto& unit : units)
        unitPointers.push_back(unit.get());
    const BothWays yardstick = RunBothWays(haproxy->Pid(), unitPointers, apps);
    const bool haproxyRan = haproxy->IsRunning();
    connections.clear();
    haproxy.reset();
    for (const auto& unit : units)
        unit->Stop();
    if (!yardstick.ran || !haproxyRan) {
        report.Fail(std::string("HAProxy's run of frames both ways ") +
                    (haproxyRan ? "did not start" : "ended early"));
        return;
    }
    const bool haproxyComplete = ReportBothWays(report, "haproxy", yardstick);
    const double haproxyUs = 1e6 * yardstick.cpuSeconds / kCarried;
    report.Figure("cpu_per_frame_haproxy_us", haproxyUs, "us");
    if (!hubComplete || !haproxyComplete || haproxyUs <= 0) {
        report.Fail("the CPU time per frame compares runs that did not carry the same frames");
        return;
    }
    report.AtMost("cpu_per_frame_hub_over_haproxy", hubUs / haproxyUs, "x", kCpuRatioLimit);
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_relay", [](Report& report) {
        std::string why;
        {
            // The metrics page on every address of the hub's test host.
            auto bed = RelayBed::Create(
                why, {"\"Metrics\"=\"0.0.0.0:" + std::to_string(kMetricsPort) + "\""});
            if (!bed) {
                report.Fail("set-up: " + why);
                return;
            }
            report.Figure("startup_until_16_links_up", bed->StartupMilliseconds(), "ms");
            MeasureRoundTrips(*bed, report);
            if (!Interrupted())
                MeasureStreams(*bed, report);
            if (!Interrupted())
                MeasureFile(*bed, report);
            if (!Interrupted())
                MeasureCpuPerFrame(*bed, report);
            if (!bed->Hub().IsRunning())
                report.Fail("the hub ended during the run: " + bed->Hub().ErrorOutput());
        }
        if (Interrupted())
            report.Fail("interrupted");
    });
}
