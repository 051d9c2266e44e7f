// The receive side of an application session: real loopback TCP from a plain client, frames cut
// on the session's thread and handed to the controller's router.

#include "app_test_support.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <condition_variable>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <time.h>

using apptest::Bytes;
using namespace std::chrono_literals;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

namespace {

struct Piece {
    Bytes bytes;
    std::size_t routedAfter; // frames routed in all once this piece has been received
};

struct ReceiveCase {
    const char* name;
    std::vector<Piece> pieces; // each sent once the previous one has been received
    std::vector<Bytes> routed;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << c.name;
}

const ReceiveCase kReceiveCases[] = {
    {"TwoFramesInOnePieceInOrder",
     {{{0x02, 0x8A, 0x43, 0x03, 0x02, 0x05, 0x05, 0x07, 0x03}, 2}},
     {{0x02, 0x8A, 0x43, 0x03}, {0x02, 0x05, 0x05, 0x07, 0x03}}},
    {"FrameInTwoPiecesRoutedOnceComplete",
     {{{0x02, 0x03, 0x07, 0x11, 0x22}, 0}, {{0x33, 0x44, 0x03}, 1}},
     {{0x02, 0x03, 0x07, 0x11, 0x22, 0x33, 0x44, 0x03}}},
    {"FrameWithoutEtxDroppedAndTheNextOneRouted",
     {{{0x02, 0x05, 0x63, 0x07, 0x02, 0x06, 0x41, 0x03}, 1}},
     {{0x02, 0x06, 0x41, 0x03}}},
    {"StxAndEtxInsideABodyDoNotCutTheFrame",
     {{{0x02, 0x01, 0x07, 0x02, 0x03, 0x02, 0x03, 0x03}, 1}},
     {{0x02, 0x01, 0x07, 0x02, 0x03, 0x02, 0x03, 0x03}}},
    {"BytesBeforeAnStxAreSkipped",
     {{{0x41, 0x42, 0x03, 0x02, 0x0F, 0x41, 0x03}, 1}},
     {{0x02, 0x0F, 0x41, 0x03}}},
};

class SessionReceiveTest : public apptest::ListeningTest<::testing::TestWithParam<ReceiveCase>> {};

TEST_P(SessionReceiveTest, RoutesEveryCompleteFrameOnce) {
    const ReceiveCase& c = GetParam();
    apptest::Client client(owner.Port());
    ASSERT_TRUE(client.Connected());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);

    for (const Piece& piece : c.pieces) {
        const auto before = session->LastReceiveTime();
        ASSERT_TRUE(client.Send(piece.bytes));
        // Every receive moves the last-receive time, complete frame or not.
        ASSERT_TRUE(WaitUntil([&] { return session->LastReceiveTime() != before; }));
        ASSERT_TRUE(WaitUntil([&] { return owner.RoutedCount() >= piece.routedAfter; }));
    }
    SpinFor(100ms); // nothing more is routed afterwards

    const auto routed = owner.Routed();
    ASSERT_EQ(routed.size(), c.routed.size());
    for (std::size_t i = 0; i < routed.size(); ++i) {
        EXPECT_EQ(routed[i].frame, c.routed[i]) << "frame " << i;
        EXPECT_EQ(routed[i].address, c.routed[i][1]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, SessionReceiveTest, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A frame declaring more than the assembly buffer holds is dropped whole: its declared length is
// skipped as it arrives, so nothing inside its body is cut as a frame, and cutting starts again
// right after it.
struct OversizedCase {
    const char* name;
    Bytes header;              // the oversized frame's first bytes, up to where its length is known
    int declared;              // the length its rule gives
    std::vector<int> hiddenAt; // offsets (from its STX) of frames inside its body
    bool headerApart;          // the header is received on its own before the body is sent
};

void PrintTo(const OversizedCase& c, std::ostream* os) {
    *os << c.name;
}

// Frames a body may carry by chance: a unit suspended, a file request, the hub put in standby.
const Bytes kHiddenFrames[] = {
    {0x02, 0x8A, 0x2C, 0x05, 0x03},
    {0x02, 0x03, 0x28, 0x61, 0x03},
    {0x02, 0x8A, 0x42, 0x03},
};
const Bytes kFrameAfter{0x02, 0x07, 0x41, 0x03};

const OversizedCase kOversizedCases[] = {
    {"FileDataHiddenFramesEverywhere",
     {0x02, 0x00, 0x24, 0xFF, 0xFF},
     65541,
     {5, 2043, 2048, 5000, 30000, 65000, 65541 - 5},
     false},
    {"FileDataHeaderApart", {0x02, 0x00, 0x24, 0xFF, 0xFF}, 65541, {5, 10, 4000, 65536}, true},
    {"Code13HiddenFrames",
     {0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0xFF, 0xFF},
     65544,
     {8, 5000, 30000, 65000, 65544 - 5},
     false},
    {"Code13HeaderApart",
     {0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0xFF, 0xFF},
     65544,
     {8, 13, 65540},
     true},
    {"Code34HiddenFrames", {0x02, 0x00, 0x22, 0x00, 0x00, 20, 20}, 57608, {7, 3000, 57604}, false},
    {"JustOverTheBufferHeaderApart",
     {0x02, 0x00, 0x24, 0x08, 0x01},
     2055,
     {5, 1000, 2046, 2050},
     true},
};

class OversizedFrameTest : public apptest::ListeningTest<::testing::TestWithParam<OversizedCase>> {
};

TEST_P(OversizedFrameTest, NothingInsideItsBodyIsRoutedAndTheFrameAfterItIs) {
    const OversizedCase& c = GetParam();
    Bytes body(static_cast<std::size_t>(c.declared) - c.header.size(), 0x55);
    for (std::size_t i = 0; i < c.hiddenAt.size(); ++i) {
        const Bytes& hidden = kHiddenFrames[i % std::size(kHiddenFrames)];
        const auto at = static_cast<std::size_t>(c.hiddenAt[i]) - c.header.size();
        ASSERT_LE(at + hidden.size(), body.size()) << "offset " << c.hiddenAt[i];
        std::copy(hidden.begin(), hidden.end(), body.begin() + static_cast<long>(at));
    }
    body.insert(body.end(), kFrameAfter.begin(), kFrameAfter.end());

    apptest::Client client(owner.Port());
    ASSERT_TRUE(client.Connected());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    if (c.headerApart) {
        const auto before = session->LastReceiveTime();
        ASSERT_TRUE(client.Send(c.header));
        ASSERT_TRUE(WaitUntil([&] { return session->LastReceiveTime() != before; }));
        ASSERT_TRUE(client.Send(body));
    } else {
        Bytes all = c.header;
        all.insert(all.end(), body.begin(), body.end());
        ASSERT_TRUE(client.Send(all));
    }
    ASSERT_TRUE(WaitUntil([&] { return owner.RoutedCount() >= 1; }));
    SpinFor(100ms); // nothing more is routed afterwards

    const auto routed = owner.Routed();
    ASSERT_EQ(routed.size(), 1u) << "a frame inside the body was routed";
    EXPECT_EQ(routed[0].frame, kFrameAfter);
}

INSTANTIATE_TEST_SUITE_P(Frames, OversizedFrameTest, ::testing::ValuesIn(kOversizedCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

class SessionThreadTest : public apptest::ListeningTest<> {};

TEST_F(SessionThreadTest, ReceivingRestartsTheIdleClock) {
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    session->SetIdleMode(1);
    const auto later = session->LastReceiveTime() + 6s;
    ASSERT_TRUE(session->IsIdleTooLong(later));

    const auto before = session->LastReceiveTime();
    ASSERT_TRUE(client.Send({0x02, 0x00, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return session->LastReceiveTime() != before; }));
    EXPECT_GT(session->LastReceiveTime(), before);
    EXPECT_FALSE(session->IsIdleTooLong(session->LastReceiveTime() + 5s));
}

TEST_F(SessionThreadTest, StopEndsAThreadWaitingInsideTheRouter) {
    // The router waits the way a unit link's full queue does: on the thread's stop token.
    owner.RouteEveryFrameOnTheWorker();
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::atomic<bool> entered{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> left{false};
    owner.SetRouteHook([&](unsigned, const std::uint8_t*, int) {
        std::unique_lock lock(mutex);
        entered = true;
        const std::stop_token stop = plat::CurrentStopToken();
        wakeUp.wait(lock, stop, [] { return false; });
        stopSeen = stop.stop_requested();
        left = true;
    });
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(client.Send({0x02, 0x00, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

    session->ShutdownSession(); // returns only once the thread has been joined

    EXPECT_TRUE(left.load());
    EXPECT_TRUE(stopSeen.load());
    EXPECT_FALSE(session->IsOpen());
    Bytes rest;
    EXPECT_TRUE(WaitUntil([&] { return !client.ReadAvailable(rest); }))
        << "the application sees its connection closed";
}

// Frames are routed on the UI thread as they arrive; one that may wait goes to the worker thread
// with every frame buffered behind it, and nothing more is read until the worker is done, so the
// application's order holds. Then the UI thread reads and routes again.
TEST_F(SessionThreadTest, FramesBehindOneThatMayWaitKeepTheirOrder) {
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    std::mutex threadsGuard;
    std::vector<bool> onUiThread; // per routed frame
    owner.SetRouteHook([&](unsigned, const std::uint8_t* frame, int) {
        {
            const std::lock_guard lock(threadsGuard);
            onUiThread.push_back(plat::UiThread::IsCurrent());
        }
        if (frame[2] != 0x28)
            return;
        entered = true;
        for (int i = 0; i < 10000 && !release.load() && !plat::StopRequested(); ++i)
            std::this_thread::sleep_for(1ms);
    });
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);

    const Bytes first{0x02, 0x01, 0x41, 0x03};
    const Bytes request{0x02, 0x03, 0x28, 0x61, 0x03};
    const Bytes behind1{0x02, 0x02, 0x42, 0x03};
    const Bytes behind2{0x02, 0x8A, 0x43, 0x03};
    const Bytes later{0x02, 0x04, 0x44, 0x03};
    Bytes piece = first;
    for (const Bytes* f : {&request, &behind1, &behind2})
        piece.insert(piece.end(), f->begin(), f->end());
    ASSERT_TRUE(client.Send(piece));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    ASSERT_TRUE(client.Send(later));
    SpinFor(100ms);
    EXPECT_EQ(owner.RoutedCount(), 2u) << "frames behind the waiting one were routed before it";
    EXPECT_TRUE(session->IsWorkerRouting());

    release = true;
    ASSERT_TRUE(WaitUntil([&] { return owner.RoutedCount() >= 5; }));
    SpinFor(100ms);
    const auto routed = owner.Routed();
    ASSERT_EQ(routed.size(), 5u);
    const std::vector<Bytes> expected{first, request, behind1, behind2, later};
    for (std::size_t i = 0; i < routed.size(); ++i)
        EXPECT_EQ(routed[i].frame, expected[i]) << "frame " << i;
    EXPECT_FALSE(session->IsWorkerRouting());
    const std::lock_guard lock(threadsGuard);
    EXPECT_EQ(onUiThread, (std::vector<bool>{true, false, false, false, true}))
        << "routed on the UI thread: the first and the last frame only";
}

class RouterCancelTest : public apptest::ListeningTest<::testing::TestWithParam<bool>> {};

// Long work inside the routing (a file transfer) asks plat::StopRequested() between its steps:
// bytes still arriving do not stop it; the application's close (orderly or with a reset) does at
// once, stops the thread's token for waits deeper down, and reaches the controller while the work
// is still inside the router.
TEST_P(RouterCancelTest, TheApplicationsCloseStopsWorkInsideTheRouter) {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> tokenStopped{false};
    std::atomic<int> closesBeforeLeaving{-1};
    owner.SetRouteHook([&](unsigned, const std::uint8_t* frame, int) {
        if (frame[2] != 0x28)
            return;
        entered = true;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!plat::StopRequested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        stopped = plat::StopRequested();
        tokenStopped = plat::CurrentStopToken().stop_requested();
        // The UI thread handles the close while this thread is still here.
        for (int i = 0; i < 5000 && owner.closeCalls.load() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        closesBeforeLeaving = owner.closeCalls.load();
        left = true;
    });
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(client.Send({0x02, 0x03, 0x28, 0x61, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    ASSERT_TRUE(client.Send({0x02, 0x04, 0x41, 0x03}));
    SpinFor(100ms);
    EXPECT_FALSE(left.load()) << "bytes waiting to be read are no close";

    client.Close(GetParam());
    ASSERT_TRUE(WaitUntil([&] { return owner.closeCalls.load() >= 1; }, 3s));
    ASSERT_TRUE(WaitUntil([&] { return left.load(); }));
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(tokenStopped.load());
    EXPECT_EQ(closesBeforeLeaving.load(), 1);
    SpinFor(100ms);
    EXPECT_EQ(owner.closeCalls.load(), 1) << "one close, not a second one from the thread";
    EXPECT_TRUE(owner.sessions.empty());
}

INSTANTIATE_TEST_SUITE_P(Closes, RouterCancelTest, ::testing::Bool(), [](const auto& testInfo) {
    return std::string(testInfo.param ? "Reset" : "Orderly");
});

// The worker waits for frames handed to it without using the processor meanwhile.
TEST_F(SessionThreadTest, ThreadSleepsWhileTheApplicationIsSilent) {
    owner.RouteEveryFrameOnTheWorker();
    std::atomic<clockid_t> threadClock{};
    std::atomic<bool> known{false};
    owner.SetRouteHook([&](unsigned, const std::uint8_t*, int) {
        clockid_t id{};
        if (!known && pthread_getcpuclockid(pthread_self(), &id) == 0) {
            threadClock = id;
            known = true;
        }
    });
    apptest::Client client(owner.Port());
    ASSERT_NE(apptest::WaitForSession(owner), nullptr);
    ASSERT_TRUE(client.Send({0x02, 0x00, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return known.load(); }));

    const auto cpuTime = [&] {
        timespec t{};
        clock_gettime(threadClock.load(), &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = cpuTime();
    SpinFor(1000ms);
    const auto used = cpuTime() - before;
    // A thread that polled in a loop would use most of the second; a waiting one close to none.
    EXPECT_LT(used, 200ms);
}

} // namespace
