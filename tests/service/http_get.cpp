/*
 * Sends raw HTTP requests over IPv4, finds a free loopback port and runs promtool over a metrics
 * page. HttpGet only builds the request text, and HttpExchange does the connecting, sending,
 * reading and splitting. One deadline covers the whole exchange, however many waits it takes.
 * Failures are not thrown by the socket code: they come back as an answer or verdict left at its
 * defaults, or as port 0.
 */
#include "service/http_get.h"

#include "service/program_run.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tshb::test {

// The address must be dotted IPv4 text, as no name is looked up. Reading goes on until the server
// closes or the time is up, so a request that keeps the connection open uses the whole bound.
HttpAnswer HttpExchange(const std::string& address, int port, const std::string& request,
                        std::chrono::milliseconds bound) {
    HttpAnswer answer;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return answer;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Never below zero, because a negative timeout makes poll wait without end.
        return static_cast<int>(std::max<long long>(0, ms.count()));
    };
    std::string got;
    // On a non-blocking socket EINPROGRESS is the normal result: the connection is still being
    // made.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
        errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Writable means only that the attempt has ended. SO_ERROR tells whether it succeeded.
        if (::poll(&wait, 1, left()) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            std::size_t sent = 0;
            while (sent < request.size() && left() > 0) {
                const ssize_t n =
                    ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    break; // the server closed on us: what it sent is still read below
                // The send buffer is full, so wait for room, at most 100 ms before the loop looks
                // at the deadline again.
                pollfd room{fd, POLLOUT, 0};
                ::poll(&room, 1, std::min(left(), 100));
            }
            for (;;) {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, left()) != 1)
                    break;
                char buf[16384];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // Zero is the server's orderly close, a negative value an error. Either way the
                // bytes already received are used.
                if (n <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto headEnd = got.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters: nine up to the blank, then the three digits that substr(9,
    // 3) takes. Anything shorter has no full status.
    if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12)
        return answer;
    answer.status = std::atoi(got.substr(9, 3).c_str());
    // Without the blank line headEnd is npos, so everything received becomes the head and the body
    // stays empty.
    answer.head = got.substr(0, headEnd);
    answer.body = headEnd == std::string::npos ? std::string() : got.substr(headEnd + 4);
    return answer;
}

HttpAnswer HttpGet(const std::string& address, int port, const std::string& path,
                   std::chrono::milliseconds bound) {
    return HttpExchange(
        address, port,
        "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n", bound);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved for the caller. A failure gives 0.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
        port = ntohs(at.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

PromtoolVerdict PromtoolCheckMetrics(const std::string& text) {
    PromtoolVerdict verdict;
    if (!std::filesystem::exists(kPromtool))
        return verdict;
    // A writable array, since mkstemp puts the chosen name in place of the X's.
    char name[] = "/tmp/tshb-metrics-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return verdict;
    ::close(fd);
    // The temporary stream closes at the end of this statement, so the page is fully written
    // before the shell opens it.
    std::ofstream(name, std::ios::binary) << text;
    // promtool reads the page on stdin.
    const ProgramRun run =
        RunProgram({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + name + " 2>&1"},
                   std::chrono::seconds(30));
    std::filesystem::remove(name);
    // Tells a verdict from no verdict: without an exit status, ran is false and status is -1.
    verdict.ran = run.status.has_value();
    verdict.status = run.status.value_or(-1);
    verdict.output = run.out + run.err;
    return verdict;
}

} // namespace tshb::test
