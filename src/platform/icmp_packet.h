#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The ICMP messages of an echo probe as bytes: building the request, reading what answers it.
// Plain C++ without Qt: the privileged probe helper uses it too.
namespace plat::icmp {

// Every payload byte of the hub's echo requests (the letter "E").
inline constexpr std::uint8_t kPayloadByte = 0x45;

inline constexpr std::uint8_t kTypeEchoReply = 0;
inline constexpr std::uint8_t kTypeUnreachable = 3;
inline constexpr std::uint8_t kTypeSourceQuench = 4;
inline constexpr std::uint8_t kTypeEchoRequest = 8;
inline constexpr std::uint8_t kTypeTimeExceeded = 11;
inline constexpr std::uint8_t kTypeParameterProblem = 12;

// The outcome an answer reports, numbered as the echo service of the hub's first platform
// numbered them, so that callers logging a status see familiar values. 0 is success.
enum EchoStatus : std::uint32_t {
    kStatusSuccess = 0,
    kStatusNetUnreachable = 11002,
    kStatusHostUnreachable = 11003,
    kStatusProtocolUnreachable = 11004,
    kStatusPortUnreachable = 11005,
    kStatusPacketTooBig = 11009,
    kStatusTtlExpired = 11013,
    kStatusReassemblyExpired = 11014,
    kStatusParameterProblem = 11015,
    kStatusSourceQuench = 11016,
    kStatusGeneralFailure = 11050,
};

// One ICMP message that answers an echo request: its echo reply, or an error about it from a
// router on the way (which quotes the request's identifier and sequence).
struct EchoAnswer {
    std::uint32_t address = 0; // sender, network byte order
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::uint32_t status = kStatusSuccess;
    std::uint32_t dataSize = 0;    // bytes echoed (0 for errors)
    bool payloadIntact = false;    // every echoed byte is kPayloadByte
    std::uint32_t roundTripMs = 0; // measured by the sender of the request
};

// The Internet checksum (ones' complement of the ones' complement sum); 0 over a valid message.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes);

// An echo request: the 8-byte header with its checksum, then dataSize bytes of kPayloadByte.
std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::uint8_t dataSize);

// True when every byte is kPayloadByte (an empty payload is intact).
bool IsEchoPayload(std::span<const std::uint8_t> data);

// Reads one received ICMP message. Raw sockets deliver the IP header first (withIpHeader);
// datagram ICMP sockets do not and have checked the checksum already. Gives nothing for every
// other message: other types, truncated or corrupt ones, and our own requests seen on loopback.
std::optional<EchoAnswer> ParseAnswer(std::span<const std::uint8_t> message, bool withIpHeader,
                                      std::uint32_t sender);

} // namespace plat::icmp
