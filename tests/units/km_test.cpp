// The blocking socket against real listeners: its results, its bounded waits, and a stop request
// of the calling thread ending each wait.
#include "platform/stop_context.h"
#include "support/netns.h"
#include "support/test_host.h"
#include "support/wait.h"
#include "units/km.h"
#include "units/test_peer.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeerAddress = "127.0.86.1";

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(KmTest, ConnectsSendsAndReceivesAndKeepsAnExistingConnection) {
    TestPeer peer(kPeerAddress);
    ASSERT_TRUE(peer.IsListening());
    CKm km;
    ASSERT_EQ(km.ConnectTimeout(kPeerAddress, peer.Port(), 1500), 0);
    EXPECT_TRUE(km.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return peer.IsConnected(); }));

    // Already connected: 0 at once, whatever address is asked for, and the link stays.
    EXPECT_EQ(km.ConnectTimeout("127.0.86.2", 1, 1500), 0);
    const std::uint8_t heartbeat = '1';
    EXPECT_EQ(km.SendData(&heartbeat, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.ReceivedCount() == 1; }));
    EXPECT_EQ(peer.Received(), std::vector<std::uint8_t>{'1'});

    ASSERT_TRUE(peer.Send({'1', '2'}));
    std::uint8_t buffer[8] = {};
    int n = 0;
    ASSERT_TRUE(WaitUntil([&] { return (n = km.ReceiveData(buffer, 1)) != 0; }));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buffer[0], '1');
    EXPECT_EQ(km.ReceiveData(buffer, 8), 1);
    EXPECT_EQ(buffer[0], '2');

    // The peer answers and closes: the answer is still read, and the close is seen beside it.
    EXPECT_FALSE(km.IsPeerGone());
    ASSERT_TRUE(peer.Send({'1'}));
    peer.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return km.IsPeerGone(); }));
    EXPECT_EQ(km.ReceiveData(buffer, 1), 1);
    EXPECT_EQ(km.ReceiveData(buffer, 1), -1);
    EXPECT_TRUE(km.IsConnected());
    km.Disconnect();
    EXPECT_FALSE(km.IsConnected());
}

TEST(KmTest, RefusedConnectFailsAtOnceAndLeavesNothingToSendOn) {
    RefusingPort refusing(kPeerAddress);
    CKm km;
    const auto start = Clock::now();
    EXPECT_EQ(km.ConnectTimeout(kPeerAddress, refusing.Port(), 5000), -1);
    EXPECT_LT(Since(start), 5000ms);
    EXPECT_FALSE(km.IsConnected());
    const std::uint8_t heartbeat = '1';
    EXPECT_EQ(km.SendData(&heartbeat, 1), -2);
    std::uint8_t buffer[1];
    EXPECT_EQ(km.ReceiveData(buffer, 1), 0);
}

TEST(KmTest, SetTimeoutIsTheConnectWait) {
    CKm km;
    for (int ms : {1500, 5000, 800}) {
        km.SetTimeout(ms);
        EXPECT_EQ(km.ConnectWait(), std::chrono::microseconds(ms * 1000)) << ms;
    }
}

TEST(KmTest, ReceiveWithNothingArrivingReturnsZeroAfterItsWait) {
    TestPeer peer(kPeerAddress);
    CKm km;
    ASSERT_EQ(km.ConnectTimeout(kPeerAddress, peer.Port(), 1500), 0);
    std::uint8_t buffer[1];
    const auto start = Clock::now();
    EXPECT_EQ(km.ReceiveData(buffer, 1), 0);
    const auto waited = Since(start);
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 3000ms);
}

// A host on the test network that never answers the connect: the wait ends at the bound.
TEST(KmTest, ConnectToASilentHostEndsAtItsBound) {
    std::unique_ptr<NetNs> ns;
    MakeTestHost(ns);
    if (!ns)
        return;
    // No host holds this address: its neighbour lookup never completes.
    const std::string silent = ns->AddressAt(77);
    CKm km;
    const auto start = Clock::now();
    EXPECT_EQ(km.ConnectTimeout(silent, 8123, 1500), -1);
    const auto waited = Since(start);
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 2500ms);
    EXPECT_FALSE(km.IsConnected());
}

// Each wait on a worker thread ends soon after that thread is asked to stop.
TEST(KmTest, StopRequestEndsEachWaitSoon) {
    std::unique_ptr<NetNs> ns;
    MakeTestHost(ns);
    if (!ns)
        return;
    TestPeer peer(kPeerAddress);

    struct Case {
        const char* name;
        bool connectFirst;
        std::function<int(CKm&)> wait;
        int stoppedResult;
    };
    const std::string silent = ns->AddressAt(77);
    const Case cases[] = {
        {"connect", false, [&](CKm& km) { return km.ConnectTimeout(silent, 8123, 5000); }, -1},
        {"receive", true,
         [](CKm& km) {
             std::uint8_t buffer[1];
             return km.ReceiveData(buffer, 1);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKm km;
        if (c.connectFirst) {
            ASSERT_EQ(km.ConnectTimeout(kPeerAddress, peer.Port(), 1500), 0);
        }
        std::promise<int> result;
        auto done = result.get_future();
        std::atomic<bool> started{false};
        std::jthread worker([&](std::stop_token stop) {
            const plat::ScopedStopToken scoped(stop);
            started = true;
            result.set_value(c.wait(km));
        });
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
        std::this_thread::sleep_for(200ms); // well inside the wait
        const auto asked = Clock::now();
        worker.request_stop();
        ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
        EXPECT_LT(Since(asked), 500ms);
        EXPECT_EQ(done.get(), c.stoppedResult);
        worker.join();
    }
}

} // namespace
} // namespace tshb::test
