/*
 * Sends ICMP echo requests and decides whether a host answered. Ping and Probe repeat attempts of
 * ProbeOnce, which makes sure the echo method is loaded, turns the host text into an address, runs
 * the exchange and lets JudgeEcho rule on the answers. The echo object is set once for the
 * process, while the last error is kept per thread, so LastError must be called on the thread that
 * probed. The bool forms fold "could not ask" into false.
 */
#include "addressing/ping.h"

#include "platform/stop_context.h"

#include "platform/icmp_echo.h"

#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The host text buffer of the probe holds 255 characters.
constexpr std::size_t kMaxHostText = 255;

std::once_flag g_loadOnce;
// Never released: the reconnect loop and the Backup Slave may probe until the process ends.
plat::IcmpEcho* g_echo = nullptr;
thread_local std::uint32_t t_lastError = 0;

bool ResolveName(const std::string& host, std::uint32_t& address) {
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    // Only the first address found is used. It is already in network byte order, like the result
    // of inet_addr, and must be copied out before the list is freed.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

EchoVerdict JudgeEcho(std::span<const plat::icmp::EchoAnswer> answers, std::uint16_t identifier,
                      std::uint16_t sequence, std::uint8_t dataSize) {
    EchoVerdict verdict;
    const plat::icmp::EchoAnswer* ours = nullptr;
    int matching = 0;
    // The loop does not stop at the first match, because a second one has to be noticed: two
    // matching answers give a verdict that is not good, with error 0, just as none does.
    for (const auto& answer : answers) {
        if (answer.identifier == identifier && answer.sequence == sequence) {
            ours = &answer;
            ++matching;
        }
    }
    if (matching != 1)
        return verdict;
    // Status comes before the data check, so an answer that reports a failure keeps its own status
    // instead of being recorded as kEchoChanged.
    if (ours->status != plat::icmp::kStatusSuccess) {
        verdict.error = ours->status;
        return verdict;
    }
    if (ours->dataSize != dataSize || !ours->payloadIntact) {
        verdict.error = kEchoChanged;
        return verdict;
    }
    verdict.good = true;
    verdict.reply.address = ours->address;
    verdict.reply.roundTripMs = ours->roundTripMs;
    return verdict;
}

bool CPing::Ping(const std::string& host, PingReply& reply, int attempts, std::uint8_t ttl,
                 std::uint32_t timeoutMs, std::uint8_t dataSize) {
    return Probe(host, reply, attempts, ttl, timeoutMs, dataSize) == ProbeResult::kAnswered;
}

ProbeResult CPing::Probe(const std::string& host, PingReply& reply, int attempts, std::uint8_t ttl,
                         std::uint32_t timeoutMs, std::uint8_t dataSize) {
    // A stopping thread sends no further attempt.
    const std::stop_token stop = plat::CurrentStopToken();
    // One failed ask is remembered across attempts, but a later answer still wins: silent, cannot
    // ask, answered gives kAnswered, while silent, cannot ask, silent gives kCannotAsk.
    bool couldNotAsk = false;
    for (int attempt = 0; attempt < attempts && !stop.stop_requested(); ++attempt) {
        switch (ProbeOnce(host, reply, ttl, timeoutMs, dataSize)) {
        case ProbeResult::kAnswered:
            return ProbeResult::kAnswered;
        case ProbeResult::kCannotAsk:
            couldNotAsk = true;
            break;
        case ProbeResult::kNoAnswer:
            break;
        }
    }
    // Silence counts only when every attempt was really asked.
    return couldNotAsk ? ProbeResult::kCannotAsk : ProbeResult::kNoAnswer;
}

bool CPing::PingOnce(const std::string& host, PingReply& reply, std::uint8_t ttl,
                     std::uint32_t timeoutMs, std::uint8_t dataSize) {
    return ProbeOnce(host, reply, ttl, timeoutMs, dataSize) == ProbeResult::kAnswered;
}

ProbeResult CPing::ProbeOnce(const std::string& host, PingReply& reply, std::uint8_t ttl,
                             std::uint32_t timeoutMs, std::uint8_t dataSize) {
    try {
        // Cleared first, so that an early return does not leave the error of an earlier probe
        // behind.
        t_lastError = 0;
        if (!LoadIcmp())
            return ProbeResult::kCannotAsk;
        if (host.size() > kMaxHostText)
            return ProbeResult::kNoAnswer;
        // Dotted text first; what is not (255.255.255.255 included) is a host name.
        std::uint32_t address = inet_addr(host.c_str());
        // ResolveName overwrites address, so the check after it also covers a name that resolves
        // to one of the excluded addresses.
        if (address == INADDR_NONE && !ResolveName(host, address))
            return ProbeResult::kNoAnswer;
        // The limited broadcast is never probed, nor 0.0.0.0, which here would reach this host.
        if (address == INADDR_NONE || address == INADDR_ANY)
            return ProbeResult::kNoAnswer;
        plat::EchoExchange exchange;
        int error = 0;
        switch (g_echo->Exchange(address, ttl, timeoutMs, dataSize, exchange, error)) {
        case plat::EchoAsk::kAsked:
            break;
        case plat::EchoAsk::kRefused:
            return ProbeResult::kNoAnswer;
        case plat::EchoAsk::kCannotAsk:
            return ProbeResult::kCannotAsk;
        }
        const EchoVerdict verdict =
            JudgeEcho(exchange.answers, exchange.identifier, exchange.sequence, dataSize);
        t_lastError = verdict.error;
        if (!verdict.good)
            return ProbeResult::kNoAnswer;
        // The caller's reply is written only here; after any other outcome it keeps its old
        // contents.
        reply = verdict.reply;
        return ProbeResult::kAnswered;
    } catch (...) {
        return ProbeResult::kCannotAsk;
    }
}

bool CPing::LoadIcmp() {
    try {
        // Threads that arrive during the first call wait for it to finish, so all of them see the
        // final g_echo.
        std::call_once(g_loadOnce, [] {
            std::string why;
            // The exception must be caught inside the lambda: one that left call_once would keep
            // the flag unset, and the next probe would try the set-up again.
            try {
                g_echo = plat::IcmpEcho::OpenBest(why).release();
            } catch (...) {
                why = "the echo method could not be set up";
            }
            if (g_echo == nullptr)
                std::fprintf(stderr,
                             "tshb: no ICMP echo available: %s; unit supervision cannot see "
                             "any unit\n",
                             why.c_str());
        });
    } catch (...) {
        return false;
    }
    return g_echo != nullptr;
}

std::uint32_t CPing::LastError() {
    return t_lastError;
}
