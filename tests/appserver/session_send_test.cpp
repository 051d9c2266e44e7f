// The send side of an application session: bytes queued for the application, from the UI thread
// and from other threads, leave whole and in order through the real event loop.

#include "app_test_support.h"
#include "platform/ui_thread.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

using apptest::Bytes;
using namespace std::chrono_literals;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

namespace {

Bytes Pattern(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class SessionSendTest : public apptest::ListeningTest<> {
protected:
    // Reads until `count` bytes arrived, spinning the event loop so that the session can send.
    static Bytes ReadAll(apptest::Client& client, std::size_t count,
                         std::chrono::milliseconds timeout = 10s) {
        Bytes got;
        WaitUntil(
            [&] {
                client.ReadAvailable(got);
                return got.size() >= count;
            },
            timeout);
        return got;
    }
};

// Bytes queued on a session that has no connection stay queued, so the takes can be counted.
TEST_F(SessionSendTest, TakesMoveTheOldestBytesInChunks) {
    const auto session = plat::MakeUiShared<CServerSocket>(&owner);
    const Bytes queued = Pattern(600);
    session->QueueFrame(queued.data(), static_cast<int>(queued.size()));
    EXPECT_EQ(session->QueuedBytes(), 600u);

    Bytes taken;
    std::vector<int> counts;
    std::uint8_t chunk[256];
    for (int turn = 0; turn < 5; ++turn) {
        const int n = session->TakeFromQueue(chunk, 256);
        counts.push_back(n);
        taken.insert(taken.end(), chunk, chunk + std::max(n, 0));
    }
    EXPECT_EQ(counts, (std::vector<int>{256, 256, 88, 0, 0}));
    EXPECT_EQ(taken, queued);
    EXPECT_EQ(session->QueuedBytes(), 0u);
    EXPECT_EQ(session->TakeFromQueue(chunk, 0), 0);
}

enum class Queuer { UiThread, OtherThread, SessionThread };

void PrintTo(Queuer queuer, std::ostream* os) {
    static const char* const kNames[] = {"queued on the UI thread", "queued on another thread",
                                         "queued on the session's thread"};
    *os << kNames[static_cast<int>(queuer)];
}

class SessionQueueFromTest : public SessionSendTest,
                             public ::testing::WithParamInterface<Queuer> {};

// No re-arm runs in these tests: a frame queued while the send side is idle must leave by itself.
TEST_P(SessionQueueFromTest, QueuedBytesArriveWholeAndInOrder) {
    const Bytes expected = Pattern(600);
    if (GetParam() == Queuer::SessionThread) {
        // The hub's replies are queued from inside the routing, on the session's worker thread
        // (as a file transfer's file-sent frame is).
        owner.RouteEveryFrameOnTheWorker();
        owner.SetRouteHook([this](unsigned, const std::uint8_t* frame, int length) {
            if (const auto session = owner.Current())
                session->QueueFrame(frame, length);
        });
    }
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);

    Bytes sent;
    switch (GetParam()) {
    case Queuer::UiThread:
        session->QueueFrame(expected.data(), static_cast<int>(expected.size()));
        sent = expected;
        break;
    case Queuer::OtherThread: {
        std::thread writer([&] {
            for (std::size_t at = 0; at < expected.size(); at += 60)
                session->QueueFrame(expected.data() + at, 60);
        });
        writer.join();
        sent = expected;
        break;
    }
    case Queuer::SessionThread:
        // 150 four-byte frames, echoed one by one.
        for (int i = 0; i < 150; ++i) {
            const Bytes frame{0x02, static_cast<std::uint8_t>(i % 16),
                              static_cast<std::uint8_t>(0x60 + i % 32), 0x03};
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(client.Send(sent));
        break;
    }

    const Bytes got = ReadAll(client, sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(session->QueuedBytes(), 0u);
    SpinFor(50ms);
    Bytes extra;
    client.ReadAvailable(extra);
    EXPECT_TRUE(extra.empty()) << "nothing is sent twice";
}

INSTANTIATE_TEST_SUITE_P(Queuers, SessionQueueFromTest,
                         ::testing::Values(Queuer::UiThread, Queuer::OtherThread,
                                           Queuer::SessionThread),
                         [](const auto& testInfo) {
                             switch (testInfo.param) {
                             case Queuer::UiThread:
                                 return std::string("UiThread");
                             case Queuer::OtherThread:
                                 return std::string("OtherThread");
                             case Queuer::SessionThread:
                                 return std::string("SessionThread");
                             }
                             return std::string("Unknown");
                         });

class SessionBackPressureTest : public SessionSendTest,
                                public ::testing::WithParamInterface<bool> {};

// The application does not read while much more than the socket buffers hold is queued; then it
// reads everything. With and without the controller's 20 ms re-arm running alongside.
TEST_P(SessionBackPressureTest, NothingIsLostWhileTheApplicationDoesNotRead) {
    const bool rearm = GetParam();
    apptest::Client client(owner.Port(), 4096);
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    const int small = 4096;
    ::setsockopt(session->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    QTimer rearmTimer;
    QObject::connect(&rearmTimer, &QTimer::timeout, [&] { session->Rearm(); });
    if (rearm)
        rearmTimer.start(20);

    const Bytes expected = Pattern(256 * 1024);
    // Queued from two sides, in an order that is known: the first half here, the second half
    // from another thread once the first half is queued.
    // A short lead-in first, so that later chunks straddle the socket's segment boundaries and
    // some sends take only part of a chunk.
    const std::size_t leadIn = 100;
    const std::size_t half = expected.size() / 2;
    session->QueueFrame(expected.data(), static_cast<int>(leadIn));
    session->QueueFrame(expected.data() + leadIn, static_cast<int>(half - leadIn));
    std::thread writer([&] {
        for (std::size_t at = half; at < expected.size(); at += 1000) {
            const std::size_t n = std::min<std::size_t>(1000, expected.size() - at);
            session->QueueFrame(expected.data() + at, static_cast<int>(n));
        }
    });
    writer.join();

    SpinFor(200ms);
    ASSERT_GT(session->QueuedBytes(), 0u) << "the socket buffers took everything: no back-pressure";

    const Bytes got = ReadAll(client, expected.size(), 30s);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, repeated or out of order";
    EXPECT_EQ(session->QueuedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rearm, SessionBackPressureTest, ::testing::Bool(),
                         [](const auto& testInfo) {
                             return std::string(testInfo.param ? "WithRearm" : "WithoutRearm");
                         });

} // namespace
