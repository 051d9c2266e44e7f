/*
 * Sends one ICMP echo request per exchange through a socket opened for that exchange alone, then
 * waits for the message that answers it. The method given at construction picks a raw or a
 * datagram socket, and that choice decides who sets the identifier and whether received bytes
 * begin with an IP header. Failures before the request is out are returned with an errno value;
 * once it is sent, the result is kAsked, with no answer in the list when none came in time.
 */
#include "platform/icmp_socket_echo.h"

#include "platform/fd_guard.h"
#include "platform/stop_context.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// Every method other than kRaw gets a datagram socket.
int SocketType(IcmpMethod method) {
    return method == IcmpMethod::kRaw ? SOCK_RAW : SOCK_DGRAM;
}

} // namespace

IcmpSocketEcho::IcmpSocketEcho(IcmpMethod method) : m_method(method) {}

bool IcmpSocketEcho::Usable(IcmpMethod method, std::string& why) {
    const int fd = ::socket(AF_INET, SocketType(method) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Saved first, because building the text in `why` may change errno.
    const int error = errno;
    if (method == IcmpMethod::kRaw)
        why = error == EPERM ? "no CAP_NET_RAW" : "raw ICMP sockets unavailable";
    else
        why = error == EACCES ? "ping sockets are off (net.ipv4.ping_group_range)"
                              : "ICMP datagram sockets unavailable";
    return false;
}

// On failure errno is still the one from socket(), which Exchange reports.
int IcmpSocketEcho::OpenSocket() const {
    const int fd = ::socket(AF_INET, SocketType(m_method) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0 || m_method != IcmpMethod::kRaw)
        return fd;
    // A raw socket hears every ICMP message on the machine: let through only what can answer
    // an echo (its reply and the errors about it), not the requests others receive.
    icmp_filter filter{};
    // A set bit blocks its type, hence the complement: types 0, 3, 4, 11 and 12 give 0x1819,
    // inverted 0xFFFFE7E6, where bit 8 (echo request) stays blocked.
    filter.data = ~((1U << icmp::kTypeEchoReply) | (1U << icmp::kTypeUnreachable) |
                    (1U << icmp::kTypeSourceQuench) | (1U << icmp::kTypeTimeExceeded) |
                    (1U << icmp::kTypeParameterProblem));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return fd;
}

EchoAsk IcmpSocketEcho::Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                                 std::uint8_t dataSize, EchoExchange& out, int& error) {
    out = EchoExchange{};
    error = 0;
    // Without a socket of its own this process cannot ask at all, whatever the host does.
    const FdGuard socket(OpenSocket()); // closed on every way out of the exchange
    if (socket.Fd() < 0) {
        error = errno;
        return EchoAsk::kCannotAsk;
    }
    // Linux accepts 1 to 255 here, so a ttl of 0 ends as kCannotAsk.
    const int hops = ttl;
    if (::setsockopt(socket.Fd(), IPPROTO_IP, IP_TTL, &hops, sizeof hops) != 0) {
        error = errno;
        return EchoAsk::kCannotAsk;
    }
    const bool raw = m_method == IcmpMethod::kRaw;
    // Raw exchanges of this process share the low 16 bits of its pid (70000 gives 4464), so the
    // sequence has to tell them apart.
    out.identifier = raw ? static_cast<std::uint16_t>(::getpid() & 0xFFFF) : 0;
    out.sequence = NextEchoSequence();
    const auto request = icmp::BuildEchoRequest(out.identifier, out.sequence, dataSize);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    const Clock::time_point sentAt = Clock::now();
    ssize_t sent = 0;
    do {
        sent = ::sendto(socket.Fd(), request.data(), request.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
        error = sent < 0 ? errno : EMSGSIZE;
        return EchoAskForSendError(error);
    }
    CountRequest();
    if (!raw) {
        // The kernel wrote the socket's own identifier into the request.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
            out.identifier = ntohs(local.sin_port);
    }

    const Clock::time_point deadline = sentAt + std::chrono::milliseconds(timeoutMs);
    // A stopping thread (the hub ending) gives up the wait within one slice.
    const std::stop_token stop = CurrentStopToken();
    constexpr long kSliceMs = 100;
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of ending early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stop.stop_requested())
            return EchoAsk::kAsked; // no answer in time
        pollfd waiting{socket.Fd(), POLLIN, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::min<long>(left.count(), kSliceMs)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;
        // The request is already out, so a failed poll counts as asked without an answer.
        if (ready < 0)
            return EchoAsk::kAsked;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // Readiness can be gone by the time of the read; a blocking call could then outlast the
        // deadline.
        const ssize_t n = ::recvfrom(socket.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0)
            continue;
        auto answer = icmp::ParseAnswer(std::span(buffer.data(), static_cast<std::size_t>(n)), raw,
                                        from.sin_addr.s_addr);
        // The sender's address is not compared, since a router's error comes from the router and
        // not from the target.
        if (!answer || answer->identifier != out.identifier || answer->sequence != out.sequence)
            continue; // someone else's ICMP traffic
        // Whole milliseconds, cut off: 0.9 ms is reported as 0.
        answer->roundTripMs = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt).count());
        out.answers.push_back(*answer);
        return EchoAsk::kAsked;
    }
}

} // namespace plat
