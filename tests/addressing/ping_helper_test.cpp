// CPing through the tshb-ping helper, the way a hub without CAP_NET_RAW and without ping
// sockets probes. This program limits the echo method to the helper before anything runs.
#include "addressing/ping.h"
#include "platform/icmp_echo.h"
#include "platform/support/test_namespace.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The initializer runs while the program's globals are being set up, before main starts the tests.
// SetUp reads the constant, which ties each test to the limit being in place.
const bool kHelperOnly = [] {
    plat::IcmpEcho::LimitTo(plat::IcmpMethod::kHelper);
    return true;
}();

class PingHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kHelperOnly);
        // This comes before the load, so a run without root is reported as skipped instead of
        // failed, and the test body does not run.
        if (!tshb::test::IsRoot())
            GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
        ASSERT_TRUE(CPing::LoadIcmp()) << "the helper next to this program should serve";
    }
};

} // namespace

TEST_F(PingHelperTest, LoopbackAndNames) {
    CPing ping;
    PingReply reply;
    EXPECT_TRUE(ping.Ping("127.0.0.1", reply, 1, 10, 1000, 32));
    EXPECT_EQ(reply.address, inet_addr("127.0.0.1"));
    EXPECT_TRUE(ping.PingOnce("localhost", reply, 100, 1000, 0));
    // Read after the successful probes, so the comparison below covers just the two refused calls,
    // the broadcast text and zero attempts. Both must fail without sending.
    const std::uint64_t before = plat::IcmpEcho::RequestsSent();
    EXPECT_FALSE(ping.Ping("255.255.255.255", reply, 3, 10, 1000, 32));
    EXPECT_FALSE(ping.Ping("127.0.0.1", reply, 0, 10, 1000, 32));
    EXPECT_EQ(plat::IcmpEcho::RequestsSent(), before);
}

TEST_F(PingHelperTest, EightThreadsAtOnceAllSucceed) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&good, t] {
            CPing ping;
            const std::string host = "127.0.9." + std::to_string(t + 1);
            for (int round = 0; round < 10; ++round) {
                PingReply reply;
                good += ping.Ping(host, reply, 1, 10, 2000, 32) &&
                                reply.address == inet_addr(host.c_str())
                            ? 1
                            : 0;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 80);
}

TEST_F(PingHelperTest, SilentHostWaitsTheTimeOut) {
    std::string why;
    auto ns = tshb::test::TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    CPing ping;
    PingReply reply;
    // An answer here shows that the far host is reachable, so the later failure comes from the
    // ignored echoes.
    ASSERT_TRUE(ping.Ping(ns->FarAddress(), reply, 1, 10, 2000, 32));
    ASSERT_TRUE(ns->IgnoreEchoes(true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping.PingOnce(ns->FarAddress(), reply, 10, 500, 32));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}
