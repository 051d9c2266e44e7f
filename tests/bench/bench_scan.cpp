// How long the automatic scan takes over a whole /24 of a test host: once with no device on it
// (every address but the test host's own stays silent; target 3 s, where nmap -sn takes about
// 3.4 s and probing one address after the other about 205 s), once with sixteen units and an
// HB7000 among the 254 addresses (target 5 s), and how soon a Stop ends a scan of the silent
// range (target: one echo time-out, 800 ms, plus 200 ms). Each figure is the worst of a few
// rounds; every round's results are checked too.
//
// The scan runs in this program's own network namespace, on the host end of the test host's
// /24, and never probes beyond that /24. Needs root; skipped otherwise.

#include "addressing/ping.h"
#include "addressing/unit_scan.h"
#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <rusim/hub_sim.h>
#include <rusim/unit_sim.h>
#include <thread>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;
using tshb::test::NetNs;

constexpr int kRounds = 3;
constexpr double kSilentLimitMs = 3000;
constexpr double kDevicesLimitMs = 5000;
constexpr double kStopLimitMs = 1000;
constexpr auto kStopAfter = 300ms;
constexpr int kUnits = 16;
constexpr int kHubHostByte = 5;

ScanRequest WholeRange(const NetNs& ns) {
    return {ns.AddressAt(0), ns.AddressAt(255), {ns.HostAddress()}};
}

double TimeScan(const ScanRequest& request, ScanOutcome& outcome) {
    const auto start = Clock::now();
    outcome = RunUnitScan(request, {}, {});
    return MillisecondsBetween(start, Clock::now());
}

void SilentRange(Report& report) {
    std::string why;
    auto ns = NetNs::Create(&why);
    if (!ns) {
        report.Fail("test host: " + why);
        return;
    }
    std::vector<double> times;
    std::size_t found = 0;
    for (int round = 0; round < kRounds && !Interrupted(); ++round) {
        ScanOutcome outcome;
        times.push_back(TimeScan(WholeRange(*ns), outcome));
        found += outcome.found.units.size() + (outcome.found.hubAddress.empty() ? 0 : 1);
    }
    report.Exactly("silent_range_devices_found", static_cast<double>(found), "devices", 0);
    const Summary s = Summarise(times);
    report.Figure("silent_range_scan_median", s.median, "ms");
    report.AtMost("silent_range_scan_worst", s.max, "ms", kSilentLimitMs);

    std::vector<double> stops;
    int notStopped = 0;
    for (int round = 0; round < kRounds && !Interrupted(); ++round) {
        std::stop_source stop;
        Clock::time_point requested{};
        std::jthread stopper([&] {
            std::this_thread::sleep_for(kStopAfter);
            requested = Clock::now();
            stop.request_stop();
        });
        const ScanOutcome outcome = RunUnitScan(WholeRange(*ns), {}, stop.get_token());
        const auto returned = Clock::now();
        stopper.join();
        notStopped += outcome.found.stopped ? 0 : 1;
        stops.push_back(MillisecondsBetween(requested, returned));
    }
    report.Exactly("stopped_scans_not_marked_stopped", notStopped, "scans", 0);
    report.AtMost("stop_to_return_worst", Summarise(stops).max, "ms", kStopLimitMs);
}

void RangeWithDevices(Report& report) {
    std::string why;
    auto ns = NetNs::Create(&why);
    if (!ns) {
        report.Fail("test host: " + why);
        return;
    }
    std::vector<std::unique_ptr<rusim::Peer>> devices;
    std::vector<std::string> unitAddresses;
    bool started = true;
    for (int i = 0; i < kUnits && started; ++i) {
        const std::string address = ns->AddressAt(10 + 15 * i); // .10 .. .235
        unitAddresses.push_back(address);
        started = ns->AddAddress(address) && ns->RunInside([&] {
            auto unit = std::make_unique<rusim::UnitSim>(
                rusim::UnitConfig{.address = address, .unitNumber = static_cast<std::uint8_t>(i)});
            if (!unit->Start())
                throw std::runtime_error("listen");
            devices.push_back(std::move(unit));
        });
    }
    const std::string hubAddress = ns->AddressAt(kHubHostByte);
    started = started && ns->AddAddress(hubAddress) && ns->RunInside([&] {
        auto hub = std::make_unique<rusim::HubSim>(rusim::HubConfig{.address = hubAddress});
        hub->SetUnitState(3, rusim::kHubUnitOnline);
        hub->SetUnitState(7, rusim::kHubUnitOnline);
        if (!hub->Start())
            throw std::runtime_error("listen");
        devices.push_back(std::move(hub));
    });
    if (!started) {
        report.Fail("cannot start the simulated units and HB7000");
        return;
    }

    std::vector<FoundUnit> expected;
    for (int i = 0; i < kUnits; ++i)
        expected.push_back({unitAddresses[static_cast<std::size_t>(i)], i});
    std::vector<double> times;
    int wrong = 0;
    for (int round = 0; round < kRounds && !Interrupted(); ++round) {
        ScanOutcome outcome;
        times.push_back(TimeScan(WholeRange(*ns), outcome));
        const bool right = outcome.found.units == expected &&
                           outcome.found.hubAddress == hubAddress &&
                           outcome.found.hubReportedSlots == std::vector<std::uint16_t>{3, 7};
        wrong += right ? 0 : 1;
    }
    report.Exactly("devices_range_scans_with_wrong_results", wrong, "scans", 0);
    const Summary s = Summarise(times);
    report.Figure("devices_range_scan_median", s.median, "ms");
    report.AtMost("devices_range_scan_worst", s.max, "ms", kDevicesLimitMs);
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_scan", [](Report& report) {
        if (!CPing::LoadIcmp()) {
            report.Fail("no ICMP echo here");
            return;
        }
        SilentRange(report);
        RangeWithDevices(report);
    });
}
