/*
 * Gives tests a real TCP endpoint on loopback, and a port that turns connections away. Both start
 * from one bind helper that lets the kernel pick the port. The listening kind runs a thread that
 * polls the listener and the current connection and stores what it reads, while test threads send,
 * close and inspect from outside. The connection descriptor and the received bytes are shared
 * under one mutex, which is not held during the poll, so an idle wait does not hold callers up.
 */
#include "units/test_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tshb::test {
namespace {

// The peer thread looks at its stop flag at least this often.
constexpr int kPollMs = 5;

// Returns a bound descriptor that is not yet listening, or -1 with port left unchanged.
int BindLoopback(const std::string& address, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        (ntohl(local.sin_addr.s_addr) >> 24) != 127 || // loopback only
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    // Binding to port 0 made the kernel choose a free port, so the number has to be read back from
    // the socket.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    return fd;
}

} // namespace

TestPeer::TestPeer(const std::string& address, int receiveBuffer) : m_address(address) {
    std::uint16_t port = 0;
    const int fd = BindLoopback(address, port);
    if (fd < 0)
        return;
    // Set before listen, because accepted sockets take their buffer size from the listener.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    m_listenFd = fd;
    m_port = port;
    // Started last: Run reads m_listenFd without the lock, so it must have its final value by now.
    m_thread = std::thread([this] { Run(); });
}

TestPeer::~TestPeer() {
    m_stop.store(true);
    // The thread polls both descriptors, so it must end before they are closed. After a failed
    // constructor there is no thread to join.
    if (m_thread.joinable())
        m_thread.join();
    if (m_connFd >= 0)
        ::close(m_connFd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void TestPeer::Run() {
    std::vector<std::uint8_t> chunk(65536);
    while (!m_stop.load()) {
        int conn = -1;
        {
            std::lock_guard lock(m_mutex);
            conn = m_connFd;
        }
        // poll ignores a negative descriptor, so without a connection, or with reading paused,
        // only the listener is watched. This loop therefore sees a hang-up during a pause only
        // once reading resumes.
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (conn >= 0 && m_reading.load())
            fds[1].fd = conn;
        if (::poll(fds, 2, kPollMs) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in remote{};
            socklen_t length = sizeof remote;
            const int accepted =
                ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
            if (accepted >= 0) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
                std::lock_guard lock(m_mutex);
                if (m_connFd >= 0)
                    ::close(m_connFd); // a new connection replaces the old one
                m_connFd = accepted;
                m_remote = text;
            }
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Under the lock, so that a descriptor closed meanwhile (and its number reused) is
            // never read from.
            std::lock_guard lock(m_mutex);
            if (m_connFd != conn)
                continue;
            // MSG_DONTWAIT keeps an outdated readiness report from blocking here with the mutex
            // held.
            const ssize_t n = ::recv(conn, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                m_received.insert(m_received.end(), chunk.begin(), chunk.begin() + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ::close(m_connFd);
                m_connFd = -1;
            }
        }
    }
}

bool TestPeer::IsConnected() const {
    std::lock_guard lock(m_mutex);
    return m_connFd >= 0;
}

std::string TestPeer::RemoteAddress() const {
    std::lock_guard lock(m_mutex);
    return m_remote;
}

void TestPeer::SetReading(bool on) {
    m_reading.store(on);
}

std::vector<std::uint8_t> TestPeer::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::size_t TestPeer::ReceivedCount() const {
    std::lock_guard lock(m_mutex);
    return m_received.size();
}

void TestPeer::ClearReceived() {
    std::lock_guard lock(m_mutex);
    m_received.clear();
}

// The lock spans the whole loop, so the connection cannot be closed or replaced between two
// partial sends.
bool TestPeer::Send(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(m_mutex);
    if (m_connFd < 0)
        return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_connFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void TestPeer::CloseConnection(bool abort) {
    std::lock_guard lock(m_mutex);
    if (m_connFd < 0)
        return;
    if (abort) {
        // Lingering for zero seconds makes close drop unsent data and send a reset.
        const linger reset{1, 0};
        ::setsockopt(m_connFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(m_connFd);
    m_connFd = -1;
}

RefusingPort::RefusingPort(const std::string& address) {
    m_fd = BindLoopback(address, m_port);
}

RefusingPort::~RefusingPort() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace tshb::test
