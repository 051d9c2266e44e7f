#include "appserver/server_socket.h"

#include "appserver/session_owner.h"
#include "appserver/tcpip_listen.h"
#include "platform/stop_context.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"
#include "protocol/frames.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

CServerSocket::CServerSocket(ISessionOwner* controller)
    : m_controller(controller), m_lastReceive(Clock::now()), m_roleAddress(proto::kHubActive) {
    ResetSession();
}

CServerSocket::~CServerSocket() {
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // cannot join itself; MakeUiShared keeps this from happening
    StopReceiveThread();
    Close();
    *m_alive = false; // a ring still posted finds the session gone
}

bool CServerSocket::AcceptFrom(CTCPIPListen& listener) {
    if (IsOpen())
        return false;
    if (!listener.Accept(*this))
        return false;
    // Nothing is read before the session is started: only the send side is armed.
    SelectReading(false);
    return true;
}

void CServerSocket::SelectReading(bool on) {
    m_reading = on;
    if (IsOpen())
        AsyncSelect(on ? plat::kEventRead | plat::kEventWrite | plat::kEventClose
                       : plat::kEventWrite);
}

// ---- receive side ----

void CServerSocket::StartReceiveThread() {
    if (m_thread.joinable())
        return; // one worker thread per session
    m_peerClosed.store(false);
    m_closeHandled = false;
    m_running.store(true);
    const int fd = Handle();
    if (fd < 0)
        return;
    m_workerHolds = false;
    m_workDone.store(false);
    {
        const std::lock_guard lock(m_workGuard);
        m_workPending = false;
    }
    try {
        m_thread = std::jthread([this, epoch = m_epoch.load(), fd](std::stop_token stop) {
            plat::NameThisThread("tshb-session");
            WorkerLoop(stop, epoch, fd);
        });
    } catch (const std::system_error&) {
        m_running.store(false); // no thread to be had: the session receives nothing
        return;
    }
    SelectReading(true);
}

void CServerSocket::StopReceiveThread() {
    m_running.store(false);
    m_epoch.fetch_add(1); // a close the old thread may still have reported is stale from now on
    if (m_reading && plat::UiThread::IsCurrent())
        SelectReading(false);
    if (!m_thread.joinable())
        return;
    m_thread.request_stop(); // wakes the worker's wait and any wait on its stop token
    if (m_thread.get_id() == std::this_thread::get_id())
        return; // asked from inside the thread itself: it ends at its next turn
    m_thread.join();
    m_thread = std::jthread();
}

bool CServerSocket::KeepRunning(const std::stop_token& stop) const {
    return !stop.stop_requested() && m_running.load();
}

void CServerSocket::OnReceive(int /*error*/) {
    // Reading is selected only while the session runs and the UI thread holds the buffer.
    if (!m_running.load() || m_workerHolds)
        return;
    // A full buffer is always emptied by the frame loop, so there is room here; asking for 0
    // bytes would read as the peer's close.
    if (m_receiveBuffer.FreeSpace() <= 0)
        m_receiveBuffer.Clear();
    const int got = Receive(m_receiveBuffer.FreeTail(), m_receiveBuffer.FreeSpace());
    if (got <= 0)
        return; // nothing after all; a close or a broken connection is reported next (OnClose)
    m_lastReceive.store(Clock::now());
    m_receiveBuffer.Commit(got);
    // The frames of one read leave for each unit together, when they are all cut.
    const plat::UiBatch batch;
    CutFramesOnUiThread();
}

bool CServerSocket::CutFramesOnUiThread() {
    FrameCopy frame; // the copy handed to the router
    const auto alive = m_alive;
    try {
        while (m_running.load() || m_finishing) {
            m_receiveBuffer.SkipToStx();
            const int length = m_receiveBuffer.ApplicationFrameEnd();
            if (length <= 0 || length > m_receiveBuffer.GetCount()) {
                // See RunFrameLoop: a frame that can never fit is skipped as it arrives.
                DropOversizedFrame();
                return true;
            }
            if (m_receiveBuffer.Data()[length - 1] == proto::kEtx && m_controller != nullptr) {
                const unsigned address = m_receiveBuffer.Data()[1];
                const int copied = m_receiveBuffer.CopyOut(frame.data(), length);
                if (m_controller->RouteApplicationFrame(
                        address, {frame.data(), static_cast<std::size_t>(copied)},
                        RouteWait::kNever) == Routed::kMustWait) {
                    if (m_finishing)
                        return false; // no worker any more: the rest goes with the session
                    HandOverToWorker(); // this frame and every one behind it
                    return true;
                }
                if (!*alive || !IsOpen())
                    return false; // the controller let this session go: touch nothing of it
            }
            m_receiveBuffer.Consume(length);
        }
    } catch (...) {
        // As on the worker: the session stays in the controller's list but receives nothing more.
        if (*alive) {
            m_running.store(false);
            SelectReading(false);
        }
    }
    return false;
}

// The application handed these bytes over complete, and the kernel acknowledged them: a new
// connection or the peer's close must not cost them. Only what had arrived when this began is
// read, so this is bounded by the socket's receive buffer: an application that keeps sending
// meanwhile would otherwise keep the next one waiting for as long as it went on.
void CServerSocket::RouteWhatArrived() {
    if (!IsOpen() || m_controller == nullptr || m_finishing)
        return;
    const bool started = m_running.load() || m_thread.joinable();
    StopReceiveThread(); // the buffer is the UI thread's again, whatever the worker held
    m_workerHolds = false;
    if (!started)
        return;
    int arrived = 0;
    if (::ioctl(Handle(), FIONREAD, &arrived) != 0)
        arrived = 0; // nothing known to have arrived: what the buffer holds is routed
    const auto alive = m_alive;
    m_finishing = true;
    {
        const plat::UiBatch batch;
        // Each turn reads at least one of the bytes that had arrived, or ends.
        while (CutFramesOnUiThread() && *alive && IsOpen() && arrived > 0) {
            if (m_receiveBuffer.FreeSpace() <= 0)
                m_receiveBuffer.Clear(); // see OnReceive
            const int got =
                Receive(m_receiveBuffer.FreeTail(), std::min(m_receiveBuffer.FreeSpace(), arrived));
            if (got <= 0)
                break; // the peer's end, or a reset that delivers no more
            arrived -= got;
            m_lastReceive.store(Clock::now());
            m_receiveBuffer.Commit(got);
        }
    }
    if (*alive)
        m_finishing = false;
}

// The socket is not read while the worker holds the buffer: the frames behind the one that may
// wait stay in order, and the application's own sending is held back by the socket meanwhile.
void CServerSocket::HandOverToWorker() {
    m_workerHolds = true;
    SelectReading(false);
    {
        const std::lock_guard lock(m_workGuard);
        m_workPending = true;
    }
    m_workReady.notify_one();
}

void CServerSocket::TakeBackFromWorker() {
    if (!m_workDone.exchange(false) || !m_workerHolds)
        return;
    m_workerHolds = false;
    // Every complete frame has been routed; what is left is the start of the next one.
    if (m_running.load() && IsOpen() && !m_peerClosed.load())
        SelectReading(true);
}

void CServerSocket::WorkerLoop(const std::stop_token& stop, unsigned epoch, int fd) {
    // The thread's own stop: asked for by the UI thread, or by the thread itself when it finds
    // its application gone while it is busy routing.
    std::stop_source own;
    const std::stop_callback forward(stop, [&own] { own.request_stop(); });
    const std::stop_token token = own.get_token();
    // Waits deeper down (a unit link's full queue inside the routing) watch this token; long work
    // there (a file transfer) asks plat::StopRequested() between its steps, and so this check.
    const plat::ScopedStopToken scopedStop(token);
    const plat::ScopedCancelCheck applicationGone([this, &own, epoch, fd] {
        int error = 0;
        if (!PeerHasGone(fd, error))
            return false;
        ReportPeerClose(epoch, error); // logged now, not when the routing is over
        own.request_stop();
        return true;
    });
    FrameCopy frame; // the copy handed to the router
    try {
        while (KeepRunning(token)) {
            {
                std::unique_lock lock(m_workGuard);
                if (!m_workReady.wait(lock, token, [this] { return m_workPending; }))
                    return; // stopped
            }
            RunFrameLoop(token, frame);
            {
                const std::lock_guard lock(m_workGuard);
                m_workPending = false;
            }
            m_workDone.store(true); // the buffer is the UI thread's again
            RingUi();
        }
    } catch (...) {
        // The session stays in the controller's list but receives nothing more.
    }
}

void CServerSocket::ReportPeerClose(unsigned epoch, int error) {
    // The close is handled on the UI thread, and only if it is still news there: a session that
    // was shut down or replaced in the meantime ignores it.
    m_closeError.store(error);
    m_closedEpoch.store(epoch);
    m_peerClosed.store(true);
    RingUi();
}

bool CServerSocket::PeerHasGone(int fd, int& error) {
    // Bytes still waiting are left to the frame loop: only a hang-up or an error counts. An
    // application that has shut down its sending side is gone, as a received end of stream is.
    pollfd peer{fd, POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) <= 0)
        return false;
    if ((peer.revents & POLLERR) != 0) {
        int pending = 0;
        socklen_t size = sizeof pending;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
        error = pending != 0 ? pending : ECONNRESET;
        return true;
    }
    if ((peer.revents & (POLLRDHUP | POLLHUP | POLLNVAL)) != 0) {
        error = 0;
        return true;
    }
    return false;
}

void CServerSocket::RunFrameLoop(const std::stop_token& stop, FrameCopy& frame) {
    while (KeepRunning(stop)) {
        m_receiveBuffer.SkipToStx();
        const int length = m_receiveBuffer.ApplicationFrameEnd();
        if (length <= 0 || length > m_receiveBuffer.GetCount()) {
            // A frame declaring more bytes than the buffer holds could never complete and would
            // block every later frame. It is dropped whole, its declared length skipped as it
            // arrives: a 02 .. 03 run inside its body is no frame of the application.
            DropOversizedFrame();
            return;
        }
        if (m_receiveBuffer.Data()[length - 1] == proto::kEtx && m_controller != nullptr) {
            const unsigned address = m_receiveBuffer.Data()[1];
            const int copied = m_receiveBuffer.CopyOut(frame.data(), length);
            m_controller->RouteApplicationFrame(
                address, {frame.data(), static_cast<std::size_t>(copied)}, RouteWait::kForRoom);
        }
        // A frame without its ETX is dropped; the bytes behind it are cut anew.
        m_receiveBuffer.Consume(length);
    }
}

void CServerSocket::DropOversizedFrame() {
    if (m_receiveBuffer.DeclaresOversizedFrame() && m_controller != nullptr)
        m_controller->OnOversizedFrame();
    m_receiveBuffer.DropOversizedFrame();
}

void CServerSocket::OnClose(int /*error*/) {
    // The controller shuts down and releases every session, this one included: nothing of this
    // object may be touched after the call.
    if (m_controller != nullptr)
        m_controller->CloseApplicationSessions();
}

void CServerSocket::ShutdownSession() {
    // The application learns of the close at once; the descriptor itself is released only once
    // the worker has ended, so that its number cannot be reused under the worker's close check.
    // What this pass of the event loop queued for the application still goes out first.
    if (m_drainDeferred && !m_waitingForRoom)
        DrainSendQueue();
    if (IsOpen())
        ::shutdown(Handle(), SHUT_RDWR);
    StopReceiveThread();
    Close();
    ResetSession();
}

void CServerSocket::ResetSession() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        StopReceiveThread(); // the receive buffer belongs to a running thread
    {
        const std::lock_guard lock(m_queueGuard);
        m_sendQueue.clear();
        m_queueOverflow.store(false);
    }
    m_overflowHandled = false;
    m_chunkOffset = 0;
    m_chunkLength = 0;
    m_chunkRemaining.store(0);
    m_waitingForRoom = false;
    m_workerHolds = false;
    m_workDone.store(false);
    m_receiveBuffer.Clear();
    m_roleAddress.store(proto::kHubActive);
    m_idleMode.store(0);
    m_lastReceive.store(Clock::now());
    m_running.store(false);
}

bool CServerSocket::IsIdleTooLong() const {
    return IsIdleTooLong(Clock::now());
}

bool CServerSocket::IsIdleTooLong(Clock::time_point now) const {
    const int mode = m_idleMode.load();
    if (mode != 1 && mode != 2)
        return false;
    const std::chrono::duration<double> silent = now - m_lastReceive.load();
    const long long seconds = std::llround(silent.count());
    return mode == 1 ? seconds > 5 : seconds > 10;
}

// ---- send side ----

bool CServerSocket::QueueFrame(const std::uint8_t* data, int length) {
    if (data == nullptr || length <= 0)
        return false;
    bool overflow = false;
    {
        const std::lock_guard lock(m_queueGuard); // waits for a take in progress
        if (m_queueOverflow.load())
            return false; // the session is being closed: its application gets nothing more
        if (m_sendQueue.size() + static_cast<std::size_t>(length) > kSendQueueLimit) {
            m_queueOverflow.store(true);
            overflow = true;
        } else {
            m_sendQueue.insert(m_sendQueue.end(), data, data + length);
        }
    }
    if (overflow) {
        // Closed from the UI thread's own turn, never inside the caller, which may be going
        // through the session list.
        RingUi();
        return false;
    }
    if (plat::UiThread::IsCurrent()) {
        if (!m_waitingForRoom && !DeferDrainToBatchEnd())
            DrainSendQueue();
    } else if (!m_kickPending.exchange(true)) {
        RingUi(); // one kick is enough for everything queued until it runs
    }
    return true;
}

int CServerSocket::TakeFromQueue(std::uint8_t* buffer, int max) {
    if (buffer == nullptr || max <= 0)
        return 0;
    const std::unique_lock lock(m_queueGuard, std::try_to_lock);
    if (!lock.owns_lock())
        return 0; // an append is in progress
    const auto count = static_cast<std::ptrdiff_t>(std::min<std::size_t>(m_sendQueue.size(), max));
    std::copy_n(m_sendQueue.begin(), count, buffer);
    m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + count);
    return static_cast<int>(count);
}

std::size_t CServerSocket::QueuedBytes() const {
    const std::lock_guard lock(m_queueGuard);
    return m_sendQueue.size() + m_chunkRemaining.load();
}

void CServerSocket::Rearm() {
    SelectReading(m_reading); // the same selection, the write notification armed once more
}

void CServerSocket::OnSend(int error) {
    if (error != 0)
        return;
    m_waitingForRoom = false;
    DrainSendQueue();
}

void CServerSocket::RingUi() {
    if (m_ringPending.exchange(true))
        return; // the ring posted before reads the flags set since
    // The session is deleted on the UI thread only (plat::MakeUiShared, or a test's own), so
    // the flag read there tells whether the ring still has a session to ring.
    plat::UiThread::Post([this, alive = m_alive] {
        if (!*alive)
            return;
        // Cleared before the flags are read: a ring from here on posts again.
        m_ringPending.exchange(false);
        OnUiRing();
    });
}

void CServerSocket::OnUiRing() {
    if (m_kickPending.exchange(false) && !m_waitingForRoom)
        DrainSendQueue();
    if (m_queueOverflow.load() && !m_overflowHandled && IsOpen()) {
        m_overflowHandled = true;
        const auto alive = m_alive;
        CloseForOverflow();
        if (!*alive)
            return; // the controller let this session go: touch nothing of it
    }
    if (m_peerClosed.load() && !m_closeHandled && m_closedEpoch.load() == m_epoch.load() &&
        IsOpen()) {
        m_closeHandled = true;
        const auto alive = m_alive;
        OnClose(m_closeError.load());
        if (!*alive)
            return; // the controller let this session go: touch nothing of it
    }
    TakeBackFromWorker();
}

void CServerSocket::CloseForOverflow() {
    std::fprintf(stderr,
                 "tshb: the user application does not read its frames (%zu bytes waiting for it, "
                 "at most %zu); closing its connection\n",
                 QueuedBytes(), kSendQueueLimit);
    // The controller closes it as it closes a replaced one, with its log line.
    if (m_controller != nullptr)
        m_controller->CloseApplicationSessions();
}

bool CServerSocket::DeferDrainToBatchEnd() {
    if (m_drainDeferred)
        return true; // the drain already waiting sends this frame too
    if (!plat::UiBatch::IsOpen())
        return false;
    std::weak_ptr<CServerSocket> weak = weak_from_this();
    if (weak.expired())
        return false; // not shared-owned: send now
    std::function<void()> drain = [session = std::move(weak)] {
        if (const auto self = session.lock()) {
            self->m_drainDeferred = false;
            if (!self->m_waitingForRoom)
                self->DrainSendQueue();
        }
    };
    m_drainDeferred = plat::UiBatch::Defer(drain);
    return m_drainDeferred;
}

void CServerSocket::DrainSendQueue() {
    m_drainDeferred = false;
    if (!IsOpen())
        return;
    for (int turn = 0; turn < kChunksPerTurn; ++turn) {
        if (m_chunkOffset == m_chunkLength) {
            const int taken = TakeFromQueue(m_chunk.data(), kSendChunk);
            if (taken <= 0) {
                m_chunkOffset = m_chunkLength = 0;
                return; // empty, or an appender holds the queue and kicks once it is done
            }
            m_chunkOffset = 0;
            m_chunkLength = taken;
            m_chunkRemaining.store(static_cast<std::size_t>(taken));
        }
        const int sent = Send(m_chunk.data() + m_chunkOffset, m_chunkLength - m_chunkOffset);
        if (sent < 0) {
            // The chunk stays. No room: the socket reports writable again when room returns.
            // Another error: the connection is breaking and its close follows from the thread.
            if (IsWouldBlock(LastError()))
                m_waitingForRoom = true;
            return;
        }
        m_chunkOffset += sent;
        m_chunkRemaining.store(static_cast<std::size_t>(m_chunkLength - m_chunkOffset));
        if (m_chunkOffset < m_chunkLength) {
            m_waitingForRoom = true; // a short send arms the next writable notification
            return;
        }
    }
    // Budget used up while the socket still takes bytes: let other events run, then go on.
    if (!m_kickPending.exchange(true))
        RingUi();
}
