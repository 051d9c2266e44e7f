// Echo requests on the event loop, by each method this machine allows: answers come back
// through the loop matched to their own request, several requests are open at once, a request
// cancelled is never heard of again, and one that is not answered ends at its deadline.
#include "addressing/ping.h"
#include "platform/echo_requests.h"
#include "platform/support/test_namespace.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <ostream>
#include <unistd.h>

namespace plat {
// It has to sit in plat, beside IcmpMethod: GoogleTest finds it by argument-dependent lookup and
// then shows a parameter by its method's name.
void PrintTo(IcmpMethod method, std::ostream* os) {
    *os << IcmpMethodName(method);
}
} // namespace plat

namespace {

using namespace std::chrono_literals;
using plat::EchoAsk;
using plat::EchoRequests;
using plat::IcmpMethod;
using tshb::test::WaitUntil;

// The result stays in network byte order, the form that Send takes and that a reply's address is
// compared in. Text that does not parse gives 0.
std::uint32_t Address(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

// Starts with an ask value other than kAsked, so a callback that never ran cannot pass for a
// request that was sent.
struct Outcome {
    bool done = false;
    EchoAsk ask = EchoAsk::kCannotAsk;
    plat::EchoExchange exchange;
};

class EchoRequestsTest : public ::testing::TestWithParam<IcmpMethod> {
protected:
    void SetUp() override {
        if (GetParam() == IcmpMethod::kHelper && ::geteuid() != 0)
            GTEST_SKIP() << "the helper as built has no cap_net_raw; root lends it one";
        std::string why;
        // A skip here also skips the test body, so the tests use m_echo without checking it for
        // null.
        m_echo = EchoRequests::Open(GetParam(), why);
        if (!m_echo)
            GTEST_SKIP() << "this method is not available here: " << why;
    }

    // Sends one request whose outcome lands in `out`; the request's id.
    std::uint64_t Send(const std::string& to, std::uint32_t timeoutMs, Outcome& out) {
        std::uint64_t id = 0;
        int error = 0;
        // The callback writes through a reference to `out`, so `out` must stay where it is until
        // the request is answered, times out or is cancelled.
        const EchoAsk ask = m_echo->Send(
            Address(to), 10, timeoutMs, 32,
            [&out](EchoAsk answered, const plat::EchoExchange& exchange, int) {
                out.done = true;
                out.ask = answered;
                out.exchange = exchange;
            },
            id, error);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(ask, EchoAsk::kAsked) << "error " << error;
        return id;
    }

    std::unique_ptr<EchoRequests> m_echo;
};

TEST_P(EchoRequestsTest, AnswersComeBackOnTheLoopEachToItsOwnRequest) {
    const std::vector<std::string> hosts{"127.0.101.1", "127.0.101.2", "127.0.101.3",
                                         "127.0.101.4"};
    // A map keeps references to its elements valid while others are added, which the callbacks of
    // requests already sent depend on.
    std::map<std::string, Outcome> outcomes;
    for (const auto& host : hosts)
        Send(host, 2000, outcomes[host]);
    // The loop has not run since the sends, so all four still count as pending, however fast
    // loopback replied.
    EXPECT_EQ(m_echo->PendingCount(), hosts.size());
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& [host, out] : outcomes)
            if (!out.done)
                return false;
        return true;
    }));
    for (const auto& [host, out] : outcomes) {
        SCOPED_TRACE(host);
        EXPECT_EQ(out.ask, EchoAsk::kAsked);
        const EchoVerdict verdict =
            JudgeEcho(out.exchange.answers, out.exchange.identifier, out.exchange.sequence, 32);
        EXPECT_TRUE(verdict.good) << "error " << verdict.error;
        // Each host has its own address, so answers swapped between two requests would show up
        // here.
        EXPECT_EQ(verdict.reply.address, Address(host));
    }
    EXPECT_EQ(m_echo->PendingCount(), 0u);
}

TEST_P(EchoRequestsTest, ACancelledRequestIsNeverHeardOfAgain) {
    Outcome cancelled;
    Outcome kept;
    const std::uint64_t id = Send("127.0.101.5", 1000, cancelled);
    Send("127.0.101.6", 1000, kept);
    // Cancelled before the loop runs again, so the answer cannot have been delivered first.
    m_echo->Cancel(id);
    ASSERT_TRUE(WaitUntil([&] { return kept.done; }));
    tshb::test::SpinFor(200ms); // where the cancelled one's answer would have come
    EXPECT_FALSE(cancelled.done);
    EXPECT_EQ(m_echo->PendingCount(), 0u);
}

TEST_P(EchoRequestsTest, AnUnansweredRequestEndsAtItsDeadline) {
    std::string why;
    auto ns = tshb::test::TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    ASSERT_TRUE(ns->IgnoreEchoes(true));
    Outcome out;
    // Taken before the send, so the measured time covers the whole 500 ms timeout; the check below
    // allows it to end 50 ms early.
    const auto sentAt = std::chrono::steady_clock::now();
    Send(ns->FarAddress(), 500, out);
    ASSERT_TRUE(WaitUntil([&] { return out.done; }, 5s));
    const auto took = std::chrono::steady_clock::now() - sentAt;
    EXPECT_GE(took, 450ms);
    // A timeout still reports kAsked: the request did go out, and only the empty answer list tells
    // that nobody replied.
    EXPECT_EQ(out.ask, EchoAsk::kAsked);
    EXPECT_TRUE(out.exchange.answers.empty());
    EXPECT_FALSE(
        JudgeEcho(out.exchange.answers, out.exchange.identifier, out.exchange.sequence, 32).good);
}

// GoogleTest puts this into the test's name, so the names must be unique and free of spaces and
// punctuation.
std::string MethodName(const ::testing::TestParamInfo<IcmpMethod>& info) {
    return plat::IcmpMethodName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, EchoRequestsTest,
                         ::testing::Values(IcmpMethod::kDatagram, IcmpMethod::kRaw,
                                           IcmpMethod::kHelper),
                         MethodName);

} // namespace
