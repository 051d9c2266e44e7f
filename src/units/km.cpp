/*
 * Runs one TCP connection at a time through bounded waits on the caller's thread. ConnectTimeout
 * makes the socket and starts a non-blocking connect; SendData and ReceiveData then each wait once
 * and make one socket call. All three wait in WaitFor, which polls the socket beside an eventfd
 * rung by the thread's stop token. A failed send or receive leaves m_connected set, so the caller
 * has to call Disconnect before ConnectTimeout will open a new socket.
 */
#include "units/km.h"

#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "platform/wake_fd.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A stop request is also looked for between slices, for the cancel checks that ring nothing.
constexpr std::chrono::microseconds kStopSlice{50'000};
// Linux doubles the requested size and enforces a minimum, so the real buffer is larger than this.
constexpr int kSendBufferBytes = 1024;

} // namespace

// m_wakeFd may be negative: WaitFor then polls the socket alone and notices a stop between slices,
// up to 50 ms late.
CKm::CKm() : m_wakeFd(plat::OpenWake()) {}

CKm::~CKm() {
    Disconnect();
    CloseSocket();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

CKm::Wait CKm::WaitFor(short events, std::chrono::microseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + bound;
    const int wakeFd = m_wakeFd;
    // Runs on the thread that requests the stop, or at once here if the stop was already
    // requested; it captures only the descriptor.
    const std::stop_callback wake(plat::CurrentStopToken(), [wakeFd] {
        if (wakeFd >= 0)
            plat::RingWake(wakeFd);
    });
    Wait result = Wait::TimedOut;
    for (;;) {
        if (plat::StopRequested()) {
            result = Wait::Stopped;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
        if (left.count() < 0)
            break;
        // A receive's 1,003,000 µs is spent in slices of 50,000 µs and a shorter last one; a
        // send's 800 µs fits in one slice.
        const auto slice = std::min(left, kStopSlice);
        const timespec timeout{static_cast<time_t>(slice.count() / 1'000'000),
                               static_cast<long>((slice.count() % 1'000'000) * 1000)};
        pollfd fds[2] = {{m_socket, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::ppoll(fds, wakeFd >= 0 ? 2 : 1, &timeout, nullptr);
        // A signal only restarts the loop with the time left; any other poll error ends the wait
        // as TimedOut.
        if (n < 0 && errno != EINTR)
            break;
        // The socket is looked at before the wake descriptor, so data that arrives together with a
        // stop still counts as Ready.
        if (n > 0 && fds[0].revents != 0) {
            result = Wait::Ready;
            break;
        }
        if (n > 0 && fds[1].revents != 0) {
            result = Wait::Stopped;
            break;
        }
        // The slice covered all the time left and nothing happened, so the bound has passed.
        if (left == slice && n == 0)
            break;
    }
    // Takes out this wait's ring, which would otherwise end the next wait as Stopped.
    if (wakeFd >= 0)
        plat::DrainWake(wakeFd);
    return result;
}

int CKm::ConnectTimeout(const std::string& address, std::uint16_t port, int timeoutMs) {
    if (m_connected)
        return 0;
    CloseSocket();
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return -1;
    SetSocketOptions();
    m_peer = {};
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &m_peer.sin_addr) != 1) {
        CloseSocket(); // names are not looked up
        return -1;
    }
    const int flags = ::fcntl(m_socket, F_GETFL, 0);
    ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    // A connect may complete at once even on a non-blocking socket; EINPROGRESS below is the usual
    // case.
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) == 0) {
        SetBlocking();
        m_connected = true;
        return 0;
    }
    if (errno != EINPROGRESS) {
        CloseSocket();
        return -1;
    }
    SetTimeout(timeoutMs);
    if (WaitFor(POLLOUT, m_connectWait) == Wait::Ready) {
        int error = 0;
        socklen_t length = sizeof error;
        // Writable with an error is a refused or reset attempt: never connected.
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            m_connected = true;
            SetBlocking();
            return 0;
        }
    }
    // A stopped caller skips the pause and the event pass, so that it returns sooner.
    if (!plat::StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PumpWaitingMessages();
    }
    SetBlocking();
    CloseSocket();
    m_connected = false;
    return -1;
}

int CKm::SendData(const void* data, int length) {
    if (!m_connected || m_socket < 0)
        return -2;
    if (WaitFor(POLLOUT, kSendWait) != Wait::Ready)
        return -2;
    // A negative length becomes 0 instead of a huge unsigned size. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; by default SIGPIPE would end the process.
    if (::send(m_socket, data, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL) < 0)
        return -1;
    return 0;
}

int CKm::ReceiveData(void* buffer, int size) {
    if (!m_connected || m_socket < 0)
        return 0;
    if (WaitFor(POLLIN, kReceiveWait) != Wait::Ready)
        return 0;
    // Keeps the read within m_receiveArea: a size of 300 asks for 256 bytes. A size of 0 or less
    // reads nothing and ends as -1 once the socket is readable.
    const auto want = static_cast<std::size_t>(std::clamp(size, 0, kReceiveArea));
    const auto n = ::recv(m_socket, m_receiveArea.data(), want, 0);
    if (n <= 0)
        return -1;
    std::memcpy(buffer, m_receiveArea.data(), static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

bool CKm::IsPeerGone() const {
    if (!m_connected || m_socket < 0)
        return false;
    pollfd fd{m_socket, POLLRDHUP, 0};
    // POLLHUP and POLLERR are reported without being requested; POLLRDHUP has to be asked for.
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string CKm::LocalAddress() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!m_connected || m_socket < 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

void CKm::Disconnect() {
    if (!m_connected)
        return;
    m_connected = false;
    if (m_socket >= 0)
        CloseSocket();
}

void CKm::CloseSocket() {
    if (m_socket >= 0)
        ::close(m_socket);
    // With -1 here a second close does nothing; the old number could by then belong to another
    // descriptor.
    m_socket = -1;
    m_connected = false;
}

void CKm::SetTimeout(int milliseconds) {
    // A negative time-out counts as 0.
    m_connectWait = std::chrono::milliseconds(std::max(milliseconds, 0));
}

bool CKm::SetSocketOptions() {
    const int on = 1;
    const bool noDelay = ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    const int bytes = kSendBufferBytes;
    ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    // Only the TCP_NODELAY result is reported; a refused buffer size goes unnoticed.
    return noDelay;
}

void CKm::SetBlocking() {
    if (m_socket < 0)
        return;
    const int flags = ::fcntl(m_socket, F_GETFL, 0);
    // Clears just the one flag and keeps the others.
    if (flags >= 0)
        ::fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK);
}

// Event handlers run inside this call, so on the UI thread they can run before a failing
// ConnectTimeout has returned.
void PumpWaitingMessages() {
    // The UI thread's queue is Qt's: one pass of it dispatches what waits now.
    if (QCoreApplication::instance() != nullptr && plat::UiThread::IsCurrent())
        QCoreApplication::processEvents();
}
