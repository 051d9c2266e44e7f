#pragma once

#include "platform/event_socket.h"
#include "protocol/command_buffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class CTCPIPListen;
class QSocketNotifier;
class ISessionOwner;

// The hub's side of one connected user application.
//
// Receiving runs on the session's own thread: it reads the application's bytes straight into the
// CCommand_Buffer, cuts them into frames with the application length rules and hands every
// ETX-terminated frame to the controller's RouteApplicationFrame, on that thread. Sending runs on
// the UI thread: frames for the application are queued (from any thread) and written whenever the
// socket can take them. An application that stays connected without reading is closed once
// kSendQueueLimit bytes wait for it, as a replaced one is, with one line on stderr.
//
// The application's close is seen even while the thread is busy inside the routing (a file
// transfer, a wait for room on a unit link): the work there asks plat::StopRequested() between
// steps, which looks at the socket without reading it. A close found that way is reported to the
// UI thread at once and stops the thread, so that every wait on its stop token ends too.
//
// Sessions are owned through plat::MakeUiShared, so that the last owner, whichever thread drops
// it, deletes the session on the UI thread; the session's own thread holds no ownership of it.
// A session is created on the UI thread too: the notifier through which other threads wake the
// UI thread for it lives there.
class CServerSocket final : public plat::EventSocket,
                            public std::enable_shared_from_this<CServerSocket> {
public:
    using Clock = std::chrono::system_clock;
    // Bytes queued for an application that is not reading them, before its session is closed:
    // half a minute of sixteen units at 200 frames a second (about 32 kB a second).
    static constexpr std::size_t kSendQueueLimit = std::size_t{1} << 20;

    explicit CServerSocket(ISessionOwner* controller);
    ~CServerSocket() override;

    // UI thread: accepts the connection waiting on the listener into this session.
    bool AcceptFrom(CTCPIPListen& listener);

    // UI thread. Starting sets the running flag before the thread exists, so the thread finds it
    // set at its first turn. Stopping never kills the thread: it asks it to stop, wakes it (also
    // out of waits deeper down that watch plat::CurrentStopToken()) and joins it.
    void StartReceiveThread();
    void StopReceiveThread();
    // UI thread: the application sees its connection closed, the thread has ended and every field
    // is back at its initial value when this returns.
    void ShutdownSession();
    void ResetSession();

    // Any thread: appends the bytes to the send queue. A queue that was idle starts sending at
    // once (directly on the UI thread; from other threads through one kick of the UI thread).
    // Bytes that would take the queue past kSendQueueLimit are not queued: the UI thread then
    // closes the session through the controller, and nothing more is queued until then.
    void QueueFrame(const std::uint8_t* data, int length);
    // UI thread: moves up to max of the oldest queued bytes into buffer. 0 when empty, and 0 while
    // another thread is appending (the next turn tries again).
    int TakeFromQueue(std::uint8_t* buffer, int max);

    // Any thread: the hub address this application sees, 128 active or 143 standby.
    void SetRoleAddress(int code) { m_roleAddress.store(code); }
    int GetRoleAddress() const { return m_roleAddress.load(); }
    // Any thread: 0 no idle check, 1 idle after more than 5 s of silence, 2 after more than 10 s.
    void SetIdleMode(int mode) { m_idleMode.store(mode); }
    int GetIdleMode() const { return m_idleMode.load(); }

    // The application has been silent for longer than its idle mode allows.
    bool IsIdleTooLong() const;
    bool IsIdleTooLong(Clock::time_point now) const;
    // When bytes last arrived from the application (construction or reset when none yet).
    Clock::time_point LastReceiveTime() const { return m_lastReceive.load(); }
    // The receive thread has seen the application close (or the connection break) and has told
    // the UI thread.
    bool HasSeenPeerClose() const { return m_peerClosed.load(); }

    // UI thread: the controller's periodic re-arm; reports one more writable notification while
    // the socket can take bytes.
    void Rearm();
    // Bytes for the application not yet handed to the socket.
    std::size_t QueuedBytes() const;

protected:
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    static constexpr int kSendChunk = 256;
    // Chunks written per writable notification before other UI events get their turn.
    static constexpr int kChunksPerTurn = 256;

    enum class ReceiveResult { Nothing, Bytes, Closed };

    void ReceiveLoop(const std::stop_token& stop, unsigned epoch, int fd, int wakeFd);
    ReceiveResult ReceiveOnce(int fd, int& error);
    // Receive thread: tells the UI thread that the application has gone.
    void ReportPeerClose(unsigned epoch, int error);
    // Receive thread: whether the application has gone, without reading anything.
    static bool PeerHasGone(int fd, int& error);
    void RunFrameLoop(const std::stop_token& stop,
                      std::array<std::uint8_t, CCommand_Buffer::kCapacity>& frame);
    bool KeepRunning(const std::stop_token& stop) const;

    // Other threads reach the UI thread through the session's doorbell: they set an atomic flag
    // and ring; the UI thread wakes, reads the flags and acts. Nothing but those flags crosses.
    void RingUi();
    void OnUiRing();
    void DrainSendQueue();
    void CloseForOverflow();

    ISessionOwner* m_controller; // not owned

    // Receive side: the buffer belongs to the receive thread while it runs, else to the UI thread.
    CCommand_Buffer m_receiveBuffer;
    std::jthread m_thread;
    int m_wakeFd = -1;                // eventfd a stop request writes to, to end the thread's poll
    std::atomic<unsigned> m_epoch{0}; // one per thread run; a close of an older run is stale
    std::atomic<bool> m_running{false};
    std::atomic<Clock::time_point> m_lastReceive;

    // The peer's close, as the receive thread saw it; handled once on the UI thread.
    std::atomic<bool> m_peerClosed{false};
    std::atomic<unsigned> m_closedEpoch{0};
    std::atomic<int> m_closeError{0};
    bool m_closeHandled = false; // UI thread

    std::atomic<int> m_roleAddress;
    std::atomic<int> m_idleMode{0};

    // Send side.
    mutable std::mutex m_queueGuard;
    std::deque<std::uint8_t> m_sendQueue;     // guarded by m_queueGuard
    std::atomic<bool> m_queueOverflow{false}; // set under m_queueGuard
    bool m_overflowHandled = false;           // UI thread
    // UI thread: the chunk taken from the queue and not yet all taken by the socket.
    std::array<std::uint8_t, kSendChunk> m_chunk{};
    int m_chunkOffset = 0;
    int m_chunkLength = 0;
    std::atomic<std::size_t> m_chunkRemaining{0};
    bool m_waitingForRoom = false; // UI thread: a writable notification is armed
    std::atomic<bool> m_kickPending{false};

    // The doorbell: an eventfd that the UI thread's notifier watches.
    int m_uiWakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_uiNotifier;
    bool m_inUiRing = false;                                      // UI thread
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // UI thread
};
