// A unit or HB7000 that keeps its connection and answers echoes but stops reading: its link is
// reset once the peer has acknowledged no byte for a while, the application's frames for every
// other unit and its hub commands carry on meanwhile, and the link comes back when the peer reads
// again. A slow peer that still reads is never taken for a stuck one.
#include "hub/hub_address_frames.h"
#include "hub/hub_fixture.h"
#include "hub/netns_hub_fixture.h"
#include "hub/test_frames.h"
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <linux/tcp.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A small peer receive buffer: the hub's bytes pile up on its own side soon, and a slow reader's
// window reopens in steps of a few hundred bytes, as with a device that has little memory.
constexpr int kSmallReceiveBuffer = 4096;
// Segments as on the units' Ethernet: with loopback's 64 KiB ones the hub's socket would buffer
// a megabyte or more for a peer that does not read, and filling it at the hub's pace would take
// half a minute.
constexpr int kEthernetSegment = 1460;
constexpr int kOtherSlot = 5;

std::size_t CountOf(const Bytes& stream, const Bytes& frame) {
    std::size_t n = 0;
    for (auto it = stream.begin();
         (it = std::search(it, stream.end(), frame.begin(), frame.end())) != stream.end();
         it += static_cast<long>(frame.size()))
        ++n;
    return n;
}

std::string SlotText(int slot) {
    char text[32];
    std::snprintf(text, sizeof text, "Address:#%02d ", slot);
    return text;
}

// stderr lines that name the slot as a reset stuck link.
std::size_t StuckLines(const std::string& err, int slot) {
    const std::regex line("tshb: unit link of slot " + std::to_string(slot) + " [^\n]*resetting");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()));
}

class StuckLinkTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        if (!IcmpAvailable())
            GTEST_SKIP() << "no ICMP echo on this machine: the hub cannot see units";
    }

    // The peer the stuck or slow link goes to: a unit in `slot`, or an HB7000 (slot 16) with
    // unit `slot` behind it. Started with a small receive buffer.
    rusim::Peer& AddPeer(int block, int viaHubSlot, bool hb7000) {
        rusim::Peer* peer = nullptr;
        if (hb7000) {
            rusim::HubConfig cfg;
            cfg.address = "127.0." + std::to_string(block) + ".2";
            m_hub = std::make_unique<rusim::HubSim>(cfg);
            SetUnitAddress(16, cfg.address);
            SetUnitAddress(viaHubSlot, "HB");
            SetUnitAddress(viaHubSlot + 1, "HB");
            peer = m_hub.get();
        } else {
            peer = &AddUnit(block, viaHubSlot, UnitOptions{.start = false});
        }
        peer->SetReceiveBuffer(kSmallReceiveBuffer);
        peer->SetMaxSegment(kEthernetSegment);
        EXPECT_TRUE(peer->Start());
        return *peer;
    }

    // Starts the hub with the log on and waits for both links and their handshakes.
    void StartWithLinks(int block, int linkSlot, rusim::Peer& peer, rusim::Peer& other) {
        SetNumber("Log", 1);
        StartHub("127.0." + std::to_string(block) + ".1");
        ASSERT_TRUE(WaitLinkUp(linkSlot));
        ASSERT_TRUE(WaitLinkUp(kOtherSlot));
        ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedFrameCount() >= 2; }));
        ASSERT_TRUE(WaitUntil([&] { return other.ReceivedFrameCount() >= 2; }));
        ASSERT_TRUE(ConnectApp(m_app));
        other.ClearReceived();
        peer.ClearReceived();
    }

    AppClient m_app;
    std::unique_ptr<rusim::HubSim> m_hub;
};

struct StuckCase {
    const char* name;
    bool hb7000;  // the peer that stops reading is the HB7000
    int block;    // 127.0.<block>.x
    int target;   // the slot the application writes to
    int linkSlot; // the slot of the link that gets stuck
};

void PrintTo(const StuckCase& c, std::ostream* os) {
    *os << c.name;
}

class StuckPeerTest : public StuckLinkTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckPeerTest, APeerThatStopsReadingIsResetWhileTheOthersCarryOn) {
    const StuckCase& c = GetParam();
    rusim::Peer& peer = AddPeer(c.block, c.target, c.hb7000);
    rusim::UnitSim& other = AddUnit(c.block, kOtherSlot);
    StartWithLinks(c.block, c.linkSlot, peer, other);
    peer.SetReading(false);

    // Far more than the link's queue and socket buffers hold for the stuck peer, between
    // numbered frames for the other unit and hub commands.
    constexpr int kRounds = 150;
    constexpr int kAsks = 15;
    std::vector<proto::Frame> toOther;
    bool sent = true;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kRounds && sent; ++i) {
        sent = m_app.Send(DataFrame(static_cast<std::uint8_t>(c.target), i, 1024));
        toOther.push_back(DataFrame(kOtherSlot, i, 2));
        sent = sent && m_app.Send(toOther.back());
        if (i % (kRounds / kAsks) == 0)
            sent = sent && m_app.Send(kAskHubAddress);
    }
    // The other unit gets every frame, in order, and every hub command is answered.
    const bool allOther =
        WaitUntil([&] { return other.ReceivedFrameCount() >= toOther.size(); }, 30s);
    Bytes fromHub;
    const bool allAnswers = WaitUntil(
        [&] {
            const Bytes more = m_app.Read(0, 10ms);
            fromHub.insert(fromHub.end(), more.begin(), more.end());
            return CountOf(fromHub, kActiveReply) >= kAsks;
        },
        10s);
    // The stuck link was reset: logged closed, and one stderr line per reset.
    const std::string closed = SlotText(c.linkSlot) + "Connection closed";
    const bool reset = WaitUntil([&] { return !LogTextsWith(closed).empty(); }, 10s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t closes = LogTextsWith(closed).size();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(allOther) << other.ReceivedFrameCount() << " of " << toOther.size();
    EXPECT_EQ(other.ReceivedFrames(), toOther);
    EXPECT_TRUE(allAnswers) << CountOf(fromHub, kActiveReply) << " of " << kAsks;
    ASSERT_TRUE(reset);
    // The hub goes on resetting the link while the peer does not read; a reset may fall between
    // the end of the capture and the look at the log.
    const std::size_t lines = StuckLines(err, c.linkSlot);
    EXPECT_GE(lines, 1u) << err;
    EXPECT_TRUE(lines == closes || lines + 1 == closes)
        << lines << " lines, " << closes << " closes\n"
        << err;
    EXPECT_EQ(StuckLines(err, kOtherSlot), 0u) << err;
    EXPECT_TRUE(LogTextsWith(SlotText(kOtherSlot) + "Connection closed").empty());
    // The metrics count each of those resets as stuck, none as closed by the peer.
    const auto& counters = m_dlg->Counters();
    EXPECT_GE(counters.Resets(c.linkSlot, svc::LinkReset::kStuck), lines);
    EXPECT_EQ(counters.Resets(c.linkSlot, svc::LinkReset::kClosed), 0u);
    EXPECT_EQ(counters.Resets(kOtherSlot, svc::LinkReset::kStuck), 0u);

    // Reading again: the link comes back (supervision connects again once the old one is
    // reset) and carries frames to the peer. Bounded attempts, as a reset may still be due.
    peer.SetReading(true);
    const Bytes marker = DataFrame(static_cast<std::uint8_t>(c.target), 0xBEEF, 4);
    bool arrived = false;
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        ASSERT_TRUE(WaitLinkUp(c.linkSlot));
        ASSERT_TRUE(m_app.Send(marker));
        arrived = WaitUntil(
            [&] {
                const auto frames = peer.ReceivedFrames();
                return std::find(frames.begin(), frames.end(), marker) != frames.end();
            },
            5s);
    }
    EXPECT_TRUE(arrived);
    EXPECT_GE(peer.AcceptCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Peers, StuckPeerTest,
                         ::testing::Values(StuckCase{"Unit", false, 87, 3, 3},
                                           StuckCase{"Hb7000", true, 88, 3, 16}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(StuckLinkTest, ASlowUnitThatReadsLosesNothingAndIsNeverReset) {
    constexpr int kBlock = 89;
    constexpr int kSlow = 3;
    rusim::Peer& slow = AddPeer(kBlock, kSlow, false);
    rusim::UnitSim& other = AddUnit(kBlock, kOtherSlot);
    StartWithLinks(kBlock, kSlow, slow, other);
    // One 1024-byte chunk every 200 ms: about 5 KB/s, far below what the hub offers.
    slow.SetReadPace(1024, 200ms);

    std::vector<proto::Frame> toSlow;
    std::vector<proto::Frame> toOther;
    constexpr int kFrames = 30;
    bool sent = true;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kFrames && sent; ++i) {
        toSlow.push_back(DataFrame(kSlow, i, 1000));
        toOther.push_back(DataFrame(kOtherSlot, i, 2));
        sent = m_app.Send(toSlow.back()) && m_app.Send(toOther.back());
    }
    // The hub runs on this thread: wait by spinning its event loop.
    int mostQueued = 0;
    const bool allSlow = WaitUntil(
        [&] {
            // The session is held back behind the slow unit: its link's queue is over the
            // writers' limit for most of the run.
            if (const auto link = m_dlg->GetLink(kSlow))
                mostQueued = std::max(mostQueued, link->QueuedBytes());
            return slow.ReceivedFrameCount() >= toSlow.size();
        },
        30s);
    const bool allOther =
        WaitUntil([&] { return other.ReceivedFrameCount() >= toOther.size(); }, 5s);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(sent);
    ASSERT_TRUE(allSlow) << slow.ReceivedFrameCount() << " of " << toSlow.size();
    EXPECT_GT(mostQueued, CClientSocket::kWriterHoldBack);
    EXPECT_EQ(slow.ReceivedFrames(), toSlow);
    ASSERT_TRUE(allOther);
    EXPECT_EQ(other.ReceivedFrames(), toOther);
    EXPECT_EQ(StuckLines(err, kSlow), 0u) << err;
    EXPECT_TRUE(LogTextsWith(SlotText(kSlow) + "Connection closed").empty());
    EXPECT_EQ(slow.AcceptCount(), 1);
}

// A unit in a test host of its own that accepts and never reads, while the application sends it
// far more than every buffer on the way holds. The hub's own socket may go on taking bytes for a
// while (its send buffer grows, the unit's window opens a little now and then), but that is no
// progress: the link is reset once the unit has acknowledged nothing for kStuckAfter, and a frame
// for another unit, sent behind the flood, arrives soon after that.
class StuckUnitOnNetworkTest : public NetNsHubFixture {
protected:
    using Clock = std::chrono::steady_clock;

    // What the peer of the hub's socket has acknowledged of the bytes sent to it.
    static std::uint64_t AckedBy(int fd) {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_bytes_acked
                                                                            : 0;
    }
};

TEST_F(StuckUnitOnNetworkTest, AUnitThatAcceptsAndNeverReadsIsResetSoonAfterItsLastAck) {
    constexpr int kStuckSlot = 2;
    constexpr int kFreeSlot = 1;
    constexpr std::size_t kFlood = 8u << 20;
    // The frame for the other unit goes behind this much of the flood: past the stuck link's
    // queue, so that it waits in the application's connection behind frames for the stuck unit.
    constexpr std::size_t kOtherBehind = 2u << 20;
    constexpr auto kResetBound = CClientSocket::kStuckAfter + 500ms;
    constexpr auto kArrivalBound = 3s;

    rusim::UnitSim* stuck = UnitInside(*m_ns, m_ns->Address(), kStuckSlot);
    ASSERT_NE(stuck, nullptr);
    stuck->SetReceiveBuffer(kSmallReceiveBuffer);
    rusim::UnitSim& other = AddUnit(71, kFreeSlot);
    SetUnitAddress(kStuckSlot, m_ns->Address());
    StartHub("127.0.71.1");
    ASSERT_TRUE(WaitLinkUp(kStuckSlot));
    ASSERT_TRUE(WaitLinkUp(kFreeSlot));
    ASSERT_TRUE(WaitUntil([&] { return stuck->ReceivedFrameCount() >= 2; }));
    ASSERT_TRUE(WaitUntil([&] { return other.ReceivedFrameCount() >= 2; }));
    stuck->SetReading(false);
    other.ClearReceived();
    const int app = ConnectBlockingApp(30s);
    ASSERT_GE(app, 0);

    const Bytes toFree = DataFrame(kFreeSlot, 0x0101, 2);
    std::atomic<Clock::rep> freeSentAt{0};
    std::jthread sender([&](std::stop_token stop) {
        std::size_t total = 0;
        for (int i = 0; total < kFlood && !stop.stop_requested(); ++i) {
            if (freeSentAt.load() == 0 && total >= kOtherBehind) {
                if (!SendAll(app, toFree))
                    return;
                freeSentAt = Clock::now().time_since_epoch().count();
            }
            const Bytes frame = DataFrame(kStuckSlot, i, 1000);
            if (!SendAll(app, frame))
                return;
            total += frame.size();
        }
    });

    // The hub runs on this thread: its link's socket is looked at between its turns.
    const auto link = m_dlg->GetLink(kStuckSlot);
    ASSERT_TRUE(link);
    std::uint64_t acked = AckedBy(link->Handle());
    Clock::time_point lastAckAt = Clock::now();
    Clock::time_point resetAt{};
    Clock::time_point freeArrivedAt{};
    WaitUntil(
        [&] {
            const auto now = Clock::now();
            if (resetAt == Clock::time_point{}) {
                if (m_dlg->Counters().Resets(kStuckSlot, svc::LinkReset::kStuck) > 0)
                    resetAt = now;
                else if (link->IsConnected())
                    if (const std::uint64_t nowAcked = AckedBy(link->Handle()); nowAcked != acked) {
                        acked = nowAcked;
                        lastAckAt = now;
                    }
            }
            if (freeArrivedAt == Clock::time_point{} && other.ReceivedFrameCount() > 0)
                freeArrivedAt = now;
            return resetAt != Clock::time_point{} && freeArrivedAt != Clock::time_point{};
        },
        30s);
    ::shutdown(app, SHUT_RDWR); // ends a send still waiting
    sender.request_stop();
    sender.join();
    ::close(app);

    EXPECT_LT(acked, kFlood / 4) << "the unit took the flood: it did read";
    ASSERT_NE(resetAt, Clock::time_point{}) << "never reset; the unit acknowledged " << acked;
    EXPECT_LE(resetAt - lastAckAt, kResetBound)
        << "reset " << std::chrono::duration_cast<std::chrono::milliseconds>(resetAt - lastAckAt)
        << " after the unit's last acknowledgement";
    ASSERT_NE(freeSentAt.load(), 0);
    ASSERT_NE(freeArrivedAt, Clock::time_point{});
    const Clock::time_point sentAt{Clock::duration(freeSentAt.load())};
    EXPECT_LE(freeArrivedAt - sentAt, kArrivalBound)
        << "arrived "
        << std::chrono::duration_cast<std::chrono::milliseconds>(freeArrivedAt - sentAt)
        << " after it was sent";
    EXPECT_EQ(other.ReceivedFrames(), std::vector<proto::Frame>{toFree});
}

} // namespace
} // namespace tshb::test
