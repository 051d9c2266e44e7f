// How fast the real hub program's unit supervision follows units that start or stop answering
// its echo probes, with half of its sixteen slots on addresses that never answer.
//
// Sixteen configured slots: RU8 .. RU15 on addresses of one test host that ignores echoes
// throughout; RU0 .. RU7 each on a test host of its own with a simulated unit listening. A trial
// makes a unit's host answer echoes again (its TCP never stopped) and measures, from outside the
// hub, the time until the simulator accepts the hub's connection: at most 2.5 s. Then it makes
// the host ignore echoes again and measures the time until the simulator sees the link closed:
// at most 4.5 s. The hub's log only has one-second time stamps, so it serves as a cross-check
// (a "Connected" and a "Connection closed" line per trial, none for the silent slots).
//
// The hub runs in this program's own network namespace, where the test hosts' host ends are,
// so it reaches every test host directly. Needs root; skipped otherwise.

#include "bench/bench_support.h"
#include "support/netns.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <rusim/unit_sim.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tshb::bench;
using namespace std::chrono_literals;
using tshb::test::NetNs;

constexpr int kTrialUnits = 8;
constexpr int kSilentSlots = 8;
constexpr int kRounds = 4;       // every trial unit once per round
constexpr auto kSpread = 1000ms; // the units' changes are spread at random over this time
constexpr double kConnectLimitMs = 2500;
constexpr double kCloseLimitMs = 4500;
constexpr auto kConnectWait = 8s;
constexpr auto kCloseWait = 10s;

struct TrialUnit {
    std::unique_ptr<NetNs> host;
    std::unique_ptr<rusim::UnitSim> unit;
};

// One phase of a round: every trial unit's host changes at its own random moment within
// kSpread; watch(i) runs on a thread of its own, waits for the hub's reaction at unit i and
// returns whether it came. The times from each change to the reaction go to `times`; a reaction
// that never came counts as the wait's whole length, so that it misses the target.
void RunPhase(std::vector<TrialUnit>& units, bool answering, std::mt19937& random,
              const std::function<bool(int)>& watch, std::chrono::milliseconds wait,
              std::vector<double>& times, int& missing, Report& report) {
    std::uniform_int_distribution<int> offset(0, static_cast<int>(kSpread.count()));
    std::vector<std::pair<int, int>> order; // (offset in ms, unit)
    for (int i = 0; i < kTrialUnits; ++i)
        order.emplace_back(offset(random), i);
    std::sort(order.begin(), order.end());

    std::vector<Clock::time_point> changed(kTrialUnits);
    std::vector<Clock::time_point> reacted(kTrialUnits);
    std::vector<char> came(kTrialUnits, 0);
    std::vector<std::thread> watchers;
    for (int i = 0; i < kTrialUnits; ++i) {
        watchers.emplace_back([&, i] {
            came[static_cast<std::size_t>(i)] = watch(i) ? 1 : 0;
            reacted[static_cast<std::size_t>(i)] = Clock::now();
        });
    }
    const auto start = Clock::now();
    for (const auto& [ms, i] : order) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        if (!units[static_cast<std::size_t>(i)].host->SetIcmpEchoIgnored(!answering))
            report.Fail("cannot change echo answering of unit " + std::to_string(i));
        // The change is in force once the call returns.
        changed[static_cast<std::size_t>(i)] = Clock::now();
    }
    for (auto& watcher : watchers)
        watcher.join();
    for (int i = 0; i < kTrialUnits; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (came[k] != 0) {
            times.push_back(MillisecondsBetween(changed[k], reacted[k]));
        } else {
            ++missing;
            times.push_back(static_cast<double>(wait.count()));
        }
    }
}

int CountLines(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

std::string SlotLine(int slot, const char* text) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "Address:#%02d ", slot);
    return prefix + std::string(text);
}

} // namespace

int main(int argc, char** argv) {
    return RunBench(argc, argv, "bench_supervision", [](Report& report) {
        std::string why;

        HubProcess::Config config;
        // The silent slots: addresses of one test host that never answers an echo.
        std::unique_ptr<NetNs> silent = NetNs::Create(&why);
        if (!silent || !silent->SetIcmpEchoIgnored(true)) {
            report.Fail("silent test host: " + why);
            return;
        }
        std::vector<std::string> silentAddresses = {silent->Address()};
        for (int i = 1; i < kSilentSlots; ++i) {
            silentAddresses.push_back(silent->AddressAt(10 + i));
            if (!silent->AddAddress(silentAddresses.back())) {
                report.Fail("cannot add " + silentAddresses.back() + " to the silent test host");
                return;
            }
        }

        std::vector<TrialUnit> units(kTrialUnits);
        for (int i = 0; i < kTrialUnits; ++i) {
            TrialUnit& trial = units[static_cast<std::size_t>(i)];
            trial.host = NetNs::Create(&why);
            if (!trial.host || !trial.host->SetIcmpEchoIgnored(true)) {
                report.Fail("test host of unit " + std::to_string(i) + ": " + why);
                return;
            }
            bool listening = false;
            trial.host->RunInside([&] {
                rusim::UnitConfig unit;
                unit.address = trial.host->Address();
                unit.unitNumber = static_cast<std::uint8_t>(i);
                trial.unit = std::make_unique<rusim::UnitSim>(unit);
                listening = trial.unit->Start();
            });
            if (!listening) {
                report.Fail("cannot start the simulated unit on " + trial.host->Address());
                return;
            }
            config.unitAddresses.push_back(trial.host->Address());
        }
        config.unitAddresses.insert(config.unitAddresses.end(), silentAddresses.begin(),
                                    silentAddresses.end());

        {
            auto hub = HubProcess::Start(nullptr, config, why);
            if (!hub) {
                report.Fail("hub: " + why);
                return;
            }
            // While every host ignores echoes the hub must not connect anywhere: otherwise the
            // trials below would not measure the probe.
            PauseFor(2500ms);
            int early = 0;
            for (const auto& trial : units)
                early += trial.unit->AcceptCount();
            if (early != 0 || !hub->IsRunning()) {
                report.Fail(early != 0 ? "the hub connected to units whose hosts ignore echoes"
                                       : "the hub ended: " + hub->ErrorOutput());
                return;
            }

            std::mt19937 random(1234567);
            std::vector<double> connectMs;
            std::vector<double> closeMs;
            int noConnect = 0;
            int noClose = 0;
            for (int round = 0; round < kRounds && !Interrupted(); ++round) {
                std::vector<int> before;
                for (const auto& trial : units)
                    before.push_back(trial.unit->AcceptCount());
                RunPhase(
                    units, true, random,
                    [&](int i) {
                        return units[static_cast<std::size_t>(i)].unit->WaitForAcceptCount(
                            before[static_cast<std::size_t>(i)] + 1, kConnectWait);
                    },
                    kConnectWait, connectMs, noConnect, report);
                // Let each link finish its handshake and its slot a probe pass, as a unit that has
                // been up for a while.
                PauseFor(1500ms);
                RunPhase(
                    units, false, random,
                    [&](int i) {
                        return units[static_cast<std::size_t>(i)].unit->WaitForDisconnection(
                            kCloseWait);
                    },
                    kCloseWait, closeMs, noClose, report);
            }
            if (Interrupted()) {
                report.Fail("interrupted");
                return;
            }
            if (!hub->IsRunning())
                report.Fail("the hub ended during the trials: " + hub->ErrorOutput());

            const Summary connect = Summarise(connectMs);
            const Summary close = Summarise(closeMs);
            report.Figure("supervision_trials", static_cast<double>(connect.count), "per kind");
            report.Figure("supervision_connect_min", connect.min, "ms");
            report.Figure("supervision_connect_median", connect.median, "ms");
            report.AtMost("supervision_connect_max", connect.max, "ms", kConnectLimitMs);
            report.Exactly("supervision_connects_missing", noConnect, "trials", 0);
            report.Figure("supervision_close_min", close.min, "ms");
            report.Figure("supervision_close_median", close.median, "ms");
            report.AtMost("supervision_close_max", close.max, "ms", kCloseLimitMs);
            report.Exactly("supervision_closes_missing", noClose, "trials", 0);

            // The log's view of the same: one "Connected" and one "Connection closed" per trial,
            // nothing at all for the silent slots.
            const auto texts = hub->LogTexts();
            int connectedLines = 0;
            int closedLines = 0;
            int silentLines = 0;
            for (int slot = 0; slot < 16; ++slot) {
                const int connected = CountLines(texts, SlotLine(slot, "Connected"));
                const int closed = CountLines(texts, SlotLine(slot, "Connection closed"));
                if (slot < kTrialUnits) {
                    connectedLines += connected;
                    closedLines += closed;
                } else {
                    silentLines += connected + closed;
                }
            }
            report.Exactly("supervision_log_connected_lines", connectedLines, "lines",
                           kRounds * kTrialUnits);
            report.Exactly("supervision_log_closed_lines", closedLines, "lines",
                           kRounds * kTrialUnits);
            report.Exactly("supervision_log_lines_of_silent_slots", silentLines, "lines", 0);
        }
        for (auto& trial : units)
            trial.unit->Stop();
    });
}
