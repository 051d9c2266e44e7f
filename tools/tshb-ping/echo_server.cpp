/*
 * Sends ICMP echo requests for a hub that writes request lines to one descriptor and reads result
 * lines from another. Run is a single-threaded loop over the input and the raw socket: Handle
 * turns a line into a packet and an entry in m_waiting, TakeAnswers matches arriving packets to
 * entries, and Expire reports those past their deadline. A request that was sent ends with a reply
 * or a timeout line, and a refused one gets an error line at once.
 */
#include "echo_server.h"

#include "platform/icmp_packet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tshbping {
namespace {

constexpr std::size_t kMaxLine = 128;
// Far fewer than the 65536 sequence numbers, so NextSequence always finds a free one.
constexpr std::size_t kMaxWaiting = 256;
constexpr std::uint32_t kMaxTimeoutMs = 60000;

// Splits on single spaces; empty fields (two spaces, leading or trailing) make it fail.
bool SplitFields(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        // For the last field space is npos, and npos - start is still larger than what is left, so
        // substr takes the rest.
        const std::string field = line.substr(start, space - start);
        if (field.empty())
            return false;
        fields.push_back(field);
        if (space == std::string::npos)
            return true;
        start = space + 1;
    }
}

bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot overflow. With max 255 and value 25, digit 5
        // gives a bound of 25 and passes, while digit 6 gives 24 and is refused. max must be at
        // least 9, or the subtraction wraps.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool IsUnicastTarget(std::uint32_t address) {
    const std::uint32_t host = ntohl(address);
    const std::uint32_t first = host >> 24;
    return first != 0 && first < 224; // not "this network", multicast, reserved or broadcast
}

} // namespace

bool ParseRequest(const std::string& line, Request& request) {
    request = Request{};
    std::uint64_t value = 0;
    // The id is read before the other fields and stays in request when one of those fails, so that
    // Handle can name it in the error line.
    if (line.size() > kMaxLine || !ParseNumber(line.substr(0, line.find(' ')), UINT64_MAX, value))
        return false;
    request.id = value;
    std::vector<std::string> fields;
    if (value == 0 || !SplitFields(line, fields) || fields.size() != 5)
        return false;
    in_addr target{};
    if (inet_pton(AF_INET, fields[1].c_str(), &target) != 1 || !IsUnicastTarget(target.s_addr))
        return false;
    request.address = target.s_addr;
    if (!ParseNumber(fields[2], 255, value) || value == 0)
        return false;
    request.ttl = static_cast<std::uint8_t>(value);
    if (!ParseNumber(fields[3], kMaxTimeoutMs, value))
        return false;
    request.timeoutMs = static_cast<std::uint32_t>(value);
    if (!ParseNumber(fields[4], 255, value))
        return false;
    request.dataSize = static_cast<std::uint8_t>(value);
    return true;
}

// A raw ICMP socket also receives replies meant for other processes; the low 16 bits of the
// process id tell ours apart. Process 70000 gets 4464.
EchoServer::EchoServer(int rawSocket)
    : m_socket(rawSocket), m_identifier(static_cast<std::uint16_t>(::getpid() & 0xFFFF)) {}

int EchoServer::Run(int in, int out) {
    m_out = out;
    std::string pendingInput;
    char buffer[4096];
    while (!m_outBroken) {
        int waitMs = -1;
        if (!m_waiting.empty()) {
            const auto first = std::min_element(
                m_waiting.begin(), m_waiting.end(),
                [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
            // Rounded up: rounding down would give 0 during the last part of a millisecond, and
            // poll would spin until the deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now());
            waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{in, POLLIN, 0}, {m_socket, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0 && errno != EINTR)
            return 1;
        // Comes before Expire, so a reply that is already here wins over a timeout.
        if (ready > 0 && (fds[1].revents & POLLIN))
            TakeAnswers();
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0; // the hub is gone or done: so are we
            pendingInput.append(buffer, static_cast<std::size_t>(n));
            std::size_t end = 0;
            while ((end = pendingInput.find('\n')) != std::string::npos) {
                Handle(pendingInput.substr(0, end));
                pendingInput.erase(0, end + 1);
            }
            // What is left has no line end yet, and ParseRequest would refuse a line this long
            // anyway.
            if (pendingInput.size() > kMaxLine)
                return 2; // not our hub speaking
        }
        Expire();
    }
    return 1;
}

void EchoServer::Handle(const std::string& line) {
    Request request;
    char text[96];
    if (!ParseRequest(line, request)) {
        std::snprintf(text, sizeof text, "%" PRIu64 " error %d\n", request.id, EINVAL);
        Answer(text);
        return;
    }
    if (m_waiting.size() >= kMaxWaiting) {
        std::snprintf(text, sizeof text, "%" PRIu64 " error %d\n", request.id, EBUSY);
        Answer(text);
        return;
    }
    const std::uint16_t sequence = NextSequence();
    const auto packet = plat::icmp::BuildEchoRequest(m_identifier, sequence, request.dataSize);
    const int ttl = request.ttl;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = request.address;
    const Clock::time_point sentAt = Clock::now();
    // The TTL belongs to the socket and not to a packet, so it is set again before each send.
    if (::setsockopt(m_socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::sendto(m_socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(packet.size())) {
        std::snprintf(text, sizeof text, "%" PRIu64 " error %d\n", request.id,
                      errno != 0 ? errno : EIO);
        Answer(text);
        return;
    }
    // Added only after a successful send, so a failed request gets its error line and no timeout
    // line later.
    m_waiting.push_back(
        {request.id, sequence, sentAt, sentAt + std::chrono::milliseconds(request.timeoutMs)});
}

void EchoServer::TakeAnswers() {
    std::uint8_t buffer[65536];
    // Bounded, so that a flood of packets cannot keep Run from its input and deadlines. Poll
    // returns at once for the rest.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            return;
        const auto answer = plat::icmp::ParseAnswer(std::span(buffer, static_cast<std::size_t>(n)),
                                                    true, from.sin_addr.s_addr);
        if (!answer || answer->identifier != m_identifier)
            continue;
        const auto match = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& w) {
            return w.sequence == answer->sequence;
        });
        // A duplicate reply, or one that comes after its timeout was reported, finds no entry and
        // is dropped.
        if (match == m_waiting.end())
            continue;
        const auto rtt =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - match->sentAt);
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        char text[160];
        std::snprintf(text, sizeof text, "%" PRIu64 " reply %u %u %u %u %u %lld %s\n", match->id,
                      static_cast<unsigned>(m_identifier), static_cast<unsigned>(match->sequence),
                      static_cast<unsigned>(answer->status),
                      static_cast<unsigned>(answer->dataSize), answer->payloadIntact ? 1U : 0U,
                      static_cast<long long>(rtt.count()), sender);
        // Erased only after the text is built, because match is invalid from here on.
        m_waiting.erase(match);
        Answer(text);
    }
}

void EchoServer::Expire() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        char text[96];
        std::snprintf(text, sizeof text, "%" PRIu64 " timeout %u %u\n", it->id,
                      static_cast<unsigned>(m_identifier), static_cast<unsigned>(it->sequence));
        it = m_waiting.erase(it);
        Answer(text);
    }
}

// Wraps from 65535 to 0 and passes over numbers still waiting, so a reply can match only one
// entry.
std::uint16_t EchoServer::NextSequence() {
    for (;;) {
        const std::uint16_t candidate = m_nextSequence++;
        if (std::none_of(m_waiting.begin(), m_waiting.end(),
                         [&](const Waiting& w) { return w.sequence == candidate; }))
            return candidate;
    }
}

// A write may take only part of the text, so the loop goes on from there. A failure sets
// m_outBroken, which ends the loop in Run.
void EchoServer::Answer(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size() && !m_outBroken) {
        const ssize_t n = ::write(m_out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            m_outBroken = true;
        else
            done += static_cast<std::size_t>(n);
    }
}

} // namespace tshbping
