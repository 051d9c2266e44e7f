/*
 * Sends real echo requests through the kernel and checks what comes back: over loopback, inside a
 * fresh network namespace, and across a link into one. Tests that depend on raw sockets or a
 * namespace skip where the machine doesn't offer them. Answers are judged by one shared helper,
 * except in the concurrent test, which counts good rounds. One test also looks at the request
 * itself, from a second thread listening in the target namespace. The last test covers the choice
 * of method, not an exchange.
 */
#include "platform/icmp_echo.h"
#include "platform/icmp_socket_echo.h"
#include "platform/support/test_namespace.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using plat::IcmpMethod;
using plat::IcmpSocketEcho;
using tshb::test::TestNamespace;

namespace {

// The result is in network byte order, as in_addr holds it, so it compares directly with an
// answer's address.
std::uint32_t Address(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

// Checks one exchange's answer as the hub's probe will judge it.
void ExpectEchoed(const plat::EchoExchange& exchange, const std::string& from, std::uint32_t size) {
    // A failed ASSERT leaves only this helper, not the calling test; it stands first because
    // answers[0] needs an element.
    ASSERT_EQ(exchange.answers.size(), 1u);
    const auto& answer = exchange.answers[0];
    EXPECT_EQ(answer.identifier, exchange.identifier);
    EXPECT_EQ(answer.sequence, exchange.sequence);
    EXPECT_EQ(answer.status, plat::icmp::kStatusSuccess);
    EXPECT_EQ(answer.dataSize, size);
    EXPECT_TRUE(answer.payloadIntact);
    EXPECT_EQ(answer.address, Address(from));
}

// Watches, from inside a test namespace, for the next echo request that arrives there, and
// notes the TTL and payload size it came with.
class RequestWatcher {
public:
    explicit RequestWatcher(const TestNamespace& ns) {
        // The thread uses ns only before it sets m_ready, and the constructor waits for that, so
        // the reference isn't used after construction.
        m_thread = std::thread([this, &ns] {
            int fd = -1;
            // A network namespace belongs to a thread: the socket opened here listens in ns while
            // the test's own thread stays where it was.
            if (ns.EnterOnThisThread())
                fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            // Set on failure too, or the constructor would spin forever. On success the socket is
            // already open, so a request sent after construction is queued even before the first
            // poll.
            m_ready = true;
            if (fd < 0)
                return;
            std::uint8_t packet[2048];
            // Bounds the later join: without a request the thread ends after about five seconds,
            // checking the clock between polls of 100 ms.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1)
                    continue;
                const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
                // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. If recv
                // yields nothing, ihl is 0 and the length check below fails before the packet is
                // read.
                const std::size_t ihl = n > 0 ? (packet[0] & 0x0F) * 4U : 0;
                // Type 8 is an echo request; other ICMP traffic is passed over.
                if (n >= static_cast<ssize_t>(ihl + 8) && packet[ihl] == 8) {
                    // Byte 8 of an IPv4 header is the TTL as it arrived.
                    m_ttl = packet[8];
                    // With a 20-byte payload, 48 bytes arrive: 48 - 20 - 8 = 20.
                    m_size = static_cast<int>(n) - static_cast<int>(ihl) - 8;
                    break;
                }
            }
            ::close(fd);
        });
        while (!m_ready)
            std::this_thread::yield();
    }
    // Joins if Ttl() hasn't, since destroying a joinable std::thread ends the process.
    ~RequestWatcher() {
        if (m_thread.joinable())
            m_thread.join();
    }
    RequestWatcher(const RequestWatcher&) = delete;
    RequestWatcher& operator=(const RequestWatcher&) = delete;
    // Blocks until a request was seen or the watch ran out; -1 then means none was seen.
    int Ttl() {
        if (m_thread.joinable())
            m_thread.join();
        return m_ttl;
    }
    // Doesn't wait, so the value is settled only after Ttl() has joined the thread.
    int Size() const { return m_size; }

private:
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_ttl{-1};
    std::atomic<int> m_size{-1};
    std::thread m_thread;
};

} // namespace

TEST(IcmpRawSocket, EchoesFromLoopbackForEverySize) {
    std::string why;
    if (!IcmpSocketEcho::Usable(IcmpMethod::kRaw, why))
        GTEST_SKIP() << "raw ICMP sockets: " << why;
    IcmpSocketEcho echo(IcmpMethod::kRaw);
    // 255 is the largest size a std::uint8_t can carry. The loop uses int so that the trace prints
    // a number, not a character.
    for (int size : {0, 1, 32, 255}) {
        SCOPED_TRACE(size);
        plat::EchoExchange exchange;
        int error = 0;
        ASSERT_EQ(echo.Exchange(Address("127.0.0.1"), 10, 2000, static_cast<std::uint8_t>(size),
                                exchange, error),
                  plat::EchoAsk::kAsked)
            << error;
        ExpectEchoed(exchange, "127.0.0.1", static_cast<std::uint32_t>(size));
    }
}

TEST(IcmpRawSocket, ConcurrentExchangesKeepTheirOwnAnswers) {
    std::string why;
    if (!IcmpSocketEcho::Usable(IcmpMethod::kRaw, why))
        GTEST_SKIP() << "raw ICMP sockets: " << why;
    IcmpSocketEcho echo(IcmpMethod::kRaw);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string target = "127.0.5." + std::to_string(t + 1);
            for (int round = 0; round < 10; ++round) {
                plat::EchoExchange exchange;
                int error = 0;
                // Every raw socket sees all eight threads' replies: each must keep its own.
                if (echo.Exchange(Address(target), 10, 2000, 32, exchange, error) ==
                        plat::EchoAsk::kAsked &&
                    exchange.answers.size() == 1 &&
                    exchange.answers[0].address == Address(target) &&
                    exchange.answers[0].sequence == exchange.sequence)
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 8 threads * 10 rounds; a single lost, doubled or mixed-up answer lowers the count.
    EXPECT_EQ(good.load(), 80);
}

TEST(IcmpDatagramSocket, FollowsPingGroupRange) {
    std::string why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    // A fresh namespace has ping sockets off, as this machine may have: the reason is named.
    bool offBefore = false;
    std::string reason;
    // Entering the namespace lasts for the thread's lifetime, so a short-lived one does it.
    // Joining at once makes offBefore and reason readable here; if entering fails, offBefore stays
    // false and the check below reports it.
    std::thread([&] {
        if (ns->EnterOnThisThread())
            offBefore = !IcmpSocketEcho::Usable(IcmpMethod::kDatagram, reason);
    }).join();
    EXPECT_TRUE(offBefore);
    EXPECT_EQ(reason, "ping sockets are off (net.ipv4.ping_group_range)");

    // The range is kept per network namespace, so the machine's own setting is untouched.
    ASSERT_TRUE(ns->Exec("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
    plat::EchoExchange exchange;
    bool sent = false;
    std::thread([&] {
        if (!ns->EnterOnThisThread() || !IcmpSocketEcho::Usable(IcmpMethod::kDatagram, reason))
            return;
        IcmpSocketEcho echo(IcmpMethod::kDatagram);
        int error = 0;
        sent = echo.Exchange(Address("127.0.0.1"), 10, 2000, 32, exchange, error) ==
               plat::EchoAsk::kAsked;
    }).join();
    ASSERT_TRUE(sent);
    ExpectEchoed(exchange, "127.0.0.1", 32);
}

TEST(IcmpRawSocket, RequestCarriesTheTtlAndPayload) {
    std::string why;
    if (!IcmpSocketEcho::Usable(IcmpMethod::kRaw, why))
        GTEST_SKIP() << "raw ICMP sockets: " << why;
    auto ns = TestNamespace::Create(why);
    if (!ns)
        GTEST_SKIP() << why;
    IcmpSocketEcho echo(IcmpMethod::kRaw);
    // Must come before the exchange: its constructor returns only once the listening thread is set
    // up.
    RequestWatcher watcher(*ns);
    plat::EchoExchange exchange;
    int error = 0;
    ASSERT_EQ(echo.Exchange(Address(ns->FarAddress()), 37, 2000, 20, exchange, error),
              plat::EchoAsk::kAsked);
    EXPECT_EQ(watcher.Ttl(), 37); // one veth hop: nothing on the way lowers it
    EXPECT_EQ(watcher.Size(), 20);
    ExpectEchoed(exchange, ns->FarAddress(), 20);
}

TEST(IcmpEchoSelection, RestrictedToOneMethodByTheCommandLine) {
    // The limit is set through a static call, not passed to OpenBest, so it has to come first.
    plat::IcmpEcho::LimitTo(IcmpMethod::kDatagram);
    std::string why;
    auto echo = plat::IcmpEcho::OpenBest(why);
    std::string direct;
    // Whether ping sockets are on depends on the machine, so both outcomes are tested. With one
    // method allowed, the reason for failing must be that method's own, word for word.
    if (IcmpSocketEcho::Usable(IcmpMethod::kDatagram, direct)) {
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->Method(), IcmpMethod::kDatagram);
    } else {
        EXPECT_EQ(echo, nullptr);
        EXPECT_EQ(why, direct);
    }
    plat::IcmpEcho::LimitTo(std::nullopt);
}
