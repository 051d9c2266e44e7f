#include "appserver/server_socket.h"

#include "appserver/session_owner.h"
#include "appserver/tcpip_listen.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "platform/wake_fd.h"
#include "protocol/frames.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

CServerSocket::CServerSocket(ISessionOwner* controller)
    : m_controller(controller), m_wakeFd(plat::OpenWake()), m_lastReceive(Clock::now()),
      m_roleAddress(proto::kHubActive), m_uiWakeFd(plat::OpenWake()) {
    if (m_uiWakeFd >= 0) {
        m_uiNotifier = std::make_unique<QSocketNotifier>(m_uiWakeFd, QSocketNotifier::Read);
        QObject::connect(m_uiNotifier.get(), &QSocketNotifier::activated, m_uiNotifier.get(),
                         [this] { OnUiRing(); });
    }
    ResetSession();
}

CServerSocket::~CServerSocket() {
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // cannot join itself; MakeUiShared keeps this from happening
    StopReceiveThread();
    Close();
    *m_alive = false;
    if (m_uiNotifier) {
        m_uiNotifier->setEnabled(false);
        QObject::disconnect(m_uiNotifier.get(), nullptr, nullptr, nullptr);
        // Destroyed from inside its own notification (the close handling lets the controller
        // delete this session): the notifier goes once that notification is over.
        if (m_inUiRing)
            m_uiNotifier.release()->deleteLater();
        else
            m_uiNotifier.reset();
    }
    if (m_uiWakeFd >= 0)
        ::close(m_uiWakeFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool CServerSocket::AcceptFrom(CTCPIPListen& listener) {
    if (IsOpen())
        return false;
    if (!listener.Accept(*this))
        return false;
    // The receive thread alone reads this socket; the UI thread only writes to it.
    AsyncSelect(plat::kEventWrite);
    return true;
}

// ---- receive side ----

void CServerSocket::StartReceiveThread() {
    if (m_thread.joinable())
        return; // one receive thread per session
    m_peerClosed.store(false);
    m_closeHandled = false;
    m_running.store(true);
    const int fd = Handle();
    if (fd < 0 || m_wakeFd < 0)
        return;
    plat::DrainWake(m_wakeFd);
    try {
        m_thread =
            std::jthread([this, epoch = m_epoch.load(), fd, wakeFd = m_wakeFd](
                             std::stop_token stop) { ReceiveLoop(stop, epoch, fd, wakeFd); });
    } catch (const std::system_error&) {
        m_running.store(false); // no thread to be had: the session receives nothing
    }
}

void CServerSocket::StopReceiveThread() {
    m_running.store(false);
    m_epoch.fetch_add(1); // a close the old thread may still have reported is stale from now on
    if (!m_thread.joinable())
        return;
    m_thread.request_stop(); // wakes the poll and any wait on the thread's stop token
    if (m_thread.get_id() == std::this_thread::get_id())
        return; // asked from inside the thread itself: it ends at its next turn
    m_thread.join();
    m_thread = std::jthread();
    plat::DrainWake(m_wakeFd);
}

bool CServerSocket::KeepRunning(const std::stop_token& stop) const {
    return !stop.stop_requested() && m_running.load();
}

void CServerSocket::ReceiveLoop(const std::stop_token& stop, unsigned epoch, int fd, int wakeFd) {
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
    const std::stop_callback wake(token, [wakeFd] { plat::RingWake(wakeFd); });
    std::array<std::uint8_t, CCommand_Buffer::kCapacity> frame; // the copy handed to the router
    try {
        while (KeepRunning(token)) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0 || fds[0].revents == 0)
                continue; // a stop request: seen at the top of the loop
            int error = EBADF;
            const ReceiveResult result =
                (fds[0].revents & POLLNVAL) != 0 ? ReceiveResult::Closed : ReceiveOnce(fd, error);
            if (result == ReceiveResult::Closed) {
                ReportPeerClose(epoch, error);
                return;
            }
            if (result == ReceiveResult::Bytes)
                RunFrameLoop(token, frame);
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

CServerSocket::ReceiveResult CServerSocket::ReceiveOnce(int fd, int& error) {
    // A full buffer is always emptied by the frame loop, so there is room here; asking for 0
    // bytes would read as the peer's close.
    if (m_receiveBuffer.FreeSpace() <= 0)
        m_receiveBuffer.Clear();
    const ssize_t got =
        ::recv(fd, m_receiveBuffer.FreeTail(), m_receiveBuffer.FreeSpace(), MSG_DONTWAIT);
    if (got > 0) {
        m_lastReceive.store(Clock::now());
        m_receiveBuffer.Commit(static_cast<int>(got));
        return ReceiveResult::Bytes;
    }
    if (got == 0) {
        error = 0;
        return ReceiveResult::Closed;
    }
    if (IsWouldBlock(errno) || errno == EINTR)
        return ReceiveResult::Nothing;
    error = errno;
    return ReceiveResult::Closed;
}

void CServerSocket::RunFrameLoop(const std::stop_token& stop,
                                 std::array<std::uint8_t, CCommand_Buffer::kCapacity>& frame) {
    while (KeepRunning(stop)) {
        m_receiveBuffer.SkipToStx();
        const int length = m_receiveBuffer.ApplicationFrameEnd();
        if (length <= 0 || length > m_receiveBuffer.GetCount()) {
            // A frame declaring more bytes than the buffer holds could never complete and would
            // block every later frame. It is dropped whole, its declared length skipped as it
            // arrives: a 02 .. 03 run inside its body is no frame of the application.
            m_receiveBuffer.DropOversizedFrame();
            return;
        }
        if (m_receiveBuffer.Data()[length - 1] == proto::kEtx && m_controller != nullptr) {
            const unsigned address = m_receiveBuffer.Data()[1];
            const int copied = m_receiveBuffer.CopyOut(frame.data(), length);
            m_controller->RouteApplicationFrame(address, frame.data(), copied);
        }
        // A frame without its ETX is dropped; the bytes behind it are cut anew.
        m_receiveBuffer.Consume(length);
    }
}

void CServerSocket::OnClose(int /*error*/) {
    // The controller shuts down and releases every session, this one included: nothing of this
    // object may be touched after the call.
    if (m_controller != nullptr)
        m_controller->CloseApplicationSessions();
}

void CServerSocket::ShutdownSession() {
    // The application learns of the close at once; the descriptor itself is released only once
    // the thread has ended, so that its number cannot be reused under the thread's poll.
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

void CServerSocket::QueueFrame(const std::uint8_t* data, int length) {
    if (data == nullptr || length <= 0)
        return;
    bool overflow = false;
    {
        const std::lock_guard lock(m_queueGuard); // waits for a take in progress
        if (m_queueOverflow.load())
            return; // the session is being closed: its application gets nothing more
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
        return;
    }
    if (plat::UiThread::IsCurrent()) {
        if (!m_waitingForRoom)
            DrainSendQueue();
    } else if (!m_kickPending.exchange(true)) {
        RingUi(); // one kick is enough for everything queued until it runs
    }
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
    if (IsOpen())
        AsyncSelect(plat::kEventWrite);
}

void CServerSocket::OnSend(int error) {
    if (error != 0)
        return;
    m_waitingForRoom = false;
    DrainSendQueue();
}

void CServerSocket::RingUi() {
    if (m_uiWakeFd >= 0)
        plat::RingWake(m_uiWakeFd);
}

void CServerSocket::OnUiRing() {
    plat::DrainWake(m_uiWakeFd);
    m_inUiRing = true;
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
    m_inUiRing = false;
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

void CServerSocket::DrainSendQueue() {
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
