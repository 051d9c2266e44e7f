/*
 * Works through tables of frames to pin down how a frame's total length follows from the bytes
 * received so far, where 0 means that more must arrive. Whole frames go in one prefix at a time,
 * from nothing up to one byte short, and then complete, so both an early answer and a late one
 * fail. The rules for the two directions are tested apart, because the same code can have
 * different lengths, and those for units also depend on the link the frame came in on.
 * Hand-written lists of the remaining codes are checked against the tables over the values 0 to
 * 255, so a code can be neither forgotten nor listed twice.
 */
#include "bytes.h"
#include "protocol/frame_rules.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using tshb::test::Bytes;
using tshb::test::MakeFrame;

// The span views the bytes without copying them, so they must outlive it, and n must not exceed
// their size: first(n) does not check it.
std::span<const std::uint8_t> Prefix(const Bytes& bytes, std::size_t n) {
    return std::span(bytes).first(n);
}

struct LengthCase {
    const char* what;
    Bytes frame; // a whole frame, its last byte ETX
    // Given apart from the frame's own size, so that a slip in building the case shows up before
    // the rule is tested.
    int expected;
};

// One case per row of the application table, plus the bounds of the counted rules.
std::vector<LengthCase> ApplicationCases() {
    // Counted rules add fixed bytes to a count, and two-byte counts have the high byte first: 13
    // with 01 02 is 9 + 258 = 267. For 34 two bytes are multiplied: 8 + 144 * 2 * 3 = 872. Code 80
    // has two counts, the second behind the data of the first: with byte 3 = 2 it sits at index 4
    // + 2 = 6, and 6 + 2 + 5 = 13. The search rules stop at a fixed index: an '&' frame of 1030
    // bytes has its ETX at 1029, just past the range, and gets its length from the limit.
    return {
        {"5", MakeFrame(5, 5), 5},
        {"8", MakeFrame(8, 5), 5},
        {"16", MakeFrame(16, 5), 5},
        {"44 ','", MakeFrame(44, 5), 5},
        {"45 '-'", MakeFrame(45, 5), 5},
        {"46 '.'", MakeFrame(46, 5), 5},
        {"6", MakeFrame(6, 6), 6},
        {"30", MakeFrame(30, 6), 6},
        {"29", MakeFrame(29, 7), 7},
        {"31", MakeFrame(31, 7), 7},
        {"7", MakeFrame(7, 8), 8},
        {"9", MakeFrame(9, 9), 9},
        {"10", MakeFrame(10, 9), 9},
        {"32 ' '", MakeFrame(32, 9), 9},
        {"14", MakeFrame(14, 10), 10},
        {"15 byte3=7", MakeFrame(15, 12, {{3, 7}}), 12},
        {"54 '6' byte3=0", MakeFrame(54, 5, {{3, 0}}), 5},
        {"81 'Q' byte3=255", MakeFrame(81, 260, {{3, 255}}), 260},
        {"35 '#' byte6=10", MakeFrame(35, 18, {{6, 10}}), 18},
        {"35 '#' byte6=0", MakeFrame(35, 8, {{6, 0}}), 8},
        {"13 01 02", MakeFrame(13, 9 + 258, {{6, 1}, {7, 2}}), 267},
        {"13 00 00", MakeFrame(13, 9), 9},
        {"36 '$' 01 00", MakeFrame(36, 262, {{3, 1}, {4, 0}}), 262},
        {"36 '$' 00 FA", MakeFrame(36, 256, {{3, 0}, {4, 0xFA}}), 256},
        {"36 '$' 07 FA fills the buffer", MakeFrame(36, 2048, {{3, 7}, {4, 0xFA}}), 2048},
        {"34 2x3", MakeFrame(34, 8 + 144 * 6, {{5, 2}, {6, 3}}), 872},
        {"34 0x9", MakeFrame(34, 8, {{5, 0}, {6, 9}}), 8},
        {"80 'P' 2 AA BB 5", MakeFrame(80, 13, {{3, 2}, {4, 0xAA}, {5, 0xBB}, {6, 5}}), 13},
        {"80 'P' 0 0", MakeFrame(80, 6, {{3, 0}, {4, 0}}), 6},
        {"80 'P' 255 .. 255", MakeFrame(80, 516, {{3, 255}, {259, 255}}), 516},
        {"38 '&' ETX at 5", MakeFrame(38, 6), 6},
        {"38 '&' ETX at 3 and 4 not searched", Bytes{2, 0, 38, 3, 3, 0x41, 3}, 7},
        {"38 '&' ETX at 1028", MakeFrame(38, 1029), 1029},
        {"38 '&' no ETX in 5..1028", MakeFrame(38, 1030), 1030},
        {"40 '(' empty name", Bytes{2, 1, 40, 3}, 4},
        {"40 '(' name", Bytes{2, 1, 40, 'a', '.', 'b', 3}, 7},
        {"40 '(' no ETX in 3..1026", MakeFrame(40, 1028), 1028},
        {"50 '2' empty", Bytes{2, 5, 50, 3}, 4},
        {"50 '2' ETX at 1026", MakeFrame(50, 1027), 1027},
        {"50 '2' no ETX in 3..1026", MakeFrame(50, 1028), 1028},
    };
}

TEST(ApplicationFrameLength, EveryRuleGivesItsLengthOnlyOnceComplete) {
    for (const LengthCase& c : ApplicationCases()) {
        SCOPED_TRACE(c.what);
        // The prefix loop below relies on this: if the frame were longer than expected, some of
        // its prefixes would already be complete and the loop would blame the rule.
        ASSERT_EQ(c.frame.size(), static_cast<std::size_t>(c.expected));
        EXPECT_EQ(proto::ApplicationFrameLength(c.frame), c.expected);
        // Byte by byte: incomplete until the last byte has arrived.
        for (std::size_t n = 0; n < c.frame.size(); ++n) {
            // An ASSERT, so that a broken rule stops at its first wrong prefix instead of
            // reporting up to 2048 of them.
            ASSERT_EQ(proto::ApplicationFrameLength(Prefix(c.frame, n)), 0) << "after " << n;
        }
        // Bytes of the next frame behind it do not change the length.
        Bytes more = c.frame;
        // The added bytes contain the ETX value, so a rule that took the last ETX instead of the
        // first would give a longer frame here.
        more.insert(more.end(), {2, 0, 3, 3});
        EXPECT_EQ(proto::ApplicationFrameLength(more), c.expected);
    }
}

// The codes that the application table does not list, as its last row names them.
std::set<int> ApplicationDefaultCodes() {
    // Written out by hand rather than derived from the cases, since the next test compares the two
    // and would otherwise prove nothing.
    std::set<int> codes;
    const auto range = [&](int from, int to) {
        for (int c = from; c <= to; ++c) {
            codes.insert(c);
        }
    };
    // Both ends are included, and the gaps are the codes with cases of their own: between 12 and
    // 17, for example, 13 to 16 are left out.
    range(0, 4);
    range(11, 12);
    range(17, 28);
    range(33, 33);
    range(37, 37);
    range(39, 39);
    range(41, 43);
    range(47, 49);
    range(51, 53);
    range(55, 79);
    range(82, 255);
    return codes;
}

TEST(ApplicationFrameLength, EveryOtherCodeIsFourBytes) {
    const std::set<int> defaults = ApplicationDefaultCodes();
    std::set<int> listed;
    for (const LengthCase& c : ApplicationCases()) {
        // The code is the third byte of a frame, and several cases may share one, which the set
        // folds together.
        listed.insert(c.frame[2]);
    }
    for (int code = 0; code < 256; ++code) {
        // The comparison below acts as an exclusive or: it fails for a code found in both sets as
        // well as for one found in neither.
        SCOPED_TRACE(code);
        // Every code is either a four-byte code or has a case of its own above.
        EXPECT_NE(defaults.count(code) == 1, listed.count(code) == 1);
        if (defaults.count(code) == 1) {
            // The 0xFF bytes behind the ETX would give a large length if the code were wrongly
            // treated as a counted one.
            const Bytes frame{2, 7, static_cast<std::uint8_t>(code), 3, 0xFF, 0xFF, 0xFF, 0xFF};
            EXPECT_EQ(proto::ApplicationFrameLength(Prefix(frame, 3)), 0);
            EXPECT_EQ(proto::ApplicationFrameLength(frame), 4);
        }
    }
}

TEST(ApplicationFrameLength, EdgeCases) {
    // Three bytes are never enough, whatever the code.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 5, 0x2A}), 0);
    // A 4-byte frame whose last byte is not ETX is still 4 bytes: the caller drops it.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 5, 0x63, 7, 3}), 4);
    // Code 80 needs byte 4 + byte 3 before its length is known.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 0, 80, 2, 0xAA, 0xBB}), 0);
    // The second count is now there and makes the length 6 + 2 + 5 = 13, but with 7 bytes received
    // the answer stays 0 until the frame is complete.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 0, 80, 2, 0xAA, 0xBB, 5}), 0);
    // An '&' frame that reaches 1030 bytes without an ETX in the searched range ends there even
    // when its last byte is not ETX; an ETX at index 1029 is outside the searched range.
    Bytes amp = MakeFrame(38, 1030);
    // Overwrites the ETX at index 1029, so the result can come from nothing but the limit.
    amp.back() = 0x41;
    EXPECT_EQ(proto::ApplicationFrameLength(amp), 1030);
    // The search for '(' and '2' starts at index 3, for '&' at 5.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 0, 40, 3, 3}), 4);
    // Both 3s lie before index 5, so no end has been found yet and the answer is 0, where '('
    // above already ends at its first 3.
    EXPECT_EQ(proto::ApplicationFrameLength(Bytes{2, 0, 38, 3, 3}), 0);
}

// A length that fits the buffer is held back until the last byte is there. One that does not fit
// could never be completed in it, so it is returned as soon as the counts can be read, and the
// caller sees a value above the capacity.
TEST(ApplicationFrameLength, RulesBeyondTheBufferAreReportedAtOnce) {
    struct Case {
        const char* what;
        Bytes known; // the bytes the rule needs, no more
        int expected;
    };
    // The last case gives 8 + 144 * 65025 = 9363608, which shows that the product must not be cut
    // to 16 bits.
    const Case cases[] = {
        {"13 FF FF", {2, 0, 13, 0, 0, 0, 0xFF, 0xFF}, 9 + 65535},
        {"36 08 00", {2, 0, 36, 0x08, 0x00}, 6 + 2048},
        {"36 FF FF", {2, 0, 36, 0xFF, 0xFF}, 6 + 65535},
        {"34 1x15", {2, 0, 34, 0, 0, 1, 15}, 8 + 144 * 15},
        {"34 FF FF", {2, 0, 34, 0, 0, 0xFF, 0xFF}, 8 + 144 * 255 * 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(proto::ApplicationFrameLength(c.known), c.expected);
        EXPECT_GT(c.expected, proto::kAssemblyCapacity);
        // One byte short of what the rule reads: nothing is known yet.
        EXPECT_EQ(proto::ApplicationFrameLength(Prefix(c.known, c.known.size() - 1)), 0);
    }
}

struct UnitCase {
    const char* what;
    Bytes frame;
    // The two lengths are equal in the table's rows; code 20, where they differ, has a test of its
    // own.
    int onUnitLink;
    int onHubLink;
};

std::vector<UnitCase> UnitCases() {
    // Codes 10 and 27 carry a count in byte 3 on top of five fixed bytes: 255 gives 260 and 3
    // gives 8.
    return {
        {"13", MakeFrame(13, 4), 4, 4},
        {"23", MakeFrame(23, 4), 4, 4},
        {"25", MakeFrame(25, 4), 4, 4},
        {"49 '1'", MakeFrame(49, 4), 4, 4},
        {"17", MakeFrame(17, 5), 5, 5},
        {"18", MakeFrame(18, 5), 5, 5},
        {"19", MakeFrame(19, 5), 5, 5},
        {"26", MakeFrame(26, 5), 5, 5},
        {"42 '*'", MakeFrame(42, 5), 5, 5},
        {"43 '+'", MakeFrame(43, 5), 5, 5},
        {"44 ','", MakeFrame(44, 6), 6, 6},
        {"45 '-'", MakeFrame(45, 6), 6, 6},
        {"12", MakeFrame(12, 8), 8, 8},
        {"16", MakeFrame(16, 21, {{3, 16}}), 21, 21},
        {"10 byte3=0", MakeFrame(10, 5, {{3, 0}}), 5, 5},
        {"10 byte3=255", MakeFrame(10, 260, {{3, 255}}), 260, 260},
        {"27 byte3=3", MakeFrame(27, 8, {{3, 3}}), 8, 8},
    };
}

TEST(UnitFrameLength, EveryRuleGivesItsLengthOnlyOnceComplete) {
    for (const UnitCase& c : UnitCases()) {
        SCOPED_TRACE(c.what);
        for (bool fromHub : {false, true}) {
            SCOPED_TRACE(fromHub ? "HB7000 link" : "unit link");
            const int expected = fromHub ? c.onHubLink : c.onUnitLink;
            const auto rule = proto::UnitFrameLength(c.frame, fromHub);
            EXPECT_EQ(rule.length, expected);
            EXPECT_FALSE(rule.unknownCode);
            for (std::size_t n = 0; n < c.frame.size(); ++n) {
                const auto partial = proto::UnitFrameLength(Prefix(c.frame, n), fromHub);
                ASSERT_EQ(partial.length, 0) << "after " << n;
                // Length 0 alone does not tell a frame that is still arriving from an unknown
                // code; the flag does, so it must stay false for the whole wait.
                ASSERT_FALSE(partial.unknownCode) << "after " << n;
            }
        }
    }
}

TEST(UnitFrameLength, CodeTwentyDependsOnTheLink) {
    const Bytes status = MakeFrame(20, 20);
    // On a unit link the frame ends after 5 bytes, although 20 are at hand; the other 15 would be
    // read as what follows it.
    EXPECT_EQ(proto::UnitFrameLength(status, false).length, 5);
    EXPECT_EQ(proto::UnitFrameLength(status, true).length, 20);
    EXPECT_EQ(proto::UnitFrameLength(Prefix(status, 19), true).length, 0);
    EXPECT_EQ(proto::UnitFrameLength(Prefix(status, 5), false).length, 5);
}

TEST(UnitFrameLength, CodesOutsideTheTableAreUnknownOnceFourBytesArrived) {
    std::set<int> unknown;
    const auto range = [&](int from, int to) {
        for (int c = from; c <= to; ++c) {
            unknown.insert(c);
        }
    };
    range(0, 9);
    range(11, 11);
    range(14, 15);
    range(21, 22);
    range(24, 24);
    range(28, 41);
    range(46, 48);
    range(50, 255);
    std::set<int> listed;
    for (const UnitCase& c : UnitCases()) {
        listed.insert(c.frame[2]);
    }
    // Code 20 has no row in the table because its length depends on the link. Without this line
    // the check below would find it in neither set.
    listed.insert(20);
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        EXPECT_NE(unknown.count(code) == 1, listed.count(code) == 1);
        if (unknown.count(code) == 1) {
            const Bytes frame{2, 0, static_cast<std::uint8_t>(code), 3};
            for (bool fromHub : {false, true}) {
                // The code itself has arrived with the third byte, but the verdict is held back
                // until the fourth.
                EXPECT_FALSE(proto::UnitFrameLength(Prefix(frame, 3), fromHub).unknownCode);
                const auto rule = proto::UnitFrameLength(frame, fromHub);
                EXPECT_TRUE(rule.unknownCode);
                EXPECT_EQ(rule.length, 0);
            }
        }
    }
}

TEST(UnitFrameLength, ThreeBytesAreIncomplete) {
    // 0x2A is 42, a listed five-byte code, so this prefix is short of two bytes rather than
    // unknown.
    const auto rule = proto::UnitFrameLength(Bytes{2, 5, 0x2A}, false);
    EXPECT_EQ(rule.length, 0);
    EXPECT_FALSE(rule.unknownCode);
}

TEST(FrameRules, TheSameCodeDiffersByDirection) {
    // Code 17 is a 4-byte greeting to a unit but 5 bytes from a unit.
    const Bytes frame{2, 0, 17, 3, 3};
    // In this direction the fifth byte already belongs to the next frame.
    EXPECT_EQ(proto::ApplicationFrameLength(frame), 4);
    EXPECT_EQ(proto::UnitFrameLength(frame, false).length, 5);
}

} // namespace
