#include "addressing/ping.h"
#include "platform/icmp_echo.h"
#include "platform/stop_context.h"
#include "platform/support/test_namespace.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using plat::IcmpEcho;
using tshb::test::TestNamespace;

namespace {

class PingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CPing::LoadIcmp())
            GTEST_SKIP() << "no ICMP echo method on this machine (the reason is on stderr)";
    }
    CPing m_ping;
    PingReply m_reply;
};

// "127.0.0.1" padded with spaces, which the dotted-address reading ignores, to `length`.
std::string PaddedLoopback(std::size_t length) {
    std::string text = "127.0.0.1";
    text.resize(length, ' ');
    return text;
}

// A name the resolver refuses without asking any server: one label longer than 63 characters.
const std::string kUnresolvable = std::string(70, 'x') + ".test";

} // namespace

TEST_F(PingTest, LoopbackAnswersWithTheCallersValues) {
    struct Case {
        int attempts;
        std::uint8_t ttl;
        std::uint32_t timeoutMs;
        std::uint8_t dataSize;
    };
    // The reconnect loop, its slow-probe variant, the Backup Slave, and the payload extremes.
    const Case cases[] = {{3, 10, 1000, 32},
                          {6, 10, 12000, 32},
                          {2, 100, 1000, 32},
                          {1, 10, 800, 0},
                          {1, 1, 800, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dataSize));
        m_reply = PingReply{};
        ASSERT_TRUE(m_ping.Ping("127.0.0.1", m_reply, c.attempts, c.ttl, c.timeoutMs, c.dataSize));
        EXPECT_EQ(m_reply.address, inet_addr("127.0.0.1"));
        EXPECT_EQ(CPing::LastError(), 0u);
    }
    EXPECT_TRUE(m_ping.PingOnce("127.0.7.9", m_reply, 10, 800, 32)); // the scan's single echo
    EXPECT_EQ(m_reply.address, inet_addr("127.0.7.9"));
    EXPECT_TRUE(m_ping.PingOnce("localhost", m_reply, 10, 800, 32)); // a host name
}

TEST_F(PingTest, SendsOnlyTheAttemptsItNeeds) {
    struct Case {
        int attempts;
        bool answered;
        std::uint64_t echoes;
    };
    const Case cases[] = {{-1, false, 0}, {0, false, 0}, {1, true, 1}, {3, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        const std::uint64_t before = IcmpEcho::RequestsSent();
        EXPECT_EQ(m_ping.Ping("127.0.0.1", m_reply, c.attempts, 10, 1000, 32), c.answered);
        EXPECT_EQ(IcmpEcho::RequestsSent() - before, c.echoes);
    }
}

TEST_F(PingTest, HostTextsThatSendNothing) {
    struct Case {
        const char* name;
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {"255 characters fit", PaddedLoopback(255), true},
        {"256 characters do not", PaddedLoopback(256), false},
        {"the broadcast text is a name, and no host", "255.255.255.255", false},
        {"unresolvable name", kUnresolvable, false},
        {"empty", "", false},
        // On this platform an echo to 0.0.0.0 would reach this very machine.
        {"this network stands for no host", "0.0.0.0", false},
        {"nor in its short form", "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = IcmpEcho::RequestsSent();
        m_reply = PingReply{0xDEAD, 0xBEEF};
        EXPECT_EQ(m_ping.Probe(c.host, m_reply, 1, 10, 1000, 32),
                  c.answered ? ProbeResult::kAnswered : ProbeResult::kNoAnswer);
        EXPECT_EQ(IcmpEcho::RequestsSent() - before, c.answered ? 1u : 0u);
        if (!c.answered) {
            EXPECT_EQ(m_reply.address, 0xDEADu); // untouched unless good
            EXPECT_EQ(m_reply.roundTripMs, 0xBEEFu);
        }
    }
}

TEST_F(PingTest, EightThreadsAtOnceAllSucceed) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&good, t] {
            CPing ping; // each probing thread has its own, as the hub's do
            const std::string host = "127.0.8." + std::to_string(t + 1);
            for (int round = 0; round < 10; ++round) {
                PingReply reply;
                if (ping.Ping(host, reply, 1, 10, 2000, 32) &&
                    reply.address == inet_addr(host.c_str()))
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 80);
}

// A host that exists but drops echo requests: the probe waits its time-out, then says no.
TEST_F(PingTest, SilentHostWaitsTheTimeOutPerAttempt) {
    std::string why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    const std::string far = ns->FarAddress();
    ASSERT_TRUE(m_ping.Ping(far, m_reply, 1, 10, 2000, 32)) << "the test host should answer";
    ASSERT_TRUE(ns->IgnoreEchoes(true));

    const std::uint64_t before = IcmpEcho::RequestsSent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_ping.Ping(far, m_reply, 2, 10, 400, 32));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(IcmpEcho::RequestsSent() - before, 2u);
    // Not a speed check: a probe that gave up before its time-out could miss a slow unit.
    EXPECT_GE(waited, std::chrono::milliseconds(800));

    ASSERT_TRUE(ns->IgnoreEchoes(false));
    EXPECT_TRUE(m_ping.PingOnce(far, m_reply, 10, 2000, 32));
    EXPECT_EQ(m_reply.address, inet_addr(far.c_str()));
}

// The hub ends its supervision threads with a stop request: a probe in a long wait on a silent
// host gives up at once instead of holding the hub's exit for its whole time-out.
TEST_F(PingTest, StopRequestEndsTheWaitAndSendsNoFurtherAttempt) {
    std::string why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    const std::string far = ns->FarAddress();
    ASSERT_TRUE(ns->IgnoreEchoes(true));
    const std::uint64_t before = IcmpEcho::RequestsSent();
    std::atomic<bool> answered{true};
    std::atomic<bool> started{false};
    const auto start = std::chrono::steady_clock::now();
    std::jthread prober([&](std::stop_token stop) {
        plat::ScopedStopToken current(stop);
        started = true;
        CPing ping;
        PingReply reply;
        answered = ping.Ping(far, reply, 6, 10, 12000, 32);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    prober.request_stop();
    prober.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(IcmpEcho::RequestsSent() - before, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(12000));
}

TEST(PingLoad, EveryCallGivesTheFirstAnswer) {
    const bool first = CPing::LoadIcmp();
    std::atomic<int> same{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { same += CPing::LoadIcmp() == first ? 1 : 0; });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(same.load(), 8);
}
