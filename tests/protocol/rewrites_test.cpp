/*
 * Checks two conversions that add a length to a frame whose data has none. One works in the
 * caller's buffer and pushes the data back by three bytes, so it depends on spare room there and
 * reports the new length, or 0 if it refuses. The other leaves its input alone and returns a new
 * frame one byte longer, or an empty one if it refuses.
 */
#include "bytes.h"
#include "protocol/rewrites.h"

#include <gtest/gtest.h>

namespace {

using tshb::test::Bytes;
using tshb::test::Hex;

struct WrapCase {
    const char* what;
    Bytes frame;
    Bytes expected; // empty: refused
};

// '&' with n data bytes of value 0x41.
Bytes Ampersand(int n) {
    Bytes frame{2, 1, 0x26, 0x10, 0x20};
    frame.insert(frame.end(), static_cast<std::size_t>(n), 0x41);
    frame.push_back(3);
    return frame;
}

TEST(WrapAmpersandFrame, RewritesInPlace) {
    // The three inserted bytes are 0x64, 0x1F and the data count. With 247 data bytes the frame
    // has 5 + 3 + 247 + 1 = 256 bytes, the longest accepted; 248 would make 257.
    Bytes wrapped247{2, 1, 0x26, 0x10, 0x20, 0x64, 0x1F, 247};
    wrapped247.insert(wrapped247.end(), 247, 0x41);
    wrapped247.push_back(3);

    const WrapCase cases[] = {
        {"two data bytes",
         {2, 1, 0x26, 0x10, 0x20, 0x41, 0x42, 3},
         {2, 1, 0x26, 0x10, 0x20, 0x64, 0x1F, 2, 0x41, 0x42, 3}},
        {"no data", {2, 1, 0x26, 0x10, 0x20, 3}, {2, 1, 0x26, 0x10, 0x20, 0x64, 0x1F, 0, 3}},
        {"ETX in bytes 3 and 4 is no end",
         {2, 0, 0x26, 3, 3, 0x41, 3},
         {2, 0, 0x26, 3, 3, 0x64, 0x1F, 1, 0x41, 3}},
        {"247 data bytes make 256", Ampersand(247), wrapped247},
        {"248 data bytes are refused", Ampersand(248), {}},
        {"no ETX at all is refused", {2, 1, 0x26, 0x10, 0x20, 0x41, 0x42}, {}},
        {"not an '&' frame", {2, 1, 0x41, 0x10, 0x20, 0x41, 3}, {}},
        {"too short to carry data", {2, 1, 0x26, 3}, {}},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buffer = c.frame;
        // The filler gives the frame room to grow and makes a stray write visible, behind the new
        // frame as well as after a refusal.
        buffer.resize(300, 0xEE);
        const int len = static_cast<int>(c.frame.size());
        const int result = proto::WrapAmpersandFrame(buffer.data(), len, 300);
        if (c.expected.empty()) {
            EXPECT_EQ(result, 0);
            Bytes untouched = c.frame;
            untouched.resize(300, 0xEE);
            EXPECT_EQ(Hex(buffer), Hex(untouched));
        } else {
            ASSERT_EQ(result, static_cast<int>(c.expected.size()));
            EXPECT_EQ(Hex(std::span(buffer).first(c.expected.size())), Hex(c.expected));
            // Nothing is written behind the new frame.
            for (std::size_t i = c.expected.size(); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], 0xEE) << "at " << i;
            }
        }
    }
}

TEST(WrapAmpersandFrame, NeedsRoomForTheLongerFrame) {
    const Bytes frame = {2, 1, 0x26, 0x10, 0x20, 0x41, 0x42, 3};
    Bytes exact = frame;
    // 8 bytes grow by 3, so a capacity of 11 is just enough and 10 is one short.
    exact.resize(11);
    EXPECT_EQ(proto::WrapAmpersandFrame(exact.data(), 8, 11), 11);

    Bytes tight = frame;
    tight.resize(10);
    EXPECT_EQ(proto::WrapAmpersandFrame(tight.data(), 8, 10), 0);
    // Drops the two spare bytes so that the refused frame can be compared with the original.
    tight.resize(8);
    EXPECT_EQ(Hex(tight), Hex(frame));
}

struct FormCase {
    const char* what;
    Bytes frame;
    // Empty when the frame is refused, as in the wrap cases.
    Bytes expected;
};

TEST(LengthByteForm, InsertsTheDataCount) {
    Bytes longFrame{2, 7, 0x32};
    longFrame.insert(longFrame.end(), 296, 0x41);
    longFrame.push_back(3);
    // The count has one byte, so 296 is stored as 296 - 256 = 40 while all the data stays in the
    // frame; the count alone does not give this frame's size.
    Bytes longForm{2, 7, 0x32, 296 & 0xFF};
    longForm.insert(longForm.end(), 296, 0x41);
    longForm.push_back(3);

    const FormCase cases[] = {
        {"three data bytes",
         {2, 5, 0x32, 0x41, 0x42, 0x43, 3},
         {2, 5, 0x32, 3, 0x41, 0x42, 0x43, 3}},
        {"no data", {2, 5, 0x32, 3}, {2, 5, 0x32, 0, 3}},
        {"ETX among the data is data", {2, 0xEF, 0x32, 3, 3}, {2, 0xEF, 0x32, 1, 3, 3}},
        {"more than 255 data bytes keep the low 8 bits", longFrame, longForm},
        {"not a '2' frame", {2, 5, 0x41, 3}, {}},
        {"too short", {2, 5, 0x32}, {}},
    };
    // The count comes from the frame's size, not from a search: the frame with two 3s at its end
    // has 5 bytes, 4 of them fixed, so it holds one data byte.
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        const proto::Frame form = proto::LengthByteForm(c.frame);
        EXPECT_EQ(Hex(form), Hex(c.expected));
        if (!c.expected.empty()) {
            EXPECT_EQ(form.size(), c.frame.size() + 1);
        }
    }
}

} // namespace
