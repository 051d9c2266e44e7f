// The relay of the real hub program, measured from the outside. The hub runs inside a test host
// (a network namespace, so its port 3000 and its single-instance lock are its own), sixteen
// simulated units listen on the host end, and the benchmark is the application.
//
// 1. Round trip application -> hub -> unit (echoing) -> hub -> application, against the same
//    exchange with a simulated unit in the hub's place. The hub may add 100 us at the median and
//    1 ms at the 99th percentile.
// 2. Sixteen units each send 200 frames a second for ten seconds: every frame reaches the
//    application, in order for each unit, with a 99th-percentile delay under 5 ms.
// 3. A 1 MiB file sent to one unit: how long it takes and the pace of the data frames the unit
//    sees; the file must arrive whole.
//
// Needs root (network namespaces); skipped otherwise. The whole run lives in a network of its
// own (bench_support.h), and every wait is bounded.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <rusim/unit_sim.h>
#include <string>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;

constexpr int kWarmUpTrips = 500;
constexpr int kTripsPerBlock = 500;
constexpr int kBlocks = 8;
constexpr double kAddedMedianLimitUs = 100;
constexpr double kAddedP99LimitUs = 1000;

constexpr int kStreamRate = 200;
constexpr int kStreamFrames = 2000; // ten seconds
constexpr double kStreamP99LimitMs = 5;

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

struct Series {
    std::vector<double> total;
    std::vector<double> toUnit;
};

struct TripPaths {
    AppConnection& viaHub;
    AppConnection& direct;
    UnitSighting atHubUnit;
    UnitSighting atDirectUnit;
};

// blocks x count round trips on each path, the paths taking turns block by block so that a
// change in the machine's load hits both alike. False at the first trip without an echo.
bool RunTrips(TripPaths& paths, int count, int blocks, std::uint32_t& seq, Series* hubInto,
              Series* directInto) {
    const auto run = [&](AppConnection& app, const UnitSighting& unit, Series* into) {
        for (int i = 0; i < count && !Interrupted(); ++i) {
            const auto trip = RoundTrip(app, seq++, unit);
            if (!trip)
                return false;
            if (into != nullptr) {
                into->total.push_back(trip->totalUs);
                if (trip->toUnitUs >= 0)
                    into->toUnit.push_back(trip->toUnitUs);
            }
        }
        return !Interrupted();
    };
    for (int block = 0; block < blocks; ++block) {
        if (!run(paths.viaHub, paths.atHubUnit, hubInto) ||
            !run(paths.direct, paths.atDirectUnit, directInto))
            return false;
    }
    return true;
}

void MeasureRoundTrips(RelayBed& bed, Report& report) {
    // The comparison path: a simulated unit where the hub is, inside the test host, so both
    // paths start with the same hop from the application.
    std::unique_ptr<rusim::UnitSim> direct;
    const bool placed = bed.HubHost().RunInside([&] {
        rusim::UnitConfig config;
        config.address = bed.HubHost().Address();
        config.unitNumber = 0;
        config.echo = true;
        config.name = "direct";
        direct = std::make_unique<rusim::UnitSim>(config);
        if (!direct->Start())
            direct.reset();
    });
    AppConnection directApp;
    if (!placed || !direct || !directApp.Connect(bed.HubHost().Address(), rusim::kUnitPort, 5s)) {
        report.Fail("no simulated unit for the direct path");
        return;
    }

    // Where the time goes: the unit's frame observer tells when a frame reached it.
    TripPaths paths{bed.App(), directApp, {}, {}};
    WatchTrips(bed.Unit(0), paths.atHubUnit);
    WatchTrips(*direct, paths.atDirectUnit);
    std::uint32_t seq = 0;
    Series hubTrips;
    Series directTrips;
    const bool complete = RunTrips(paths, kWarmUpTrips, 1, seq, nullptr, nullptr) &&
                          RunTrips(paths, kTripsPerBlock, kBlocks, seq, &hubTrips, &directTrips);

    bed.Unit(0).SetFrameObserver(nullptr);
    direct->SetFrameObserver(nullptr);
    directApp.Close();
    direct->Stop();
    if (!complete || Interrupted()) {
        report.Fail("a round trip got no echo within 1 s (after " + std::to_string(seq) +
                    " frames)");
        return;
    }
    const Summary viaHub = Summarise(hubTrips.total);
    const Summary straight = Summarise(directTrips.total);
    const Summary viaHubOut = Summarise(hubTrips.toUnit);
    const Summary straightOut = Summarise(directTrips.toUnit);
    report.Figure("rtt_round_trips_per_path", static_cast<double>(viaHub.count), "trips");
    report.Figure("rtt_direct_median", straight.median, "us");
    report.Figure("rtt_direct_p99", straight.p99, "us");
    report.Figure("rtt_direct_app_to_unit_median", straightOut.median, "us");
    report.Figure("rtt_hub_median", viaHub.median, "us");
    report.Figure("rtt_hub_p99", viaHub.p99, "us");
    report.Figure("rtt_hub_max", viaHub.max, "us");
    report.Figure("rtt_hub_app_to_unit_median", viaHubOut.median, "us");
    report.Figure("rtt_hub_app_to_unit_p99", viaHubOut.p99, "us");
    report.AtMost("rtt_added_by_hub_median", viaHub.median - straight.median, "us",
                  kAddedMedianLimitUs);
    report.Below("rtt_added_by_hub_p99", viaHub.p99 - straight.p99, "us", kAddedP99LimitUs);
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

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_relay", [](Report& report) {
        std::string why;
        {
            auto bed = RelayBed::Create(why);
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
            if (!bed->Hub().IsRunning())
                report.Fail("the hub ended during the run: " + bed->Hub().ErrorOutput());
        }
        if (Interrupted())
            report.Fail("interrupted");
    });
}
