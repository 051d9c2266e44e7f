/*
 * Checks a byte queue of fixed capacity that sits between a producer and a partial sender.
 * Append() takes a block whole or not at all, while Take(), Peek() and Discard() accept a request
 * larger than the content and stop at what is there. Peek() followed by Discard() does in two
 * steps what Take() does in one, so that bytes a socket did not accept stay queued.
 */
#include "bytes.h"
#include "protocol/data_buffer.h"

#include <gtest/gtest.h>
#include <numeric>

namespace {

using tshb::test::Bytes;
using tshb::test::Hex;

// Gives n rising byte values that wrap after 255, so a lost, repeated or swapped byte shows up as
// a mismatch.
Bytes Counting(std::size_t n, std::uint8_t first = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(DataBuffer, TakeGivesWhatIsQueued) {
    CDataBuffer queue;
    const Bytes frame{2, 3, 0x41, 3};
    ASSERT_TRUE(queue.Append(frame.data(), 4));
    Bytes out(10, 0xEE);
    EXPECT_EQ(queue.Take(out.data(), 10), 4);
    // The fifth byte still holds the 0xEE filler: Take() wrote just the four bytes it reported.
    EXPECT_EQ(Hex(std::span(out).first(5)), "02 03 41 03 EE");
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.Take(out.data(), 10), 0);
}

TEST(DataBuffer, EmptyAppendsChangeNothing) {
    CDataBuffer queue;
    const Bytes frame{2, 3, 0x41, 3};
    queue.Append(frame.data(), 4);
    EXPECT_TRUE(queue.Append(frame.data(), 0));
    EXPECT_TRUE(queue.Append(frame.data(), -1));
    // A null pointer is accepted as long as the length is zero.
    EXPECT_TRUE(queue.Append(nullptr, 0));
    EXPECT_EQ(queue.GetCount(), 4);
}

TEST(DataBuffer, AppendPastTheCapacityIsRefusedWhole) {
    CDataBuffer queue;
    const Bytes big = Counting(CDataBuffer::kCapacity + 1);
    EXPECT_FALSE(queue.Append(big.data(), CDataBuffer::kCapacity + 1));
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_TRUE(queue.Append(big.data(), CDataBuffer::kCapacity - 2));
    // Two bytes are free and three are offered. The queue must not take the two that would fit,
    // since a cut frame would corrupt the stream.
    EXPECT_FALSE(queue.Append(big.data(), 3));
    EXPECT_EQ(queue.GetCount(), CDataBuffer::kCapacity - 2);
    EXPECT_TRUE(queue.Append(big.data(), 2));
    EXPECT_EQ(queue.GetCount(), CDataBuffer::kCapacity);
    EXPECT_FALSE(queue.Append(big.data(), 1));
    // What was queued before the refusals comes out unchanged.
    Bytes out(CDataBuffer::kCapacity);
    EXPECT_EQ(queue.Take(out.data(), CDataBuffer::kCapacity), CDataBuffer::kCapacity);
    EXPECT_TRUE(std::equal(out.begin(), out.end() - 2, big.begin()));
    // The final two bytes came from the start of the source again, so the refused blocks left no
    // trace between the two accepted ones.
    EXPECT_EQ(out[CDataBuffer::kCapacity - 2], big[0]);
}

TEST(DataBuffer, PeekAndDiscardForPartialSends) {
    CDataBuffer queue;
    const Bytes bytes = Counting(10);
    queue.Append(bytes.data(), 10);
    Bytes out(6);
    EXPECT_EQ(queue.Peek(out.data(), 6), 6);
    EXPECT_EQ(queue.GetCount(), 10);
    // The socket took 4 of the 6 bytes: the other two go out first next time.
    queue.Discard(4);
    EXPECT_EQ(queue.Peek(out.data(), 6), 6);
    // Bytes 0 to 3 are gone, and 4 and 5, peeked at before but not sent, lead the next block.
    EXPECT_EQ(Hex(out), "04 05 06 07 08 09");
    queue.Discard(-1);
    EXPECT_EQ(queue.GetCount(), 6);
    queue.Discard(100);
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.Peek(out.data(), 6), 0);
}

// Bytes keep their order however appends and takes interleave around the end of the array.
TEST(DataBuffer, KeepsOrderAcrossTheArrayEnd) {
    CDataBuffer queue;
    const Bytes stream = Counting(50000, 7);
    std::size_t appended = 0;
    Bytes received;
    // Six append sizes against five take sizes make the pairing repeat only after 30 rounds.
    // Appends offer 1313 bytes a round on average and takes ask for about 857, so the queue tends
    // to fill up.
    const int appendSizes[] = {1, 1030, 3, 2048, 700, 4096};
    const int takeSizes[] = {1024, 5, 3000, 1, 257};
    for (int round = 0; round < 200 && received.size() < stream.size(); ++round) {
        const int want = appendSizes[round % 6];
        // Once the whole stream is queued this is 0, and the empty append still succeeds while the
        // takes go on.
        const int len = static_cast<int>(std::min<std::size_t>(want, stream.size() - appended));
        if (queue.FreeSpace() >= len) {
            ASSERT_TRUE(queue.Append(stream.data() + appended, len));
            appended += static_cast<std::size_t>(len);
        } else {
            // A refused block does not move the offset, so the same bytes are offered again next
            // round, perhaps in another size.
            ASSERT_FALSE(queue.Append(stream.data() + appended, len));
        }
        Bytes chunk(static_cast<std::size_t>(takeSizes[round % 5]));
        const int n = queue.Take(chunk.data(), static_cast<int>(chunk.size()));
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        // What is queued is always what went in less what came out.
        ASSERT_EQ(queue.GetCount(), static_cast<int>(appended - received.size()));
    }
    Bytes rest(static_cast<std::size_t>(queue.GetCount()));
    queue.Take(rest.data(), static_cast<int>(rest.size()));
    received.insert(received.end(), rest.begin(), rest.end());
    ASSERT_EQ(received.size(), appended);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()));
    // More than three capacities went through, so the data must have passed the end of the array
    // several times.
    EXPECT_GT(appended, 3u * CDataBuffer::kCapacity);
}

TEST(DataBuffer, ResetEmpties) {
    CDataBuffer queue;
    const Bytes bytes = Counting(100);
    queue.Append(bytes.data(), 100);
    EXPECT_TRUE(queue.Reset());
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.FreeSpace(), CDataBuffer::kCapacity);
}

} // namespace
