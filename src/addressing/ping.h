#pragma once

#include "platform/icmp_packet.h"

#include <cstdint>
#include <span>
#include <string>

// Where an echo came from and how long it took; written only by a successful probe.
struct PingReply {
    std::uint32_t address = 0;     // IPv4 of the answering host, network byte order
    std::uint32_t roundTripMs = 0; // round-trip time in milliseconds
};

// The outcome of judging one echo request's answers.
struct EchoVerdict {
    bool good = false;
    std::uint32_t error = 0; // the answer's status, kEchoChanged, or 0 for no single answer
    PingReply reply;
};

// The error of an echo that came back with another size or other bytes than were sent.
inline constexpr std::uint32_t kEchoChanged = 59;

// An echo is good only when exactly one answer matches our request (identifier and sequence),
// that answer reports success, and it echoed dataSize bytes that are all 0x45.
EchoVerdict JudgeEcho(std::span<const plat::icmp::EchoAnswer> answers, std::uint16_t identifier,
                      std::uint16_t sequence, std::uint8_t dataSize);

// What a probe found out. kCannotAsk says nothing about the host: the means of asking failed
// (the echo helper gone or restarting, no socket), and the caller should judge nothing by it.
enum class ProbeResult {
    kAnswered,
    kNoAnswer,  // asked and not answered in time, or the host cannot be asked (a bad address)
    kCannotAsk,
};

// The ICMP echo probe: does a host answer an echo request within a time-out? Blocking, for the
// threads of the automatic scan and the Backup Slave supervisor (the units' supervision asks on
// the event loop instead, plat::EchoRequests, judging answers with JudgeEcho); every
// instance shares the one echo method of the process, chosen by the first LoadIcmp. Nothing
// throws: every failure is a false.
class CPing {
public:
    // Up to `attempts` PingOnce one after the other; true at the first good one. No echo at all
    // for attempts <= 0.
    bool Ping(const std::string& host, PingReply& reply, int attempts, std::uint8_t ttl,
              std::uint32_t timeoutMs, std::uint8_t dataSize);
    // Ping, telling "no answer" apart from "could not ask": kNoAnswer only when no attempt was
    // answered and every attempt could be asked; kCannotAsk when some could not.
    ProbeResult Probe(const std::string& host, PingReply& reply, int attempts, std::uint8_t ttl,
                      std::uint32_t timeoutMs, std::uint8_t dataSize);
    // One echo request to a dotted IPv4 address or a host name (at most 255 characters), with
    // the TTL and dataSize bytes of 0x45, judged by JudgeEcho within timeoutMs. The address
    // 0.0.0.0 (this network) is never probed: it stands for no host, although Linux would
    // deliver an echo to it to this very machine.
    bool PingOnce(const std::string& host, PingReply& reply, std::uint8_t ttl,
                  std::uint32_t timeoutMs, std::uint8_t dataSize);
    // PingOnce, telling "no answer" apart from "could not ask".
    ProbeResult ProbeOnce(const std::string& host, PingReply& reply, std::uint8_t ttl,
                          std::uint32_t timeoutMs, std::uint8_t dataSize);
    // Chooses the process's echo method once; later calls repeat the first call's answer. When
    // no method works, one line on stderr names why.
    static bool LoadIcmp();
    // Why the last PingOnce on this thread was not good: see EchoVerdict::error.
    static std::uint32_t LastError();
};
