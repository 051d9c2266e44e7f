#include "service/frame_tap.h"

#include <chrono>

namespace svc {
namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void FrameTap::Pass(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept {
    if (frame == nullptr || len <= 0)
        return;
    if (slot >= 0 && slot < kSlots) {
        Slot& s = m_slots[static_cast<std::size_t>(slot)];
        const auto bytes = static_cast<std::uint64_t>(len);
        if (way == FrameWay::kUnitToApp) {
            s.framesFromUnit.fetch_add(1, std::memory_order_relaxed);
            s.bytesFromUnit.fetch_add(bytes, std::memory_order_relaxed);
        } else {
            s.framesToUnit.fetch_add(1, std::memory_order_relaxed);
            s.bytesToUnit.fetch_add(bytes, std::memory_order_relaxed);
        }
        s.lastFrameMs.store(NowMs(), std::memory_order_relaxed);
    }
}

SlotCounts FrameTap::Counts(int slot) const {
    SlotCounts counts;
    if (slot < 0 || slot >= kSlots)
        return counts;
    const Slot& s = m_slots[static_cast<std::size_t>(slot)];
    counts.framesToUnit = s.framesToUnit.load(std::memory_order_relaxed);
    counts.bytesToUnit = s.bytesToUnit.load(std::memory_order_relaxed);
    counts.framesFromUnit = s.framesFromUnit.load(std::memory_order_relaxed);
    counts.bytesFromUnit = s.bytesFromUnit.load(std::memory_order_relaxed);
    counts.lastFrameMs = s.lastFrameMs.load(std::memory_order_relaxed);
    return counts;
}

} // namespace svc
