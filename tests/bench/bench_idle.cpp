// What the real hub program costs while nothing happens: sixteen units connected, one
// application connected, no frames, for thirty seconds. The hub's own CPU time (utime + stime
// of /proc/<pid>/stat) must stay under 0.5 % of one core, its resident memory (VmRSS) under
// 40 MB (10^6 bytes). The idle hub still probes every unit once a second and re-arms its sockets
// every 20 ms; that is what is measured.
//
// Needs root (network namespaces); skipped otherwise.

#include "bench/bench_support.h"
#include "support/files.h"

#include <algorithm>
#include <map>
#include <rusim/unit_sim.h>
#include <string>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;

constexpr auto kSettle = 3s; // the links' start-up work is not idle cost
constexpr int kIdleSeconds = 30;
constexpr double kCpuLimitPercent = 0.5;
constexpr double kRssLimitMB = 40;

// The process's threads by name, each with its count where there are several of one name
// ("tshb-unit-03", "tshb-store", ...), as top -H and ps -L show them.
std::string ThreadNameSummary(pid_t pid) {
    std::map<std::string, int> names;
    for (const auto& [tid, name] : tshb::test::ThreadNames(pid))
        ++names[name];
    std::string out;
    for (const auto& [name, count] : names)
        out += (out.empty() ? "" : " ") + name + (count > 1 ? " x" + std::to_string(count) : "");
    return out;
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_idle", [](Report& report) {
        std::string why;
        {
            auto bed = RelayBed::Create(why);
            if (!bed) {
                report.Fail("set-up: " + why);
                return;
            }
            const pid_t pid = bed->Hub().Pid();
            std::vector<int> accepts;
            for (int slot = 0; slot < RelayBed::kUnits; ++slot)
                accepts.push_back(bed->Unit(slot).AcceptCount());
            bed->App().Drain(kSettle);

            const ProcessSample first = SampleProcess(pid);
            long peakRss = first.rssKiB;
            int linksDown = 0;
            bool sampled = first.valid;
            for (int second = 0; second < kIdleSeconds && sampled && !Interrupted(); ++second) {
                PauseFor(1s);
                const ProcessSample now = SampleProcess(pid);
                sampled = now.valid;
                peakRss = std::max(peakRss, now.rssKiB);
                for (int slot = 0; slot < RelayBed::kUnits; ++slot)
                    linksDown += bed->Unit(slot).IsConnected() ? 0 : 1;
            }
            const ProcessSample last = SampleProcess(pid);
            if (!sampled || !last.valid || !bed->Hub().IsRunning()) {
                report.Fail("the hub ended during the idle time: " + bed->Hub().ErrorOutput());
                return;
            }
            if (Interrupted()) {
                report.Fail("interrupted");
                return;
            }
            int reconnects = 0;
            for (int slot = 0; slot < RelayBed::kUnits; ++slot)
                reconnects +=
                    bed->Unit(slot).AcceptCount() - accepts[static_cast<std::size_t>(slot)];

            const double wallS = MillisecondsBetween(first.at, last.at) / 1000;
            const double cpuS = last.cpuSeconds - first.cpuSeconds;
            report.Figure("idle_time", wallS, "s");
            report.Figure("idle_cpu_time", cpuS * 1000, "ms");
            report.Figure("idle_wakeups_per_s",
                          static_cast<double>(last.contextSwitches - first.contextSwitches) / wallS,
                          "switches/s");
            report.Figure("idle_threads", last.threads, "threads");
            report.Note("idle_thread_names: " + ThreadNameSummary(pid));
            report.Below("idle_cpu_share", 100 * cpuS / wallS, "% of one core", kCpuLimitPercent);
            report.Below("idle_rss_peak", static_cast<double>(peakRss) * 1024 / 1e6, "MB",
                         kRssLimitMB);
            report.Exactly("idle_unit_reconnects", reconnects, "connections", 0);
            report.Exactly("idle_links_seen_down", linksDown, "samples", 0);
        }
    });
}
