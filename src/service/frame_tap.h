#pragma once

#include "protocol/slots.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

// One frame as the monitor saw it pass.
struct PassedFrame {
    std::int64_t timeUs = 0; // microseconds since the epoch
    int slot = -1;           // kHubItself, kNoSlot, or the slot 0..16
    FrameWay way = FrameWay::kAppToUnit;
    const std::uint8_t* bytes = nullptr;
    int len = 0;
};

// The monitor's line for a frame: local time with microseconds, slot ("hub" for the hub's own),
// way, length and the bytes in hex, and a line break:
// "20:31:05.123456  2    app->unit      4  02 02 41 03".
std::string MonitorLine(const PassedFrame& frame);
// The line that tells a monitor how many lines it lost.
std::string LostLine(std::int64_t timeUs, std::uint64_t lost);
const char* WayName(FrameWay way);

// Where the controller reports every frame it passes: per-slot counters for the status, and
// the copy for attached frame monitors. Called from the UI thread and from the session's
// receive thread at once. Without a monitor a frame costs its counters and one relaxed load;
// with one it is copied into a bounded buffer that the UI thread empties, and a frame that does
// not fit is dropped from the monitor (and counted), never held back.
class FrameTap final {
public:
    static constexpr int kSlots = proto::kLinkSlots;
    static constexpr int kHubItself = -1; // frames to and from the hub itself
    // A frame of no slot: one from the HB7000 whose address byte names none (138, 255, ...).
    // Only a monitor of every slot shows it.
    static constexpr int kNoSlot = -2;
    static constexpr std::size_t kMonitorBytes = 512 * 1024;

    FrameTap();

    // Any thread. slot is the unit slot the frame belongs to (kHubItself: the hub itself);
    // anything else outside 0..16 (an HB7000 frame's address byte) is taken as kNoSlot.
    void Pass(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept;
    SlotCounts Counts(int slot) const;

    // UI thread: frame monitors come and go.
    void AttachMonitor();
    void DetachMonitor();
    bool HasMonitor() const { return m_monitors.load(std::memory_order_relaxed) > 0; }
    // UI thread: hands every frame copied since the last call to `each`, oldest first, and
    // returns how many were dropped meanwhile because the buffer was full.
    template <typename Each> std::uint64_t TakeFrames(Each&& each);

private:
    struct RecordHead {
        std::int64_t timeUs;
        std::int16_t slot;
        FrameWay way;
        std::uint8_t unused;
        std::uint32_t len;
    };

    void CopyToMonitors(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept;

    // One cache line per slot, so that two threads counting different slots do not share one.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> framesToUnit{0};
        std::atomic<std::uint64_t> bytesToUnit{0};
        std::atomic<std::uint64_t> framesFromUnit{0};
        std::atomic<std::uint64_t> bytesFromUnit{0};
        std::atomic<std::int64_t> lastFrameMs{0};
    };
    std::array<Slot, kSlots> m_slots;

    std::atomic<int> m_monitors{0};
    // The monitor buffer: records (head, then the frame's bytes) appended by any thread and
    // swapped out whole by the UI thread, so the guard is held for one copy or one swap.
    std::mutex m_monitorGuard;
    std::vector<std::uint8_t> m_records; // guarded by m_monitorGuard, capacity kMonitorBytes
    std::uint64_t m_dropped = 0;         // guarded by m_monitorGuard
    std::vector<std::uint8_t> m_taken;   // UI thread
};

template <typename Each> std::uint64_t FrameTap::TakeFrames(Each&& each) {
    std::uint64_t dropped = 0;
    m_taken.clear();
    {
        const std::lock_guard lock(m_monitorGuard);
        m_records.swap(m_taken);
        dropped = m_dropped;
        m_dropped = 0;
    }
    std::size_t at = 0;
    while (at + sizeof(RecordHead) <= m_taken.size()) {
        RecordHead head{};
        std::memcpy(&head, m_taken.data() + at, sizeof head);
        at += sizeof head;
        PassedFrame frame;
        frame.timeUs = head.timeUs;
        frame.slot = head.slot;
        frame.way = head.way;
        frame.bytes = m_taken.data() + at;
        frame.len = static_cast<int>(head.len);
        at += head.len;
        each(frame);
    }
    return dropped;
}

} // namespace svc
