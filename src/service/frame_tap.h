#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace svc {

// Which way a frame passed through the hub.
enum class FrameWay : std::uint8_t {
    kAppToUnit, // an application's frame queued on a unit link (after any rewrite)
    kUnitToApp, // a unit's frame for the application, with the slot in its address byte
    kAppToHub,  // an application's frame addressed to the hub itself (138)
    kHubReply,  // the hub's own answer to the application
    kHubPoll,   // the hub's state poll to the HB7000
};

// What passed through one slot so far; times in milliseconds since the epoch, 0 for never.
struct SlotCounts {
    std::uint64_t framesToUnit = 0;
    std::uint64_t bytesToUnit = 0;
    std::uint64_t framesFromUnit = 0;
    std::uint64_t bytesFromUnit = 0;
    std::int64_t lastFrameMs = 0;
};

// Where the controller reports every frame it passes: per-slot counters for the status, and
// the copy for attached frame monitors. Called from the UI thread and from the session's
// receive thread at once, so everything here is atomic and nothing waits.
class FrameTap final {
public:
    static constexpr int kSlots = 17; // 0..15 units, 16 the HB7000 link

    // Any thread. slot is the unit slot the frame belongs to (-1: the hub itself).
    void Pass(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept;
    SlotCounts Counts(int slot) const;

private:
    // One cache line per slot, so that two threads counting different slots do not share one.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> framesToUnit{0};
        std::atomic<std::uint64_t> bytesToUnit{0};
        std::atomic<std::uint64_t> framesFromUnit{0};
        std::atomic<std::uint64_t> bytesFromUnit{0};
        std::atomic<std::int64_t> lastFrameMs{0};
    };
    std::array<Slot, kSlots> m_slots;
};

} // namespace svc
