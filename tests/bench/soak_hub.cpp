// The hub program held under load for a long time, with its peers coming and going. The real
// tshb runs in a test host of its own; on the host end are fourteen simulated units reached
// directly (slots 0 .. 13) and a simulated HB7000 carrying two more (slots 14 and 15), and this
// program is the application. For the whole run:
//  - every unit streams frames with sequence numbers to the application at 200 frames/s, and the
//    application sends as many to every unit; each direction is checked for gaps and for frames
//    out of order;
//  - direct units drop at random (their simulator stops, so the hub's reconnects are refused for
//    a while) and come back;
//  - the HB7000 restarts every few minutes, and the application reconnects now and then;
//  - a file is sent to a unit every minute and must arrive whole.
// Before a peer goes away its traffic is stopped and given time to arrive, so that each frame is
// counted as lost only when it went missing while its link was up.
// Every minute, at a moment when every link is up, the hub's resident memory (and its anonymous
// part, the hub's own allocations), open descriptors and CPU time are printed; at the end the
// first and last ten minutes (or halves of a shorter run) are compared.
//
// Options: --minutes=N (default 2), --seed=N (default: from the clock; printed either way).
// Needs root (network namespaces); skipped otherwise. Exits 1 on a lost or reordered frame, a
// file that did not arrive whole, or a hub that ended; memory and descriptors are held to their
// target only in runs of 20 minutes or more.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <rusim/hub_sim.h>
#include <rusim/unit_sim.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;

constexpr int kLanes = 16;
constexpr int kDirectLanes = 14; // slots 14 and 15 are served through the HB7000
constexpr int kHubHostByte = 40;
constexpr int kRate = 200; // frames per second, per unit and per direction
constexpr auto kTick = 5ms;
constexpr std::size_t kFileSize = 32 * 1024;
constexpr auto kDeliveryWait = 3s; // for the frames still on their way before a peer goes
constexpr auto kLinkWait = 30s;    // for the hub to take a peer that came back

// Application to unit: 02 s 07 <epoch> <seq: 3 bytes> 03, eight bytes by the application rules.
proto::Frame ToUnitFrame(int slot, std::uint8_t epoch, std::uint32_t seq) {
    proto::Frame frame = {proto::kStx, static_cast<std::uint8_t>(slot), 7, epoch};
    PutBigEndian(frame, seq & 0xFFFFFF, 3);
    frame.push_back(proto::kEtx);
    return frame;
}

// Unit to application: 02 u 1B 06 <unit> <epoch> <seq: 4 bytes> 03, passed on by the hub.
constexpr std::size_t kToAppSize = 11;
proto::Frame ToAppFrame(int unit, std::uint8_t epoch, std::uint32_t seq) {
    proto::Frame frame = {proto::kStx, static_cast<std::uint8_t>(unit), rusim::kEchoCode,
                          6,           static_cast<std::uint8_t>(unit), epoch};
    PutBigEndian(frame, seq, 4);
    frame.push_back(proto::kEtx);
    return frame;
}

// One direction of one lane: the receiver's view of the sender's numbered frames.
struct Tracker {
    std::uint8_t epoch = 0;
    std::uint32_t next = 0;
    long long got = 0;      // frames of the current epoch
    long long gaps = 0;     // frames skipped over while the link was up
    long long reorders = 0; // frames older than one already seen, or of a past epoch

    void Take(std::uint8_t frameEpoch, std::uint32_t seq) {
        if (frameEpoch != epoch) {
            ++reorders;
            return;
        }
        if (seq < next) {
            ++reorders;
            return;
        }
        gaps += seq - next;
        next = seq + 1;
        ++got;
    }
    void Begin(std::uint8_t newEpoch) {
        epoch = newEpoch;
        next = 0;
        got = 0;
    }
};

// A unit slot and both directions of its traffic.
struct Lane {
    int slot = 0;
    std::mutex guard; // both trackers and the file frames
    Tracker atUnit;   // the application's frames, as the unit (or the HB7000) saw them
    Tracker atApp;    // the unit's frames, as the application saw them
    std::atomic<bool> appSending{false};
    std::atomic<std::uint8_t> appEpoch{0};
    std::atomic<std::uint32_t> appSent{0};
    std::uint8_t streamEpoch = 0;
    bool up = false;
    Clock::time_point downUntil{};
    bool connecting = false;
    Clock::time_point connectBy{};
    // The file frames seen at the unit since the last request.
    std::vector<std::uint8_t> fileData;
    bool fileEnded = false;
    bool fileWanted = false;
};

struct Totals {
    long long sentToUnits = 0;
    long long sentToApp = 0;
    long long lostToUnits = 0; // not arrived although the link stayed up until they could have
    long long lostToApp = 0;
    long long reordered = 0;
    int unitDrops = 0;
    int unitReturnsMissed = 0;
    int hb7000Restarts = 0;
    int hb7000ReturnsMissed = 0;
    int appReconnects = 0;
    int appReconnectsFailed = 0;
    int filesSent = 0;
    int filesWhole = 0;
};

class Soak final {
public:
    Soak(Report& report, int minutes, std::uint32_t seed)
        : m_report(report), m_minutes(minutes), m_random(seed) {}

    ~Soak() {
        m_stopApp.store(true);
        if (m_appThread.joinable())
            m_appThread.join();
        m_app.reset();
        m_hub.reset();
        for (auto& unit : m_units)
            unit->Stop();
        if (m_hb7000)
            m_hb7000->Stop();
        m_host.reset();
    }

    bool Build(std::string& why) {
        m_host = tshb::test::NetNs::Create(&why);
        if (!m_host)
            return false;
        HubProcess::Config config;
        for (int slot = 0; slot < kLanes; ++slot) {
            m_lanes[slot].slot = slot;
            if (slot >= kDirectLanes) {
                config.unitAddresses.push_back("HB");
                continue;
            }
            const std::string address = StartUnitOnHostEnd(*m_host, slot, false, m_units, why);
            if (address.empty())
                return false;
            Lane& lane = m_lanes[slot];
            m_units.back()->SetFrameObserver([&lane](const proto::Frame& f) { AtUnit(lane, f); });
            config.unitAddresses.push_back(address);
        }
        const std::string hbAddress = m_host->AddressAt(kHubHostByte);
        if (!m_host->AddHostAddress(hbAddress)) {
            why = "cannot add " + hbAddress;
            return false;
        }
        rusim::HubConfig hb;
        hb.address = hbAddress;
        m_hb7000 = std::make_unique<rusim::HubSim>(hb);
        for (int slot = kDirectLanes; slot < kLanes; ++slot)
            m_hb7000->SetUnitState(slot, rusim::kHubUnitOnline);
        m_hb7000->SetFrameObserver([this](const proto::Frame& f) {
            if (f.size() >= 2 && f[1] >= kDirectLanes && f[1] < kLanes)
                AtUnit(m_lanes[f[1]], f);
        });
        if (!m_hb7000->Start()) {
            why = "cannot start the HB7000 on " + hbAddress;
            return false;
        }
        config.values = {"\"HBIP\"=\"" + hbAddress + "\""};
        m_hub = HubProcess::Start(m_host.get(), config, why);
        if (!m_hub)
            return false;
        m_app = std::make_unique<AppConnection>();
        if (!m_app->Connect(m_host->Address(), 3000, 10s)) {
            why = "the hub took no application";
            return false;
        }
        const bool linked = PollUntil(
            [&] {
                return std::all_of(m_units.begin(), m_units.end(),
                                   [](const auto& u) {
                                       return u->IsConnected() && u->ReceivedFrameCount() >= 2;
                                   }) &&
                       m_hb7000->IsConnected() && m_hb7000->ReceivedFrameCount() >= 1;
            },
            kLinkWait);
        if (!linked) {
            why = "not every link came up within 30 s";
            return false;
        }
        m_appThread = std::thread([this] { RunApplication(); });
        std::vector<int> all(kLanes);
        std::iota(all.begin(), all.end(), 0);
        Resume(all);
        return true;
    }

    void Run() {
        const auto start = Clock::now();
        const auto end = start + std::chrono::minutes(m_minutes);
        const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
        // Every few minutes an HB7000 restart and an application reconnect; at least one each.
        const auto hbEvery = std::min<std::chrono::milliseconds>(5min, total / 2);
        const auto appEvery = std::min<std::chrono::milliseconds>(4min, total / 2);
        auto nextHb = start + hbEvery / 2 + Jitter(hbEvery / 4);
        auto nextApp = start + appEvery * 3 / 4 + Jitter(appEvery / 8);
        auto nextFile = start + 30s;
        auto nextSample = start + 1min;
        std::exponential_distribution<double> dropGap(1.0 / 6); // a drop every 6 s or so
        auto nextDrop =
            start + std::chrono::milliseconds(static_cast<int>(1000 * dropGap(m_random)));
        const ProcessSample first = SampleProcess(m_hub->Pid());
        m_cpuAtStart = first.cpuSeconds;
        m_startedAt = first.at;
        PrintSample(0);
        int minute = 0;
        // Bounded by the run's end; every step inside is bounded too.
        while (Clock::now() < end && !Interrupted()) {
            if (!m_hub->IsRunning()) {
                ++m_crashes;
                m_report.Note("the hub ended: " + m_hub->ErrorOutput());
                break;
            }
            const auto now = Clock::now();
            StepLanes(now);
            // Once a minute the figures are taken at a quiet moment: no new drop or restart
            // until every link is up again (at most 45 s), so that the descriptors of links
            // that are away do not count as a change.
            const bool quiet = now >= nextSample;
            if (now >= nextDrop && !quiet) {
                DropARandomUnit(now);
                nextDrop = now + std::chrono::milliseconds(
                                     static_cast<int>(1000 * std::min(60.0, dropGap(m_random))));
            }
            if (now >= nextHb && !quiet) {
                RestartHb7000();
                nextHb = Clock::now() + hbEvery + Jitter(hbEvery / 4);
            }
            if (now >= nextApp && !quiet) {
                ReconnectApplication();
                nextApp = Clock::now() + appEvery + Jitter(appEvery / 4);
            }
            if (now >= nextFile && !quiet) {
                SendAFile();
                nextFile += 1min;
            }
            if (quiet && (AllLanesUp() || Clock::now() >= nextSample + 45s)) {
                PrintSample(++minute);
                nextSample += 1min;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (minute < m_minutes && m_hub->IsRunning()) {
            // The last minute ends with the run, at a quiet moment as the others.
            const auto until = Clock::now() + 45s;
            while (!AllLanesUp() && Clock::now() < until && !Interrupted()) {
                StepLanes(Clock::now());
                std::this_thread::sleep_for(20ms);
            }
            PrintSample(++minute);
        }
        m_runMinutes = MillisecondsBetween(start, Clock::now()) / 60000;
    }

    void Finish() {
        // Stops every lane that is up, so its last frames are counted too.
        std::vector<int> up;
        for (Lane& lane : m_lanes)
            if (lane.up)
                up.push_back(lane.slot);
        if (m_hub->IsRunning())
            Pause(up);
        else
            ++m_crashes; // the loop's check may have come before the end
        const ProcessSample last = SampleProcess(m_hub->Pid());
        m_report.Figure("soak_minutes", m_runMinutes, "min");
        m_report.Figure("soak_frames_sent_to_units", m_totals.sentToUnits, "frames");
        m_report.Figure("soak_frames_sent_to_application", m_totals.sentToApp, "frames");
        m_report.Exactly("soak_frames_lost_to_units_while_linked", m_totals.lostToUnits, "frames",
                         0);
        m_report.Exactly("soak_frames_lost_to_application_while_linked", m_totals.lostToApp,
                         "frames", 0);
        m_report.Exactly("soak_frames_reordered", m_totals.reordered, "frames", 0);
        m_report.Exactly("soak_frames_misaddressed", static_cast<double>(m_misaddressed.load()),
                         "frames", 0);
        m_report.Figure("soak_unit_drops", m_totals.unitDrops, "drops");
        m_report.Exactly("soak_units_not_relinked_within_30_s", m_totals.unitReturnsMissed, "units",
                         0);
        m_report.Figure("soak_hb7000_restarts", m_totals.hb7000Restarts, "restarts");
        m_report.Exactly("soak_hb7000_not_relinked_within_30_s", m_totals.hb7000ReturnsMissed,
                         "restarts", 0);
        m_report.Figure("soak_application_reconnects", m_totals.appReconnects, "reconnects");
        m_report.Exactly("soak_application_reconnects_failed", m_totals.appReconnectsFailed,
                         "reconnects", 0);
        m_report.Figure("soak_files_sent", m_totals.filesSent, "files");
        m_report.Exactly("soak_files_not_whole", m_totals.filesSent - m_totals.filesWhole, "files",
                         0);
        m_report.Exactly("soak_hub_crashes", m_crashes, "crashes", 0);
        if (last.valid) {
            const double wall = std::chrono::duration<double>(last.at - m_startedAt).count();
            m_report.Figure("soak_hub_cpu_share", 100 * (last.cpuSeconds - m_cpuAtStart) / wall,
                            "% of one core");
        }
        const std::size_t window =
            std::max<std::size_t>(1, std::min<std::size_t>(10, m_rss.size() / 2));
        if (m_rss.size() >= 2) {
            const auto mean = [](const std::vector<double>& v, std::size_t from, std::size_t n) {
                return std::accumulate(v.begin() + static_cast<long>(from),
                                       v.begin() + static_cast<long>(from + n), 0.0) /
                       static_cast<double>(n);
            };
            // Of the resident memory, the pages of the program and its libraries come and go as
            // the kernel reclaims them for the machine's file cache; the hub's own allocations
            // are the anonymous part, which is held to the target.
            struct Series {
                const char* name;
                const std::vector<double>& values;
                const char* unit;
                bool held;
            };
            const Series series[] = {{"rss", m_rss, "KiB", false},
                                     {"rss_anonymous", m_anon, "KiB", true},
                                     {"fds", m_fds, "descriptors", true}};
            for (const Series& one : series) {
                const double first = mean(one.values, 0, window);
                const double closing = mean(one.values, one.values.size() - window, window);
                const std::string prefix = std::string("soak_hub_") + one.name;
                m_report.Figure(prefix + "_first_minutes", first, one.unit);
                m_report.Figure(prefix + "_last_minutes", closing, one.unit);
                const double change = first > 0 ? 100 * (closing - first) / first : 0;
                if (one.held && m_minutes >= 20)
                    m_report.AtMost(prefix + "_change", std::fabs(change), "%", 2);
                else
                    m_report.Figure(prefix + "_change", change, "%");
            }
            m_report.Figure("soak_window_compared", static_cast<double>(window), "min");
        }
    }

private:
    std::chrono::milliseconds Jitter(std::chrono::milliseconds span) {
        std::uniform_int_distribution<long long> d(-span.count(), span.count());
        return std::chrono::milliseconds(d(m_random));
    }

    // On a simulator's I/O thread: the application's numbered frames and a file's frames.
    static void AtUnit(Lane& lane, const proto::Frame& f) {
        if (f.size() < 4)
            return;
        const std::lock_guard lock(lane.guard);
        if (f.size() == 8 && f[2] == 7) {
            lane.atUnit.Take(f[3], static_cast<std::uint32_t>(GetBigEndian({f.data() + 4, 3})));
        } else if (lane.fileWanted && f[2] == proto::code::kFileData && f.size() >= 6) {
            const std::size_t count = 256u * f[3] + f[4];
            if (f.size() == count + 6)
                lane.fileData.insert(lane.fileData.end(), f.begin() + 5,
                                     f.begin() + 5 + static_cast<long>(count));
        } else if (lane.fileWanted && f[2] == proto::code::kFileEnd) {
            lane.fileEnded = true;
        }
    }

    // ---- the application's thread ---------------------------------------------------------

    // Sends every lane's frames at their rate and reads what the hub passes on; reconnects and
    // asks for files when the main thread says so.
    void RunApplication() {
        auto nextTick = Clock::now();
        std::vector<std::uint32_t> due(kLanes, 0);
        std::vector<Clock::time_point> since(kLanes);
        std::vector<bool> wasSending(kLanes, false);
        while (!m_stopApp.load()) {
            if (m_reconnectAsked.load()) {
                m_app->Close();
                std::this_thread::sleep_for(std::chrono::milliseconds(m_reconnectPauseMs.load()));
                m_reconnectOk.store(m_app->Connect(m_host->Address(), 3000, 10s));
                if (m_reconnectOk.load())
                    m_app->Drain(200ms);
                m_reconnectAsked.store(false);
                nextTick = Clock::now();
            }
            std::string file;
            int fileSlot = -1;
            {
                const std::lock_guard lock(m_fileGuard);
                if (m_fileSlot >= 0) {
                    file.swap(m_fileName);
                    fileSlot = m_fileSlot;
                    m_fileSlot = -1;
                }
            }
            proto::Frame out;
            if (fileSlot >= 0) {
                out = {proto::kStx, static_cast<std::uint8_t>(fileSlot), proto::code::kFileRequest};
                out.insert(out.end(), file.begin(), file.end());
                out.push_back(proto::kEtx);
            }
            const auto now = Clock::now();
            for (int slot = 0; slot < kLanes; ++slot) {
                Lane& lane = m_lanes[slot];
                const bool sending = lane.appSending.load();
                if (sending && !wasSending[slot]) {
                    since[slot] = now;
                    due[slot] = 0;
                }
                wasSending[slot] = sending;
                if (!sending)
                    continue;
                const auto wanted = static_cast<std::uint32_t>(
                    MillisecondsBetween(since[slot], now) * kRate / 1000 + 1);
                const std::uint8_t epoch = lane.appEpoch.load();
                for (std::uint32_t n = 0; due[slot] < wanted && n < 50; ++n) {
                    const proto::Frame f = ToUnitFrame(slot, epoch, due[slot]++);
                    out.insert(out.end(), f.begin(), f.end());
                }
                lane.appSent.store(due[slot]);
            }
            m_appTicks.fetch_add(1);
            if (!out.empty() && m_app->IsConnected())
                m_app->Send(out);
            nextTick += kTick;
            if (nextTick < Clock::now())
                nextTick = Clock::now();
            while (m_app->IsConnected()) {
                const auto frame = m_app->NextFrame(nextTick);
                if (!frame)
                    break;
                AtApp(*frame);
            }
            if (!m_app->IsConnected())
                std::this_thread::sleep_until(nextTick);
        }
    }

    void AtApp(const proto::Frame& f) {
        if (f.size() == 4 && f[2] == proto::code::kFileSent && f[1] < kLanes) {
            m_filesNoticed.fetch_add(1);
            return;
        }
        if (f.size() != kToAppSize || f[2] != rusim::kEchoCode || f[3] != 6)
            return;
        const int slot = f[1];
        if (slot >= kLanes || f[4] != slot) {
            ++m_misaddressed;
            return;
        }
        Lane& lane = m_lanes[slot];
        const std::lock_guard lock(lane.guard);
        lane.atApp.Take(f[5], static_cast<std::uint32_t>(GetBigEndian({f.data() + 6, 4})));
    }

    // Waits until the application thread has made at least two more passes.
    void WaitForAppPasses() {
        const long long seen = m_appTicks.load();
        PollUntil([&] { return m_appTicks.load() >= seen + 2; }, 2s);
    }

    // ---- lanes ----------------------------------------------------------------------------

    // Starts both directions of the given lanes afresh (a new epoch each). The HB7000's two lanes
    // share one stream and go together.
    void Resume(const std::vector<int>& slots) {
        bool hb = false;
        for (int slot : slots) {
            Lane& lane = m_lanes[slot];
            {
                const std::lock_guard lock(lane.guard);
                lane.atUnit.Begin(static_cast<std::uint8_t>(lane.appEpoch.load() + 1));
                lane.streamEpoch = static_cast<std::uint8_t>(lane.streamEpoch + 1);
                lane.atApp.Begin(lane.streamEpoch);
            }
            lane.appEpoch.store(static_cast<std::uint8_t>(lane.appEpoch.load() + 1));
            lane.appSending.store(true);
            lane.up = true;
            if (slot >= kDirectLanes) {
                hb = true;
                continue;
            }
            const std::uint8_t epoch = lane.streamEpoch;
            const int count = kRate * 60 * (m_minutes + 5);
            m_units[static_cast<std::size_t>(slot)]->StartStream(
                kRate, count,
                [slot, epoch](int seq) {
                    return ToAppFrame(slot, epoch, static_cast<std::uint32_t>(seq));
                },
                std::chrono::minutes(m_minutes + 5));
        }
        if (hb) {
            // Unit 14 and unit 15 in turn, each at the lane's rate.
            const std::uint8_t e14 = m_lanes[14].streamEpoch;
            const std::uint8_t e15 = m_lanes[15].streamEpoch;
            m_hb7000->StartStream(
                2 * kRate, 2 * kRate * 60 * (m_minutes + 5),
                [e14, e15](int seq) {
                    const int unit = kDirectLanes + seq % 2;
                    return ToAppFrame(unit, unit == 14 ? e14 : e15,
                                      static_cast<std::uint32_t>(seq / 2));
                },
                std::chrono::minutes(m_minutes + 5));
        }
    }

    // Stops both directions of the given lanes, waits for what is still on its way, and counts
    // what did not arrive.
    void Pause(const std::vector<int>& slots) {
        bool hb = false;
        std::vector<long long> streamed(kLanes, 0);
        for (int slot : slots) {
            m_lanes[slot].appSending.store(false);
            if (slot >= kDirectLanes) {
                hb = true;
                continue;
            }
            auto& unit = *m_units[static_cast<std::size_t>(slot)];
            unit.StopStream();
            streamed[slot] = unit.Stream().sent;
        }
        if (hb) {
            m_hb7000->StopStream();
            const long long sent = m_hb7000->Stream().sent;
            streamed[14] = (sent + 1) / 2;
            streamed[15] = sent / 2;
        }
        WaitForAppPasses();
        const auto arrived = [&] {
            for (int slot : slots) {
                Lane& lane = m_lanes[slot];
                const std::lock_guard lock(lane.guard);
                if (lane.atUnit.got + lane.atUnit.gaps < lane.appSent.load() ||
                    lane.atApp.got + lane.atApp.gaps < streamed[slot])
                    return false;
            }
            return true;
        };
        PollUntil(arrived, kDeliveryWait, 10ms);
        for (int slot : slots) {
            Lane& lane = m_lanes[slot];
            const std::lock_guard lock(lane.guard);
            const long long toUnit = lane.appSent.load();
            m_totals.sentToUnits += toUnit;
            m_totals.sentToApp += streamed[slot];
            m_totals.lostToUnits += toUnit - lane.atUnit.got;
            m_totals.lostToApp += streamed[slot] - lane.atApp.got;
            m_totals.reordered += lane.atUnit.reorders + lane.atApp.reorders;
            if (toUnit != lane.atUnit.got || streamed[slot] != lane.atApp.got ||
                lane.atUnit.reorders + lane.atApp.reorders > 0) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "slot %d: to unit %lld sent, %lld arrived; to application %lld "
                              "sent, %lld arrived; %lld out of order",
                              slot, toUnit, lane.atUnit.got, streamed[slot], lane.atApp.got,
                              lane.atUnit.reorders + lane.atApp.reorders);
                m_report.Note(text);
            }
            lane.atUnit.reorders = 0;
            lane.atApp.reorders = 0;
            lane.atUnit.gaps = 0;
            lane.atApp.gaps = 0;
            lane.up = false;
        }
    }

    // Lanes that are down come back once their time is up, and go on once the hub has linked
    // them again.
    void StepLanes(Clock::time_point now) {
        for (int slot = 0; slot < kDirectLanes; ++slot) {
            Lane& lane = m_lanes[slot];
            auto& unit = *m_units[static_cast<std::size_t>(slot)];
            if (!lane.up && !lane.connecting && now >= lane.downUntil && !unit.IsRunning()) {
                unit.ClearReceived();
                if (unit.Start()) {
                    lane.connecting = true;
                    lane.connectBy = now + kLinkWait;
                }
            } else if (lane.connecting) {
                if (unit.IsConnected() && unit.ReceivedFrameCount() >= 2) {
                    lane.connecting = false;
                    Resume({slot});
                } else if (now >= lane.connectBy) {
                    ++m_totals.unitReturnsMissed;
                    m_report.Note("unit " + std::to_string(slot) + " was not linked again in 30 s");
                    lane.connecting = false;
                    unit.Stop();
                    lane.downUntil = now;
                }
            }
        }
    }

    void DropARandomUnit(Clock::time_point now) {
        std::vector<int> up;
        for (int slot = 0; slot < kDirectLanes; ++slot)
            if (m_lanes[slot].up && slot != m_fileLane)
                up.push_back(slot);
        // At most half of the units are away at once.
        if (up.size() <= kDirectLanes / 2)
            return;
        const int slot = up[std::uniform_int_distribution<std::size_t>(0, up.size() - 1)(m_random)];
        Pause({slot});
        m_units[static_cast<std::size_t>(slot)]->Stop();
        ++m_totals.unitDrops;
        m_lanes[slot].downUntil =
            now +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 8000)(m_random));
    }

    void RestartHb7000() {
        Pause({14, 15});
        m_hb7000->Stop();
        ++m_totals.hb7000Restarts;
        PauseFor(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 6000)(m_random)));
        m_hb7000->ClearReceived();
        // The hub's state poll (every two seconds) shows that it has taken the link again.
        const bool back =
            m_hb7000->Start() &&
            PollUntil(
                [&] { return m_hb7000->IsConnected() && m_hb7000->ReceivedFrameCount() >= 1; },
                kLinkWait);
        if (!back) {
            ++m_totals.hb7000ReturnsMissed;
            m_report.Note("the HB7000 was not linked again in 30 s");
            return;
        }
        Resume({14, 15});
    }

    void ReconnectApplication() {
        std::vector<int> up;
        for (Lane& lane : m_lanes)
            if (lane.up)
                up.push_back(lane.slot);
        Pause(up);
        m_reconnectPauseMs.store(std::uniform_int_distribution<int>(100, 2000)(m_random));
        m_reconnectAsked.store(true);
        PollUntil([&] { return !m_reconnectAsked.load(); }, 15s);
        ++m_totals.appReconnects;
        if (!m_reconnectOk.load()) {
            ++m_totals.appReconnectsFailed;
            m_report.Note("the application could not connect again");
        }
        Resume(up);
    }

    void SendAFile() {
        std::vector<int> up;
        for (int slot = 0; slot < kDirectLanes; ++slot)
            if (m_lanes[slot].up)
                up.push_back(slot);
        if (up.empty())
            return;
        const int slot = up[std::uniform_int_distribution<std::size_t>(0, up.size() - 1)(m_random)];
        std::vector<std::uint8_t> content(kFileSize);
        for (auto& b : content)
            b = static_cast<std::uint8_t>(m_random());
        const std::string name = "soak" + std::to_string(m_totals.filesSent) + ".bin";
        {
            std::ofstream out(m_hub->Folder() / name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        Lane& lane = m_lanes[slot];
        {
            const std::lock_guard lock(lane.guard);
            lane.fileData.clear();
            lane.fileEnded = false;
            lane.fileWanted = true;
        }
        m_fileLane = slot;
        const int noticedBefore = m_filesNoticed.load();
        {
            const std::lock_guard lock(m_fileGuard);
            m_fileName = name;
            m_fileSlot = slot;
        }
        ++m_totals.filesSent;
        const bool ended = PollUntil(
            [&] {
                const std::lock_guard lock(lane.guard);
                return lane.fileEnded && m_filesNoticed.load() > noticedBefore;
            },
            30s, 10ms);
        {
            const std::lock_guard lock(lane.guard);
            lane.fileWanted = false;
            if (ended && lane.fileData == content)
                ++m_totals.filesWhole;
            else
                m_report.Note("the file to slot " + std::to_string(slot) + " arrived with " +
                              std::to_string(lane.fileData.size()) + " of " +
                              std::to_string(kFileSize) + " bytes" +
                              (ended ? "" : ", without its end or the application's notice"));
        }
        m_fileLane = -1;
        std::error_code ec;
        std::filesystem::remove(m_hub->Folder() / name, ec);
    }

    bool AllLanesUp() const {
        return std::all_of(std::begin(m_lanes), std::end(m_lanes),
                           [](const Lane& lane) { return lane.up; });
    }

    void PrintSample(int minute) {
        const ProcessSample s = SampleProcess(m_hub->Pid());
        if (!s.valid)
            return;
        std::error_code ec;
        int fds = 0;
        for (auto it = std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(m_hub->Pid()) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++fds;
        const double wall = std::chrono::duration<double>(s.at - m_startedAt).count();
        int down = 0;
        for (const Lane& lane : m_lanes)
            down += lane.up ? 0 : 1;
        long anon = 0;
        {
            std::ifstream status("/proc/" + std::to_string(m_hub->Pid()) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("RssAnon:"))
                    anon = std::stol(line.substr(8));
        }
        char text[240];
        std::snprintf(text, sizeof text,
                      "minute %d: rss %ld KiB (anonymous %ld KiB), %d descriptors, %d threads, "
                      "cpu %.1f %% of one core so far, %d lanes down",
                      minute, s.rssKiB, anon, fds, s.threads,
                      wall > 0 ? 100 * (s.cpuSeconds - m_cpuAtStart) / wall : 0.0, down);
        m_report.Note(text);
        // Minute 0 is the start, before the hub's buffers have grown to their working size.
        if (minute > 0) {
            m_rss.push_back(static_cast<double>(s.rssKiB));
            m_anon.push_back(static_cast<double>(anon));
            m_fds.push_back(fds);
        }
    }

    Report& m_report;
    const int m_minutes;
    std::mt19937 m_random;
    std::unique_ptr<tshb::test::NetNs> m_host;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    std::unique_ptr<rusim::HubSim> m_hb7000;
    std::unique_ptr<HubProcess> m_hub;
    std::unique_ptr<AppConnection> m_app;
    Lane m_lanes[kLanes];
    Totals m_totals;
    int m_crashes = 0;
    std::atomic<long long> m_misaddressed{0};
    double m_runMinutes = 0;
    double m_cpuAtStart = 0;
    Clock::time_point m_startedAt{};
    std::vector<double> m_rss;
    std::vector<double> m_anon;
    std::vector<double> m_fds;

    std::thread m_appThread;
    std::atomic<bool> m_stopApp{false};
    std::atomic<long long> m_appTicks{0};
    std::atomic<bool> m_reconnectAsked{false};
    std::atomic<bool> m_reconnectOk{true};
    std::atomic<int> m_reconnectPauseMs{500};
    std::mutex m_fileGuard;
    std::string m_fileName;
    int m_fileSlot = -1;
    int m_fileLane = -1;
    std::atomic<int> m_filesNoticed{0};
};

} // namespace

int main(int argc, char** argv) {
    return RunLongBenchOf<Soak>(argc, argv, "soak_hub", 2, "soak_seed");
}
