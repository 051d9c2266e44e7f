// What waits behind a slot's file transfer: every item comes out as it went in and in order,
// the bound counts the frames' bytes, and the memory held for them is about those bytes however
// small the frames are. This program counts the memory its heap hands out, through replaced
// global allocation functions.
#include "relay/slot_outbox.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <vector>

namespace {

std::atomic<long long> g_liveBytes{0};
std::atomic<long long> g_liveBlocks{0};

void* Allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    g_liveBytes.fetch_add(static_cast<long long>(::malloc_usable_size(p)),
                          std::memory_order_relaxed);
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void Release(void* p) noexcept {
    if (p == nullptr)
        return;
    g_liveBytes.fetch_sub(static_cast<long long>(::malloc_usable_size(p)),
                          std::memory_order_relaxed);
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

namespace tshb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SlotOutbox::Kind;

// What the heap holds now, besides what it held at `Since`'s start.
struct HeapUse {
    long long bytes = 0;
    long long blocks = 0;
    static HeapUse Now() { return {g_liveBytes.load(), g_liveBlocks.load()}; }
    HeapUse Since(const HeapUse& start) const {
        return {bytes - start.bytes, blocks - start.blocks};
    }
};

// A 4-byte frame for unit 5 whose code tells it from its neighbours.
Bytes SmallFrame(std::size_t i) {
    return {0x02, 0x05, static_cast<std::uint8_t>(0x40 + i % 61), 0x03};
}

TEST(SlotOutboxMemory, AMebibyteOfFourByteFramesTakesAboutAMebibyte) {
    constexpr std::size_t kFrames = SlotOutbox::kLimit / 4;
    SlotOutbox box;
    ASSERT_TRUE(box.TryStart());
    const HeapUse start = HeapUse::Now();
    Bytes frame;
    for (std::size_t i = 0; i < kFrames; ++i) {
        frame = SmallFrame(i);
        ASSERT_EQ(box.HoldIfBusy(Kind::kFrame, frame), SlotOutbox::Hold::kHeld) << "frame " << i;
    }
    // The bound is the frames' bytes, as the application sees it: one more does not fit.
    EXPECT_EQ(box.HeldBytes(), SlotOutbox::kLimit);
    EXPECT_EQ(box.HoldIfBusy(Kind::kFrame, SmallFrame(0)), SlotOutbox::Hold::kDropped);
    const HeapUse full = HeapUse::Now().Since(start);
    // One header byte per frame, and a little for the blocks' index: not an item and a block of
    // its own per frame (which took about 66 bytes for each of these).
    EXPECT_LE(full.bytes,
              static_cast<long long>(SlotOutbox::kLimit * 5 / 4 + SlotOutbox::kLimit / 8))
        << full.blocks << " blocks";
    EXPECT_LE(full.blocks, static_cast<long long>(SlotOutbox::kLimit / 256));

    SlotOutbox::Item item;
    std::size_t out = 0;
    bool inOrder = true;
    for (; box.Next(item); ++out)
        inOrder = inOrder && item.kind == Kind::kFrame && item.bytes == SmallFrame(out);
    EXPECT_EQ(out, kFrames);
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(box.IsBusy());
    EXPECT_EQ(box.HeldBytes(), 0u);
    item = {};
    // What the backlog took is given back when the slot is free again.
    EXPECT_LE(HeapUse::Now().Since(start).bytes, 4 * 1024);
}

struct HeldCase {
    const char* name;
    Kind kind;
    Bytes bytes;
    unsigned epoch;
    std::size_t counted; // against the bound
};

TEST(SlotOutboxItems, EachKindAndSizeComesOutAsItWentInAndInOrder) {
    Bytes longFrame(2048);
    for (std::size_t i = 0; i < longFrame.size(); ++i)
        longFrame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const Bytes longName(300, 'n');
    const HeldCase cases[] = {
        {"a 4-byte frame", Kind::kFrame, {0x02, 0x05, 0x41, 0x03}, 0, 4},
        {"a frame of 2048 bytes", Kind::kFrame, longFrame, 0, 2048},
        {"a file request with an empty name", Kind::kFile, {}, 0xDEADBEEF, 4},
        {"a file request with a 300-byte name", Kind::kFile, longName, 7, 304},
        {"a suspension of the slot", Kind::kSlotCommand, {0x02, 0x8A, 0x2C, 0x05, 0x03}, 0, 5},
        {"32 bytes: the shortest frame with a second header byte", Kind::kFrame, Bytes(32, 0x80), 0,
         32},
    };
    SlotOutbox box;
    EXPECT_EQ(box.HoldIfBusy(Kind::kFrame, cases[0].bytes), SlotOutbox::Hold::kFree);
    ASSERT_TRUE(box.TryStart());
    EXPECT_FALSE(box.TryStart());
    std::size_t counted = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(box.HoldIfBusy(c.kind, c.bytes, c.epoch), SlotOutbox::Hold::kHeld) << c.name;
        counted += c.counted;
        EXPECT_EQ(box.HeldBytes(), counted) << c.name;
        EXPECT_EQ(SlotOutbox::CountOf(c.kind, c.bytes.size()), c.counted) << c.name;
    }
    SlotOutbox::Item item;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(box.Next(item));
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(item.bytes, c.bytes);
        EXPECT_EQ(item.epoch, c.kind == Kind::kFile ? c.epoch : 0u);
        counted -= c.counted;
        EXPECT_EQ(box.HeldBytes(), counted);
    }
    EXPECT_FALSE(box.Next(item));
    EXPECT_FALSE(box.IsBusy());
}

} // namespace
} // namespace tshb::test
