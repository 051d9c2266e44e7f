#include "log/event_log.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "support/wait.h"
#include "units/client_socket.h"
#include "units/test_peer.h"
#include "units/unit_link_owner.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tshb::test::RefusingPort;
using tshb::test::SpinFor;
using tshb::test::TestPeer;
using tshb::test::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kHubSlot = 16;

// The controller's side of a link as the tests need it: it records every call and, like the
// controller, resets and drops the link when the link asks to be closed.
class FakeOwner final : public IUnitLinkOwner {
public:
    std::shared_ptr<CClientSocket> link; // the controller's table entry
    bool dropOnClose = true;
    std::vector<int> connects;
    std::vector<int> closes;
    std::vector<Bytes> frames;
    int refreshes = 0;

    void OnUnitConnected(int slot) override { connects.push_back(slot); }
    void CloseUnitLink(int slot) override {
        closes.push_back(slot);
        if (!dropOnClose || !link)
            return;
        if (link->IsConnected())
            link->ResetLink();
        link.reset(); // the link is destroyed inside its own notification
    }
    void OnUnitFrame(int /*slot*/, const std::uint8_t* frame, int length) override {
        frames.emplace_back(frame, frame + length);
    }
    void RefreshUnitIcons() override { ++refreshes; }
};

// Bytes that arrived on the link's socket and that the link has not read yet.
int UnreadBytes(const CClientSocket& link) {
    int unread = 0;
    if (::ioctl(link.Handle(), FIONREAD, &unread) != 0)
        return -1;
    return unread;
}

// Binds the link's socket to a loopback address of the test's choice, port chosen by the system.
bool BindTo(const CClientSocket& link, const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    return ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
           ::bind(link.Handle(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

void QueueBytes(CClientSocket& link, const Bytes& frame) {
    link.QueueFrame(frame.data(), static_cast<int>(frame.size()));
}

Bytes Pattern(std::size_t length, int seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + static_cast<int>(i) * 7);
    return bytes;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class UnitLinkTest : public ::testing::Test {
protected:
    void SetUp() override { plat::UiThread::Init(); }

    // Makes the owner's link for the slot and connects it to the peer; the handshake is done
    // when this returns true.
    bool Connect(FakeOwner& owner, TestPeer& peer, int slot,
                 const std::function<void(CClientSocket&)>& beforeConnect = {}) {
        if (!peer.IsListening())
            return false;
        owner.link = plat::MakeUiShared<CClientSocket>(&owner);
        owner.link->SetSlot(slot);
        if (beforeConnect)
            beforeConnect(*owner.link);
        owner.link->ConnectToUnit(peer.Address(), peer.Port());
        // The HB7000 gets two 4-byte polls; a unit the greeting and the local address frame,
        // whose byte 3 counts its text.
        const auto handshakeDone = [&] {
            const Bytes received = peer.Received();
            if (slot == kHubSlot)
                return received.size() >= 8;
            return received.size() >= 8 && received.size() >= 4 + 5u + received[7];
        };
        return WaitUntil(
            [&] { return owner.link && owner.link->IsConnected() && handshakeDone(); });
    }

    // Drains the owner's link through re-arms, as the controller's timer does.
    static bool DrainByRearm(FakeOwner& owner) {
        return WaitUntil([&] {
            owner.link->Rearm();
            return owner.link->QueuedBytes() == 0;
        });
    }

    // Lets the event loop run the deletes that a session thread's last reference posted.
    static void RunPostedDeletes() { SpinFor(20ms); }
};

// ---- handshakes ---------------------------------------------------------------------------

// The local address frame carries the address of the link's own end of the connection: where
// the link's socket is bound to a particular loopback address, that one.
TEST_F(UnitLinkTest, UnitLinkGreetsTellsItsAddressAndAnnouncesTheUnit) {
    struct Case {
        int slot;
        std::string localAddress; // bound before connecting; empty: the system picks
    };
    const Case cases[] = {{0, ""}, {2, "127.0.5.112"}, {15, "127.0.5.115"}};
    int host = 10;
    for (const Case& c : cases) {
        const int slot = c.slot;
        SCOPED_TRACE("slot " + std::to_string(slot));
        TestPeer peer("127.0.5." + std::to_string(host++));
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, slot, [&](CClientSocket& link) {
            if (!c.localAddress.empty()) {
                EXPECT_TRUE(BindTo(link, c.localAddress));
            }
        }));
        const std::string text = peer.RemoteAddress();
        ASSERT_EQ(text.rfind("127.", 0), 0u) << text;
        if (!c.localAddress.empty()) {
            EXPECT_EQ(text, c.localAddress);
        }
        const auto s = static_cast<std::uint8_t>(slot);
        Bytes expected = {0x02, s, 0x11, 0x03,
                          0x02, s, 0x27, static_cast<std::uint8_t>(text.size())};
        expected.insert(expected.end(), text.begin(), text.end());
        expected.push_back(0x03);
        ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() >= expected.size(); }));
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_EQ(owner.connects, std::vector<int>{slot});
        EXPECT_EQ(owner.frames, std::vector<Bytes>{Bytes({0x02, s, 0x17, 0x03})});
        EXPECT_FALSE(owner.link->IsConnecting());
        EXPECT_FALSE(owner.link->IsHubLink());
        EXPECT_EQ(owner.link->GetUnitState(), 48);
        EXPECT_EQ(owner.link->QueuedBytes(), 0);
    }
}

TEST_F(UnitLinkTest, HubLinkPollsStatesAndStatusAndAnnouncesNothing) {
    TestPeer peer("127.0.5.14");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, kHubSlot));
    EXPECT_TRUE(owner.link->IsHubLink());
    SpinFor(50ms); // nothing else follows the two polls
    EXPECT_EQ(peer.Received(), Bytes({0x02, 0x8A, 0x2A, 0x03, 0x02, 0x8A, 0x30, 0x03}));
    EXPECT_EQ(owner.connects, std::vector<int>{kHubSlot});
    EXPECT_TRUE(owner.frames.empty());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(owner.link->GetHubUnitState(i), 16);
        EXPECT_EQ(owner.link->GetHubUnitStatusByte(i), 0);
    }

    peer.ClearReceived();
    owner.link->SendHubPoll();
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() >= 4; }));
    EXPECT_EQ(peer.Received(), Bytes({0x02, 0x8A, 0x2A, 0x03}));
}

// ---- receiving ----------------------------------------------------------------------------

Bytes StateTable(std::uint8_t address) {
    Bytes frame = {0x02, address, 0x10, 0x10};
    for (int i = 0; i < 16; ++i)
        frame.push_back(i % 3 == 0 ? 0x30 : 0x10);
    frame.push_back(0x03);
    return frame;
}

Bytes HubStatusTable() {
    Bytes frame = {0x02, 0x8A, 0x14};
    for (int i = 0; i < 16; ++i)
        frame.push_back(static_cast<std::uint8_t>(0x40 + i));
    frame.push_back(0x03);
    return frame;
}

struct ReceiveCase {
    const char* name;
    int slot;
    std::vector<Bytes> pieces; // sent one after the other, each read by the link before the next
    std::vector<Bytes> toApplications;
    int statusByte = 16;
    bool stateTable = false;  // the hub unit states hold StateTable()'s entries
    bool statusTable = false; // the hub unit status bytes hold HubStatusTable()'s entries
    int refreshes = 0;
};

const ReceiveCase kReceiveCases[] = {
    {"unit frame gets the slot number",
     3,
     {{0x02, 0x07, 0x11, 0x41, 0x03}},
     {{0x02, 0x03, 0x11, 0x41, 0x03}}},
    {"HB7000 frame keeps its unit number",
     kHubSlot,
     {{0x02, 0x05, 0x11, 0x41, 0x03}},
     {{0x02, 0x05, 0x11, 0x41, 0x03}}},
    {"counted frame",
     3,
     {{0x02, 0x09, 0x1B, 0x03, 0x41, 0x42, 0x43, 0x03}},
     {{0x02, 0x03, 0x1B, 0x03, 0x41, 0x42, 0x43, 0x03}}},
    {"bytes before STX dropped, two frames in one piece",
     3,
     {{0x41, 0x42, 0x02, 0x07, 0x11, 0x41, 0x03, 0x02, 0x01, 0x2B, 0x42, 0x03}},
     {{0x02, 0x03, 0x11, 0x41, 0x03}, {0x02, 0x03, 0x2B, 0x42, 0x03}}},
    {"frame split over two receives",
     3,
     {{0x02, 0x07, 0x11}, {0x41, 0x03}},
     {{0x02, 0x03, 0x11, 0x41, 0x03}}},
    {"code outside the unit table empties the buffer",
     3,
     {{0x02, 0x07, 0x1F, 0x03, 0x02, 0x07, 0x11, 0x41, 0x03}},
     {}},
    {"frame without ETX takes the buffer with it",
     3,
     {{0x02, 0x07, 0x11, 0x41, 0x04, 0x02, 0x07, 0x11, 0x42, 0x03}},
     {}},
    {"unit status byte kept, 5 bytes on a unit link",
     3,
     {{0x02, 0x00, 0x14, 0x31, 0x03, 0x02, 0x07, 0x11, 0x41, 0x03}},
     {{0x02, 0x03, 0x11, 0x41, 0x03}},
     0x31},
    {"code 49 ignored",
     3,
     {{0x02, 0x00, 0x31, 0x03, 0x02, 0x07, 0x11, 0x41, 0x03}},
     {{0x02, 0x03, 0x11, 0x41, 0x03}}},
    {"HB7000 status table, 20 bytes",
     kHubSlot,
     {Concat({HubStatusTable(), {0x02, 0x05, 0x11, 0x41, 0x03}})},
     {{0x02, 0x05, 0x11, 0x41, 0x03}},
     16,
     false,
     true},
    {"HB7000 state table refreshes the icons",
     kHubSlot,
     {StateTable(0x8A)},
     {},
     16,
     true,
     false,
     1},
    {"state table on a unit link", 3, {StateTable(0x03)}, {}, 16, true, false, 1},
};

TEST_F(UnitLinkTest, CutsKeepsAndPassesOnUnitFrames) {
    int host = 20;
    for (const ReceiveCase& c : kReceiveCases) {
        SCOPED_TRACE(c.name);
        TestPeer peer("127.0.5." + std::to_string(host++));
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, c.slot));
        owner.frames.clear();
        for (const Bytes& piece : c.pieces) {
            ASSERT_TRUE(peer.Send(piece));
            ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(*owner.link) == 0; }));
            SpinFor(5ms);
        }
        // A frame behind the case shows that the link has handled everything before it.
        const bool hub = c.slot == kHubSlot;
        ASSERT_TRUE(peer.Send({0x02, 0x09, 0x12, 0x55, 0x03}));
        const Bytes sentinel = {0x02, hub ? std::uint8_t{0x09} : std::uint8_t{0x03}, 0x12, 0x55,
                                0x03};
        ASSERT_TRUE(
            WaitUntil([&] { return !owner.frames.empty() && owner.frames.back() == sentinel; }));
        owner.frames.pop_back();
        EXPECT_EQ(owner.frames, c.toApplications);
        EXPECT_EQ(owner.link->GetUnitStatusByte(), c.statusByte);
        EXPECT_EQ(owner.refreshes, c.refreshes);
        const Bytes table = StateTable(0);
        const Bytes status = HubStatusTable();
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(owner.link->GetHubUnitState(i), c.stateTable ? table[4 + i] : 16) << i;
            EXPECT_EQ(owner.link->GetHubUnitStatusByte(i), c.statusTable ? status[3 + i] : 0) << i;
        }
    }
}

TEST_F(UnitLinkTest, SuspendedLinkQueuesNothingAndPassesNothingOn) {
    TestPeer peer("127.0.5.40");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, 4));
    owner.frames.clear();
    peer.ClearReceived();

    owner.link->SetUnitState(32);
    QueueBytes(*owner.link, {0x02, 0x04, 0x41, 0x03});
    std::thread([&] { QueueBytes(*owner.link, {0x02, 0x04, 0x42, 0x03}); }).join();
    EXPECT_EQ(owner.link->QueuedBytes(), 0);
    ASSERT_TRUE(peer.Send(Concat({{0x02, 0x07, 0x11, 0x41, 0x03}, StateTable(0x04)})));
    ASSERT_TRUE(WaitUntil([&] { return owner.link->GetHubUnitState(0) == 0x30; }));
    EXPECT_EQ(owner.refreshes, 0);

    owner.link->SetUnitState(48);
    ASSERT_TRUE(peer.Send({0x02, 0x07, 0x12, 0x55, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return !owner.frames.empty(); }));
    EXPECT_EQ(owner.frames, std::vector<Bytes>{Bytes({0x02, 0x04, 0x12, 0x55, 0x03})});
    EXPECT_EQ(peer.ReceivedCount(), 0u);
    QueueBytes(*owner.link, {0x02, 0x04, 0x43, 0x03});
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == 4; }));
    EXPECT_EQ(peer.Received(), Bytes({0x02, 0x04, 0x43, 0x03}));
}

// ---- sending ------------------------------------------------------------------------------

TEST_F(UnitLinkTest, IdleLinkSendsAQueuedFrameAtOnce) {
    struct From {
        const char* name;
        bool worker;
    };
    const From froms[] = {{"UI thread", false}, {"session thread", true}};
    int host = 41;
    for (const From& from : froms) {
        SCOPED_TRACE(from.name);
        TestPeer peer("127.0.5." + std::to_string(host++));
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, 6));
        peer.ClearReceived();
        const Bytes frame = {0x02, 0x06, 0x41, 0x03};
        if (from.worker)
            std::thread([&] { QueueBytes(*owner.link, frame); }).join();
        else
            QueueBytes(*owner.link, frame);
        // No re-arm: the frame must leave without the controller's timer.
        ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() >= frame.size(); }));
        EXPECT_EQ(peer.Received(), frame);
        EXPECT_EQ(owner.link->QueuedBytes(), 0);
    }
}

TEST_F(UnitLinkTest, SendsOneChunkOfAtMost1024BytesPerNotification) {
    TestPeer peer("127.0.5.43");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, 7));
    peer.ClearReceived();
    const Bytes frame = Pattern(2500, 1);

    QueueBytes(*owner.link, frame); // an idle link sends the first chunk at once
    EXPECT_EQ(owner.link->QueuedBytes(), 2500 - 1024);
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == 1024; }));
    SpinFor(50ms); // without a re-arm nothing more leaves
    EXPECT_EQ(owner.link->QueuedBytes(), 2500 - 1024);

    owner.link->Rearm();
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == 2048; }));
    SpinFor(50ms);
    EXPECT_EQ(owner.link->QueuedBytes(), 452);

    owner.link->Rearm();
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == 2500; }));
    EXPECT_EQ(owner.link->QueuedBytes(), 0);
    EXPECT_EQ(peer.Received(), frame);
}

TEST_F(UnitLinkTest, UiThreadDropsAFrameThatDoesNotFitInsteadOfWaiting) {
    TestPeer peer("127.0.5.44");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, 8));
    peer.ClearReceived();
    constexpr int kLimit = CClientSocket::kQueueLimit;
    const Bytes first = Pattern(2048, 1);
    const Bytes second = Pattern(kLimit - 1024, 2);
    QueueBytes(*owner.link, first);            // 1024 leave at once
    QueueBytes(*owner.link, second);           // the queue is full
    QueueBytes(*owner.link, Pattern(2048, 3)); // would pass the limit: dropped
    QueueBytes(*owner.link, Pattern(1, 4));    // so would a single byte
    EXPECT_EQ(owner.link->QueuedBytes(), kLimit);
    EXPECT_FALSE(owner.link->HasRoomFor(1));
    ASSERT_TRUE(DrainByRearm(owner));
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == kLimit + 1024u; }));
    EXPECT_EQ(peer.Received(), Concat({first, second}));
}

// The peer stops reading and both socket buffers are small, so the link's sends are cut short
// or refused; nothing may be lost or reordered when the peer reads again. With small segments
// the socket tends to take part of a chunk, with large ones to refuse it whole.
TEST_F(UnitLinkTest, PartialAndRefusedSendsKeepEveryByteInOrder) {
    struct Setup {
        const char* name;
        int segment; // TCP_MAXSEG of the link's socket, 0 to leave it
    };
    const Setup setups[] = {{"loopback segments", 0}, {"small segments", 256}};
    int host = 45;
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        TestPeer peer("127.0.5." + std::to_string(host++), 4096);
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, 9, [&](CClientSocket& link) {
            const int small = 4096;
            ::setsockopt(link.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            if (setup.segment > 0)
                ::setsockopt(link.Handle(), IPPROTO_TCP, TCP_MAXSEG, &setup.segment,
                             sizeof setup.segment);
        }));
        peer.ClearReceived();
        peer.SetReading(false);

        // A frame queued on the UI thread on an idle link goes straight to the socket, writable
        // or not: fill the socket that way until a send is cut short or refused, which leaves
        // bytes in the link's queue.
        std::vector<Bytes> frames;
        for (int i = 0; i < 2000 && owner.link->QueuedBytes() == 0; ++i) {
            frames.push_back(Pattern(1000, 1000 + i));
            QueueBytes(*owner.link, frames.back());
        }
        ASSERT_GT(owner.link->QueuedBytes(), 0) << "no send was cut short";

        // Then a session thread queues a lot more while the peer still does not read.
        QTimer rearm; // the controller's re-arm, faster
        QObject::connect(&rearm, &QTimer::timeout, [&] { owner.link->Rearm(); });
        rearm.start(2);
        std::vector<Bytes> later;
        for (int i = 0; i < 300; ++i)
            later.push_back(Pattern(static_cast<std::size_t>(1 + (i * 397) % 1500), i));
        std::atomic<bool> done{false};
        std::thread writer([&, link = owner.link] {
            for (const Bytes& frame : later)
                QueueBytes(*link, frame);
            done.store(true);
        });
        EXPECT_TRUE(WaitUntil([&] { return owner.link->QueuedBytes() > 2048; }));
        SpinFor(30ms);
        EXPECT_FALSE(done.load());

        peer.SetReading(true);
        frames.insert(frames.end(), later.begin(), later.end());
        const Bytes expected = Concat(frames);
        const bool all = WaitUntil([&] { return peer.ReceivedCount() >= expected.size(); }, 30s);
        writer.join();
        ASSERT_TRUE(all) << peer.ReceivedCount() << " of " << expected.size();
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_FALSE(owner.link->HasFailed());
    }
}

// Several session threads queue at once: every frame arrives whole, each thread's frames in
// order, and the queue never holds more than 4096 bytes.
TEST_F(UnitLinkTest, ConcurrentWritersNeverSplitFramesOrOverfillTheQueue) {
    TestPeer peer("127.0.5.47");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, 10));
    peer.ClearReceived();

    int mostQueued = 0;
    QTimer rearm;
    QObject::connect(&rearm, &QTimer::timeout, [&] {
        mostQueued = std::max(mostQueued, owner.link->QueuedBytes());
        owner.link->Rearm();
    });
    rearm.start(1);

    constexpr int kWriters = 4;
    constexpr int kFrames = 150;
    // A frame: writer, sequence, length (two bytes), then a pattern of that writer and sequence.
    const auto makeFrame = [](int writer, int seq) {
        const int length = 5 + (seq * 131 + writer * 17) % 1200;
        Bytes frame = Pattern(static_cast<std::size_t>(length), writer * 1000 + seq);
        frame[0] = static_cast<std::uint8_t>(writer);
        frame[1] = static_cast<std::uint8_t>(seq);
        frame[2] = static_cast<std::uint8_t>(length >> 8);
        frame[3] = static_cast<std::uint8_t>(length & 0xFF);
        return frame;
    };
    std::size_t total = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int s = 0; s < kFrames; ++s)
            total += makeFrame(w, s).size();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w, link = owner.link] {
            for (int s = 0; s < kFrames; ++s)
                QueueBytes(*link, makeFrame(w, s));
        });
    const bool all = WaitUntil([&] { return peer.ReceivedCount() >= total; }, 30s);
    for (std::thread& writer : writers)
        writer.join();
    ASSERT_TRUE(all) << peer.ReceivedCount() << " of " << total;

    const Bytes stream = peer.Received();
    ASSERT_EQ(stream.size(), total);
    int next[kWriters] = {};
    for (std::size_t at = 0; at < stream.size();) {
        ASSERT_LE(at + 4, stream.size());
        const int w = stream[at];
        ASSERT_LT(w, kWriters);
        const Bytes frame = makeFrame(w, next[w]);
        ASSERT_LE(at + frame.size(), stream.size());
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), stream.begin() + at))
            << "writer " << w << " frame " << next[w];
        ++next[w];
        at += frame.size();
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[w], kFrames);
    EXPECT_LE(mostQueued, 4096);
}

// ---- waiting writers ----------------------------------------------------------------------

TEST_F(UnitLinkTest, WriterHeldBackByAFullQueueReturnsWhenReleased) {
    enum class Release { ResetLink, LinkDropped, StopRequested, ApplicationGone };
    struct Case {
        const char* name;
        Release release;
    };
    const Case cases[] = {{"link reset", Release::ResetLink},
                          {"link closed and dropped", Release::LinkDropped},
                          {"thread stopped", Release::StopRequested},
                          {"application gone", Release::ApplicationGone}};
    int host = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer("127.0.5." + std::to_string(host++));
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, 11));
        std::weak_ptr<CClientSocket> weak = owner.link;

        // No re-arms: once the queue is past 2048 bytes it stays there.
        std::atomic<int> started{0};
        std::atomic<int> returned{0};
        std::atomic<bool> appGone{false};
        std::jthread writer([&, link = owner.link](std::stop_token stop) mutable {
            plat::ScopedStopToken scoped(stop);
            plat::ScopedCancelCheck gone([&] { return appGone.load(); });
            const Bytes frame = Pattern(2048, 5);
            for (int i = 0; i < 6; ++i) {
                started.fetch_add(1);
                QueueBytes(*link, frame);
                returned.fetch_add(1);
            }
            link.reset(); // a session thread's reference, released off the UI thread
        });
        ASSERT_TRUE(WaitUntil([&] {
            return returned.load() >= 1 && started.load() > returned.load() &&
                   owner.link->QueuedBytes() > 2048;
        }));
        SpinFor(150ms);
        ASSERT_EQ(started.load(), returned.load() + 1) << "the writer is not held back";
        ASSERT_GT(owner.link->QueuedBytes(), 2048);

        switch (c.release) {
        case Release::ResetLink:
            owner.link->ResetLink();
            break;
        case Release::LinkDropped:
            peer.CloseConnection(); // OnClose: the owner resets and drops its reference
            ASSERT_TRUE(WaitUntil([&] { return !owner.link; }));
            break;
        case Release::StopRequested:
            writer.request_stop();
            break;
        case Release::ApplicationGone:
            appGone.store(true); // nothing wakes the writer: it sees this at its next look
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return returned.load() == 6; }));
        writer.join();
        if (c.release == Release::LinkDropped) {
            ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
            RunPostedDeletes();
        } else {
            EXPECT_LE(owner.link->QueuedBytes(), 4096);
        }
        owner.link.reset();
    }
}

// The peer keeps the connection but stops reading: once nothing has moved for the bound while
// bytes wait, the controller's re-arm resets the link (its queue dropped, one stderr line naming
// the slot, the owner asked to close it), and a session thread waiting for room gives its frame
// up at the bound by itself even while nobody re-arms.
TEST_F(UnitLinkTest, StuckLinkIsResetAtTheRearmAndItsWriterGivesUpAtTheBound) {
    struct Case {
        const char* name;
        bool rearm; // the controller's 20 ms re-arm runs
    };
    const Case cases[] = {{"re-armed", true}, {"no re-arm", false}};
    int host = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer("127.0.5." + std::to_string(host++), 4096);
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, 9, [](CClientSocket& link) {
            const int small = 4096;
            ::setsockopt(link.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }));
        peer.SetReading(false);
        // Fill the socket from the UI thread until a send is cut short.
        for (int i = 0; i < 2000 && owner.link->QueuedBytes() == 0; ++i)
            QueueBytes(*owner.link, Pattern(1000, i));
        ASSERT_GT(owner.link->QueuedBytes(), 0) << "no send was cut short";

        ::testing::internal::CaptureStderr();
        QTimer rearm;
        QObject::connect(&rearm, &QTimer::timeout, [&] {
            if (owner.link)
                owner.link->Rearm();
        });
        if (c.rearm)
            rearm.start(20);
        constexpr int kFrames = 40;
        std::atomic<int> returned{0};
        std::jthread writer([&, link = owner.link](std::stop_token stop) mutable {
            plat::ScopedStopToken scoped(stop);
            for (int i = 0; i < kFrames; ++i) {
                QueueBytes(*link, Pattern(1000, 5000 + i));
                returned.fetch_add(1);
            }
            link.reset();
        });
        const bool gaveUp = WaitUntil([&] { return returned.load() == kFrames; }, 6s);
        // The writer and the re-arm see the bound pass at about the same time.
        if (c.rearm)
            WaitUntil([&] { return !owner.closes.empty(); }, 3s);
        rearm.stop();
        const std::string err = ::testing::internal::GetCapturedStderr();
        writer.request_stop(); // releases a writer that would wait for good
        writer.join();
        RunPostedDeletes();

        EXPECT_TRUE(gaveUp) << returned.load() << " of " << kFrames;
        if (c.rearm) {
            EXPECT_EQ(owner.closes, std::vector<int>{9});
            EXPECT_FALSE(owner.link);
            EXPECT_NE(err.find("slot 9 "), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            // Nobody reset it: still up, with its queue as the writer left it.
            EXPECT_TRUE(owner.closes.empty());
            ASSERT_TRUE(owner.link);
            EXPECT_TRUE(owner.link->IsConnected());
            EXPECT_GT(owner.link->QueuedBytes(), CClientSocket::kWriterHoldBack);
            EXPECT_TRUE(err.empty()) << err;
        }
        owner.link.reset();
    }
}

// ---- closing and errors -------------------------------------------------------------------

TEST_F(UnitLinkTest, FailedConnectClosesAndDropsTheLink) {
    RefusingPort refusing("127.0.5.60");
    ASSERT_NE(refusing.Port(), 0);
    struct Target {
        const char* name;
        std::string address;
    };
    const Target targets[] = {{"refused", "127.0.5.60"}, {"no address", ""}};
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        FakeOwner owner;
        owner.link = plat::MakeUiShared<CClientSocket>(&owner);
        owner.link->SetSlot(5);
        std::weak_ptr<CClientSocket> weak = owner.link;
        owner.link->ConnectToUnit(target.address, refusing.Port());
        EXPECT_TRUE(owner.link->IsConnecting());
        ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
        EXPECT_EQ(owner.closes, std::vector<int>{5});
        EXPECT_TRUE(owner.connects.empty());
        EXPECT_TRUE(owner.frames.empty());
    }
}

TEST_F(UnitLinkTest, PeerCloseClosesAndDropsTheLink) {
    const bool aborts[] = {false, true};
    int host = 61;
    for (const bool abort : aborts) {
        SCOPED_TRACE(abort ? "reset" : "closed");
        TestPeer peer("127.0.5." + std::to_string(host++));
        FakeOwner owner;
        ASSERT_TRUE(Connect(owner, peer, 12));
        std::weak_ptr<CClientSocket> weak = owner.link;
        peer.CloseConnection(abort);
        ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
        EXPECT_EQ(owner.closes, std::vector<int>{12});
    }
}

TEST_F(UnitLinkTest, ResetLinkClearsTheHubTablesAndKeepsTheUnitState) {
    TestPeer peer("127.0.5.63");
    FakeOwner owner;
    ASSERT_TRUE(Connect(owner, peer, kHubSlot));
    ASSERT_TRUE(peer.Send(Concat({StateTable(0x8A), HubStatusTable()})));
    ASSERT_TRUE(WaitUntil([&] { return owner.link->GetHubUnitStatusByte(15) == 0x4F; }));
    ASSERT_EQ(owner.link->GetHubUnitState(0), 0x30);

    owner.link->ResetLink();
    EXPECT_FALSE(owner.link->IsConnected());
    EXPECT_FALSE(owner.link->IsConnecting());
    EXPECT_FALSE(owner.link->HasFailed());
    EXPECT_EQ(owner.link->GetUnitState(), 48);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(owner.link->GetHubUnitState(i), 16);
        EXPECT_EQ(owner.link->GetHubUnitStatusByte(i), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return !peer.IsConnected(); }));
    EXPECT_TRUE(owner.closes.empty());
}

TEST_F(UnitLinkTest, SendErrorIsLoggedAndMarksTheLinkFailed) {
    const std::filesystem::path previous = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tshb-units-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    OpenLog();

    TestPeer peer("127.0.5.64");
    FakeOwner owner;
    owner.dropOnClose = false; // keep the link to see what a send on a broken connection does
    ASSERT_TRUE(Connect(owner, peer, 5));
    peer.CloseConnection(true);
    ASSERT_TRUE(WaitUntil([&] { return !owner.closes.empty(); }));
    QueueBytes(*owner.link, {0x02, 0x05, 0x41, 0x03});
    const bool failed = WaitUntil([&] { return owner.link->HasFailed(); });

    CloseLog();
    std::ifstream file(dir / "vdxmanager.log");
    std::stringstream text;
    text << file.rdbuf();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(failed);
    EXPECT_TRUE(owner.link->IsConnected()); // an error alone does not close the link
    // One line: the good connect logged nothing, the broken send its errno.
    EXPECT_TRUE(std::regex_match(text.str(), std::regex("\\d\\d:\\d\\d:\\d\\d \\d\\d-\\d\\d-\\d{4} "
                                                        "Address:#05 Error code = (32|104)\n")))
        << text.str();
}

} // namespace
