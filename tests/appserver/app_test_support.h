#pragma once

#include "appserver/server_socket.h"
#include "appserver/session_owner.h"
#include "appserver/tcpip_listen.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace apptest {

using Bytes = std::vector<std::uint8_t>;

// The listeners of these tests live on this loopback address, on ports the system picks.
inline constexpr const char* kListenAddress = "127.0.6.1";

struct RoutedFrame {
    unsigned address;
    Bytes frame;
};

// Stands in for the controller: records the routed frames and keeps one session, accepted like the
// hub does it (a newcomer replaces the open session). As with the hub, a file request ('(') may
// wait and is routed on the session's worker thread, every other frame on the UI thread, unless
// the test says otherwise.
class FakeController final : public ISessionOwner {
public:
    // Runs inside RouteApplicationFrame, after the frame is recorded, on the thread that routes
    // the frame. Set before the first connection.
    using RouteHook = std::function<void(unsigned address, const std::uint8_t* frame, int length)>;
    using MayWait = std::function<bool(unsigned address, const std::uint8_t* frame, int length)>;

    FakeController();
    ~FakeController() override;

    bool Listen();
    std::uint16_t Port() const;

    void OnAcceptApplication() override;
    ::Routed RouteApplicationFrame(unsigned address, std::span<const std::uint8_t> frame,
                                   RouteWait wait) override;
    void CloseApplicationSessions() override;

    // UI thread: shuts down and releases every session (the replacement on a new accept).
    void ShutdownAll();

    void SetRouteHook(RouteHook hook) { m_hook = std::move(hook); }
    // Which frames are routed on the worker thread. Set before the first connection.
    void SetMayWait(MayWait mayWait) { m_mayWait = std::move(mayWait); }
    void RouteEveryFrameOnTheWorker() {
        SetMayWait([](unsigned, const std::uint8_t*, int) { return true; });
    }
    // Frames routed on the UI thread so far.
    std::size_t RoutedOnUiThread() const;
    std::vector<RoutedFrame> Routed() const;
    std::size_t RoutedCount() const;
    // Any thread: the session now in the list, for replies from the session thread.
    std::shared_ptr<CServerSocket> Current() const;

    // UI thread only.
    std::vector<std::shared_ptr<CServerSocket>> sessions;
    int accepts = 0;
    std::atomic<int> closeCalls{0};

private:
    CTCPIPListen m_listener;
    RouteHook m_hook;
    MayWait m_mayWait;
    mutable std::mutex m_guard; // guards m_routed, m_onUiThread and m_current
    std::vector<RoutedFrame> m_routed;
    std::size_t m_onUiThread = 0;
    std::shared_ptr<CServerSocket> m_current;
};

// The user application: a plain blocking POSIX client on loopback.
class Client final {
public:
    // receiveBuffer > 0 shrinks the receive buffer before connecting (back-pressure tests).
    explicit Client(std::uint16_t port, int receiveBuffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const Bytes& bytes);
    // Appends whatever is waiting, without blocking. False once the hub closed the connection.
    bool ReadAvailable(Bytes& into);
    // Closes the connection; with reset, abortively (the hub sees a broken connection).
    void Close(bool reset = false);

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Waits (spinning the event loop) until the controller has accepted its n-th application, and
// returns that session.
std::shared_ptr<CServerSocket> WaitForSession(FakeController& owner, int n = 1);

// A fake controller listening for the test, and every session it accepted shut down afterwards.
// Base is ::testing::Test, or ::testing::TestWithParam<...> for a table of cases.
template <typename Base = ::testing::Test> class ListeningTest : public Base {
protected:
    void SetUp() override {
        plat::UiThread::Init();
        ASSERT_TRUE(owner.Listen());
    }
    void TearDown() override {
        owner.ShutdownAll();
        QCoreApplication::processEvents();
    }

    FakeController owner;
};

} // namespace apptest
