#pragma once

#include <prometheus/metric_family.h>
#include <string>
#include <vector>

namespace svc {

class FrameTap;
class HubCounters;
struct HubSnapshot;

// The hub's metrics for Prometheus, read on a scrape thread: the states from the snapshot the
// UI thread published, the counts from the counters any thread may read, never the controller.
// Counters run from the hub's start, as in `tshb --status`; only configured slots appear, each
// under its slot number ("0".."15", "hb7000"), so a slot whose address changes keeps its series.
std::vector<prometheus::MetricFamily>
CollectHubMetrics(const HubSnapshot& hub, const HubCounters& counters, const FrameTap& tap);

} // namespace svc
