// Listener, session close and replacement, idle check and reset of an application session.

#include "app_test_support.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using apptest::Bytes;
using namespace std::chrono_literals;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

namespace {

class SessionLifecycleTest : public apptest::ListeningTest<> {};

TEST_F(SessionLifecycleTest, ListenerRefusesAPortAlreadyListenedOn) {
    apptest::FakeController other;
    CTCPIPListen second(&other);
    EXPECT_FALSE(second.Start(owner.Port(), apptest::kListenAddress));
}

class PeerCloseTest : public SessionLifecycleTest, public ::testing::WithParamInterface<bool> {};

// The application closes (orderly, or with a reset): one close reaches the controller, which
// shuts the session down and lets it go.
TEST_P(PeerCloseTest, OneCloseReachesTheController) {
    apptest::Client client(owner.Port());
    std::weak_ptr<CServerSocket> session = apptest::WaitForSession(owner);
    ASSERT_FALSE(session.expired());

    client.Close(GetParam());
    ASSERT_TRUE(WaitUntil([&] { return owner.closeCalls.load() >= 1; }));
    SpinFor(200ms);
    EXPECT_EQ(owner.closeCalls.load(), 1);
    EXPECT_TRUE(owner.sessions.empty());
    EXPECT_TRUE(session.expired()) << "the session is deleted once the controller drops it";
}

INSTANTIATE_TEST_SUITE_P(Closes, PeerCloseTest, ::testing::Bool(), [](const auto& testInfo) {
    return std::string(testInfo.param ? "Reset" : "Orderly");
});

TEST_F(SessionLifecycleTest, NewApplicationReplacesTheOpenSession) {
    apptest::Client first(owner.Port());
    const auto old = apptest::WaitForSession(owner, 1);
    ASSERT_NE(old, nullptr);
    apptest::Client second(owner.Port());
    const auto current = apptest::WaitForSession(owner, 2);
    ASSERT_NE(current, nullptr);
    ASSERT_NE(current, old);

    Bytes rest;
    EXPECT_TRUE(WaitUntil([&] { return !first.ReadAvailable(rest); }))
        << "the replaced application sees its connection closed";
    ASSERT_TRUE(second.Send({0x02, 0x04, 0x41, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return owner.RoutedCount() == 1; }));
    SpinFor(100ms);
    EXPECT_EQ(owner.closeCalls.load(), 0) << "a replacement is no close of the new session";
    EXPECT_EQ(owner.sessions.size(), 1u);
    EXPECT_EQ(owner.sessions.front(), current);
}

// The old session's close is already on its way to the UI thread when a new application replaces
// it; arriving there late, it must not close the new session. Such a close comes from the worker
// thread, which sees it while it is busy routing (here a file request that runs until stopped).
TEST_F(SessionLifecycleTest, LateCloseOfAReplacedSessionIsIgnored) {
    std::atomic<bool> entered{false};
    owner.SetRouteHook([&](unsigned, const std::uint8_t* frame, int) {
        if (frame[2] != 0x28)
            return;
        entered = true;
        for (int i = 0; i < 10000 && !plat::StopRequested(); ++i)
            std::this_thread::sleep_for(1ms);
    });
    apptest::Client first(owner.Port());
    const auto old = apptest::WaitForSession(owner, 1);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(first.Send({0x02, 0x03, 0x28, 0x61, 0x03}));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

    first.Close();
    // Without letting the event loop run, wait for the close to be posted.
    for (int i = 0; i < 5000 && !old->HasSeenPeerClose(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(old->HasSeenPeerClose());

    // The accept runs before the posted close: the controller replaces the old session.
    apptest::Client second(owner.Port());
    ASSERT_TRUE(second.Connected());
    owner.OnAcceptApplication();
    ASSERT_EQ(owner.accepts, 2);
    const auto current = owner.sessions.front();
    ASSERT_NE(current, old);

    SpinFor(200ms); // the old close is delivered now
    EXPECT_EQ(owner.closeCalls.load(), 0);
    ASSERT_EQ(owner.sessions.size(), 1u);
    EXPECT_EQ(owner.sessions.front(), current);
    ASSERT_TRUE(second.Send({0x02, 0x09, 0x41, 0x03}));
    EXPECT_TRUE(WaitUntil([&] { return owner.RoutedCount() == 1; }));
}

TEST_F(SessionLifecycleTest, ShutdownBringsTheSessionBackToItsInitialValues) {
    apptest::Client client(owner.Port());
    const auto session = apptest::WaitForSession(owner);
    ASSERT_NE(session, nullptr);
    session->SetRoleAddress(143);
    session->SetIdleMode(2);
    session->ShutdownSession();
    const Bytes late{0x02, 0x8A, 0x11, 0x80, 0x03};
    session->QueueFrame(late.data(), static_cast<int>(late.size()));
    session->ResetSession();

    EXPECT_FALSE(session->IsOpen());
    EXPECT_EQ(session->GetRoleAddress(), 128);
    EXPECT_EQ(session->GetIdleMode(), 0);
    EXPECT_EQ(session->QueuedBytes(), 0u);
    EXPECT_FALSE(session->IsIdleTooLong(session->LastReceiveTime() + 1h));
}

struct IdleCase {
    int mode;
    std::chrono::milliseconds silent;
    bool idle;
    friend void PrintTo(const IdleCase& c, std::ostream* os) {
        *os << "mode " << c.mode << ", silent " << c.silent.count() << " ms, "
            << (c.idle ? "idle" : "not idle");
    }
};

class IdleCheckTest : public ::testing::TestWithParam<IdleCase> {};

// The silence is rounded to the nearest second before it is compared with the mode's limit.
TEST_P(IdleCheckTest, BordersOfTheModes) {
    plat::UiThread::Init();
    apptest::FakeController owner;
    const auto session = plat::MakeUiShared<CServerSocket>(&owner);
    session->SetIdleMode(GetParam().mode);
    const auto at = session->LastReceiveTime() + GetParam().silent;
    EXPECT_EQ(session->IsIdleTooLong(at), GetParam().idle);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IdleCheckTest,
    ::testing::Values(IdleCase{0, 0ms, false}, IdleCase{0, 24h, false}, IdleCase{1, 0ms, false},
                      IdleCase{1, 5000ms, false}, IdleCase{1, 5499ms, false},
                      IdleCase{1, 5500ms, true}, IdleCase{1, 6000ms, true},
                      IdleCase{2, 6000ms, false}, IdleCase{2, 10000ms, false},
                      IdleCase{2, 10499ms, false}, IdleCase{2, 10500ms, true},
                      IdleCase{2, 11000ms, true}, IdleCase{3, 24h, false}, IdleCase{-1, 24h, false},
                      IdleCase{1, -60000ms, false}),
    [](const auto& testInfo) {
        const long long ms = testInfo.param.silent.count();
        return "Mode" + std::string(testInfo.param.mode < 0 ? "Minus1" : "") +
               (testInfo.param.mode < 0 ? "" : std::to_string(testInfo.param.mode)) + "After" +
               (ms < 0 ? "Minus" + std::to_string(-ms) : std::to_string(ms)) + "ms";
    });

} // namespace
