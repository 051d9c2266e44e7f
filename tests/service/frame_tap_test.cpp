// The frame tap on its own: counters per slot, copies only while a monitor is attached, a full
// monitor buffer that drops (and counts) instead of growing, and the monitor's line format.
#include "service/frame_tap.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tshb::test {
namespace {

using svc::FrameTap;
using svc::FrameWay;
using Bytes = std::vector<std::uint8_t>;

// A frame as the monitor got it, with its own copy of the bytes. PassedFrame carries only a
// pointer and a length, so the copy frees the checks from how long that pointer stays valid.
struct Seen {
    int slot;
    FrameWay way;
    Bytes bytes;
};

// Empties the tap's buffer and returns the frames in the order they were handed over. The optional
// counter receives the number dropped since the previous take, not a running total.
std::vector<Seen> Take(FrameTap& tap, std::uint64_t* dropped = nullptr) {
    std::vector<Seen> seen;
    const std::uint64_t lost = tap.TakeFrames([&](const svc::PassedFrame& f) {
        seen.push_back({f.slot, f.way, Bytes(f.bytes, f.bytes + f.len)});
    });
    if (dropped != nullptr)
        *dropped = lost;
    return seen;
}

TEST(FrameTap, CountsEachWayPerSlotAndCopiesOnlyWhileAMonitorIsAttached) {
    FrameTap tap;
    const Bytes request{0x02, 0x03, 0x41, 0x03};
    const Bytes answer{0x02, 0x03, 0x1B, 0x04, 0x02, 0x03, 0x41, 0x03, 0x03};
    tap.Pass(3, FrameWay::kAppToUnit, request.data(), 4);
    tap.Pass(3, FrameWay::kUnitToApp, answer.data(), 9);
    EXPECT_FALSE(tap.HasMonitor());
    EXPECT_TRUE(Take(tap).empty()) << "nothing is copied without a monitor";

    // The two frames passed before this point were counted but not kept, so the next take starts
    // with the first frame after attaching.
    tap.AttachMonitor();
    tap.Pass(3, FrameWay::kAppToUnit, request.data(), 4);
    tap.Pass(-1, FrameWay::kHubReply, answer.data(), 5);
    const auto seen = Take(tap);
    // An ASSERT, because the indexing below needs both frames to be there.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].slot, 3);
    EXPECT_EQ(seen[0].way, FrameWay::kAppToUnit);
    EXPECT_EQ(seen[0].bytes, request);
    EXPECT_EQ(seen[1].slot, -1);
    EXPECT_EQ(seen[1].way, FrameWay::kHubReply);
    EXPECT_EQ(seen[1].bytes, Bytes(answer.begin(), answer.begin() + 5));

    // Counting does not depend on the monitor. Slot 3 got the 4-byte request once before attaching
    // and once after, so 2 frames and 8 bytes, and the 9-byte answer once. The hub reply went to
    // slot -1 and adds nothing here.
    const svc::SlotCounts counts = tap.Counts(3);
    EXPECT_EQ(counts.framesToUnit, 2u);
    EXPECT_EQ(counts.bytesToUnit, 8u);
    EXPECT_EQ(counts.framesFromUnit, 1u);
    EXPECT_EQ(counts.bytesFromUnit, 9u);
    EXPECT_GT(counts.lastFrameMs, 0);
    EXPECT_EQ(tap.Counts(4).framesToUnit, 0u);

    tap.DetachMonitor();
    tap.Pass(3, FrameWay::kAppToUnit, request.data(), 4);
    EXPECT_TRUE(Take(tap).empty());
}

// An HB7000 frame comes with its address byte as its slot, which may name none.
TEST(FrameTap, SlotOutsideTheTableIsNoSlotAndCountsNowhere) {
    FrameTap tap;
    tap.AttachMonitor();
    const Bytes frame{0x02, 0xFF, 0x11, 0x41, 0x03};
    for (const int slot : {17, 40, 138, 255, -2, -7})
        tap.Pass(slot, FrameWay::kUnitToApp, frame.data(), 5);
    const auto seen = Take(tap);
    // Frames with an unknown slot still reach the monitor, all six of them, with the slot replaced
    // by kNoSlot. That differs from -1, which stands for the hub itself and is kept as it is.
    ASSERT_EQ(seen.size(), 6u);
    for (const Seen& s : seen)
        EXPECT_EQ(s.slot, FrameTap::kNoSlot);
    for (int slot = 0; slot < FrameTap::kSlots; ++slot)
        EXPECT_EQ(tap.Counts(slot).framesFromUnit, 0u) << slot;
}

TEST(FrameTap, FullMonitorBufferDropsAndCountsFromEveryThread) {
    FrameTap tap;
    tap.AttachMonitor();
    const Bytes frame(1000, 0x41);
    constexpr int kThreads = 4;
    constexpr int kEach = 400; // 1.6 MB offered to a 512 KiB buffer nobody empties meanwhile
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop changes its variable while the
    // threads run. Each thread passes frames for its own slot, so the counts can be checked slot
    // by slot.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                tap.Pass(t, FrameWay::kUnitToApp, frame.data(), static_cast<int>(frame.size()));
        });
    for (auto& thread : threads)
        thread.join();
    std::uint64_t dropped = 0;
    const auto seen = Take(tap, &dropped);
    EXPECT_GT(dropped, 0u);
    // 4 threads times 400 frames makes 1600, and each is either kept or counted as dropped. At
    // 1000 bytes a frame, 512 KiB has room for at most 524, so well over a thousand must be
    // dropped.
    EXPECT_EQ(seen.size() + dropped, static_cast<std::size_t>(kThreads * kEach));
    EXPECT_LE(seen.size() * frame.size(), FrameTap::kMonitorBytes);
    // The counters saw every frame.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(tap.Counts(t).framesFromUnit, static_cast<std::uint64_t>(kEach));
    // Emptied, it takes frames again.
    tap.Pass(0, FrameWay::kUnitToApp, frame.data(), 4);
    EXPECT_EQ(Take(tap, &dropped).size(), 1u);
    // The earlier take also cleared the drop count, so old losses are not reported twice.
    EXPECT_EQ(dropped, 0u);
}

TEST(FrameTap, MonitorLinesTellTimeSlotWayLengthAndBytes) {
    const Bytes poll{0x02, 0x8A, 0x2A, 0x03};
    const Bytes reply{0x02, 0x8A, 0x11, 0x80, 0x03};
    // The expected texts leave out the time, which is checked apart. The same poll bytes appear as
    // "HB7000 poll" and as "app->unit", so the wording follows the frame's way and not its
    // content.
    const struct {
        int slot;
        FrameWay way;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {2, FrameWay::kAppToUnit, {0x02, 0x02, 0x41, 0x03}, "2    app->unit      4  02 02 41 03"},
        {15, FrameWay::kUnitToApp, {0x02, 0x0F, 0x17, 0x03}, "15   unit->app      4  02 0F 17 03"},
        {16, FrameWay::kHubPoll, poll, "16   HB7000 poll    4  02 8A 2A 03"},
        {16, FrameWay::kAppToUnit, poll, "16   app->unit      4  02 8A 2A 03"},
        {-1, FrameWay::kAppToHub, {0x02, 0x8A, 0x43, 0x03}, "hub  app->hub       4  02 8A 43 03"},
        {-1, FrameWay::kHubReply, reply, "hub  hub reply      5  02 8A 11 80 03"},
        {FrameTap::kNoSlot, FrameWay::kUnitToApp, {0x02, 0xFF, 0x11, 0x41, 0x03},
         "-    unit->app      5  02 FF 11 41 03"},
    };
    // Hour, minute and second are matched by shape only, so the expected texts hold no clock time.
    static const std::regex time(R"(^\d\d:\d\d:\d\d\.\d{6}  )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        svc::PassedFrame frame;
        // Dividing by a million leaves 123456 microseconds, the fraction looked for below. It
        // starts at index 8, after the eight characters of HH:MM:SS.
        frame.timeUs = 1'700'000'000'123'456;
        frame.slot = c.slot;
        frame.way = c.way;
        frame.bytes = c.bytes.data();
        frame.len = static_cast<int>(c.bytes.size());
        const std::string line = svc::MonitorLine(frame);
        // back() and the size minus one below both need at least one character.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        EXPECT_EQ(line.substr(8, 7), ".123456") << line;
        EXPECT_EQ(std::regex_replace(line.substr(0, line.size() - 1), time, ""), c.text);
    }
}

} // namespace
} // namespace tshb::test
