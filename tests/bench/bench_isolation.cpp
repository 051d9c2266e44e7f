// The links of the real hub program do not hold each other up, measured from the outside with
// the relay set-up (sixteen echoing simulated units, the hub in a test host, the benchmark as
// the application).
//
// 1. Round trips to the units 1 and 3 .. 15 (application -> hub -> unit, echoed back), first on
//    an idle hub, then while unit 2 reads 8 kB a second with 400 kB of '$' frames queued for it
//    and a 1 MiB file goes to unit 0: the median and 99th percentile of the loaded run must stay
//    within 1 ms of the idle one, with no trip lost and each unit's answers in order. The hub's
//    'C' command is answered during the transfer within 1 ms at the 99th percentile.
// 2. Memory: every unit reads 1 kB a second (slow, but never stuck) and close to 1 MiB is
//    queued for each, while the application reads nothing: the hub's RSS must stay below 64 MB.
//    The worst case the hub's bounds allow is printed beside it.
// 3. Memory with every queue full, on a second hub: the link queues as in 2, then a broadcast
//    file request starts a transfer to every unit, and close to 1 MiB of 4-byte broadcast frames
//    waits behind each of them: the RSS must still stay below 64 MB.
//
// Needs root (network namespaces); skipped otherwise. Every wait is bounded.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <rusim/unit_sim.h>
#include <string>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;

constexpr int kTripsPerRun = 1500;
constexpr auto kTripSpacing = 3ms;
constexpr double kAddedLimitMs = 1;
constexpr double kHubCommandP99LimitMs = 1;
constexpr std::size_t kFileSize = 1024 * 1024;
constexpr const char* kFileName = "isolation.bin";
constexpr int kSlowUnit = 2;
constexpr int kFileUnit = 0;
constexpr std::size_t kBacklog = 400 * 1000;
constexpr double kRssLimitMiB = 64;
constexpr std::size_t kLinkQueue = std::size_t{1} << 20;
// What waits behind one slot's transfer at most, as the frames go over the wire.
constexpr std::size_t kHeldBehindTransfer = std::size_t{1} << 20;

const proto::Frame kAskHubAddress{0x02, 0x8A, 0x43, 0x03};
const proto::Frame kActiveReply{0x02, 0x8A, 0x11, 0x80, 0x03};

// A code-7 frame (8 bytes by the application rules) for the unit, with a sequence number.
proto::Frame TripFrame(int unit, std::uint32_t seq) {
    proto::Frame frame = {proto::kStx, static_cast<std::uint8_t>(unit), 7};
    PutBigEndian(frame, seq, 4);
    frame.push_back(proto::kEtx);
    return frame;
}

// A '$' frame of 1000 body bytes for the unit.
proto::Frame DataFrame(int unit, int seq) {
    proto::Frame f{0x02, static_cast<std::uint8_t>(unit), 0x24, 1000 >> 8, 1000 & 0xFF};
    for (int i = 0; i < 1000; ++i)
        f.push_back(static_cast<std::uint8_t>((seq * 7 + i) % 251));
    f.push_back(0x03);
    return f;
}

// The next frame that is the expected one, skipping what else the hub sends the application (the
// file-sent frame); nothing when it does not come within a second.
std::optional<double> Exchange(AppConnection& app, const proto::Frame& frame,
                               const std::function<bool(const proto::Frame&)>& expected) {
    const auto sent = Clock::now();
    if (!app.Send(frame))
        return std::nullopt;
    for (;;) {
        Clock::time_point at{};
        const auto got = app.NextFrame(sent + 1s, &at);
        if (!got)
            return std::nullopt;
        if (expected(*got))
            return MillisecondsBetween(sent, at);
    }
}

struct TripRun {
    std::vector<double> delaysMs;
    int lost = 0;
};

// Round trips to the units other than the slow one and the file's, taking turns.
TripRun RunTrips(AppConnection& app, int count, std::uint32_t& seq) {
    static const std::vector<int> units = [] {
        std::vector<int> u;
        for (int unit = 0; unit < RelayBed::kUnits; ++unit)
            if (unit != kSlowUnit && unit != kFileUnit)
                u.push_back(unit);
        return u;
    }();
    TripRun run;
    for (int i = 0; i < count && !Interrupted(); ++i) {
        // Spread over a few seconds, so that the loaded run sees the backlog and the file
        // under way, not just their start.
        PauseFor(kTripSpacing);
        const int unit = units[static_cast<std::size_t>(i) % units.size()];
        const proto::Frame frame = TripFrame(unit, ++seq);
        const auto delay = Exchange(app, frame, [&](const proto::Frame& echo) {
            return echo.size() == frame.size() + 5 && echo[2] == rusim::kEchoCode &&
                   std::equal(frame.begin(), frame.end(), echo.begin() + 4);
        });
        if (delay)
            run.delaysMs.push_back(*delay);
        else
            ++run.lost;
    }
    return run;
}

bool WriteContent(const std::filesystem::path& path, std::size_t size) {
    std::vector<char> content(size);
    std::mt19937 random(20261219);
    for (auto& b : content)
        b = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

void MeasureIsolation(RelayBed& bed, Report& report) {
    if (!WriteContent(bed.Hub().Folder() / kFileName, kFileSize)) {
        report.Fail("cannot write the file to send");
        return;
    }
    AppConnection& app = bed.App();
    app.Drain(100ms);
    std::uint32_t seq = 0;
    RunTrips(app, 200, seq); // warm-up
    const TripRun idle = RunTrips(app, kTripsPerRun, seq);

    // Unit 2 slow with its backlog, unit 0 getting the file; neither echoes meanwhile.
    rusim::UnitSim& slow = bed.Unit(kSlowUnit);
    rusim::UnitSim& fileUnit = bed.Unit(kFileUnit);
    slow.SetEcho(false);
    fileUnit.SetEcho(false);
    slow.SetReadPace(800, 100ms);
    std::vector<std::uint8_t> backlog;
    for (int i = 0; backlog.size() < kBacklog; ++i) {
        const proto::Frame f = DataFrame(kSlowUnit, i);
        backlog.insert(backlog.end(), f.begin(), f.end());
    }
    const std::size_t slowBefore = slow.ReceivedCount();
    if (!app.Send(backlog)) {
        report.Fail("the backlog for the slow unit was not taken");
        return;
    }
    const std::string_view name(kFileName);
    proto::Frame request(name.size() + 4);
    request[0] = proto::kStx;
    request[1] = kFileUnit;
    request[2] = proto::code::kFileRequest;
    std::copy(name.begin(), name.end(), request.begin() + 3);
    request.back() = proto::kEtx;
    const std::size_t fileBefore = fileUnit.ReceivedCount();
    const auto requested = Clock::now();
    if (!app.Send(request)) {
        report.Fail("the file request was not taken");
        return;
    }
    const TripRun loaded = RunTrips(app, kTripsPerRun, seq);
    std::vector<double> hubCommand;
    int hubCommandLost = 0;
    for (int i = 0; i < 500 && !Interrupted(); ++i) {
        const auto delay =
            Exchange(app, kAskHubAddress, [](const proto::Frame& f) { return f == kActiveReply; });
        if (delay)
            hubCommand.push_back(*delay);
        else
            ++hubCommandLost;
    }
    const double loadedForS = MillisecondsBetween(requested, Clock::now()) / 1000;
    const std::size_t slowGot = slow.ReceivedCount() - slowBefore;
    const std::size_t fileGot = fileUnit.ReceivedCount() - fileBefore;

    const Summary base = Summarise(idle.delaysMs);
    const Summary busy = Summarise(loaded.delaysMs);
    const Summary command = Summarise(hubCommand);
    report.Figure("others_idle_delay_median", base.median, "ms");
    report.Figure("others_idle_delay_p99", base.p99, "ms");
    report.Figure("others_loaded_delay_median", busy.median, "ms");
    report.Figure("others_loaded_delay_p99", busy.p99, "ms");
    report.Figure("others_loaded_delay_max", busy.max, "ms");
    report.Figure("loaded_run_length", loadedForS, "s");
    report.Figure("slow_unit_bytes_during_run", static_cast<double>(slowGot), "bytes");
    report.Figure("file_unit_bytes_during_run", static_cast<double>(fileGot), "bytes");
    report.AtMost("others_loaded_median_over_idle", busy.median - base.median, "ms", kAddedLimitMs);
    report.AtMost("others_loaded_p99_over_idle", busy.p99 - base.p99, "ms", kAddedLimitMs);
    report.Exactly("others_trips_lost", idle.lost + loaded.lost, "trips", 0);
    report.Figure("hub_command_during_transfer_median", command.median, "ms");
    report.AtMost("hub_command_during_transfer_p99", command.p99, "ms", kHubCommandP99LimitMs);
    report.Exactly("hub_commands_unanswered", hubCommandLost, "commands", 0);
    if (fileGot >= kFileSize)
        report.Note("the file was through before the loaded run ended: make the run shorter");
    if (slowGot >= kBacklog)
        report.Note("the slow unit's backlog was through before the loaded run ended");

    // Back to normal for what follows: the file's end and the backlog are not waited for.
    slow.SetReadPace(0, 0ms);
}

// Close to a link's whole queue for every unit, each reading slowly, and the application reads
// nothing: what the hub holds then.
void MeasureMemory(RelayBed& bed, Report& report) {
    AppConnection& app = bed.App();
    for (int unit = 0; unit < RelayBed::kUnits; ++unit) {
        bed.Unit(unit).SetEcho(false);
        bed.Unit(unit).SetReadPace(100, 100ms);
    }
    PauseFor(500ms);
    const ProcessSample before = SampleProcess(bed.Hub().Pid());
    // Sent a unit at a time: each burst fits into its link's queue, so the hub reads them all.
    const std::size_t perUnit = kLinkQueue - 8 * 1024;
    std::size_t sent = 0;
    for (int unit = 0; unit < RelayBed::kUnits && !Interrupted(); ++unit) {
        // The slow unit may still hold part of its backlog from before.
        const std::size_t bytes = unit == kSlowUnit ? perUnit - kBacklog : perUnit;
        std::vector<std::uint8_t> burst;
        for (int i = 0; burst.size() + 1006 <= bytes; ++i) {
            const proto::Frame f = DataFrame(unit, i);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        if (!app.Send(burst)) {
            report.Fail("a burst for unit " + std::to_string(unit) + " was not taken");
            return;
        }
        sent += burst.size();
    }
    PauseFor(1s);
    const ProcessSample full = SampleProcess(bed.Hub().Pid());
    report.Figure("memory_bytes_queued_for_units", static_cast<double>(sent), "bytes");
    report.Figure("memory_rss_before", static_cast<double>(before.rssKiB) / 1024, "MiB");
    report.Below("memory_rss_with_16_queues_full", static_cast<double>(full.rssKiB) / 1024, "MiB",
                 kRssLimitMiB);
    // What the bounds allow at most, besides the program itself: 17 link queues, 17 slots' frames
    // held behind transfers (a 4-byte frame takes 5 bytes there), the application's 1 MiB.
    const double worstMiB = 17.0 + 17.0 * 1.25 + 1.0;
    report.Figure("memory_worst_case_queued", worstMiB, "MiB");
    report.Figure("memory_worst_case_rss_estimate",
                  static_cast<double>(before.rssKiB) / 1024 + worstMiB * 1.05, "MiB");
}

// A hub of its own, every unit reading 1 kB a second: close to a link's whole queue for each
// unit, then the file to every unit, which waits for room on each link, and 4-byte broadcast
// frames behind it until close to what a slot holds behind its transfer. A 'C' behind them all
// is answered once the hub has taken every byte before it.
void MeasureHeldMemory(RelayBed& bed, Report& report) {
    AppConnection& app = bed.App();
    if (!WriteContent(bed.Hub().Folder() / kFileName, kFileSize)) {
        report.Fail("cannot write the file to send");
        return;
    }
    for (int unit = 0; unit < RelayBed::kUnits; ++unit) {
        bed.Unit(unit).SetEcho(false);
        bed.Unit(unit).SetReadPace(100, 100ms);
    }
    app.Drain(200ms);
    const std::size_t perUnit = kLinkQueue - 64 * 1024;
    for (int unit = 0; unit < RelayBed::kUnits && !Interrupted(); ++unit) {
        std::vector<std::uint8_t> burst;
        for (int i = 0; burst.size() + 1006 <= perUnit; ++i) {
            const proto::Frame f = DataFrame(unit, i);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        if (!app.Send(burst)) {
            report.Fail("a burst for unit " + std::to_string(unit) + " was not taken");
            return;
        }
    }
    const std::string_view name(kFileName);
    proto::Frame request(name.size() + 4);
    request[0] = proto::kStx;
    request[1] = proto::kAddrBroadcast;
    request[2] = proto::code::kFileRequest;
    std::copy(name.begin(), name.end(), request.begin() + 3);
    request.back() = proto::kEtx;
    const proto::Frame small{proto::kStx, proto::kAddrBroadcast, 0x5A, proto::kEtx};
    std::vector<std::uint8_t> burst(request.begin(), request.end());
    const std::size_t frames = (kHeldBehindTransfer - 8 * 1024) / small.size();
    for (std::size_t i = 0; i < frames; ++i)
        burst.insert(burst.end(), small.begin(), small.end());
    burst.insert(burst.end(), kAskHubAddress.begin(), kAskHubAddress.end());
    if (!app.Send(burst)) {
        report.Fail("the broadcast frames behind the file were not taken");
        return;
    }
    std::optional<proto::Frame> reply;
    const auto deadline = Clock::now() + 20s;
    while (!Interrupted() && (reply = app.NextFrame(deadline)) && *reply != kActiveReply) {
    }
    if (!reply) {
        report.Fail("the 'C' behind the broadcast frames was not answered");
        return;
    }
    PauseFor(500ms);
    const ProcessSample held = SampleProcess(bed.Hub().Pid());
    report.Figure("held_frames_behind_transfers", static_cast<double>(frames * RelayBed::kUnits),
                  "frames");
    report.Below("held_rss_with_every_queue_full", static_cast<double>(held.rssKiB) / 1024, "MiB",
                 kRssLimitMiB);
    for (int unit = 0; unit < RelayBed::kUnits; ++unit)
        bed.Unit(unit).SetReadPace(0, 0ms);
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_isolation", [](Report& report) {
        std::string why;
        auto bed = RelayBed::Create(why);
        if (!bed) {
            report.Fail("set-up: " + why);
            return;
        }
        MeasureIsolation(*bed, report);
        if (!Interrupted())
            MeasureMemory(*bed, report);
        for (int unit = 0; unit < RelayBed::kUnits; ++unit)
            bed->Unit(unit).SetReadPace(0, 0ms);
        if (!bed->Hub().IsRunning())
            report.Fail("the hub ended during the run: " + bed->Hub().ErrorOutput());
        bed.reset();
        if (!Interrupted()) {
            auto heldBed = RelayBed::Create(why);
            if (!heldBed) {
                report.Fail("set-up of the second hub: " + why);
                return;
            }
            MeasureHeldMemory(*heldBed, report);
            if (!heldBed->Hub().IsRunning())
                report.Fail("the second hub ended during the run: " + heldBed->Hub().ErrorOutput());
        }
        if (Interrupted())
            report.Fail("interrupted");
    });
}
