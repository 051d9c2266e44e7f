/*
 * Pins down how the receive buffer finds, hands out and drops protocol frames. Bytes enter either
 * through Fill() or by writing at FreeTail() and calling Commit(); the frame end functions then
 * report a length without removing a complete frame, and CopyOut() and Consume() take it out.
 * Frame lengths come from the code and the count bytes in the header, which is why many cases are
 * bare headers. The last group covers the unit links, where the length also depends on who is
 * sending.
 */
#include "bytes.h"
#include "protocol/command_buffer.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using tshb::test::Bytes;
using tshb::test::Hex;
using tshb::test::MakeFrame;

Bytes Contents(const CCommand_Buffer& buffer) {
    return Bytes(buffer.Data(), buffer.Data() + buffer.GetCount());
}

// Builds a buffer through Fill() and checks that nothing was refused, so the input must fit the
// capacity. EXPECT is used because ASSERT cannot appear in a function that returns a value.
CCommand_Buffer Holding(const Bytes& bytes) {
    CCommand_Buffer buffer;
    EXPECT_EQ(buffer.Fill(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    return buffer;
}

TEST(CommandBuffer, StartsEmpty) {
    CCommand_Buffer buffer;
    EXPECT_EQ(buffer.GetCount(), 0);
    EXPECT_EQ(buffer.FreeSpace(), CCommand_Buffer::kCapacity);
    EXPECT_EQ(buffer.ApplicationFrameEnd(), 0);
    EXPECT_EQ(buffer.UnitFrameEnd(false), 0);
    EXPECT_FALSE(buffer.DeclaresOversizedFrame());
}

TEST(CommandBuffer, SkipToStx) {
    struct Case {
        Bytes before;
        Bytes after;
    };
    // Without an STX the buffer ends up empty; with one at the front nothing moves, even if
    // another follows; with two in a row the first is kept.
    const Case cases[] = {
        {{0x41, 0x42, 0x02, 0x05}, {0x02, 0x05}}, {{0x41, 0x42, 0x43}, {}},           {{}, {}},
        {{0x02, 0x41, 0x02}, {0x02, 0x41, 0x02}}, {{0x03, 0x02, 0x02}, {0x02, 0x02}}, {{0x41}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.before));
        CCommand_Buffer buffer = Holding(c.before);
        buffer.SkipToStx();
        EXPECT_EQ(Hex(Contents(buffer)), Hex(c.after));
    }
}

TEST(CommandBuffer, ConsumeAndCopyOut) {
    CCommand_Buffer buffer = Holding({2, 3, 0x41, 3, 2, 4, 0x42, 3});
    // The address byte is 3, the same value as ETX, yet the end is 4 and not 2: the end is not
    // simply the first 3 found.
    EXPECT_EQ(buffer.ApplicationFrameEnd(), 4);
    EXPECT_EQ(buffer.GetCount(), 8); // finding the end keeps the data

    Bytes out(4);
    EXPECT_EQ(buffer.CopyOut(out.data(), 4), 4);
    EXPECT_EQ(Hex(out), "02 03 41 03");
    buffer.Consume(4);
    EXPECT_EQ(Hex(Contents(buffer)), "02 04 42 03");
    EXPECT_EQ(buffer.FreeSpace(), CCommand_Buffer::kCapacity - 4);

    // Copying or consuming more than is buffered stops at what is there.
    Bytes wide(16, 0xEE);
    EXPECT_EQ(buffer.CopyOut(wide.data(), 16), 4);
    // The fill value 0xEE shows that nothing was written past the four bytes copied.
    EXPECT_EQ(wide[4], 0xEE);
    EXPECT_EQ(buffer.CopyOut(wide.data(), -1), 0);
    buffer.Consume(-3);
    EXPECT_EQ(buffer.GetCount(), 4);
    buffer.Consume(100);
    EXPECT_EQ(buffer.GetCount(), 0);
}

TEST(CommandBuffer, SetAddressWritesByteOne) {
    CCommand_Buffer buffer = Holding({0x41, 2, 0xEF, 0x41, 3});
    // SetAddress() counts from the front of the buffered data, so the stray 0x41 has to go first;
    // otherwise the address would land on the STX.
    buffer.SkipToStx();
    EXPECT_TRUE(buffer.SetAddress(7));
    EXPECT_EQ(Hex(Contents(buffer)), "02 07 41 03");

    // With one byte buffered there is no byte 1 to write: the call reports false and must not grow
    // the buffer.
    CCommand_Buffer tooShort = Holding({2});
    EXPECT_FALSE(tooShort.SetAddress(7));
    EXPECT_EQ(Hex(Contents(tooShort)), "02");
}

TEST(CommandBuffer, ReceivingIntoTheFreeTail) {
    CCommand_Buffer buffer;
    // A whole frame followed by the first four bytes of a '$' frame, cut in the middle of its
    // two-byte count. The rest supplies the low byte 2, so the full length is 6 + 2 = 8.
    const Bytes first{2, 3, 0x41, 3, 2, 0, 0x24, 0};
    std::copy(first.begin(), first.end(), buffer.FreeTail());
    buffer.Commit(static_cast<int>(first.size()));
    buffer.Consume(4);
    // The rest of a frame lands right behind its start, wherever the start was.
    const int space = buffer.FreeSpace();
    std::uint8_t* tail = buffer.FreeTail();
    EXPECT_EQ(space, CCommand_Buffer::kCapacity - 4);
    const Bytes rest{2, 0xAA, 0xBB, 3};
    std::copy(rest.begin(), rest.end(), tail);
    buffer.Commit(4);
    EXPECT_EQ(Hex(Contents(buffer)), "02 00 24 00 02 AA BB 03");
    EXPECT_EQ(buffer.ApplicationFrameEnd(), 8);
    // A commit never passes the capacity.
    buffer.FreeTail();
    // Eight bytes are already buffered, so this asks for eight more than there is room for.
    buffer.Commit(CCommand_Buffer::kCapacity);
    EXPECT_EQ(buffer.GetCount(), CCommand_Buffer::kCapacity);
    buffer.Commit(-5);
    EXPECT_EQ(buffer.GetCount(), CCommand_Buffer::kCapacity);
}

// A dropped oversized frame takes the rest of its declared length with it, however the bytes are
// split over commits; the byte after it is the next frame start.
TEST(CommandBuffer, DroppedOversizedFrameSkipsItsDeclaredLength) {
    // '$' declaring 6 + 2049 = 2055 bytes; 5 of them buffered, 2050 still to come.
    const Bytes header{0x02, 0x00, 0x24, 0x08, 0x01};
    Bytes rest(2050, 0x55);
    const Bytes hidden{0x02, 0x05, 0x41, 0x03};
    // A valid-looking frame inside the part to be skipped: if the skip ended early, it would turn
    // up in the final contents. It has to be placed before the next frame is appended, while the
    // end of the vector is still the end of the oversized frame.
    std::copy(hidden.begin(), hidden.end(), rest.end() - 4); // at the very end of the frame
    const Bytes after{0x02, 0x07, 0x42, 0x03};
    rest.insert(rest.end(), after.begin(), after.end());

    // Pieces of 1 and 2050 end exactly where the drop ends. The others have a piece that straddles
    // that point, so its first part is skipped and its remainder kept; 2054 is the whole input at
    // once.
    for (const int piece : {1, 3, 4, 1000, 2050, 2054}) {
        SCOPED_TRACE(piece);
        CCommand_Buffer buffer = Holding(header);
        buffer.DropOversizedFrame();
        EXPECT_EQ(buffer.GetCount(), 0);
        EXPECT_EQ(buffer.PendingDrop(), 2050);
        std::size_t at = 0;
        // Fill() counts skipped bytes as taken, which is how the offset advances while the buffer
        // stays empty. The turn limit ends the loop should Fill() ever stop taking bytes; the
        // smallest piece needs 2054 turns.
        for (int turn = 0; turn < 4000 && at < rest.size(); ++turn) {
            const int n = std::min<int>(piece, static_cast<int>(rest.size() - at));
            at += static_cast<std::size_t>(buffer.Fill(rest.data() + at, n));
        }
        EXPECT_EQ(at, rest.size());
        EXPECT_EQ(buffer.PendingDrop(), 0);
        EXPECT_EQ(Hex(Contents(buffer)), Hex(after));
    }
}

TEST(CommandBuffer, DropOversizedFrameLeavesOtherFramesAndClearForgetsTheDrop) {
    // The count 0x07FA is 2042, and 6 + 2042 = 2048 just fits, so the call must leave this frame
    // alone.
    CCommand_Buffer fits = Holding({0x02, 0x00, 0x24, 0x07, 0xFA, 0x55});
    fits.DropOversizedFrame();
    EXPECT_EQ(fits.GetCount(), 6);
    EXPECT_EQ(fits.PendingDrop(), 0);

    CCommand_Buffer dropped = Holding({0x02, 0x00, 0x24, 0xFF, 0xFF});
    dropped.DropOversizedFrame();
    // 6 + 65535 = 65541 declared bytes, less the five already buffered.
    EXPECT_EQ(dropped.PendingDrop(), 65536);
    dropped.Consume(1); // nothing buffered: the drop goes on
    EXPECT_EQ(dropped.PendingDrop(), 65536);
    dropped.Clear(); // a session starting afresh
    EXPECT_EQ(dropped.PendingDrop(), 0);
    EXPECT_EQ(dropped.Fill(fits.Data(), 6), 6);
    EXPECT_EQ(dropped.GetCount(), 6);
}

TEST(CommandBuffer, FullBufferTakesNoMore) {
    CCommand_Buffer buffer;
    const Bytes many(3000, 0x41);
    EXPECT_EQ(buffer.Fill(many.data(), 3000), CCommand_Buffer::kCapacity);
    EXPECT_EQ(buffer.FreeSpace(), 0);
    EXPECT_EQ(buffer.Fill(many.data(), 1), 0);
    // Room for 48 bytes is made, so of the 100 offered next 48 are taken: Fill() accepts a part,
    // and the caller has to offer the rest again.
    buffer.Consume(48);
    EXPECT_EQ(buffer.Fill(many.data(), 100), 48);
    EXPECT_EQ(buffer.GetCount(), CCommand_Buffer::kCapacity);
}

TEST(CommandBuffer, OversizedDeclaration) {
    struct Case {
        const char* what;
        Bytes start;
        bool oversized;
    };
    // For '$' the count is bytes 3 and 4, high byte first: 0x0800 + 6 = 2054. For 13, 65535 + 9 =
    // 65544. The two lengths for 34 fit 8 + 144 times byte 6: 15 gives 2168 and 10 gives 1448.
    const Case cases[] = {
        {"'$' of 2054 bytes", {2, 0, 0x24, 0x08, 0x00}, true},
        {"'$' of 2048 bytes fits", {2, 0, 0x24, 0x07, 0xFA}, false},
        {"13 of 65544 bytes", {2, 0, 13, 0, 0, 0, 0xFF, 0xFF}, true},
        {"34 of 2168 bytes", {2, 0, 34, 0, 0, 1, 15}, true},
        {"34 of 1448 bytes fits", {2, 0, 34, 0, 0, 1, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCommand_Buffer buffer = Holding(c.start);
        EXPECT_EQ(buffer.DeclaresOversizedFrame(), c.oversized);
        EXPECT_EQ(buffer.ApplicationFrameEnd(), 0);
        // Filled up, the oversized frame is still not complete; anything else is.
        const Bytes filler(static_cast<std::size_t>(buffer.FreeSpace()), 0x03);
        buffer.Fill(filler.data(), static_cast<int>(filler.size()));
        EXPECT_EQ(buffer.FreeSpace(), 0);
        EXPECT_EQ(buffer.DeclaresOversizedFrame(), c.oversized);
        EXPECT_EQ(buffer.ApplicationFrameEnd() == 0, c.oversized);
    }
}

TEST(CommandBuffer, NoDeclarationBeforeTheCountHasArrived) {
    // The high count byte 0x08 alone already means at least 2054 bytes, but nothing is declared
    // until the low byte is there too.
    CCommand_Buffer buffer = Holding({2, 0, 0x24, 0x08});
    EXPECT_FALSE(buffer.DeclaresOversizedFrame());
    EXPECT_EQ(buffer.ApplicationFrameEnd(), 0);
}

TEST(CommandBuffer, FrameOfExactlyTheCapacity) {
    const Bytes frame = MakeFrame(0x24, 2048, {{3, 0x07}, {4, 0xFA}});
    CCommand_Buffer buffer = Holding(frame);
    EXPECT_EQ(buffer.ApplicationFrameEnd(), 2048);
    EXPECT_EQ(buffer.Data()[2047], 0x03);
}

TEST(CommandBuffer, UnitFrameEnd) {
    // Code 21 is outside the unit table: the valid frame behind it goes too.
    CCommand_Buffer unknown = Holding({2, 0, 0x15, 3, 2, 0, 0x0D, 3});
    EXPECT_EQ(unknown.UnitFrameEnd(false), 0);
    EXPECT_EQ(unknown.GetCount(), 0);
    // With three bytes nothing is decided, not even for an unknown code.
    CCommand_Buffer threeBytes = Holding({2, 0, 0x15});
    EXPECT_EQ(threeBytes.UnitFrameEnd(false), 0);
    EXPECT_EQ(threeBytes.GetCount(), 3);
    // Code 20: five bytes from a unit, twenty from the HB7000.
    CCommand_Buffer status = Holding(MakeFrame(20, 20));
    EXPECT_EQ(status.UnitFrameEnd(false), 5);
    EXPECT_EQ(status.UnitFrameEnd(true), 20);
    EXPECT_EQ(status.GetCount(), 20);
}

} // namespace
