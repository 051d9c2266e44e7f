// A unit address that is a host name is looked up off the event loop. The hub runs in a test host
// whose name server is an address of that host's network that nobody holds, so a lookup waits
// out its time-out; meanwhile the application's frames to another unit pass as they always do,
// and the name's slot stays unlinked.
#include "hub/app_client.h"
#include "hub/host_units.h"
#include "rusim/unit_sim.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 10s;
// A frame's round trip through the hub takes about a millisecond here. A lookup on the loop would
// hold it for the name server's whole time-out (2 s, set below) on every probe of the slot.
constexpr auto kFrameBound = 700ms;
constexpr int kFrames = 40;
constexpr auto kFrameGap = 100ms;

TEST(NameLookupProgramTest, AUnitNameWhoseLookupHangsHoldsUpNoFrame) {
    std::unique_ptr<NetNs> ns;
    MakeTestHost(ns);
    if (!ns)
        return;
    const std::string program = std::string(TSHB_BIN_DIR) + "/tshb";
    ProgramHome home{"tshb-name-lookup"};

    const std::string unitAddress = HostUnitAddress(*ns, 1);
    const auto started = StartHostUnit(*ns, 1);
    ASSERT_NE(started, nullptr);
    rusim::UnitSim& unit = *started;

    // The hub's own name server: .99 of its network, which no one holds, asked once for 2 s.
    const auto resolvConf = home.Dir() / "resolv.conf";
    {
        std::ofstream out(resolvConf);
        out << "nameserver " << ns->AddressAt(99) << "\noptions timeout:2 attempts:1\n";
    }
    home.WriteSettings(
        {"\"RU0\"=\"ru-0.tshb-test\"", UnitSetting(1, unitAddress), "\"Log\"=dword:00000001"});
    NetNs::ExecOptions options = home.ExecOptions();
    options.stderrFile = home.Dir() / "hub-err";
    // In a mount namespace of its own, the hub's /etc/resolv.conf is that file.
    const auto hub = ns->Exec({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" --headless",
                               "sh", resolvConf.string(), program},
                              options);
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(unit.WaitForFrames(2, kBound)) << "unit 1 was never linked";
    AppClient app;
    ASSERT_TRUE(app.Connect(ns->Address(), 3000));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto texts = LogTexts(home.LogFile());
            return std::count(texts.begin(), texts.end(),
                              "Server accept user application connection") == 1;
        },
        kBound));

    // Four seconds of frames: every pass of slot 0 (one a second) asks for its name meanwhile.
    Clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < kFrames; ++i) {
        const auto sent = Clock::now();
        ASSERT_TRUE(app.Send({0x02, 0x01, 0x41, 0x03}));
        // The echo comes back wrapped: 02 01 1B 04, the frame, 03.
        const auto answer = app.Read(9, 5s);
        const auto took = Clock::now() - sent;
        if (answer.size() == 9 && answer[1] == 1)
            ++answered;
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(kFrameGap);
    }
    EXPECT_EQ(answered, kFrames);
    EXPECT_LT(slowest, kFrameBound)
        << "slowest round trip "
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    const auto texts = LogTexts(home.LogFile());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Address:#00 Connected"), 0);
    hub->Stop();
}

} // namespace
} // namespace tshb::test
