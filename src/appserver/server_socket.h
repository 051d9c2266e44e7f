#pragma once

#include "platform/event_socket.h"
#include "protocol/command_buffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class CTCPIPListen;
class ISessionOwner;

// The hub's side of one connected user application.
//
// Receiving runs on the UI thread: the application's socket is read when it reports bytes, the
// bytes go straight into the CCommand_Buffer, and every ETX-terminated frame is cut and handed to
// the router's RouteApplicationFrame there, so that a frame for a unit is on the unit's
// socket within the same wake-up. Only routing that could wait leaves the UI thread: a frame
// for a queue that is full (RouteApplicationFrame gives it back as Routed::kMustWait), whose room
// the worker waits for while the socket is not read (file transfers run on threads of their own).
// For such a frame the UI thread stops reading the socket and hands the receive buffer, with the
// frames still in it, to the session's worker thread, which routes them in order and gives the
// buffer back; reading starts again then. Nothing is read while the worker holds the buffer, so the
// application's frames keep their order, and the socket's own flow control holds the application
// back meanwhile.
//
// Sending runs on the UI thread: frames for the application are queued (from any thread) and
// written whenever the socket can take them. An application that stays connected without reading
// is closed once kSendQueueLimit bytes wait for it, as a replaced one is, with one line on stderr.
//
// The application's close is seen by the UI thread while it reads, and handled at once. While the
// worker is busy inside the routing (a wait for room on a unit link's queue), the work
// there asks plat::StopRequested() between steps, which looks at the socket without reading it. A
// close found that way is reported to the UI thread at once and stops the worker, so that every
// wait on its stop token ends too.
//
// Sessions are owned through plat::MakeUiShared, so that the last owner, whichever thread drops
// it, deletes the session on the UI thread; the worker thread holds no ownership of it. A session
// is created on the UI thread too: its socket and the notifier through which other threads wake
// the UI thread for it live there.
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

    // UI thread. Starting sets the running flag before the worker thread exists, so the thread
    // finds it set at its first turn, and then starts reading the socket. Stopping never kills
    // the thread: it asks it to stop, wakes it (also out of waits deeper down that watch
    // plat::CurrentStopToken()) and joins it.
    void StartReceiveThread();
    void StopReceiveThread();
    // UI thread: the application sees its connection closed, the thread has ended and every field
    // is back at its initial value when this returns.
    void ShutdownSession();
    void ResetSession();
    // UI thread, before the session goes (a new application replaces it, its peer closed, it is
    // closed for not reading): the worker is stopped, and every complete frame the session holds
    // or its socket has received is routed, in order. A peer that reset its connection gets
    // routed what the socket still delivers. Reads nothing of a session that was never started.
    void RouteWhatArrived();

    // Any thread: appends the bytes to the send queue. A queue that was idle starts sending at
    // once (directly on the UI thread; from other threads through one kick of the UI thread).
    // Bytes that would take the queue past kSendQueueLimit are not queued: the UI thread then
    // closes the session through the controller, and nothing more is queued until then.
    // False when the bytes were not queued.
    bool QueueFrame(const std::uint8_t* data, int length);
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
    // The worker thread has seen the application close (or the connection break) while it was
    // routing, and has told the UI thread.
    bool HasSeenPeerClose() const { return m_peerClosed.load(); }
    // UI thread: the worker thread holds the receive buffer, and the socket is not read meanwhile.
    bool IsWorkerRouting() const { return m_workerHolds; }

    // UI thread: the controller's periodic re-arm; reports one more writable notification while
    // the socket can take bytes.
    void Rearm();
    // Bytes for the application not yet handed to the socket.
    std::size_t QueuedBytes() const;

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    static constexpr int kSendChunk = 256;
    // Chunks written per writable notification before other UI events get their turn.
    static constexpr int kChunksPerTurn = 256;

    using FrameCopy = std::array<std::uint8_t, CCommand_Buffer::kCapacity>;

    // UI thread: selects the socket's notifications, reading included or not.
    void SelectReading(bool on);
    // UI thread: cuts and routes the buffered frames until one may wait, which goes to the worker.
    // False when a frame that may wait stopped the cutting while the session is going, which has
    // no worker left to route it.
    bool CutFramesOnUiThread();
    void HandOverToWorker();
    // UI thread: the worker has given the receive buffer back.
    void TakeBackFromWorker();

    void WorkerLoop(const std::stop_token& stop, unsigned epoch, int fd);
    // Worker thread: tells the UI thread that the application has gone.
    void ReportPeerClose(unsigned epoch, int error);
    // Worker thread: whether the application has gone, without reading anything.
    static bool PeerHasGone(int fd, int& error);
    void RunFrameLoop(const std::stop_token& stop, FrameCopy& frame);
    // Either thread that holds the receive buffer: a frame that can never fit is dropped whole,
    // and the controller counts it.
    void DropOversizedFrame();
    bool KeepRunning(const std::stop_token& stop) const;

    // Other threads reach the UI thread through the session's doorbell: they set an atomic flag
    // and ring; the UI thread reads the flags and acts. Nothing but those flags crosses. A ring
    // is one call posted to the UI thread's queue (plat::UiThread::Post), however many rings
    // come before it runs.
    void RingUi();
    void OnUiRing();
    void DrainSendQueue();
    // UI thread: leaves the drain to the end of the event loop's pass when one is open, so that
    // the frames of every unit read in that pass reach the application in one write.
    bool DeferDrainToBatchEnd();
    void CloseForOverflow();

    ISessionOwner* m_controller; // not owned

    // Receive side: the buffer belongs to the UI thread, and to the worker thread from a hand-over
    // until the worker gives it back (m_workerHolds on the UI thread).
    CCommand_Buffer m_receiveBuffer;
    std::jthread m_thread;
    std::atomic<unsigned> m_epoch{0}; // one per thread run; a close of an older run is stale
    std::atomic<bool> m_running{false};
    std::atomic<Clock::time_point> m_lastReceive;
    bool m_reading = false;     // UI thread: the socket's readable notification is selected
    bool m_workerHolds = false; // UI thread: the buffer is handed to the worker
    bool m_finishing = false;   // UI thread: RouteWhatArrived is routing the last frames
    // The hand-over: the UI thread sets m_workPending and wakes the worker, which clears it once
    // the buffered frames are routed, sets m_workDone and rings the UI thread.
    std::mutex m_workGuard; // guards m_workPending
    std::condition_variable_any m_workReady;
    bool m_workPending = false;
    std::atomic<bool> m_workDone{false};

    // The peer's close, as the worker thread saw it; handled once on the UI thread.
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
    bool m_drainDeferred = false;  // UI thread: a drain waits for the end of the pass
    std::atomic<bool> m_kickPending{false};

    // The doorbell: a ring is posted and not run yet, so further rings need not post.
    std::atomic<bool> m_ringPending{false};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // UI thread
};
