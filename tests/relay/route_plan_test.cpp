// Where each application frame goes: the plan that both the room check and the delivery follow,
// over codes, addresses, the hub's role, units served through the HB7000 and slots behind a
// file transfer.
#include "protocol/frames.h"
#include "relay/route_plan.h"

#include <bitset>
#include <cctype>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Slots = std::bitset<proto::kLinkSlots>;

// The hub as the plan sees it: a bit per slot for each question.
struct Facts final : relay::RouteFacts {
    bool standby = false;
    // No row in the table pairs a missing address with a drop: slot 7 without one still gets its
    // frame planned, and the plan only says through needsUnitAddress that an address is required.
    Slots addressed;
    // Moves the charge for a slot's bytes, not the target: with bit 3 set, a frame for slot 3
    // keeps target 3 while its 4 bytes count on link 16.
    Slots viaHb7000;
    // Decides the count for broadcasts but not for a frame sent to one slot: slot 7 with no link
    // up is still charged its 4 bytes. For a slot behind the HB7000 the slot's own bit is what
    // counts, even when bit 16 is clear.
    Slots linkUp;
    // Shifts a frame's bytes from linkBytes to heldBytes, so the two arrays never both charge the
    // same copy.
    Slots transfer;

    bool IsStandby() const override { return standby; }
    bool HasUnitAddress(int slot) const override { return addressed.test(Bit(slot)); }
    bool IsViaHb7000(int slot) const override { return viaHb7000.test(Bit(slot)); }
    bool IsUnitLinkUp(int slot) const override { return linkUp.test(Bit(slot)); }
    bool IsBehindTransfer(int slot) const override { return transfer.test(Bit(slot)); }
    // std::bitset::test throws std::out_of_range for a position past its size, and a negative slot
    // turns into a huge one here. A plan that asks about a slot outside the links therefore fails
    // its test instead of reading a wrong bit.
    static std::size_t Bit(int slot) { return static_cast<std::size_t>(slot); }
};

Slots Of(std::initializer_list<int> slots) {
    Slots bits;
    for (const int slot : slots)
        bits.set(static_cast<std::size_t>(slot));
    return bits;
}
// Fills up to kUnitSlots, not kLinkSlots, so the expected targets of a broadcast hold unit slots
// alone. An empty list takes nothing out and gives all of them.
Slots UnitSlotsBut(std::initializer_list<int> slots) {
    Slots bits;
    for (int slot = 0; slot < proto::kUnitSlots; ++slot)
        bits.set(static_cast<std::size_t>(slot));
    for (const int slot : slots)
        bits.reset(static_cast<std::size_t>(slot));
    return bits;
}

// Frames written out by hand. A 4-byte frame of a code without a rule of its own: STX, address,
// code, one byte, ETX would be 5; every code not listed makes a 4-byte frame.
Bytes Plain(std::uint8_t address, std::uint8_t code = 0x33) {
    return {0x02, address, code, 0x03};
}
// The frame is 6 + data bytes long. The data bytes run through 0x40 to 0x5F and start again after
// 32, so none of them can be mistaken for STX or ETX.
Bytes Ampersand(std::uint8_t address, int data) {
    Bytes f{0x02, address, 0x26, 0x11, 0x22};
    for (int i = 0; i < data; ++i)
        f.push_back(static_cast<std::uint8_t>(0x40 + i % 32));
    f.push_back(0x03);
    return f;
}
// What Ampersand with the same arguments must become: three more bytes after the fifth, the last
// of them the number of data bytes. The length is 9 + data, so 5 data bytes give 14, and 248 would
// give 257, one past the limit. The data pattern has to stay the same as in Ampersand or the
// bodies no longer match.
Bytes Wrapped(std::uint8_t address, int data) {
    Bytes f{0x02, address, 0x26, 0x11, 0x22, 0x64, 0x1F, static_cast<std::uint8_t>(data)};
    for (int i = 0; i < data; ++i)
        f.push_back(static_cast<std::uint8_t>(0x40 + i % 32));
    f.push_back(0x03);
    return f;
}
Bytes LengthByte(std::uint8_t address) {
    return {0x02, address, 0x32, 0x61, 0x62, 0x63, 0x03};
}
// The added 0x03 counts the three bytes behind it and is not the ETX, although the values are
// equal. The frame grows from 7 to 8 bytes, which is the number the link is charged.
Bytes WithLengthByte(std::uint8_t address) {
    return {0x02, address, 0x32, 0x03, 0x61, 0x62, 0x63, 0x03};
}
Bytes FileRequest(std::uint8_t address) {
    return {0x02, address, 0x28, 'f', '.', 'b', 0x03};
}
// The slot travels as the fourth byte, because the address byte is taken by 0x8A. The whole frame
// is 5 bytes.
Bytes SlotCommand(std::uint8_t code, std::uint8_t slot) {
    return {0x02, 0x8A, code, slot, 0x03};
}

using Kind = relay::RoutePlan::Kind;
using Drop = svc::FrameDrop;

// The table fills this aggregate by position, so the order of the fields is part of every row: a
// field put in the middle shifts the values after it. New fields belong at the end, with a
// default.
struct Case {
    std::string name;
    Bytes frame;
    Facts facts;
    Kind kind;
    // Empty for a planned frame, but also for a malformed one that is dropped without a count.
    // Only together with kind does it tell the two apart.
    std::optional<Drop> drop;
    Slots targets;
    // Without targets, as for a hub command, this is the plan's whole frame instead. It is not
    // compared for kNothing.
    Bytes body;           // the first target's copy
    bool perSlot = false; // each copy carries its slot
    // True for frames sent to a single slot; broadcasts, file requests and hub commands expect
    // false.
    bool needsAddress = false;
    // Expected for ampersand frames that reach units, broadcast ones included, but not for one
    // sent to slot 16.
    bool patient = false;
    // Filled for a broadcast file request alone, where it and targets share out the unit slots
    // without overlap.
    Slots refused;
    std::vector<std::pair<int, int>> linkBytes; // (link, bytes); every other link 0
    // Keyed by the slot whose outbox holds the bytes, not by link; slots not listed must be 0.
    std::vector<std::pair<int, int>> heldBytes;
};

// The arguments are all of one type and their order differs from the fields of Facts: linkUp comes
// before viaHb7000. Swapping them compiles and silently describes another hub. A set left out
// means no slot has that property.
Facts Hub(Slots addressed, Slots linkUp = {}, Slots viaHb7000 = {}, Slots transfer = {}) {
    Facts facts;
    facts.addressed = addressed;
    facts.linkUp = linkUp;
    facts.viaHb7000 = viaHb7000;
    facts.transfer = transfer;
    return facts;
}
// Every unit has an address and a link that is up, so a frame that is dropped here can only be
// dropped because of the role.
Facts Standby() {
    Facts facts = Hub(UnitSlotsBut({}), UnitSlotsBut({}));
    facts.standby = true;
    return facts;
}

std::vector<Case> Cases() {
    const Slots all = UnitSlotsBut({});
    // A broadcast's address 0xEF is replaced by the slot in each copy. The first target is slot 0,
    // hence address 0x00; where the lowest target is slot 1, the row expects 0x01.
    Bytes broadcastCopy = Plain(0x00);
    // Byte counts are those of the frame after any wrapping, summed per link. A 4-byte broadcast
    // to slots 4, 5 and 6 behind the HB7000 gives 3 x 4 = 12 on link 16, and bit 16 in linkUp adds
    // no copy of its own. In the broadcast file request, slot 3 has no link up but stays a target,
    // since its 7 bytes can wait behind the transfer.
    return {
        {"a unit's own frame goes onto its link",
         Plain(3),
         Hub(Of({3}), Of({3})),
         Kind::kFrames,
         {},
         Of({3}),
         Plain(3),
         false,
         true,
         false,
         {},
         {{3, 4}},
         {}},
        {"a unit served through the HB7000 fills the HB7000's link",
         Plain(3),
         Hub(Of({3, 16}), Of({3}), Of({3})),
         Kind::kFrames,
         {},
         Of({3}),
         Plain(3),
         false,
         true,
         false,
         {},
         {{16, 4}},
         {}},
        {"behind a transfer the frame waits in the slot's outbox, not on the link",
         Plain(3),
         Hub(Of({3}), Of({3}), {}, Of({3})),
         Kind::kFrames,
         {},
         Of({3}),
         Plain(3),
         false,
         true,
         false,
         {},
         {},
         {{3, 4}}},
        {"a slot without an address is still planned: the delivery counts it unrouted",
         Plain(7),
         Hub({}),
         Kind::kFrames,
         {},
         Of({7}),
         Plain(7),
         false,
         true,
         false,
         {},
         {{7, 4}},
         {}},
        {"an ordinary code for the HB7000 itself is unrouted",
         Plain(16),
         Hub(Of({16}), Of({16})),
         Kind::kNothing,
         Drop::kUnrouted,
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
        {"an address beyond the slots is unrouted",
         Plain(0x70),
         Hub(all, all),
         Kind::kNothing,
         Drop::kUnrouted,
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
        {"an ampersand frame is wrapped, and its unit probed patiently",
         Ampersand(2, 5),
         Hub(Of({2}), Of({2})),
         Kind::kFrames,
         {},
         Of({2}),
         Wrapped(2, 5),
         false,
         true,
         true,
         {},
         {{2, 14}},
         {}},
        {"an ampersand frame may go to the HB7000, which is not probed",
         Ampersand(16, 3),
         Hub(Of({16}), Of({16})),
         Kind::kFrames,
         {},
         Of({16}),
         Wrapped(16, 3),
         false,
         true,
         false,
         {},
         {{16, 12}},
         {}},
        {"an ampersand frame whose wrap would pass 256 bytes is dropped as oversized",
         Ampersand(2, 248),
         Hub(Of({2}), Of({2})),
         Kind::kNothing,
         Drop::kOversized,
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
        {"a length-byte frame gets its length byte",
         LengthByte(9),
         Hub(Of({9}), Of({9})),
         Kind::kFrames,
         {},
         Of({9}),
         WithLengthByte(9),
         false,
         true,
         false,
         {},
         {{9, 8}},
         {}},
        {"a file request starts a transfer and joins no link",
         FileRequest(5),
         Hub({}),
         Kind::kFileRequests,
         {},
         Of({5}),
         FileRequest(5),
         false,
         false,
         false,
         {},
         {},
         {}},
        {"a file request behind a running transfer waits in the outbox",
         FileRequest(5),
         Hub(Of({5}), Of({5}), {}, Of({5})),
         Kind::kFileRequests,
         {},
         Of({5}),
         FileRequest(5),
         false,
         false,
         false,
         {},
         {},
         {{5, 7}}},
        {"in standby a unit's frame is unrouted",
         Plain(3),
         Standby(),
         Kind::kNothing,
         Drop::kUnrouted,
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
        {"in standby a hub command is still served",
         Plain(0x8A, 0x2F),
         Standby(),
         Kind::kHubCommand,
         {},
         {},
         Plain(0x8A, 0x2F),
         false,
         false,
         false,
         {},
         {},
         {}},
        {"the state poll is answered and passed on to the HB7000",
         Plain(0x8A, 0x2A),
         Hub({}),
         Kind::kHubCommand,
         {},
         {},
         Plain(0x8A, 0x2A),
         false,
         false,
         false,
         {},
         {{16, 4}},
         {}},
        {"a suspension for a slot behind a transfer waits there",
         SlotCommand(0x2C, 4),
         Hub(Of({4}), Of({4}), {}, Of({4})),
         Kind::kHubCommand,
         {},
         {},
         SlotCommand(0x2C, 4),
         false,
         false,
         false,
         {},
         {},
         {{4, 5}}},
        {"a resumption for a free slot goes to the HB7000 as well",
         SlotCommand(0x2D, 4),
         Hub(Of({4}), Of({4})),
         Kind::kHubCommand,
         {},
         {},
         SlotCommand(0x2D, 4),
         false,
         false,
         false,
         {},
         {{16, 5}},
         {}},
        {"a broadcast is copied to every unit slot, counted on the links that are up",
         Plain(0xEF),
         Hub(all, Of({0, 1, 5}), Of({5})),
         Kind::kFrames,
         {},
         all,
         broadcastCopy,
         true,
         false,
         false,
         {},
         {{0, 4}, {1, 4}, {16, 4}},
         {}},
        {"a broadcast's copies through the HB7000 add up on its link",
         Plain(0xEF),
         Hub(all, Of({4, 5, 6, 16}), Of({4, 5, 6})),
         Kind::kFrames,
         {},
         all,
         broadcastCopy,
         true,
         false,
         false,
         {},
         {{16, 12}},
         {}},
        {"a broadcast ampersand frame is wrapped once for every copy",
         Ampersand(0xEF, 2),
         Hub(all, Of({7})),
         Kind::kFrames,
         {},
         all,
         Wrapped(0, 2),
         true,
         false,
         true,
         {},
         {{7, 11}},
         {}},
        {"a broadcast length-byte frame gets its length byte in every copy",
         LengthByte(0xEF),
         Hub(all, Of({2})),
         Kind::kFrames,
         {},
         all,
         WithLengthByte(0),
         true,
         false,
         false,
         {},
         {{2, 8}},
         {}},
        {"a broadcast file request is refused where no link would take the header",
         FileRequest(0xEF),
         Hub(all, Of({1, 2}), {}, Of({3})),
         Kind::kFileRequests,
         {},
         Of({1, 2, 3}),
         Bytes{0x02, 0x01, 0x28, 'f', '.', 'b', 0x03},
         true,
         false,
         false,
         UnitSlotsBut({1, 2, 3}),
         {},
         {{3, 7}}},
        {"a broadcast that is no whole frame is dropped without a count",
         Bytes{0x02, 0xEF, 0x33, 0x44},
         Hub(all, all),
         Kind::kNothing,
         {},
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
        {"a frame of fewer than four bytes is nothing",
         Bytes{0x02, 0x03, 0x03},
         Hub(all, all),
         Kind::kNothing,
         {},
         {},
         {},
         false,
         false,
         false,
         {},
         {},
         {}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RoutePlanTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoutePlanTest, PlansTheTargetsCopiesAndQueues) {
    const Case& c = GetParam();
    // The address is read from the frame unchecked, so each row needs at least two bytes, even
    // those that test short frames.
    relay::RoutePlan plan = relay::PlanRoute(c.frame[1], c.frame, c.facts);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.drop, c.drop);
    EXPECT_EQ(plan.targets, c.targets);
    EXPECT_EQ(plan.refusedFiles, c.refused);
    EXPECT_EQ(plan.perSlotAddress, c.perSlot);
    EXPECT_EQ(plan.needsUnitAddress, c.needsAddress);
    EXPECT_EQ(plan.patientProbe, c.patient);
    // Both arrays start at zero and are compared whole, so bytes charged to a link or slot that
    // the row doesn't name fail as well. Entries are assigned, not added: a row must give the
    // total for a link once.
    std::array<int, proto::kLinkSlots> links{};
    std::array<int, proto::kLinkSlots> held{};
    for (const auto& [link, bytes] : c.linkBytes)
        links[static_cast<std::size_t>(link)] = bytes;
    for (const auto& [slot, bytes] : c.heldBytes)
        held[static_cast<std::size_t>(slot)] = bytes;
    EXPECT_EQ(plan.linkBytes, links);
    EXPECT_EQ(plan.heldBytes, held);
    // The checks above still hold for a dropped frame, but it has no copy to compare.
    if (c.kind == Kind::kNothing)
        return;
    int first = 0;
    // The bound is tested first because test() throws past the last slot. With no targets the loop
    // ends at kLinkSlots, and the next line then takes the plan's own bytes.
    while (first < proto::kLinkSlots && !plan.targets.test(static_cast<std::size_t>(first)))
        ++first;
    const auto copy = plan.targets.any() ? plan.CopyFor(first) : plan.Bytes();
    EXPECT_EQ(Bytes(copy.begin(), copy.end()), c.body);
    // Each copy differs from the others in its address byte alone.
    if (c.perSlot && plan.targets.test(15)) {
        // Slot 15 stands for the later copies. A broadcast file request with targets 1, 2 and 3
        // skips this, as it has no such copy.
        const auto last = plan.CopyFor(15);
        Bytes expected = c.body;
        expected[1] = 15;
        EXPECT_EQ(Bytes(last.begin(), last.end()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, RoutePlanTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them unique, so "a unit's own" becomes
                             // "a_unit_s_own", and two rows must not differ in punctuation alone.
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             for (const char ch : param.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(SlotCommand, NamesTheSlotOfCommaAndDashOnly) {
    // 16 is the highest slot accepted and 17 below the first refused, so the HB7000's own slot can
    // be named too.
    EXPECT_EQ(relay::SlotOfSlotCommand(SlotCommand(0x2C, 16)), 16);
    EXPECT_EQ(relay::SlotOfSlotCommand(SlotCommand(0x2D, 0)), 0);
    EXPECT_EQ(relay::SlotOfSlotCommand(SlotCommand(0x2C, 17)), std::nullopt);
    // Slot 3 would be valid; the code alone rules this frame out.
    EXPECT_EQ(relay::SlotOfSlotCommand(SlotCommand(0x2A, 3)), std::nullopt);
    // Three bytes end before the slot byte, so the length has to be checked before that byte is
    // read.
    EXPECT_EQ(relay::SlotOfSlotCommand(Bytes{0x02, 0x8A, 0x2C}), std::nullopt);
}

} // namespace
