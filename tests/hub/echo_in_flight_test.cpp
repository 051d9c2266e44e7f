// A probe in flight holds up no frame: while the echo of one unit takes 900 ms to come back,
// the application's frames to the other units pass as they always do. The slow unit lives in a
// network namespace whose echoes a responder of the test answers 900 ms late; the others
// listen on loopback addresses.
#include "hub/netns_hub_fixture.h"
#include "hub/test_frames.h"
#include "platform/icmp_echo.h"
#include "platform/icmp_packet.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEchoDelay = 900ms;
// A frame's way through the hub takes well under a millisecond here; a probe that held the
// loop would hold it for most of the 900 ms. The bound is generous for a busy machine.
constexpr std::chrono::milliseconds kFrameBound = 300ms;
constexpr int kFrames = 60;
constexpr auto kFrameGap = 50ms;

// Answers the echo requests that reach its test host kEchoDelay late, in the kernel's place
// (the host's own echo answers are switched off): a raw ICMP socket of that namespace, served
// by a thread of its own whose every wait is a slice of at most 20 ms.
class DelayedEchoResponder final {
public:
    bool Start(NetNs& ns) {
        if (!ns.SetIcmpEchoIgnored(true))
            return false;
        ns.RunInside([&] { m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
        if (m_fd < 0)
            return false;
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
        return true;
    }
    ~DelayedEchoResponder() {
        m_thread = {};
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Answered() const { return m_answered.load(); }

private:
    struct Due {
        Clock::time_point at;
        sockaddr_in to;
        std::vector<std::uint8_t> reply;
    };

    void Serve(const std::stop_token& stop) {
        std::deque<Due> due;
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop.stop_requested()) {
            while (!due.empty() && due.front().at <= Clock::now()) {
                const Due& d = due.front();
                if (::sendto(m_fd, d.reply.data(), d.reply.size(), 0,
                             reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to) > 0)
                    m_answered.fetch_add(1);
                due.pop_front();
            }
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20)
                continue;
            const std::size_t header = (buffer[0] & 0x0F) * 4u;
            if (static_cast<std::size_t>(n) < header + 8 ||
                buffer[header] != plat::icmp::kTypeEchoRequest)
                continue;
            std::vector<std::uint8_t> reply(buffer.begin() + static_cast<long>(header),
                                            buffer.begin() + n);
            reply[0] = plat::icmp::kTypeEchoReply;
            reply[2] = reply[3] = 0;
            const std::uint16_t sum = plat::icmp::Checksum(reply);
            reply[2] = static_cast<std::uint8_t>(sum >> 8);
            reply[3] = static_cast<std::uint8_t>(sum & 0xFF);
            due.push_back({Clock::now() + kEchoDelay, from, std::move(reply)});
        }
    }

    int m_fd = -1;
    std::atomic<int> m_answered{0};
    std::jthread m_thread;
};

class EchoInFlightTest : public NetNsHubFixture {};

TEST_F(EchoInFlightTest, FramesToOtherUnitsPassWhileASlowEchoIsAwaited) {
    ASSERT_NE(m_ns, nullptr);
    rusim::UnitSim* slow = UnitInside(*m_ns, m_ns->Address(), 4);
    ASSERT_FALSE(HasFailure()) << "the unit did not start";
    SetUnitAddress(4, m_ns->Address());
    const std::vector<int> fast{0, 1, 2};
    for (int slot : fast)
        AddUnit(100, slot);
    // The slow unit's echoes come back 900 ms late; its TCP is as fast as any.
    DelayedEchoResponder responder;
    ASSERT_TRUE(responder.Start(*m_ns));
    StartHub("127.0.100.1");
    for (int slot : fast)
        ASSERT_TRUE(WaitLinkUp(slot)) << "slot " << slot;
    ASSERT_TRUE(WaitLinkUp(4, 15s));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    for (int slot : fast)
        ASSERT_TRUE(WaitUntil([&] { return m_units[slot]->ReceivedCount() > 0; }));

    const auto slowEchoes = m_dlg->Counters().EchoRoundTrips(4).count;
    // The application sends from a thread of its own, frame after frame, and times each one
    // until its unit has it (the units serve on their own threads too): this thread meanwhile
    // only runs the hub's event loop, whatever it is doing when a frame comes.
    std::vector<std::size_t> had;
    for (int slot : fast)
        had.push_back(m_units[slot]->ReceivedCount());
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::atomic<int> late{0};
    std::atomic<long> worstMs{0};
    std::jthread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            const auto index = static_cast<std::size_t>(i) % fast.size();
            auto& unit = *m_units[fast[index]];
            const auto frame = DataFrame(static_cast<std::uint8_t>(fast[index]), i, 8);
            const auto sentAt = Clock::now();
            if (!app.Send(frame)) {
                lost.fetch_add(1);
                break;
            }
            had[index] += frame.size();
            // Bounded: a frame not there within five seconds counts as lost.
            while (unit.ReceivedCount() < had[index] && Clock::now() - sentAt < 5s)
                std::this_thread::sleep_for(1ms);
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt)
                    .count();
            lost.fetch_add(unit.ReceivedCount() < had[index] ? 1 : 0);
            late.fetch_add(tookMs > kFrameBound.count() ? 1 : 0);
            worstMs.store(std::max(worstMs.load(), static_cast<long>(tookMs)));
            std::this_thread::sleep_for(kFrameGap);
        }
        done.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 60s));
    sender.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(late.load(), 0) << "slowest frame " << worstMs.load() << " ms";
    // The frames went while the slow unit's echoes were awaited: each pass of its slot has an
    // echo out for 900 ms of every 1.9 s, and the frames took three seconds.
    EXPECT_GE(m_dlg->Counters().EchoRoundTrips(4).count - slowEchoes, 1u);
    EXPECT_GE(responder.Answered(), 2);
    EXPECT_NE(m_dlg->GetLink(4), nullptr);
    EXPECT_EQ(slow->AcceptCount(), 1);
}

} // namespace
} // namespace tshb::test
