/*
 * Gives the tests a blocking TCP client that owns one socket, with -1 standing for no connection.
 * Connect hands back either a connected client or one that carries the error, and Send, Read and
 * WaitForEnd then work on the socket until Close or the destructor releases it. Reads poll against
 * a fixed deadline, so a silent peer cannot hang a test.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rusim::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 once the deadline has passed, because poll takes a negative timeout as waiting
// without limit.
int MillisLeft(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

TcpClient TcpClient::Connect(const std::string& address, std::uint16_t port) {
    TcpClient client;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        // inet_pton reports unparsable text by returning 0 without setting errno, so the error is
        // filled in here.
        client.m_error = fd < 0 ? errno : EINVAL;
        if (fd >= 0) {
            ::close(fd);
        }
        return client;
    }
    // Loopback only: a connect either completes or is refused at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved before close, which may overwrite errno.
        client.m_error = errno;
        ::close(fd);
        return client;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client.m_fd = fd;
    return client;
}

TcpClient::TcpClient(TcpClient&& other) noexcept : m_fd(other.m_fd), m_error(other.m_error) {
    // The source gives up the descriptor; otherwise both destructors would close it.
    other.m_fd = -1;
}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_error = other.m_error;
        other.m_fd = -1;
    }
    return *this;
}

TcpClient::~TcpClient() {
    Close();
}

void TcpClient::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool TcpClient::Send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return m_fd >= 0;
}

// Returns what has arrived by the deadline, end of stream or error, so callers detect a failure by
// a short result.
std::vector<std::uint8_t> TcpClient::Read(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> bytes;
    const auto until = Clock::now() + timeout;
    while (m_fd >= 0 && bytes.size() < n) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, MillisLeft(until)) <= 0) {
            break;
        }
        std::uint8_t chunk[4096];
        // Never asks for more than is still missing, which leaves later bytes in the socket for
        // the next Read.
        const std::size_t want = std::min(sizeof chunk, n - bytes.size());
        const ssize_t got = ::recv(m_fd, chunk, want, 0);
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// Discards data that arrives before the end. A reset counts as an end too, but a client without a
// socket yields false.
bool TcpClient::WaitForEnd(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (m_fd >= 0) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, MillisLeft(until)) <= 0) {
            return false;
        }
        std::uint8_t chunk[4096];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

} // namespace rusim::test
