// A machine where no echo method works: here ping sockets alone are allowed as the method, so
// unless they are on, the probe has nothing to send with.
#include "addressing/ping.h"
#include "platform/icmp_echo.h"
#include "platform/icmp_socket_echo.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {
const bool kDatagramOnly = [] {
    plat::IcmpEcho::LimitTo(plat::IcmpMethod::kDatagram);
    return true;
}();
} // namespace

TEST(PingUnavailable, SaysWhyOnceAndAnswersNoToEverything) {
    ASSERT_TRUE(kDatagramOnly);
    std::string why;
    if (plat::IcmpSocketEcho::Usable(plat::IcmpMethod::kDatagram, why))
        GTEST_SKIP() << "ping sockets are on here";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(CPing::LoadIcmp());
    EXPECT_FALSE(CPing::LoadIcmp());
    CPing ping;
    PingReply reply;
    EXPECT_FALSE(ping.Ping("127.0.0.1", reply, 3, 10, 1000, 32));
    EXPECT_FALSE(ping.PingOnce("127.0.0.1", reply, 10, 1000, 32));
    // Nothing was asked, so nothing is known about the host.
    EXPECT_EQ(ping.Probe("127.0.0.1", reply, 3, 10, 1000, 32), ProbeResult::kCannotAsk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tshb: no ICMP echo available: ping sockets are off "
              "(net.ipv4.ping_group_range); unit supervision cannot see any unit\n");
    EXPECT_EQ(plat::IcmpEcho::RequestsSent(), 0u);
}
