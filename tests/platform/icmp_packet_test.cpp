/*
 * Checks the ICMP checksum, the request builder and the answer parser on byte vectors alone,
 * without sockets or privileges. Small builders nest to form the input: an IP header, a message
 * with its checksum, and an error that quotes a request. They use the checksum function under
 * test, so the first test pins that function to fixed values. The parser is then run over tables
 * of named cases, both accepted and rejected.
 */
#include "platform/icmp_packet.h"

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace icmp = plat::icmp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An IPv4 header as a raw socket delivers it: 20 bytes, or more with options (ihlWords > 5).
Bytes IpHeader(std::uint8_t protocol = 1, int ihlWords = 5) {
    // Seven words give 28 bytes, the last 8 being options. Fields not set below, such as total
    // length and header checksum, stay zero, and the tests expect such packets to parse.
    Bytes header(static_cast<std::size_t>(ihlWords) * 4, 0);
    // Version 4 in the high half, length in words in the low half: 0x40 | 5 = 0x45. ihlWords must
    // stay within 15, as 16 would spill into the version.
    header[0] = static_cast<std::uint8_t>(0x40 | ihlWords);
    header[8] = 64;
    // 1 is ICMP; the tests pass 17, UDP, for packets that must be rejected.
    header[9] = protocol;
    header[12] = 127;
    header[15] = 1;
    return header;
}

// An ICMP message with a correct checksum.
Bytes Message(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq,
              const Bytes& body) {
    // The checksum bytes must be zero while the sum is taken; the result is then written over
    // them, high byte first.
    Bytes m = {type,
               code,
               0,
               0,
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id & 0xFF),
               static_cast<std::uint8_t>(seq >> 8),
               static_cast<std::uint8_t>(seq & 0xFF)};
    m.insert(m.end(), body.begin(), body.end());
    const std::uint16_t sum = icmp::Checksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum & 0xFF);
    return m;
}

// a is taken by value, so the caller's vector stays unchanged.
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a router sends back about our request: its IP header and first 8 ICMP bytes quoted.
Bytes ErrorAbout(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq,
                 std::uint8_t quotedProtocol = 1, std::uint8_t quotedType = 8) {
    // The quoted checksum stays zero, and the errors built here are still expected to parse.
    // Behind an outer IP header the whole is 20 + 8 + 20 + 8 = 56 bytes, with the quoted
    // identifier at offset 52.
    Bytes quotedIcmp = {quotedType,
                        0,
                        0,
                        0,
                        static_cast<std::uint8_t>(id >> 8),
                        static_cast<std::uint8_t>(id & 0xFF),
                        static_cast<std::uint8_t>(seq >> 8),
                        static_cast<std::uint8_t>(seq & 0xFF)};
    // The unused word of the error header is the "id/seq" slot of Message(): zero it.
    return Message(type, code, 0, 0, Join(IpHeader(quotedProtocol), quotedIcmp));
}

const std::uint32_t kSender = htonl(0x7F000001);

} // namespace

// The words 0001, f203, f4f5 and f6f7 add up to 2ddf0; folding the carry back in gives ddf0 + 2 =
// ddf2, whose complement is 220d.
TEST(IcmpPacket, ChecksumOfKnownWordsAndOddLength) {
    // The worked example of the Internet checksum's definition: sum ddf2, checksum 220d.
    EXPECT_EQ(icmp::Checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
    // An odd byte counts as the high half of a last word.
    EXPECT_EQ(icmp::Checksum(Bytes{0x45}), static_cast<std::uint16_t>(~0x4500 & 0xFFFF));
    // Nothing to add leaves a sum of 0, and its complement is FFFF.
    EXPECT_EQ(icmp::Checksum(Bytes{}), 0xFFFF);
}

// Identifier and sequence are made of four different bytes, so a swapped byte order or swapped
// fields would show.
TEST(IcmpPacket, EchoRequestLayout) {
    // The odd sizes 1 and 255 make the checksum pad a last byte; 0 leaves the header alone, and an
    // empty payload must count as a valid one.
    for (int size : {0, 1, 32, 255}) {
        const Bytes r = icmp::BuildEchoRequest(0x1234, 0xBEEF, static_cast<std::uint8_t>(size));
        ASSERT_EQ(r.size(), 8u + static_cast<std::size_t>(size));
        EXPECT_EQ(r[0], icmp::kTypeEchoRequest);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[4], 0x12);
        EXPECT_EQ(r[5], 0x34);
        EXPECT_EQ(r[6], 0xBE);
        EXPECT_EQ(r[7], 0xEF);
        EXPECT_TRUE(icmp::IsEchoPayload(std::span(r).subspan(8)));
        // Summed with its own checksum in place, a message folds to FFFF, and the complement of
        // that is 0.
        EXPECT_EQ(icmp::Checksum(r), 0) << "size " << size; // a valid message sums to zero
    }
}

TEST(IcmpPacket, EchoReplies) {
    const Bytes payload(32, 0x45);
    struct Case {
        const char* name;
        Bytes message;
        bool withIpHeader;
        bool parsed;
        std::uint32_t dataSize;
        bool intact;
    };
    // Changed before Message() computes the checksum, so the packet is valid and parses, but its
    // payload is not intact. The corrupt packet below is altered afterwards and must be rejected
    // as a whole.
    Bytes changed = payload;
    changed[17] = 0x46;
    Bytes corrupt = Join(IpHeader(), Message(0, 0, 7, 9, payload));
    corrupt.back() ^= 0x01; // a flipped bit the checksum catches
    // Columns after the message: whether an IP header leads, whether it must parse, then the
    // expected size and intactness, which are not compared for rejected rows. A short payload is
    // still intact: dataSize reports the 31 bytes that came, leaving the comparison with the size
    // asked to the caller. Our own request matters because a raw socket on loopback receives it
    // too.
    const Case cases[] = {
        {"raw socket", Join(IpHeader(), Message(0, 0, 7, 9, payload)), true, true, 32, true},
        {"ip options", Join(IpHeader(1, 7), Message(0, 0, 7, 9, payload)), true, true, 32, true},
        {"datagram socket", Message(0, 0, 7, 9, payload), false, true, 32, true},
        {"no payload", Join(IpHeader(), Message(0, 0, 7, 9, {})), true, true, 0, true},
        {"short payload", Join(IpHeader(), Message(0, 0, 7, 9, Bytes(31, 0x45))), true, true, 31,
         true},
        {"changed byte", Join(IpHeader(), Message(0, 0, 7, 9, changed)), true, true, 32, false},
        {"bad checksum", corrupt, true, false, 0, false},
        {"our own request", Join(IpHeader(), Message(8, 0, 7, 9, payload)), true, false, 0, false},
        {"reply code not 0", Join(IpHeader(), Message(0, 1, 7, 9, payload)), true, false, 0, false},
        {"not icmp", Join(IpHeader(17), Message(0, 0, 7, 9, payload)), true, false, 0, false},
        {"truncated header", Bytes{0, 0, 0, 0, 0, 7}, false, false, 0, false},
        {"no ip header", Message(0, 0, 7, 9, payload), true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = icmp::ParseAnswer(c.message, c.withIpHeader, kSender);
        ASSERT_EQ(answer.has_value(), c.parsed);
        // Only an expected rejection gets here without an answer, since the ASSERT above ends the
        // test on a mismatch.
        if (!answer)
            continue;
        EXPECT_EQ(answer->identifier, 7);
        EXPECT_EQ(answer->sequence, 9);
        EXPECT_EQ(answer->status, icmp::kStatusSuccess);
        EXPECT_EQ(answer->dataSize, c.dataSize);
        EXPECT_EQ(answer->payloadIntact, c.intact);
        EXPECT_EQ(answer->address, kSender);
    }
}

// The outer message carries zero where an echo has identifier and sequence, so the expected 7 and
// 9 can only come from the quoted request.
TEST(IcmpPacket, ErrorsAboutOurRequest) {
    struct Case {
        const char* name;
        Bytes message;
        bool parsed;
        std::uint32_t status;
    };
    // Rejected rows quote something other than an echo request, or are a redirect, type 5. Their
    // status of 0 is a filler that is not compared.
    const Case cases[] = {
        {"host unreachable", ErrorAbout(3, 1, 7, 9), true, icmp::kStatusHostUnreachable},
        {"net unreachable", ErrorAbout(3, 0, 7, 9), true, icmp::kStatusNetUnreachable},
        {"port unreachable", ErrorAbout(3, 3, 7, 9), true, icmp::kStatusPortUnreachable},
        {"ttl expired", ErrorAbout(11, 0, 7, 9), true, icmp::kStatusTtlExpired},
        {"reassembly expired", ErrorAbout(11, 1, 7, 9), true, icmp::kStatusReassemblyExpired},
        {"parameter problem", ErrorAbout(12, 0, 7, 9), true, icmp::kStatusParameterProblem},
        {"about a udp packet", ErrorAbout(3, 3, 7, 9, 17), false, 0},
        {"about an echo reply", ErrorAbout(3, 1, 7, 9, 1, 0), false, 0},
        {"redirect", ErrorAbout(5, 1, 7, 9), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = icmp::ParseAnswer(Join(IpHeader(), c.message), true, kSender);
        ASSERT_EQ(answer.has_value(), c.parsed);
        if (!answer)
            continue;
        EXPECT_EQ(answer->identifier, 7);
        EXPECT_EQ(answer->sequence, 9);
        EXPECT_EQ(answer->status, c.status);
        // An error brings back none of the payload, so it must not be reported as intact.
        EXPECT_FALSE(answer->payloadIntact);
    }
    // A quote cut short of the request's identifier and sequence tells nothing.
    const Bytes cut = Join(IpHeader(), Message(3, 1, 0, 0, Join(IpHeader(), Bytes{8, 0, 0, 0})));
    // The quote holds 20 + 4 = 24 bytes where 28 are needed. The outer checksum is correct, so the
    // rejection is due to the short quote.
    EXPECT_FALSE(icmp::ParseAnswer(cut, true, kSender).has_value());
}
