/*
 * Turns one hub snapshot and the running counters into the list of metric families for a scrape.
 * Each family is built as a local, filled with one series per label set and then moved into the
 * result, so nothing can be added to it after that. The per-slot families stay open side by side
 * while one loop walks the slots, and move out together behind it. States come from the snapshot
 * but counts are read during the call, so the two can be a moment apart.
 */
#include "service/hub_metrics.h"

#include "command_line.h"
#include "protocol/slots.h"
#include "service/frame_tap.h"
#include "service/hub_counters.h"
#include "service/hub_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace svc {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Also the last index of the per-slot loop, so hub.links must reach it: at() throws past the end.
constexpr int kSlotHub = proto::kHb7000Slot;
constexpr int kHubActive = 128;
// The hub commands the hub answers or passes on; their series exist from the start.
constexpr unsigned char kHubCommands[] = {'*', '+', ',', '-', '/', '0', 'A', 'B', 'C'};

MetricFamily Family(const char* name, const char* help, MetricType type) {
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// The family's type picks the field that takes the value, so it must be set before the first call.
// Any type but Counter lands in the gauge field, which is why histograms are not added through
// here.
void Add(MetricFamily& family, Labels labels, double value) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (family.type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(std::move(metric));
}

std::string SlotLabel(int slot) {
    return slot == kSlotHub ? "hb7000" : std::to_string(slot);
}

// Printable ASCII stands for itself, so 0x2A becomes "*". Space, control codes and everything from
// 0x7F up become hex, so 7 becomes "0x07" and the label stays readable.
std::string CommandLabel(unsigned code) {
    if (code > 0x20 && code < 0x7F)
        return std::string(1, static_cast<char>(code));
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

} // namespace

std::vector<MetricFamily> CollectHubMetrics(const HubSnapshot& hub, const HubCounters& counters,
                                            const FrameTap& tap) {
    const HubStatus& status = hub.status;
    std::vector<MetricFamily> out;

    // The version travels in the label; the value is a constant 1.
    auto build = Family("tshb_build_info", "The hub's version.", MetricType::Gauge);
    Add(build, {{"version", cli::kVersion}}, 1);
    out.push_back(std::move(build));

    auto active = Family("tshb_hub_active", "1 while the hub is active (hub address 128).",
                         MetricType::Gauge);
    Add(active, {}, status.hubAddress == kHubActive ? 1 : 0);
    out.push_back(std::move(active));

    auto role = Family("tshb_role", "1 for the hub's current role.", MetricType::Gauge);
    // The role number is compared with the index into roles, so the order of the names matters:
    // role 1 gives 0, 1, 0 for the three series. A number outside 0..2 leaves all of them at 0.
    const int current = status.role;
    const char* roles[] = {"normal", "backup_main", "backup_slave"};
    for (int r = 0; r < 3; ++r)
        Add(role, {{"role", roles[r]}}, current == r ? 1 : 0);
    out.push_back(std::move(role));

    auto mainOnline =
        Family("tshb_main_online", "Backup Slave: 1 while it sees its main hub online.",
               MetricType::Gauge);
    Add(mainOnline, {}, hub.mainOnline ? 1 : 0);
    out.push_back(std::move(mainOnline));

    auto app = Family("tshb_application_connected", "1 while an application is connected.",
                      MetricType::Gauge);
    Add(app, {}, status.appConnected);
    out.push_back(std::move(app));

    auto sessions =
        Family("tshb_application_sessions_total",
               "Application sessions accepted since the hub started.", MetricType::Counter);
    Add(sessions, {}, static_cast<double>(counters.Sessions()));
    out.push_back(std::move(sessions));

    auto linkUp =
        Family("tshb_link_up", "1 while the link serving the slot is up.", MetricType::Gauge);
    auto unitState = Family("tshb_unit_state",
                            "The slot's unit state: 16 no link, 48 connected, 32 relaying "
                            "suspended, 80 also reported by the HB7000.",
                            MetricType::Gauge);
    auto connects =
        Family("tshb_link_connects_total", "Links made to the slot's unit.", MetricType::Counter);
    auto resets = Family("tshb_link_resets_total", "Links of the slot that went down, by reason.",
                         MetricType::Counter);
    auto frames = Family("tshb_frames_total", "Frames passed for the slot, by direction.",
                         MetricType::Counter);
    auto bytes =
        Family("tshb_bytes_total", "Bytes of the frames passed for the slot, by direction.",
               MetricType::Counter);
    auto queue =
        Family("tshb_link_queue_bytes", "Bytes waiting on the slot's link.", MetricType::Gauge);
    auto probes =
        Family("tshb_probe_seconds", "Round trips of the supervision echo.", MetricType::Histogram);
    for (int slot = 0; slot <= kSlotHub; ++slot) {
        const auto at = static_cast<std::size_t>(slot);
        // The rows have a length of their own, so it is checked before status.rows is indexed
        // without a bounds check below. A slot skipped here gets no series in any per-slot family,
        // rather than series at 0.
        if (!hub.links.at(at).configured || at >= status.rows.size())
            continue;
        const HubStatus::Slot& row = status.rows[at];
        const std::string label = SlotLabel(slot);
        Add(linkUp, {{"slot", label}}, row.linkUp ? 1 : 0);
        Add(unitState, {{"slot", label}}, row.unitState);
        Add(connects, {{"slot", label}}, static_cast<double>(counters.Connects(slot)));
        // Every reason is written even at 0, so its series exists before the first reset and the
        // first increase can be seen.
        for (auto reason : {LinkReset::kStuck, LinkReset::kClosed, LinkReset::kSilent})
            Add(resets, {{"reason", LinkResetName(reason)}, {"slot", label}},
                static_cast<double>(counters.Resets(slot, reason)));
        const SlotCounts counts = tap.Counts(slot);
        Add(frames, {{"direction", "app_to_unit"}, {"slot", label}},
            static_cast<double>(counts.framesToUnit));
        Add(frames, {{"direction", "unit_to_app"}, {"slot", label}},
            static_cast<double>(counts.framesFromUnit));
        Add(bytes, {{"direction", "app_to_unit"}, {"slot", label}},
            static_cast<double>(counts.bytesToUnit));
        Add(bytes, {{"direction", "unit_to_app"}, {"slot", label}},
            static_cast<double>(counts.bytesFromUnit));
        Add(queue, {{"slot", label}}, hub.links.at(at).queuedBytes);

        const HubCounters::Probes echoes = counters.EchoRoundTrips(slot);
        ClientMetric histogram;
        histogram.label = {{"slot", label}};
        histogram.histogram.sample_count = echoes.count;
        // Round trips are summed in milliseconds but exported in seconds, as the bucket bounds
        // are: 1500 becomes 1.5.
        histogram.histogram.sample_sum = static_cast<double>(echoes.sumMs) / 1000.0;
        std::uint64_t cumulative = 0;
        // The counters keep each bucket apart while Prometheus wants running totals: 3, 1, 0 and 2
        // become 3, 4, 4 and 6. There is one bucket more than there are bounds, and that last one
        // gets infinity, so the bounds array is never read past its end.
        for (std::size_t i = 0; i < echoes.buckets.size(); ++i) {
            cumulative += echoes.buckets[i];
            ClientMetric::Bucket bucket;
            bucket.cumulative_count = cumulative;
            bucket.upper_bound = i < HubCounters::kProbeBoundsMs.size()
                                     ? HubCounters::kProbeBoundsMs[i] / 1000.0
                                     : std::numeric_limits<double>::infinity();
            histogram.histogram.bucket.push_back(bucket);
        }
        probes.metric.push_back(std::move(histogram));
    }
    // Moved only after the loop, so that each name appears once in the result with the series of
    // all its slots. With no slot configured the families still go out, without series.
    for (auto* family : {&linkUp, &unitState, &connects, &resets, &frames, &bytes, &queue, &probes})
        out.push_back(std::move(*family));

    auto commands = Family("tshb_hub_commands_total", "Hub commands received, by command letter.",
                           MetricType::Counter);
    // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
    // loop would never end.
    for (unsigned code = 0; code < 256; ++code) {
        const auto n = counters.HubCommands(static_cast<std::uint8_t>(code));
        const bool known = std::find(std::begin(kHubCommands), std::end(kHubCommands), code) !=
                           std::end(kHubCommands);
        // Known commands show from the start at 0; any other code, such as 'D', gets a series once
        // it has been counted, which keeps unused codes off the page.
        if (known || n > 0)
            Add(commands, {{"command", CommandLabel(code)}}, static_cast<double>(n));
    }
    out.push_back(std::move(commands));

    auto files =
        Family("tshb_files_total", "File requests, by how they ended.", MetricType::Counter);
    for (auto result : {FileResult::kSent, FileResult::kShort, FileResult::kRefused})
        Add(files, {{"result", FileResultName(result)}},
            static_cast<double>(counters.Files(result)));
    out.push_back(std::move(files));

    auto drops = Family("tshb_frames_dropped_total",
                        "Frames the hub dropped on purpose, by reason.", MetricType::Counter);
    for (auto reason : {FrameDrop::kOversized, FrameDrop::kUnrouted, FrameDrop::kLinkDown,
                        FrameDrop::kStuckLink, FrameDrop::kApplicationQueue})
        Add(drops, {{"reason", FrameDropName(reason)}},
            static_cast<double>(counters.Drops(reason)));
    out.push_back(std::move(drops));
    return out;
}

} // namespace svc
