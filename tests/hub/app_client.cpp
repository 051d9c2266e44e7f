/*
 * Acts as a plain TCP client whose waits keep the hub running on the same thread. Received bytes
 * come in through Pump alone, which moves them from the non-blocking socket to one buffer and
 * notes when the peer closes. The reads poll it from inside WaitUntil and then hand over the
 * buffer; a successful Connect must come first and empties it.
 */
#include "hub/app_client.h"

#include "support/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tshb::test {

AppClient::~AppClient() { Close(); }

bool AppClient::Connect(const std::string& address, std::uint16_t port) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // The kernel completes the handshake from the listen backlog, so a blocking connect is fine
    // even though the hub accepts on this thread.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        Close();
        return false;
    }
    // Non-blocking mode is set only after connect, which would otherwise return with EINPROGRESS
    // and be taken for a failure.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_peerClosed = false;
    m_buffer.clear();
    return true;
}

bool AppClient::Send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // A full socket buffer drains only when the hub reads, which it can do only while this
            // thread turns its event loop.
            SpinFor(std::chrono::milliseconds(1));
        } else {
            return false;
        }
    }
    return m_fd >= 0;
}

void AppClient::Pump() {
    if (m_fd < 0 || m_peerClosed)
        return;
    std::uint8_t chunk[4096];
    // At most 1024 chunks, 4 MiB, are taken per call, so a peer that never stops sending cannot
    // keep the caller's timeout from being checked.
    for (int turn = 0; turn < 1024; ++turn) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_buffer.insert(m_buffer.end(), chunk, chunk + n);
            continue;
        }
        if (n == 0)
            m_peerClosed = true;
        return;
    }
}

std::vector<std::uint8_t> AppClient::Read(std::size_t n, std::chrono::milliseconds timeout) {
    WaitUntil(
        [&] {
            Pump();
            return m_buffer.size() >= n || m_peerClosed;
        },
        timeout);
    // Takes what came in after the last poll too, so the result may hold more than n bytes, or
    // fewer after a timeout or close.
    Pump();
    return std::exchange(m_buffer, {});
}

std::vector<std::uint8_t> AppClient::ReadFor(std::chrono::milliseconds duration) {
    WaitUntil(
        [&] {
            Pump();
            return false;
        },
        duration);
    Pump();
    return std::exchange(m_buffer, {});
}

bool AppClient::WaitForClose(std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            Pump();
            return m_peerClosed;
        },
        timeout);
}

void AppClient::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace tshb::test
