// The automatic scan against simulated units and HB7000s on test hosts of a network namespace,
// with silent addresses (nothing there) between them. Every range lies inside the /24 that the
// test's own NetNs holds; the scan itself runs on the host end of it.
#include "addressing/ping.h"
#include "addressing/scan_command.h"
#include "addressing/unit_scan.h"
#include "platform/reg_file.h"
#include "platform/ui_thread.h"
#include "support/netns.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <rusim/hub_sim.h>
#include <rusim/unit_sim.h>
#include <set>
#include <sstream>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// A unit or an HB7000 at 198.18.N.<hostByte>.
struct Device {
    int hostByte = 0;
    enum Kind { kUnit, kHub } kind = kUnit;
    int number = 0;                 // a unit's own number
    std::vector<int> onlineSlots{}; // what an HB7000 reports online
    int unansweredQueries = 0;      // a unit's unit number queries left unanswered per connection
};

Device Unit(int hostByte, int number, int unanswered = 0) {
    return {hostByte, Device::kUnit, number, {}, unanswered};
}
Device Hub(int hostByte, std::vector<int> online) {
    return {hostByte, Device::kHub, 0, std::move(online), 0};
}

// A test host whose addresses carry simulated devices, and a scan of its /24 from the host end.
class ScanBed final {
public:
    static std::unique_ptr<ScanBed> Create(std::string& why) {
        std::unique_ptr<ScanBed> bed(new ScanBed);
        bed->m_ns = NetNs::Create(&why);
        if (!bed->m_ns)
            return nullptr;
        return bed;
    }

    ~ScanBed() {
        m_units.clear();
        m_hubs.clear();
        m_ns.reset();
    }

    std::string At(int hostByte) const { return m_ns->AddressAt(hostByte); }
    NetNs& Ns() { return *m_ns; }

    bool Add(const Device& d) {
        const std::string address = At(d.hostByte);
        if (m_addresses.insert(d.hostByte).second && !m_ns->AddAddress(address))
            return false;
        bool started = false;
        m_ns->RunInside([&] {
            if (d.kind == Device::kUnit) {
                auto unit = std::make_unique<rusim::UnitSim>(
                    rusim::UnitConfig{.address = address,
                                      .unitNumber = static_cast<std::uint8_t>(d.number),
                                      .unansweredNumberQueries = d.unansweredQueries});
                started = unit->Start();
                m_units[d.hostByte] = std::move(unit);
            } else {
                auto hub = std::make_unique<rusim::HubSim>(rusim::HubConfig{.address = address});
                for (int slot : d.onlineSlots)
                    hub->SetUnitState(slot, rusim::kHubUnitOnline);
                started = hub->Start();
                m_hubs[d.hostByte] = std::move(hub);
            }
        });
        return started;
    }

    rusim::UnitSim& UnitAt(int hostByte) { return *m_units.at(hostByte); }
    rusim::HubSim& HubAt(int hostByte) { return *m_hubs.at(hostByte); }

    // From and To in this host's /24; this computer is the host end.
    ScanRequest Request(int from, int to) const {
        return {At(from), At(to), {m_ns->HostAddress()}};
    }

private:
    ScanBed() = default;

    std::unique_ptr<NetNs> m_ns;
    std::set<int> m_addresses;
    std::map<int, std::unique_ptr<rusim::UnitSim>> m_units;
    std::map<int, std::unique_ptr<rusim::HubSim>> m_hubs;
};

#define REQUIRE_SCAN_BED(bed)                                                                      \
    if (!NetNs::Available())                                                                       \
        GTEST_SKIP() << NetNs::kUnavailableReason;                                                 \
    if (!CPing::LoadIcmp())                                                                        \
        GTEST_SKIP() << "no ICMP echo on this machine";                                            \
    std::string why;                                                                               \
    auto bed = ScanBed::Create(why);                                                               \
    ASSERT_TRUE(bed) << why

// The entry texts a scan should leave (slot -> text; every other slot empty) and its HB7000.
struct ScanCase {
    const char* name;
    std::vector<Device> devices;
    int from = 0;
    int to = 0;
    std::map<int, std::string> entries; // host bytes as "@12", "HB" as it stands
    int hubHostByte = 0;                // 0: no HB7000
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanCaseTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanCaseTest, PlacesWhatAScanOfOneCandidateAfterTheOtherWould) {
    const ScanCase& c = GetParam();
    REQUIRE_SCAN_BED(bed);
    for (const Device& d : c.devices)
        ASSERT_TRUE(bed->Add(d)) << "device at ." << d.hostByte;

    const ScanOutcome outcome = RunUnitScan(bed->Request(c.from, c.to), {}, {});

    EXPECT_FALSE(outcome.found.stopped);
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        std::string expected;
        if (auto it = c.entries.find(slot); it != c.entries.end())
            expected =
                it->second.starts_with("@") ? bed->At(std::stoi(it->second.substr(1))) : it->second;
        EXPECT_EQ(outcome.entries.EntryText(slot), expected);
        EXPECT_EQ(outcome.frozenStates[static_cast<std::size_t>(slot)],
                  expected.empty() ? kFrozenNoUnit : kFrozenUnitSet);
    }
    EXPECT_EQ(outcome.found.hubAddress, c.hubHostByte == 0 ? "" : bed->At(c.hubHostByte));
}

INSTANTIATE_TEST_SUITE_P(
    Scan, ScanCaseTest,
    testing::Values(
        ScanCase{"LaterUnitWithTheSameNumberWins",
                 {Unit(10, 4), Unit(12, 4), Unit(14, 7), Unit(16, 20)},
                 5,
                 20,
                 {{4, "@12"}, {7, "@14"}}},
        ScanCase{"UnitWhoseSlotIsCheckedGoesToTheFirstFreeSlot",
                 {Unit(8, 3), Hub(10, {0, 3}), Unit(12, 5)},
                 5,
                 20,
                 {{0, "HB"}, {1, "@8"}, {3, "HB"}, {5, "@12"}},
                 10},
        ScanCase{"TwoHubsTheHigherAddressAndTheSlotsOfBoth",
                 {Hub(10, {1}), Hub(15, {2, 5})},
                 5,
                 20,
                 {{1, "HB"}, {2, "HB"}, {5, "HB"}},
                 15},
        ScanCase{"HubShowingNoUnitAfterOneThatDidIsTaken",
                 {Hub(10, {4}), Hub(12, {})},
                 5,
                 20,
                 {{4, "HB"}},
                 12},
        ScanCase{"HubShowingNoUnitBeforeAnyOtherIsNotTaken",
                 {Hub(10, {}), Unit(12, 6)},
                 5,
                 20,
                 {{6, "@12"}}},
        ScanCase{
            "HostAcceptingBothPortsIsAUnitOnly", {Unit(10, 2), Hub(10, {6})}, 5, 20, {{2, "@10"}}},
        ScanCase{"UnitAnsweringOnlyTheSecondQueryIsRecorded",
                 {Unit(10, 9, 2), Unit(11, 8, 3)},
                 5,
                 20,
                 {{9, "@10"}}},
        ScanCase{"DevicesOutsideTheRangeAreNotProbed",
                 {Unit(4, 1), Unit(10, 2), Hub(21, {3})},
                 5,
                 20,
                 {{2, "@10"}}}),
    [](const testing::TestParamInfo<ScanCase>& param) { return std::string(param.param.name); });

TEST(UnitScanTest, HostAcceptingBothPortsNeverSeesTheHubQuery) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    ASSERT_TRUE(bed->Add(Hub(10, {6})));
    const ScanOutcome outcome = RunUnitScan(bed->Request(10, 10), {}, {});
    EXPECT_EQ(outcome.found.units, (std::vector<FoundUnit>{{bed->At(10), 2}}));
    EXPECT_EQ(bed->UnitAt(10).AcceptCount(), 1);
    EXPECT_EQ(bed->HubAt(10).AcceptCount(), 0);
}

TEST(UnitScanTest, EachCandidateGetsTheScanExchangeOnAFreshConnection) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 5)));
    ASSERT_TRUE(bed->Add(Hub(11, {7})));
    const ScanOutcome outcome = RunUnitScan(bed->Request(9, 12), {}, {});
    ASSERT_EQ(outcome.found.units.size(), 1u);

    // The unit: local address frame (this computer's address), query, greeting, query.
    rusim::UnitSim& unit = bed->UnitAt(10);
    EXPECT_EQ(unit.AcceptCount(), 1);
    ASSERT_TRUE(unit.WaitForDisconnection(2s));
    std::vector<proto::Frame> expected = {proto::LocalAddress(0x01, bed->Ns().HostAddress()),
                                          proto::UnitNumberQuery(), proto::LinkGreeting(0x01),
                                          proto::UnitNumberQuery()};
    EXPECT_EQ(unit.ReceivedFrames(), expected);
    // The HB7000: one state poll.
    rusim::HubSim& hub = bed->HubAt(11);
    EXPECT_EQ(hub.AcceptCount(), 1);
    EXPECT_EQ(hub.ReceivedFrames(), std::vector<proto::Frame>{proto::HubStatePoll()});
    ASSERT_TRUE(hub.WaitForDisconnection(2s));

    // A second scan connects anew.
    RunUnitScan(bed->Request(9, 12), {}, {});
    EXPECT_EQ(unit.AcceptCount(), 2);
    EXPECT_EQ(hub.AcceptCount(), 2);
}

TEST(UnitScanTest, SkipsEveryAddressOfThisComputer) {
    REQUIRE_SCAN_BED(bed);
    // This computer's ends of the test network, each with a port 3000 that answers like an
    // HB7000 (a running hub's own listener would be taken for one) and a port 8888.
    const std::string own = bed->Ns().HostAddress();
    const std::string second = bed->At(3);
    ASSERT_TRUE(bed->Ns().AddHostAddress(second));
    std::vector<std::unique_ptr<rusim::Peer>> ownPeers;
    for (const std::string& address : {own, second}) {
        auto hub = std::make_unique<rusim::HubSim>(rusim::HubConfig{.address = address});
        hub->SetUnitState(1, rusim::kHubUnitOnline);
        ASSERT_TRUE(hub->Start());
        ownPeers.push_back(std::move(hub));
    }
    auto ownUnit =
        std::make_unique<rusim::UnitSim>(rusim::UnitConfig{.address = second, .unitNumber = 9});
    ASSERT_TRUE(ownUnit->Start());
    ASSERT_TRUE(bed->Add(Hub(10, {5})));

    ScanRequest request = bed->Request(1, 12);
    request.localAddresses.push_back(second);
    const ScanOutcome outcome = RunUnitScan(request, {}, {});

    for (const auto& peer : ownPeers)
        EXPECT_EQ(peer->AcceptCount(), 0) << peer->Address();
    EXPECT_EQ(ownUnit->AcceptCount(), 0);
    EXPECT_EQ(outcome.found.skippedOwnAddresses, (std::vector<std::string>{own, second}));
    EXPECT_EQ(outcome.found.hubReportedSlots, std::vector<std::uint16_t>{5});
    EXPECT_EQ(outcome.found.hubAddress, bed->At(10));
    EXPECT_TRUE(outcome.found.units.empty());
}

TEST(UnitScanTest, BlankFromTakesThisComputersPrefixFromZero) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    ScanRequest request = bed->Request(0, 12);
    request.from = "";
    std::vector<ScanProgress> seen;
    const ScanOutcome outcome =
        RunUnitScan(request, [&](const ScanProgress& p) { seen.push_back(p); }, {});
    EXPECT_EQ(outcome.entries.EntryText(2), bed->At(10));
    EXPECT_EQ(outcome.found.skippedOwnAddresses, std::vector<std::string>{bed->At(1)});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 0);
    EXPECT_EQ(seen.back().last, 12);
    EXPECT_EQ(seen.back().total, 13);
    EXPECT_EQ(seen.back().finished, 13);
    EXPECT_EQ(seen.back().position, 12);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LE(seen[i - 1].position, seen[i].position);
}

TEST(UnitScanTest, StopFinishesTheCandidatesInFlightStartsNoOtherAndPlacesWhatWasFound) {
    REQUIRE_SCAN_BED(bed);
    // A quick unit, more slow units than there are TCP steps (they never tell their number, so
    // each holds a TCP step for two reads of about a second), and another quick unit after them.
    constexpr int kSlowFirst = 10;
    constexpr int kSlow = kMaxTcpSteps + 8;
    constexpr int kLate = kSlowFirst + kSlow + 10;
    ASSERT_TRUE(bed->Add(Unit(5, 3)));
    for (int i = 0; i < kSlow; ++i)
        ASSERT_TRUE(bed->Add(Unit(kSlowFirst + i, 4, 1000)));
    ASSERT_TRUE(bed->Add(Unit(kLate, 6)));
    const auto slowProbed = [&] {
        int probed = 0;
        for (int i = 0; i < kSlow; ++i)
            probed += bed->UnitAt(kSlowFirst + i).AcceptCount() > 0 ? 1 : 0;
        return probed;
    };

    // Stop once the first quick unit has been asked and (nearly) every TCP step holds a slow
    // unit: the steps stay busy for about two seconds, so the stop comes while they run.
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token cancelled) {
        for (int turn = 0; turn < 2000 && !cancelled.stop_requested(); ++turn) {
            if (bed->UnitAt(5).ReceivedFrameCount() >= 2 && slowProbed() >= kMaxTcpSteps - 2) {
                stop.request_stop();
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    const ScanOutcome outcome = RunUnitScan(bed->Request(1, kLate + 5), {}, stop.get_token());
    stopper.request_stop();
    stopper.join();

    ASSERT_TRUE(stop.stop_requested());
    EXPECT_TRUE(outcome.found.stopped);
    // What was found so far is placed; the late unit only if a step had taken it before.
    std::vector<FoundUnit> expected = {{bed->At(5), 3}};
    if (bed->UnitAt(kLate).AcceptCount() > 0)
        expected.push_back({bed->At(kLate), 6});
    EXPECT_EQ(outcome.found.units, expected);
    EXPECT_EQ(outcome.entries.EntryText(3), bed->At(5));
    // No step started after the stop: some slow units were never reached.
    EXPECT_LE(slowProbed(), kMaxTcpSteps + 1);
    // Every slow unit that was being probed was let finish: its connection is closed.
    for (int i = 0; i < kSlow; ++i) {
        rusim::UnitSim& slow = bed->UnitAt(kSlowFirst + i);
        // The simulator sees the scan's close on its own thread, a moment after the scan ends.
        if (slow.AcceptCount() > 0) {
            EXPECT_TRUE(WaitUntil([&] { return !slow.IsConnected(); }, 2000ms)) << slow.Address();
        }
    }
}

TEST(UnitScanTest, TheCallingUiThreadStaysLiveAndAPressOfStopOnItEndsTheScan) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    plat::UiThread::Init();
    const auto uiThread = std::this_thread::get_id();
    std::stop_source stop;
    bool scanning = false;
    bool pressedDuringScan = false;
    bool progressElsewhere = false;
    // Posted before the scan starts: it can only run while the scan dispatches messages.
    plat::UiThread::Post([&] {
        pressedDuringScan = scanning;
        stop.request_stop();
    });
    scanning = true;
    const ScanOutcome outcome = RunUnitScan(
        bed->Request(3, 200),
        [&](const ScanProgress&) { progressElsewhere |= std::this_thread::get_id() != uiThread; },
        stop.get_token());
    scanning = false;
    EXPECT_TRUE(pressedDuringScan);
    EXPECT_FALSE(progressElsewhere);
    EXPECT_TRUE(outcome.found.stopped);
}

TEST(UnitScanTest, CommandPrintsAFragmentTheSettingsFileReadsBack) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    ASSERT_TRUE(bed->Add(Hub(12, {4})));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunScanCommand(bed->At(5), bed->At(15), {bed->Ns().HostAddress()}, out, err), 0);

    const auto file = plat::RegFile::Parse(out.str());
    ASSERT_TRUE(file) << out.str();
    const std::string key = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";
    std::map<std::string, std::string> values;
    for (const plat::RegFileValue& v : file->FindKey(key)->values)
        values[v.name] = std::string(v.data.begin(), v.data.end() - 1);
    std::map<std::string, std::string> expected;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        expected["RU" + std::to_string(slot)] = "";
    expected["RU2"] = bed->At(10);
    expected["RU4"] = "HB";
    expected["HBIP"] = bed->At(12);
    EXPECT_EQ(values, expected);
    EXPECT_NE(err.str().find("unit 2 at " + bed->At(10)), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("HB7000 at " + bed->At(12)), std::string::npos) << err.str();
}

// Where the fragment goes cannot take it (a full disk, a closed pipe): the scan's result is
// lost, and the exit status says so instead of success.
TEST(UnitScanTest, CommandWhoseFragmentCannotBeWrittenFails) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    struct Refusing : std::streambuf {
        int_type overflow(int_type) override { return traits_type::eof(); }
    } refusing;
    std::ostream out(&refusing);
    std::ostringstream err;
    EXPECT_NE(RunScanCommand(bed->At(5), bed->At(15), {bed->Ns().HostAddress()}, out, err), 0);
    EXPECT_NE(err.str().find("unit 2 at " + bed->At(10)), std::string::npos) << err.str();
}

// A scan stopped before it covered its range found only a part: its fragment would blank the
// slots of the rest, so none is printed and the status tells the incomplete scan.
TEST(UnitScanTest, CommandStoppedPartWayPrintsNoFragmentAndFails) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    std::stop_source stop;
    stop.request_stop();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunScanCommand(bed->At(5), bed->At(15), {bed->Ns().HostAddress()}, out, err,
                             stop.get_token()),
              3);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("scan stopped"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("no fragment written"), std::string::npos) << err.str();
}

TEST(UnitScanTest, FromAboveToProbesNothing) {
    REQUIRE_SCAN_BED(bed);
    ASSERT_TRUE(bed->Add(Unit(10, 2)));
    ScanRequest request = bed->Request(10, 0);
    request.to = "";
    const ScanOutcome outcome = RunUnitScan(request, {}, {});
    EXPECT_EQ(bed->UnitAt(10).AcceptCount(), 0);
    EXPECT_EQ(outcome.entries, SlotEntries{});
    EXPECT_FALSE(outcome.found.stopped);
}

} // namespace
} // namespace tshb::test
