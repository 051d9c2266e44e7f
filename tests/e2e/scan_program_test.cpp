// `tshb --scan FROM TO`, the built program: simulated units and an HB7000 on a test host of the
// test's own, the program on the host end of its veth pair beside a running hub (the instance
// lock held), scanning only that test host's /24.
#include "hub/tshb_app.h"
#include "platform/instance_lock.h"
#include "platform/reg_file.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "service/program_run.h"
#include "support/netns.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSettingsKey = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";
// Two echo time-outs for the whole /24, the TCP steps of the few live hosts, and room to spare.
constexpr auto kScanBound = 60s;

TEST(ScanProgramTest, PrintsTheFragmentOfTheUnitsAndTheHb7000OfTheRange) {
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    const std::string program = std::string(TSHB_BIN_DIR) + "/tshb";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    std::string why;
    const auto ns = NetNs::Create(&why);
    ASSERT_NE(ns, nullptr) << why;

    // Unit 3 at .10, unit 7 at .11, an HB7000 at .20 with units 5 and 9 online.
    std::vector<std::unique_ptr<rusim::UnitSim>> units;
    std::unique_ptr<rusim::HubSim> hb7000;
    for (const int hostByte : {10, 11, 20})
        ASSERT_TRUE(ns->AddAddress(ns->AddressAt(hostByte)));
    bool started = true;
    ASSERT_TRUE(ns->RunInside([&] {
        for (const auto& [hostByte, number] : {std::pair{10, 3}, std::pair{11, 7}}) {
            units.push_back(std::make_unique<rusim::UnitSim>(
                rusim::UnitConfig{.address = ns->AddressAt(hostByte),
                                  .unitNumber = static_cast<std::uint8_t>(number)}));
            started = units.back()->Start() && started;
        }
        hb7000 = std::make_unique<rusim::HubSim>(rusim::HubConfig{.address = ns->AddressAt(20)});
        hb7000->SetUnitState(5, rusim::kHubUnitOnline);
        hb7000->SetUnitState(9, rusim::kHubUnitOnline);
        started = hb7000->Start() && started;
    }));
    ASSERT_TRUE(started);

    // A hub runs on this machine: this process holds its lock, or another one does.
    const auto lock = plat::InstanceLock::TryAcquire(CTSHBApp::kInstanceName);
    ASSERT_TRUE((lock && lock->IsHeld()) ||
                plat::InstanceLock::TryAcquire(CTSHBApp::kInstanceName) == nullptr);

    // The hosts of the test host's /24, the host end (this computer) among them.
    const ProgramRun run = RunProgram({program, "--scan", ns->AddressAt(1), ns->AddressAt(254)},
                                      kScanBound, std::vector<std::string>{"LANG=C.UTF-8"});
    ASSERT_TRUE(run.status.has_value()) << "still running\n" << run.err;
    EXPECT_EQ(*run.status, 0) << run.err;

    const auto file = plat::RegFile::Parse(run.out);
    ASSERT_TRUE(file) << run.out;
    const plat::RegFileKey* key = file->FindKey(kSettingsKey);
    ASSERT_NE(key, nullptr) << run.out;
    std::map<std::string, std::string> values;
    for (const plat::RegFileValue& v : key->values) {
        ASSERT_FALSE(v.data.empty()) << v.name;
        values[v.name] = std::string(v.data.begin(), v.data.end() - 1);
    }
    std::map<std::string, std::string> expected;
    for (int slot = 0; slot < 16; ++slot)
        expected["RU" + std::to_string(slot)] = "";
    expected["RU3"] = ns->AddressAt(10);
    expected["RU7"] = ns->AddressAt(11);
    expected["RU5"] = "HB";
    expected["RU9"] = "HB";
    expected["HBIP"] = ns->AddressAt(20);
    EXPECT_EQ(values, expected) << run.out;

    EXPECT_NE(run.err.find(ns->HostAddress() + " is this computer, not probed"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("scan done: 2 units, one HB7000"), std::string::npos) << run.err;
    for (const auto& unit : units)
        EXPECT_GE(unit->AcceptCount(), 1) << unit->Name();
}

// A scan that cannot start its worker threads (a user at its limit of processes) has scanned
// nothing: it says so and ends with its own status, and prints no fragment that a script would
// merge over the unit addresses.
TEST(ScanProgramTest, ScanThatCannotStartItsThreadsFailsWithoutAFragment) {
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << "no " << tool;
    const std::string program = std::string(TSHB_BIN_DIR) + "/tshb";
    std::string why;
    const auto ns = NetNs::Create(&why);
    ASSERT_NE(ns, nullptr) << why;
    // Root is not held to the limit: the scan runs as a user of no other process, so its main
    // thread is its one process and every thread it starts is refused.
    const std::string uid = std::to_string(61000 + ::getpid() % 4000);
    // A build with the address sanitizer checks for leaks at exit on a thread of its own, which
    // the limit refuses as well.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env{
        "LANG=C.UTF-8",
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
            "detect_leaks=0"};
    const ProgramRun run = RunProgram(
        {"/usr/bin/prlimit", "--nproc=1", "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
         "--clear-groups", program, "--scan", ns->AddressAt(3), ns->AddressAt(9)},
        kScanBound, env);
    ASSERT_TRUE(run.status.has_value()) << "still running\n" << run.err;
    EXPECT_EQ(*run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("could not start its worker threads"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the scan did not cover its range; no fragment written"),
              std::string::npos)
        << run.err;
}

} // namespace
} // namespace tshb::test
