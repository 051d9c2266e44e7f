#pragma once

#include <prometheus/metric_family.h>
#include <string>
#include <vector>

class CTSHBDlg;

namespace svc {

// The hub's metrics for Prometheus, read on a scrape thread: only through what the controller
// lets any thread read (atomic counters, the guarded tables of addresses and links), never what
// lives on the UI thread alone. Counters run from the hub's start, as in `tshb --status`; only
// configured slots appear, each under its slot number ("0".."15", "hb7000"), so a slot whose
// address changes keeps its series.
std::vector<prometheus::MetricFamily> CollectHubMetrics(const CTSHBDlg& dlg);

// Bytes waiting on a slot's own unit link to be sent; 0 without a link.
int LinkQueueBytes(const CTSHBDlg& dlg, int slot);

} // namespace svc
