/*
 * Compares built frames with bytes written out by hand, probes the sizes at which a builder gives
 * up and returns an empty frame, and then runs built frames through the length rules of the
 * receiving side. The last step ties the two halves of the protocol together: a builder that
 * changes its layout without the matching rule fails there, even if its expected bytes were
 * changed with it.
 */
#include "bytes.h"
#include "protocol/frame_rules.h"
#include "protocol/frames.h"

#include <array>
#include <gtest/gtest.h>
#include <string_view>

namespace {

using tshb::test::Bytes;
using tshb::test::Hex;

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes Repeat(std::uint8_t value, std::size_t n) {
    return Bytes(n, value);
}

struct BuiltCase {
    const char* what;
    proto::Frame built;
    Bytes expected;
};

TEST(FrameBuilders, ByteForByte) {
    std::array<std::uint8_t, 16> noLinks{};
    noLinks.fill(proto::kStateNoLink);
    std::array<std::uint8_t, 16> unit2Up = noLinks;
    // The table starts at index 4 of the reply, so entry 2 becomes the 0x30 at index 6 of the
    // expected bytes.
    unit2Up[2] = proto::kStateUp;
    std::array<std::uint8_t, 16> noStatus{};
    noStatus.fill(0xAA);
    const Bytes logo = Text("logo.bin");
    const Bytes chunk(452, 0x5A);

    // Sizes go out with the high byte first: 2500 is 00 09 C4 in the three bytes of a file header,
    // and 452 is 01 C4 in the two bytes of a data frame.
    const BuiltCase cases[] = {
        {"hub reply", proto::HubReply(0x11, Bytes{0x80}), {2, 0x8A, 0x11, 0x80, 3}},
        {"hub reply, empty body", proto::HubReply(0x2B, {}), {2, 0x8A, 0x2B, 3}},
        {"state table, no links", proto::UnitStateTableReply(noLinks),
         tshb::test::Concat({{2, 0x8A, 0x10, 0x10}, Repeat(0x10, 16), {3}})},
        {"state table, unit 2 up", proto::UnitStateTableReply(unit2Up),
         Bytes{2,    0x8A, 0x10, 0x10, 0x10, 0x10, 0x30, 0x10, 0x10, 0x10, 0x10,
               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 3}},
        {"hub address, active",
         proto::HubAddressReply(proto::kHubActive),
         {2, 0x8A, 0x11, 0x80, 3}},
        {"hub address, standby",
         proto::HubAddressReply(proto::kHubStandby),
         {2, 0x8A, 0x11, 0x8F, 3}},
        {"identity", proto::IdentityReply(), {2, 0x8A, 0x13, 0x42, 3}},
        {"status bytes, no links", proto::UnitStatusReply(noStatus),
         tshb::test::Concat({{2, 0x8A, 0x14}, Repeat(0xAA, 16), {3}})},
        {"unit connected", proto::UnitConnected(3), {2, 3, 0x17, 3}},
        {"file sent", proto::FileSent(4), {2, 4, 0x29, 3}},
        {"file header, 2500 bytes logo.bin", proto::FileHeader(4, 2500, logo),
         tshb::test::Concat({{2, 4, 0x23, 0x00, 0x09, 0xC4, 8}, logo, {3}})},
        {"file header, empty file", proto::FileHeader(4, 0, logo),
         tshb::test::Concat({{2, 4, 0x23, 0, 0, 0, 8}, logo, {3}})},
        {"file header, 16 MiB and more keeps the low three bytes",
         proto::FileHeader(1, 0x01234567, Bytes{'x'}),
         {2, 1, 0x23, 0x23, 0x45, 0x67, 1, 'x', 3}},
        {"file data, 452 bytes", proto::FileData(4, chunk),
         tshb::test::Concat({{2, 4, 0x24, 0x01, 0xC4}, chunk, {3}})},
        {"file data, 1 byte", proto::FileData(0, Bytes{0x03}), {2, 0, 0x24, 0, 1, 3, 3}},
        {"file end", proto::FileEnd(4), {2, 4, 0x25, 3}},
        {"link greeting", proto::LinkGreeting(5), {2, 5, 0x11, 3}},
        {"local address", proto::LocalAddress(2, "127.0.0.1"),
         tshb::test::Concat({{2, 2, 0x27, 9}, Text("127.0.0.1"), {3}})},
        {"unit number query", proto::UnitNumberQuery(), {2, 1, 0x31, 3}},
        {"HB7000 state poll", proto::HubStatePoll(), {2, 0x8A, 0x2A, 3}},
        {"HB7000 status poll", proto::HubStatusPoll(), {2, 0x8A, 0x30, 3}},
    };
    for (const BuiltCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are compared as hex text, so a failure prints the frames readably.
        EXPECT_EQ(Hex(c.built), Hex(c.expected));
    }
}

TEST(FrameBuilders, LimitsOfTheBuiltFrames) {
    // Four fixed bytes surround the body, so 124 bytes fill a frame of 128; one more is refused
    // rather than cut off.
    EXPECT_EQ(proto::HubReply(0x10, Bytes(124, 0)).size(), 128u);
    EXPECT_TRUE(proto::HubReply(0x10, Bytes(125, 0)).empty());
    // The name's length travels in one byte, which makes 255 the longest name. The 8 fixed bytes
    // are the three leading ones, three of file size, the name length and the ETX.
    EXPECT_EQ(proto::FileHeader(0, 1, Bytes(255, 'n')).size(), 255u + 8u);
    EXPECT_TRUE(proto::FileHeader(0, 1, Bytes(256, 'n')).empty());
    const proto::Frame full = proto::FileData(0, Bytes(1024, 0));
    // 1024 data bytes and 6 fixed ones; the count 1024 is 0x0400, hence the 04 and 00 below. An
    // ASSERT, because the frame is indexed next.
    ASSERT_EQ(full.size(), 1030u);
    EXPECT_EQ(full[3], 0x04);
    EXPECT_EQ(full[4], 0x00);
    // A data frame without data is refused, whereas a hub reply may have an empty body.
    EXPECT_TRUE(proto::FileData(0, {}).empty());
    EXPECT_TRUE(proto::FileData(0, Bytes(1025, 0)).empty());
    EXPECT_TRUE(proto::LocalAddress(0, std::string(256, '1')).empty());
}

// The file frames follow the application table for their codes, and an application reads the
// hub's replies as it reads the HB7000's own frames.
TEST(FrameBuilders, BuiltFramesFollowTheReceiversRules) {
    std::array<std::uint8_t, 16> table{};
    // The chunk filled with 3s shows that the length comes from the count and not from the first
    // ETX value.
    const proto::Frame fileFrames[] = {
        proto::FileHeader(4, 2500, Text("logo.bin")),
        proto::FileHeader(4, 0, {}),
        proto::FileData(4, Bytes(1024, 3)),
        proto::FileData(4, Bytes(1, 2)),
        proto::FileEnd(4),
    };
    for (const proto::Frame& f : fileFrames) {
        SCOPED_TRACE(Hex(f));
        EXPECT_EQ(proto::ApplicationFrameLength(f), static_cast<int>(f.size()));
    }
    const proto::Frame toApplications[] = {proto::UnitStateTableReply(table),
                                           proto::HubAddressReply(proto::kHubActive),
                                           proto::IdentityReply(), proto::UnitStatusReply(table)};
    for (const proto::Frame& f : toApplications) {
        SCOPED_TRACE(Hex(f));
        // The link flag matters for the status reply: its code 0x14 is 20, which gives 20 bytes on
        // the HB7000 link but 5 on a unit link.
        EXPECT_EQ(proto::UnitFrameLength(f, true).length, static_cast<int>(f.size()));
    }
}

} // namespace
