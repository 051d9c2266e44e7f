// `tshb --scan FROM TO`, the built program: simulated units and an HB7000 on a test host of the
// test's own, the program on the host end of its veth pair beside a running hub (the instance
// lock held), scanning only that test host's /24.
#include "hub/tshb_app.h"
#include "platform/instance_lock.h"
#include "platform/reg_file.h"
#include "protocol/frames.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "service/program_run.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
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

// The REGEDIT4 fragment's values, or nothing when out holds none.
std::optional<std::map<std::string, std::string>> FragmentValues(const std::string& out) {
    const auto file = plat::RegFile::Parse(out);
    if (!file)
        return std::nullopt;
    const plat::RegFileKey* key = file->FindKey(kSettingsKey);
    if (key == nullptr)
        return std::nullopt;
    std::map<std::string, std::string> values;
    for (const plat::RegFileValue& v : key->values)
        values[v.name] =
            v.data.empty() ? std::string() : std::string(v.data.begin(), v.data.end() - 1);
    return values;
}

struct HostNameCase {
    const char* name;
    const char* resolvesTo; // what /etc/hosts gives for the host name; empty: no entry
    friend void PrintTo(const HostNameCase& c, std::ostream* os) { *os << c.name; }
};

class ScanHostNameTest : public ::testing::TestWithParam<HostNameCase> {};

// On a test host whose network is the veth pair with its default route, a scan with a blank
// FROM takes that network, and the unit it finds is told the address of the connection to it,
// whatever the host name resolves to: a loopback address, as on Debian and many containers, or
// nothing at all. The program gets a host name and an /etc/hosts of its own (UTS and mount
// namespaces of its own); a lookup that asks a name server could only reach the test host's own
// loopback.
TEST_P(ScanHostNameTest,
       BlankFromScansTheDefaultRoutesNetworkAndTellsTheUnitItsConnectionsAddress) {
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    for (const char* tool : {"/usr/bin/unshare", "/bin/sh"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << "no " << tool;
    const HostNameCase& c = GetParam();
    const std::string program = std::string(TSHB_BIN_DIR) + "/tshb";
    std::string why;
    const auto ns = NetNs::Create(&why);
    ASSERT_NE(ns, nullptr) << why;
    ASSERT_TRUE(ns->AddDefaultRoute());

    // Unit 3 on the network beside the test host.
    const std::string unitAddress = ns->AddressAt(10);
    ASSERT_TRUE(ns->AddHostAddress(unitAddress));
    rusim::UnitSim unit(rusim::UnitConfig{.address = unitAddress, .unitNumber = 3});
    ASSERT_TRUE(unit.Start());

    ProgramHome home("tshb-scan-name");
    constexpr const char* kHostName = "tshb-scan-host";
    const auto hosts = home.Dir() / "hosts";
    const auto resolver = home.Dir() / "resolv.conf";
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n";
        if (*c.resolvesTo != '\0')
            out << c.resolvesTo << " " << kHostName << "\n";
        std::ofstream(resolver) << "nameserver 127.0.0.1\n";
    }
    const std::string setUp =
        "echo " + std::string(kHostName) +
        " >/proc/sys/kernel/hostname && mount --bind \"$1\" /etc/hosts && "
        "{ [ ! -e /etc/resolv.conf ] || mount --bind \"$2\" /etc/resolv.conf; } && shift 2 && "
        "exec \"$@\"";
    NetNs::ExecOptions options = home.ExecOptions();
    options.stdoutFile = home.Dir() / "out";
    options.stderrFile = home.Dir() / "err";
    auto scan = ns->Exec({"/usr/bin/unshare", "--uts", "--mount", "--propagation", "private",
                          "/bin/sh", "-c", setUp, "sh", hosts.string(), resolver.string(), program,
                          "--scan", "", ns->AddressAt(12)},
                         options);
    ASSERT_NE(scan, nullptr);
    const auto status = scan->Wait(kScanBound);
    const std::string out = ReadAll(options.stdoutFile);
    const std::string err = ReadAll(options.stderrFile);
    ASSERT_TRUE(status.has_value()) << "still running\n" << err;
    EXPECT_EQ(*status, 0) << err;

    const auto values = FragmentValues(out);
    ASSERT_TRUE(values) << out << err;
    EXPECT_EQ(values->at("RU3"), unitAddress) << out << err;
    EXPECT_NE(err.find(ns->Address() + " is this computer, not probed"), std::string::npos) << err;
    // The unit hears the test host's end of the connection, the address it would answer.
    ASSERT_GE(unit.ReceivedFrameCount(), 1u);
    EXPECT_EQ(unit.ReceivedFrames().front(), proto::LocalAddress(0x01, ns->Address()));
}

INSTANTIATE_TEST_SUITE_P(HostNames, ScanHostNameTest,
                         ::testing::Values(HostNameCase{"ResolvesTo127011", "127.0.1.1"},
                                           HostNameCase{"ResolvesTo127001", "127.0.0.1"},
                                           HostNameCase{"DoesNotResolve", ""}),
                         [](const ::testing::TestParamInfo<HostNameCase>& p) {
                             return std::string(p.param.name);
                         });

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
        "LANG=C.UTF-8", std::string("ASAN_OPTIONS=") +
                            (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0"};
    const ProgramRun run = RunProgram({"/usr/bin/prlimit", "--nproc=1", "/usr/bin/setpriv",
                                       "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                       program, "--scan", ns->AddressAt(3), ns->AddressAt(9)},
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
