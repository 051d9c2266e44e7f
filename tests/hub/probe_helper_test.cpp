// Unit supervision through the tshb-ping helper, the way a hub without CAP_NET_RAW and without
// ping sockets probes: a helper that dies is the probe's trouble, not the units'. No link is
// dropped for it, and the probe serves again once the helper is back. This program limits the
// echo method to the helper before anything runs.
#include "hub/hub_fixture.h"
#include "platform/echo_requests.h"
#include "platform/icmp_echo.h"
#include "supervision/unit_supervision.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

const bool kHelperOnly = [] {
    plat::IcmpEcho::LimitTo(plat::IcmpMethod::kHelper);
    return true;
}();

// More than two passes of the reconnect loop.
constexpr auto kTwoPasses = 2200ms;

// The running (not yet reaped, not dead) tshb-ping children of this process.
std::vector<pid_t> LiveHelpers() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        char state = 0;
        long parent = 0;
        if (stat.substr(open + 1, close - open - 1) == "tshb-ping" &&
            std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == ::getpid() && state != 'Z' && state != 'X')
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class ProbeHelperTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        ASSERT_TRUE(kHelperOnly);
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
        ASSERT_TRUE(IcmpAvailable()) << "the helper next to this program should serve";
    }
};

TEST_F(ProbeHelperTest, AKilledHelperDropsNoLinkAndTheProbeServesAgain) {
    SetNumber("Log", 1);
    auto& unit = AddUnit(176, 2);
    StartHub("127.0.176.1");
    ASSERT_TRUE(WaitLinkUp(2));
    const auto link = m_dlg->GetLink(2);

    // The hub's own helper (the one its unit supervision reads on the event loop), killed
    // three times, each time as soon as its successor runs: with the helper just started
    // again, the probes that find it gone again must wait for the next one.
    const auto hubHelper = [&] {
        const plat::EchoRequests* echo = m_dlg->Supervision()->Echo();
        return echo == nullptr ? pid_t{-1} : echo->HelperProcessId();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WaitUntil([&] { return hubHelper() > 0; }, 10s));
        const pid_t old = hubHelper();
        const auto live = LiveHelpers();
        ASSERT_NE(std::find(live.begin(), live.end(), old), live.end());
        siginfo_t info{};
        ASSERT_EQ(::kill(old, SIGKILL), 0); // our own child
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOWAIT), 0);
        ASSERT_TRUE(WaitUntil([&] { return hubHelper() > 0 && hubHelper() != old; }, 10s));
    }
    SpinFor(kTwoPasses);
    EXPECT_EQ(m_dlg->GetLink(2).get(), link.get());
    EXPECT_EQ(unit.AcceptCount(), 1);
    EXPECT_TRUE(LogTextsWith("Connection closed").empty());

    // The probe sees again: a unit configured now is found and connected.
    AddUnit(176, 5);
    m_dlg->ReloadUnitAddresses();
    EXPECT_TRUE(WaitLinkUp(5));
    EXPECT_EQ(m_dlg->GetLink(2).get(), link.get());
}

} // namespace
} // namespace tshb::test
