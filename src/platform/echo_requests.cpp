/*
 * Turns echo requests into entries of one pending table, and finishes an entry when an answer, a
 * deadline or the loss of the helper comes. Send writes to the ICMP socket or queues a text line
 * for the helper, then records the entry and arms the one timer for the earliest deadline.
 * ReadSocket and ReadHelper match what arrives to an entry, and Finish removes it and runs its
 * callback. Callbacks may call Send again, so the loops that finish several entries copy the ids
 * first. The helper goes from none to greeting to ready, and requests wait in the queue until its
 * greeting is accepted.
 */
#include "platform/echo_requests.h"

#include "platform/icmp_helper_echo.h"
#include "platform/icmp_packet.h"
#include "platform/icmp_socket_echo.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// How long past a request's own time-out the helper may take to answer it.
constexpr std::int64_t kHelperGraceMs = 2000;
// Bounds both a request line to the helper and the part kept of a line from it.
constexpr std::size_t kMaxLine = 256;

// Steady clock, so setting the computer's time moves no deadline, restart pause or round trip.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

} // namespace

// One open request. The exchange holds the identifier and sequence that ReadSocket compares; both
// times are NowMs values.
struct EchoRequests::Pending {
    Done done;
    EchoExchange exchange;
    std::int64_t sentAtMs = 0;
    std::int64_t deadlineMs = 0;
};

EchoRequests::EchoRequests(IcmpMethod method) : m_method(method) {
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { ExpireDue(); });
}

// Open requests are dropped without running their callbacks. The notifier goes before its
// descriptor is closed, since the number could be reused while still being watched.
EchoRequests::~EchoRequests() {
    m_pending.clear();
    m_notifier.reset();
    if (m_method == IcmpMethod::kHelper)
        StopHelper();
    else if (m_fd >= 0)
        ::close(m_fd);
}

// Success with the helper means only that the process was started: its greeting is read later on
// the loop, and a bad one is handled there by HelperGone. On failure the half-made object is
// destroyed here, which closes what it had opened.
std::unique_ptr<EchoRequests> EchoRequests::Open(IcmpMethod method, std::string& why) {
    why.clear();
    std::unique_ptr<EchoRequests> echo(new EchoRequests(method));
    if (method == IcmpMethod::kHelper) {
        if (!echo->StartHelper(why))
            return nullptr;
    } else if (!echo->OpenSocket(why)) {
        return nullptr;
    }
    return echo;
}

std::unique_ptr<EchoRequests> EchoRequests::OpenBest(std::string& why) {
    return IcmpEcho::OpenFirstMethod(
        [](IcmpMethod method, std::string& reason) { return Open(method, reason); }, why);
}

bool EchoRequests::OpenSocket(std::string& why) {
    if (!IcmpSocketEcho::Usable(m_method, why))
        return false;
    const bool raw = m_method == IcmpMethod::kRaw;
    m_fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    IPPROTO_ICMP);
    if (m_fd < 0) {
        why = "ICMP sockets unavailable";
        return false;
    }
    if (raw) {
        // A raw socket hears every ICMP message on the machine: let through only what can
        // answer an echo (its reply and the errors about it).
        icmp_filter filter{};
        // A set bit blocks that ICMP type, hence the inversion. With the standard numbers 0, 3, 4,
        // 11 and 12 the wanted bits are 0x1819 and the filter is 0xFFFFE7E6.
        filter.data = ~((1U << icmp::kTypeEchoReply) | (1U << icmp::kTypeUnreachable) |
                        (1U << icmp::kTypeSourceQuench) | (1U << icmp::kTypeTimeExceeded) |
                        (1U << icmp::kTypeParameterProblem));
        ::setsockopt(m_fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    } else {
        // Bound at once, so the kernel's identifier for this socket is known before the
        // first request.
        sockaddr_in any{};
        // The port stays 0, which lets the kernel pick the identifier.
        any.sin_family = AF_INET;
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { ReadSocket(); });
    return true;
}

// Leaves the helper in the greeting state, with the descriptor non-blocking so that neither
// reading nor flushing can hold up the loop. A partial line of an earlier helper is cleared, or it
// would be joined to the new greeting.
bool EchoRequests::StartHelper(std::string& why) {
    const std::string path = IcmpEcho::HelperPath();
    if (::access(path.c_str(), X_OK) != 0) {
        why = "tools helper tshb-ping missing (" + path + ")";
        return false;
    }
    if (!SpawnEchoHelper(path, m_fd, m_pid, why))
        return false;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_helper = HelperState::kGreeting;
    m_line.clear();
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { ReadHelper(); });
    return true;
}

// Also works when no helper runs. It waits on the calling thread, for about 20 ms (20 tries of 1
// ms) before killing, and collects the child's exit status so that no zombie stays behind.
void EchoRequests::StopHelper() {
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd); // the helper sees the end of its input and ends
    m_fd = -1;
    if (m_pid > 0) {
        // It ends by itself on the end of its input; one that does not is ended.
        bool ended = false;
        for (int i = 0; i < 20 && !ended; ++i) {
            const pid_t done = ::waitpid(m_pid, nullptr, WNOHANG);
            // ECHILD means there is no such child left to wait for, so it counts as ended.
            ended = done == m_pid || (done < 0 && errno == ECHILD);
            if (!ended)
                ::usleep(1000);
        }
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    m_pid = -1;
    m_helper = HelperState::kNone;
    m_queued.clear();
    m_line.clear();
}

// The old helper is stopped and the next start time set before any callback runs, because a
// callback may call Send, which consults both. The message appears at the second failure in a row,
// and once until a helper answers again.
void EchoRequests::HelperGone(bool served) {
    StopHelper();
    if (served) {
        m_failedStarts = 0;
        m_nextStartAtMs = NowMs();
    } else {
        ++m_failedStarts;
        m_nextStartAtMs = NowMs() + IcmpHelperEcho::RespawnPause(m_failedStarts).count();
        if (m_failedStarts >= 2 && !m_reported) {
            m_reported = true;
            std::fprintf(stderr,
                         "tshb: ICMP helper %s keeps failing; unit supervision waits for it, "
                         "trying again after pauses of up to 30 s\n",
                         IcmpEcho::HelperPath().c_str());
        }
    }
    // What the helper took with it says nothing about the hosts asked.
    std::vector<std::uint64_t> lost;
    // Copied first: Finish erases from the table, and a request that a callback adds meanwhile
    // belongs to a new helper and must not fail with the old one.
    for (const auto& [id, pending] : m_pending)
        lost.push_back(id);
    for (const std::uint64_t id : lost)
        Finish(id, EchoAsk::kCannotAsk, EPIPE);
}

EchoAsk EchoRequests::Send(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                           std::uint8_t dataSize, Done done, std::uint64_t& id, int& error) {
    error = 0;
    id = 0;
    auto pending = std::make_unique<Pending>();
    pending->done = std::move(done);
    pending->sentAtMs = NowMs();
    // Sent at 10000 with a time-out of 500, the deadline is 10500; with the helper, the grace
    // makes it 12500, so that its own time-out report normally comes first.
    pending->deadlineMs = pending->sentAtMs + timeoutMs;
    // A number is used up even when the request fails to go, so ids can have gaps but do not
    // repeat. They start at 1, which leaves 0 to mean no request.
    const std::uint64_t number = m_nextId++;
    const bool raw = m_method == IcmpMethod::kRaw;
    if (m_method == IcmpMethod::kHelper) {
        // The entry is not in the table yet: if this call ends in HelperGone, the new request's
        // callback is not run, and the caller learns of the failure from the return value alone.
        const EchoAsk ask = SendToHelper(number, address, ttl, timeoutMs, dataSize, error);
        if (ask != EchoAsk::kAsked)
            return ask;
        pending->deadlineMs += kHelperGraceMs;
    } else {
        const int hops = ttl;
        // The socket is shared by all requests, so the TTL is set anew before each send.
        if (::setsockopt(m_fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops) != 0) {
            error = errno;
            return EchoAsk::kCannotAsk;
        }
        // A raw socket sends the header as built, so the low 16 bits of the process id serve as
        // identifier: process 70000 gives 4464.
        pending->exchange.identifier = raw ? static_cast<std::uint16_t>(::getpid() & 0xFFFF) : 0;
        pending->exchange.sequence = NextEchoSequence();
        const auto request = icmp::BuildEchoRequest(pending->exchange.identifier,
                                                    pending->exchange.sequence, dataSize);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        ssize_t sent = 0;
        do {
            sent = ::sendto(m_fd, request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size())) {
            // A short send leaves errno unset, so EMSGSIZE stands in for it.
            error = sent < 0 ? errno : EMSGSIZE;
            return EchoAskForSendError(error);
        }
        IcmpEcho::CountRequest();
        if (!raw) {
            // The kernel wrote the socket's own identifier into the request.
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                pending->exchange.identifier = ntohs(local.sin_port);
        }
    }
    // Recording after the send loses no answer: answers are read by the notifier on this same
    // thread, after Send has returned.
    m_pending[number] = std::move(pending);
    id = number;
    ArmDeadline();
    return EchoAsk::kAsked;
}

EchoAsk EchoRequests::SendToHelper(std::uint64_t number, std::uint32_t address, std::uint8_t ttl,
                                   std::uint32_t timeoutMs, std::uint8_t dataSize, int& error) {
    if (m_helper == HelperState::kNone) {
        // A helper that failed is tried again after its pause; meanwhile nothing can be asked.
        std::string why;
        if (NowMs() < m_nextStartAtMs || !StartHelper(why)) {
            // Tells a start that failed from a pause still running. Only the former counts as a
            // failure; otherwise each Send during the pause would lengthen it.
            if (m_helper == HelperState::kNone && NowMs() >= m_nextStartAtMs)
                HelperGone(false);
            error = EPIPE;
            return EchoAsk::kCannotAsk;
        }
    }
    in_addr target{};
    target.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target, dotted, sizeof dotted);
    char request[kMaxLine];
    // Request 7 with TTL 64, time-out 500 and 32 data bytes reads "7 ADDRESS 64 500 32". The
    // longest possible line is 56 characters, so the buffer never cuts one.
    std::snprintf(request, sizeof request, "%" PRIu64 " %s %u %u %u\n", number, dotted,
                  static_cast<unsigned>(ttl), static_cast<unsigned>(timeoutMs),
                  static_cast<unsigned>(dataSize));
    m_queued += request;
    // While the greeting is awaited the line just stays queued; HelperLine flushes the queue once
    // the greeting is accepted.
    if (m_helper == HelperState::kReady && !FlushToHelper()) {
        error = EPIPE;
        return EchoAsk::kCannotAsk;
    }
    return EchoAsk::kAsked;
}

bool EchoRequests::FlushToHelper() {
    // The requests are a few dozen bytes and the socket pair's buffer far larger: what does
    // not go at once means the helper has stopped reading, and it is replaced.
    while (!m_queued.empty()) {
        // MSG_NOSIGNAL turns a helper that has gone into an error here instead of a SIGPIPE for
        // the process.
        const ssize_t n = ::send(m_fd, m_queued.data(), m_queued.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_queued.clear();
            return false;
        }
        m_queued.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// The request itself is not recalled. An answer that still comes finds no entry and is dropped.
void EchoRequests::Cancel(std::uint64_t id) {
    m_pending.erase(id);
    ArmDeadline();
}

void EchoRequests::ArmDeadline() {
    if (m_pending.empty()) {
        m_deadline.stop();
        return;
    }
    // The table is ordered by id, not by deadline, so all entries are compared. With deadlines
    // 1200 and 900 at time 700 the timer is set to 200 ms; a deadline already past gives 0.
    std::int64_t first = m_pending.begin()->second->deadlineMs;
    for (const auto& [id, pending] : m_pending)
        first = std::min(first, pending->deadlineMs);
    m_deadline.start(static_cast<int>(std::max<std::int64_t>(0, first - NowMs())));
}

// A wake-up that finds nothing due just arms the timer again.
void EchoRequests::ExpireDue() {
    const std::int64_t now = NowMs();
    std::vector<std::uint64_t> due;
    for (const auto& [id, pending] : m_pending)
        if (pending->deadlineMs <= now)
            due.push_back(id);
    bool helperStuck = false;
    for (const std::uint64_t id : due) {
        if (m_method == IcmpMethod::kHelper) {
            // Neither an answer nor the helper's own time-out: a helper like this is replaced.
            helperStuck = true;
            Finish(id, EchoAsk::kCannotAsk, ETIMEDOUT);
        } else {
            Finish(id, EchoAsk::kAsked, 0); // no answer in time
        }
    }
    // The requests not yet due were in the same helper's hands, so HelperGone ends them too, with
    // EPIPE.
    if (helperStuck && m_helper != HelperState::kNone)
        HelperGone(false);
    ArmDeadline();
}

// The one place where callbacks run. An id no longer in the table is ignored, so a callback runs
// at most once. Callers go on using this object afterwards, so a callback must not destroy it.
void EchoRequests::Finish(std::uint64_t id, EchoAsk ask, int error) {
    const auto found = m_pending.find(id);
    if (found == m_pending.end())
        return;
    // Out of the table before its owner hears of it: `done` may send the next request.
    std::unique_ptr<Pending> pending = std::move(found->second);
    m_pending.erase(found);
    if (pending->done)
        pending->done(ask, pending->exchange, error);
}

void EchoRequests::ReadSocket() {
    const bool raw = m_method == IcmpMethod::kRaw;
    // Holds the largest IPv4 packet, so no message is cut short.
    std::array<std::uint8_t, 65536> buffer{};
    // Bounded: at most this many messages per wake-up, the rest at the next turn.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto answer = icmp::ParseAnswer(std::span(buffer.data(), static_cast<std::size_t>(n)), raw,
                                        from.sin_addr.s_addr);
        if (!answer)
            continue;
        const std::int64_t now = NowMs();
        for (auto& [id, pending] : m_pending) {
            if (answer->identifier != pending->exchange.identifier ||
                answer->sequence != pending->exchange.sequence)
                continue;
            answer->roundTripMs = static_cast<std::uint32_t>(now - pending->sentAtMs);
            pending->exchange.answers.push_back(*answer);
            const std::uint64_t number = id;
            // Finish erases the entry the loop stands on, so the search must end here. A duplicate
            // answer then matches nothing.
            Finish(number, EchoAsk::kAsked, 0);
            break;
        }
    }
    ArmDeadline();
}

void EchoRequests::ReadHelper() {
    char buffer[4096];
    for (int i = 0; i < 64 && m_fd >= 0; ++i) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The ready state is checked as well because m_served may still be true from the previous
        // helper while a new one is in its greeting.
        if (n <= 0) {
            // The helper ended: a helper that served is started again with the next request.
            HelperGone(m_helper == HelperState::kReady && m_served);
            break;
        }
        // A line may be spread over several reads, so m_line keeps its start between calls. Past
        // kMaxLine the rest is dropped up to the line break. The descriptor is checked again for
        // each byte, since HelperLine may have stopped the helper.
        for (ssize_t k = 0; k < n && m_fd >= 0; ++k) {
            if (buffer[k] != '\n') {
                if (m_line.size() < kMaxLine)
                    m_line.push_back(buffer[k]);
                continue;
            }
            const std::string line = std::move(m_line);
            m_line.clear();
            HelperLine(line);
        }
    }
    ArmDeadline();
}

// The first line must be the greeting, later ones are answers. An answer that cannot be parsed is
// skipped; its request then runs into its deadline, and ExpireDue replaces the helper.
void EchoRequests::HelperLine(const std::string& line) {
    if (m_helper == HelperState::kGreeting) {
        std::string why;
        if (!IsEchoHelperGreeting(line, why)) {
            HelperGone(false);
            return;
        }
        m_helper = HelperState::kReady;
        // A greeting alone does not count as service: a helper that greets and then ends is still
        // a failed start.
        m_served = false;
        if (!FlushToHelper())
            HelperGone(false);
        return;
    }
    const auto parsed = ParseEchoHelperAnswer(line);
    if (!parsed)
        return;
    const auto found = m_pending.find(parsed->id);
    if (found == m_pending.end())
        return; // cancelled meanwhile
    if (parsed->error != EPROTO) {
        // The helper works: a later failure starts a new run of failures.
        m_served = true;
        m_failedStarts = 0;
        m_reported = false;
    }
    if (parsed->error != 0) {
        Finish(parsed->id, EchoAskForSendError(parsed->error), parsed->error);
        return;
    }
    IcmpEcho::CountRequest();
    Pending& pending = *found->second;
    pending.exchange.identifier = parsed->identifier;
    pending.exchange.sequence = parsed->sequence;
    // Without an answer the list stays empty and the callback still gets kAsked, just as when a
    // socket request times out.
    if (parsed->answered)
        pending.exchange.answers.push_back(parsed->answer);
    Finish(parsed->id, EchoAsk::kAsked, 0);
}

} // namespace plat
