/*
 * Turns echo probes into bytes and received bytes back into answers, keeping no state between
 * calls. A request is filled in first and summed last. An incoming message is checked from the
 * outside in: IP header, length, checksum, type and, for an error, the request it quotes. Each
 * check makes the reads after it stay in bounds, so their order matters. Identifier and sequence
 * come out in host byte order for replies and errors alike, ready to compare with the numbers
 * given to the builder.
 */
#include "platform/icmp_packet.h"

#include <algorithm>

namespace plat::icmp {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMinIpHeader = 20;
constexpr std::uint8_t kProtocolIcmp = 1;

// Does no bounds check: the caller must know that at + 1 is inside the span.
std::uint16_t ReadBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Length of the IPv4 header at the start of `bytes`, 0 when there is no valid one.
std::size_t IpHeaderLength(std::span<const std::uint8_t> bytes) {
    // The size test must come first, as it keeps bytes[0] from being read in an empty span.
    if (bytes.size() < kMinIpHeader || (bytes[0] >> 4) != 4)
        return 0;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with one
    // word of options.
    const std::size_t length = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    if (length < kMinIpHeader || length > bytes.size())
        return 0;
    return length;
}

std::uint32_t ErrorStatus(std::uint8_t type, std::uint8_t code) {
    switch (type) {
    case kTypeUnreachable:
        switch (code) {
        case 0:  // network
        case 6:  // network unknown
        case 9:  // network administratively prohibited
        case 11: // network for this type of service
            return kStatusNetUnreachable;
        case 2:
            return kStatusProtocolUnreachable;
        case 3:
            return kStatusPortUnreachable;
        case 4:
            return kStatusPacketTooBig;
        // Code 1 (host) lands here, as does every code not listed above.
        default:
            return kStatusHostUnreachable;
        }
    case kTypeTimeExceeded:
        return code == 0 ? kStatusTtlExpired : kStatusReassemblyExpired;
    case kTypeParameterProblem:
        return kStatusParameterProblem;
    case kTypeSourceQuench:
        return kStatusSourceQuench;
    default:
        return kStatusGeneralFailure;
    }
}

} // namespace

std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += ReadBe16(bytes, i);
    // An odd last byte is the high half of a word padded with zero: 0x45 adds 0x4500.
    if (i < bytes.size())
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::uint8_t dataSize) {
    std::vector<std::uint8_t> packet(kHeaderSize + dataSize, kPayloadByte);
    packet[0] = kTypeEchoRequest;
    packet[1] = 0;
    packet[2] = 0;
    packet[3] = 0;
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier & 0xFF);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    // Summed while bytes 2 and 3 are still zero and all others are final. Identifier 0, sequence 1
    // and no data add up to 0x0801, so 0xF7FE is stored.
    const std::uint16_t sum = Checksum(packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum & 0xFF);
    return packet;
}

bool IsEchoPayload(std::span<const std::uint8_t> data) {
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == kPayloadByte; });
}

std::optional<EchoAnswer> ParseAnswer(std::span<const std::uint8_t> message, bool withIpHeader,
                                      std::uint32_t sender) {
    if (withIpHeader) {
        const std::size_t ipLength = IpHeaderLength(message);
        // A nonzero length means at least 20 bytes, so the protocol at byte 9 can be read.
        if (ipLength == 0 || message[9] != kProtocolIcmp)
            return std::nullopt;
        message = message.subspan(ipLength);
    }
    if (message.size() < kHeaderSize)
        return std::nullopt;
    // Raw sockets pass on whatever arrived; a datagram socket's kernel has checked already.
    if (withIpHeader && Checksum(message) != 0)
        return std::nullopt;

    EchoAnswer answer;
    answer.address = sender;
    const std::uint8_t type = message[0];
    const std::uint8_t code = message[1];
    if (type == kTypeEchoReply) {
        if (code != 0)
            return std::nullopt;
        answer.identifier = ReadBe16(message, 4);
        answer.sequence = ReadBe16(message, 6);
        const auto data = message.subspan(kHeaderSize);
        answer.dataSize = static_cast<std::uint32_t>(data.size());
        answer.payloadIntact = IsEchoPayload(data);
        return answer;
    }
    if (type != kTypeUnreachable && type != kTypeTimeExceeded && type != kTypeParameterProblem &&
        type != kTypeSourceQuench)
        return std::nullopt;
    // An error quotes the IP header of our request and the first 8 bytes of its ICMP message.
    const auto quoted = message.subspan(kHeaderSize);
    const std::size_t quotedIp = IpHeaderLength(quoted);
    // The quoted request needs its full 8-byte header, or the reads at 4 and 6 below would run
    // past the end.
    if (quotedIp == 0 || quoted[9] != kProtocolIcmp || quoted.size() < quotedIp + kHeaderSize)
        return std::nullopt;
    const auto request = quoted.subspan(quotedIp);
    if (request[0] != kTypeEchoRequest)
        return std::nullopt;
    answer.identifier = ReadBe16(request, 4);
    answer.sequence = ReadBe16(request, 6);
    // The size and intact flag keep their defaults, 0 and false, since an error echoes no payload.
    answer.status = ErrorStatus(type, code);
    return answer;
}

} // namespace plat::icmp
