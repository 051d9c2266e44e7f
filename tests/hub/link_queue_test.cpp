// Each unit link has a queue of its own: a unit that reads slowly or not at all, or a file on its
// way to one unit, holds up neither the frames for the others nor the hub's answers, and the
// application is read on until one link's queue is full.
#include "appserver/server_socket.h"
#include "hub/hub_address_frames.h"
#include "hub/hub_fixture.h"
#include "hub/test_frames.h"
#include "rusim/unit_sim.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<proto::Frame>;
using namespace std::chrono_literals;

const Bytes kA{0x02, 0x8A, 0x41, 0x03};
const Bytes kB{0x02, 0x8A, 0x42, 0x03};

Bytes Join(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const auto& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

bool IsEnd(const proto::Frame& f) {
    return f.size() == 4 && f[2] == 0x25;
}

bool HasEnd(const rusim::UnitSim& unit) {
    const Frames frames = unit.ReceivedFrames();
    return std::any_of(frames.begin(), frames.end(), IsEnd);
}

std::size_t DataFrames(const rusim::UnitSim& unit) {
    const Frames frames = unit.ReceivedFrames();
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [](const auto& f) { return f.size() > 2 && f[2] == 0x24; }));
}

class LinkQueueTest : public HubFixture {
protected:
    void StartWithLinks(const std::string& listen, bool connectApp = true) {
        StartHub(listen);
        HoldSupervision();
        for (auto& [slot, unit] : m_units) {
            ASSERT_TRUE(OpenLink(slot)) << "slot " << slot;
            ASSERT_TRUE(WaitUntil([&] { return unit->ReceivedFrameCount() >= 2; }));
            unit->ClearReceived();
        }
        if (connectApp) {
            ASSERT_TRUE(ConnectApp(m_app));
        }
    }

    // Sends the frames for the other unit, each once the one before has arrived, and waits
    // for every one of them; true when all arrived in order.
    bool OthersArriveInOrder(rusim::UnitSim& other, int count) {
        std::vector<Bytes> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(DataFrame(other.UnitNumber(), i, 2));
            if (!m_app.Send(sent.back()))
                return false;
            if (!WaitUntil([&] { return other.ReceivedFrameCount() >= sent.size(); }, 5s))
                return false;
        }
        return other.Received() == Join(sent);
    }

    AppClient m_app;
};

// A unit that reads 8 kB a second gets 400 kB: the frames for another unit, sent behind them,
// arrive while that backlog still waits, in order.
TEST_F(LinkQueueTest, ASlowUnitsBacklogDoesNotDelayAnotherUnit) {
    auto& slow = AddUnit(67, 2);
    auto& other = AddUnit(67, 1);
    slow.SetReceiveBuffer(4096);
    slow.SetMaxSegment(1460);
    slow.SetReadPace(800, 100ms);
    StartWithLinks("127.0.67.1");

    std::vector<Bytes> backlog;
    for (int i = 0; i < 400; ++i)
        backlog.push_back(DataFrame(2, i, 1000));
    ASSERT_TRUE(m_app.Send(Join(backlog)));
    EXPECT_TRUE(OthersArriveInOrder(other, 20));
    EXPECT_LT(slow.ReceivedCount(), Join(backlog).size() / 2) << "the backlog went out already";
    EXPECT_FALSE(m_dlg->FirstSession()->IsWorkerRouting()) << "the application is not read";
    const auto link = m_dlg->GetLink(2);
    ASSERT_TRUE(link);
    EXPECT_GT(link->QueuedBytes(), 100 * 1000);
    // The slow unit loses nothing: the rest of its backlog follows at its pace (checked on a
    // part of it, the whole takes 50 s).
    slow.SetReadPace(0, 0ms);
    const std::size_t part = Join(std::vector<Bytes>(backlog.begin(), backlog.begin() + 60)).size();
    ASSERT_TRUE(WaitUntil([&] { return slow.ReceivedCount() >= part; }, 20s));
    const Bytes got = slow.Received();
    EXPECT_TRUE(
        std::equal(got.begin(), got.begin() + static_cast<long>(part), Join(backlog).begin()));
}

// A unit that accepts and never reads: the others are served at once, long before its link is
// reset, which happens once nothing has moved for 2 s while its queue holds bytes (one stderr
// line, its queue dropped).
TEST_F(LinkQueueTest, AUnitThatNeverReadsHoldsUpNobodyAndIsReset) {
    auto& stuck = AddUnit(62, 2);
    auto& other = AddUnit(62, 1);
    stuck.SetReceiveBuffer(4096);
    stuck.SetMaxSegment(1460);
    SetNumber("Log", 1);
    StartWithLinks("127.0.62.1");
    stuck.SetReading(false);

    ::testing::internal::CaptureStderr();
    std::vector<Bytes> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(DataFrame(2, i, 1000));
    ASSERT_TRUE(m_app.Send(Join(burst)));
    EXPECT_TRUE(OthersArriveInOrder(other, 20));
    // Served while the burst still waits on the stuck unit's own link.
    const auto link = m_dlg->GetLink(2);
    ASSERT_TRUE(link);
    EXPECT_GT(link->QueuedBytes(), 100 * 1000);
    EXPECT_TRUE(m_app.Send(kAskHubAddress));
    EXPECT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
    EXPECT_TRUE(LogTextsWith("Address:#02 Connection closed").empty()) << "reset already";
    const bool reset =
        WaitUntil([&] { return !LogTextsWith("Address:#02 Connection closed").empty(); }, 15s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reset);
    const std::regex line("tshb: unit link of slot 2 [^\n]*resetting");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()),
        1)
        << err;
    EXPECT_TRUE(LogTextsWith("Address:#01 Connection closed").empty());
}

// More than a link's queue holds, for a unit that reads: the hub stops reading the application
// while that queue is full, and reads on once it has drained below half; nothing is lost.
TEST_F(LinkQueueTest, AFullQueuePausesTheApplicationUntilItDrainsBelowHalf) {
    auto& unit = AddUnit(63, 3);
    StartWithLinks("127.0.63.1", false);
    const int app = ConnectBlockingApp(40s);
    ASSERT_GE(app, 0);
    const auto link = m_dlg->GetLink(3);
    ASSERT_TRUE(link);
    std::vector<Bytes> frames;
    std::size_t total = 0;
    for (int i = 0; total < CClientSocket::kQueueLimit + 64 * 1024; ++i) {
        frames.push_back(DataFrame(3, i, 1000));
        total += frames.back().size();
    }
    const Bytes all = Join(frames);
    // Sent from a thread of its own: the hub's socket buffers take only part of it at once.
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        std::size_t at = 0;
        while (at < all.size()) {
            const ssize_t n = ::send(app, all.data() + at, all.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
        sent = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return m_dlg->FirstSession()->IsWorkerRouting(); }, 10s));
    int mostQueued = 0;
    bool resumed = WaitUntil(
        [&] {
            mostQueued = std::max(mostQueued, link->QueuedBytes());
            return !m_dlg->FirstSession()->IsWorkerRouting();
        },
        30s);
    EXPECT_TRUE(resumed);
    EXPECT_LE(mostQueued, CClientSocket::kQueueLimit);
    EXPECT_GT(mostQueued, CClientSocket::kQueueLimit - 2048);
    // Resumed below half, not at the first chunk that left.
    EXPECT_LE(link->QueuedBytes(), CClientSocket::kQueueLimit / 2 + 64 * 1024 + 2048);
    sender.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WaitUntil([&] { return unit.ReceivedCount() >= all.size(); }, 60s));
    EXPECT_TRUE(unit.Received() == all);
    ::close(app);
}

// Files to two units at once, a second file for one of them behind the first, and the frames
// for a unit behind its file request, across a broadcast: each unit gets its frames in the
// order sent, the frames behind a file after its end frame, and the other unit's frames and the
// hub's answers do not wait for either file.
TEST_F(LinkQueueTest, TransfersRunSideBySideAndKeepEachUnitsOrder) {
    auto& one = AddUnit(64, 1);
    auto& four = AddUnit(64, 4);
    auto& six = AddUnit(64, 6);
    StartWithLinks("127.0.64.1");
    const Bytes a = Pattern(48 * 1024, 3);
    const Bytes b = Pattern(5000, 5);
    const Bytes c = Pattern(40 * 1024, 7);
    const auto pathA = WriteFile(m_dir / "a.bin", a);
    const auto pathB = WriteFile(m_dir / "b.bin", b);
    const auto pathC = WriteFile(m_dir / "c.bin", c);

    const Bytes behindA{0x02, 0x01, 0x41, 0x03};
    const Bytes broadcast{0x02, 0xEF, 0x5A, 0x03};
    const Bytes behindBroadcast{0x02, 0x01, 0x42, 0x03};
    ASSERT_TRUE(m_app.Send(FileRequest(1, pathA.string())));
    ASSERT_TRUE(m_app.Send(behindA));
    ASSERT_TRUE(m_app.Send(FileRequest(4, pathC.string())));
    ASSERT_TRUE(m_app.Send(broadcast));
    ASSERT_TRUE(m_app.Send(FileRequest(1, pathB.string())));
    ASSERT_TRUE(m_app.Send(behindBroadcast));
    // Unit 6 has no transfer: the broadcast and its own frames reach it at once, and the hub
    // answers, while both files are on their way.
    ASSERT_TRUE(m_app.Send({0x02, 0x06, 0x43, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return six.ReceivedFrameCount() >= 2; }, 5s));
    EXPECT_EQ(six.Received(), (Bytes{0x02, 0x06, 0x5A, 0x03, 0x02, 0x06, 0x43, 0x03}));
    ASSERT_TRUE(m_app.Send(kAskHubAddress));
    EXPECT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
    // Both transfers are under way at the same time.
    ASSERT_TRUE(WaitUntil([&] { return DataFrames(one) >= 4 && DataFrames(four) >= 4; }, 10s));
    EXPECT_FALSE(HasEnd(one));
    EXPECT_FALSE(HasEnd(four));
    // The status shows the transfers in progress.
    const SlotOutbox::Progress progress = m_dlg->Outbox(4).GetProgress();
    EXPECT_EQ(progress.name, "c.bin");
    EXPECT_EQ(progress.total, c.size());
    EXPECT_GT(m_dlg->Outbox(1).HeldBytes(), 0u);

    Bytes sentFrames;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const Bytes more = m_app.Read(0, 10ms);
            sentFrames.insert(sentFrames.end(), more.begin(), more.end());
            return sentFrames.size() >= 12;
        },
        20s));
    // Unit 4's smaller file ends first, then unit 1's two, in turn.
    EXPECT_EQ(sentFrames, Join({FileSent(4), FileSent(1), FileSent(1)}));

    Frames wantOne = FileFrames(1, "a.bin", a);
    wantOne.push_back(behindA);
    wantOne.push_back({0x02, 0x01, 0x5A, 0x03});
    for (const auto& f : FileFrames(1, "b.bin", b))
        wantOne.push_back(f);
    wantOne.push_back(behindBroadcast);
    Frames wantFour = FileFrames(4, "c.bin", c);
    wantFour.push_back({0x02, 0x04, 0x5A, 0x03});
    ASSERT_TRUE(WaitUntil([&] { return one.ReceivedFrameCount() >= wantOne.size(); }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return four.ReceivedFrameCount() >= wantFour.size(); }, 10s));
    EXPECT_TRUE(one.ReceivedFrames() == wantOne);
    EXPECT_TRUE(four.ReceivedFrames() == wantFour);
    EXPECT_EQ(m_dlg->Outbox(1).HeldBytes(), 0u);
    EXPECT_TRUE(m_dlg->Outbox(1).GetProgress().name.empty());
}

// A Backup Main's hub commands are read and answered while a long file goes out: 'C' at once,
// 'B' takes the hub to standby (which closes the unit links, and the transfer with them), 'A'
// back to active.
TEST_F(LinkQueueTest, HubCommandsAreAnsweredDuringATransfer) {
    SetNumber("HB", 1); // Backup Main
    SetNumber("Manual", 1);
    auto& unit = AddUnit(65, 4);
    StartWithLinks("127.0.65.1");
    const auto path = WriteFile(m_dir / "long.bin", Pattern(512 * 1024, 9));
    ASSERT_TRUE(m_app.Send(kA));
    ASSERT_TRUE(m_app.Send(FileRequest(4, path.string())));
    ASSERT_TRUE(WaitUntil([&] { return DataFrames(unit) >= 4; }, 10s));

    ASSERT_TRUE(m_app.Send(kAskHubAddress));
    EXPECT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
    EXPECT_FALSE(HasEnd(unit));
    ASSERT_TRUE(m_app.Send(kB));
    ASSERT_TRUE(m_app.Send(kAskHubAddress));
    EXPECT_EQ(m_app.Read(kStandbyReply.size()), kStandbyReply);
    EXPECT_TRUE(WaitLinkDown(4));
    ASSERT_TRUE(WaitUntil([&] { return !m_dlg->Outbox(4).IsBusy(); }, 5s));
    ASSERT_TRUE(m_app.Send(kA));
    ASSERT_TRUE(m_app.Send(kAskHubAddress));
    EXPECT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
    EXPECT_FALSE(HasEnd(unit));
    EXPECT_TRUE(m_app.ReadFor(50ms).empty()) << "a file-sent frame for a file cut short";
}

// On a Backup Main with the idle rule (more than 5 s of silence: standby), an application that
// keeps talking during a transfer longer than that keeps the hub active: every read of its
// socket counts.
TEST_F(LinkQueueTest, TheIdleClockMovesDuringALongTransfer) {
    SetNumber("HB", 1); // Backup Main
    SetNumber("Manual", 1);
    auto& unit = AddUnit(66, 4);
    StartWithLinks("127.0.66.1");
    // About 8 s at a unit link's pace.
    const auto path = WriteFile(m_dir / "long.bin", Pattern(400 * 1024, 11));
    ASSERT_TRUE(m_app.Send(kA));
    ASSERT_TRUE(m_app.Send(kAskHubAddress));
    ASSERT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
    ASSERT_EQ(m_dlg->FirstSession()->GetIdleMode(), 1);
    ASSERT_TRUE(m_app.Send(FileRequest(4, path.string())));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 7s) {
        ASSERT_TRUE(m_app.Send(kAskHubAddress));
        ASSERT_EQ(m_app.Read(kActiveReply.size()), kActiveReply);
        SpinFor(1s);
    }
    EXPECT_FALSE(HasEnd(unit)) << "the transfer was over before the idle limit";
    EXPECT_EQ(m_dlg->GetHubAddress(), 128);
    EXPECT_TRUE(WaitUntil([&] { return HasEnd(unit); }, 20s));
    EXPECT_EQ(m_app.Read(4, 5s), FileSent(4));
}

} // namespace
} // namespace tshb::test
