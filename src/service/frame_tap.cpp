/*
 * Counts the frames passing each slot and, while a monitor is attached, copies them into a bounded
 * buffer; it also formats the text lines monitors receive. Pass is the entry for each frame: it
 * updates relaxed atomic counters without a lock, then takes the buffer's mutex only if the
 * monitor count is above zero. Attaching and detaching change that count, and the last detach
 * empties the buffer.
 */
#include "service/frame_tap.h"

#include "service/wall_clock.h"

#include <cstdio>
#include <ctime>

namespace svc {
namespace {

// Local time with microseconds: 1500000 splits into second 1 and the fraction .500000. The time
// must not be negative, or the remainder would print with a minus sign.
std::string TimeOfDay(std::int64_t timeUs) {
    const std::time_t seconds = static_cast<std::time_t>(timeUs / 1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(timeUs % 1000000));
    return buf;
}

} // namespace

const char* WayName(FrameWay way) {
    switch (way) {
    case FrameWay::kAppToUnit:
        return "app->unit";
    case FrameWay::kUnitToApp:
        return "unit->app";
    case FrameWay::kAppToHub:
        return "app->hub";
    case FrameWay::kHubReply:
        return "hub reply";
    case FrameWay::kHubPoll:
        return "HB7000 poll";
    }
    return "?";
}

std::string MonitorLine(const PassedFrame& frame) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string slot = frame.slot == FrameTap::kHubItself ? "hub"
                             : frame.slot == FrameTap::kNoSlot  ? "-"
                                                                : std::to_string(frame.slot);
    char head[96];
    std::snprintf(head, sizeof head, "%s  %-3s  %-11s %4d ", TimeOfDay(frame.timeUs).c_str(),
                  slot.c_str(), WayName(frame.way), frame.len);
    std::string line = head;
    // Each byte takes three characters, a space and two hex digits: 0x0A adds " 0A".
    line.reserve(line.size() + 3 * static_cast<std::size_t>(frame.len) + 2);
    for (int i = 0; i < frame.len; ++i) {
        line += ' ';
        line += kHex[frame.bytes[i] >> 4];
        line += kHex[frame.bytes[i] & 0x0F];
    }
    line += '\n';
    return line;
}

std::string LostLine(std::int64_t timeUs, std::uint64_t lost) {
    return TimeOfDay(timeUs) + "  --   lost " + std::to_string(lost) +
           " monitor lines: the monitor did not keep up\n";
}

FrameTap::FrameTap() {
    // CopyToMonitors uses this capacity as its limit, so the space must be reserved before the
    // first frame.
    m_records.reserve(kMonitorBytes);
    m_taken.reserve(kMonitorBytes);
}

void FrameTap::Pass(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept {
    if (frame == nullptr || len <= 0)
        return;
    // The slot of a frame from the HB7000 is the address byte it came with, which may be any.
    if (slot != kHubItself && (slot < 0 || slot >= kSlots))
        slot = kNoSlot;
    if (slot >= 0) {
        Slot& s = m_slots[static_cast<std::size_t>(slot)];
        const auto bytes = static_cast<std::uint64_t>(len);
        // Every way other than kUnitToApp counts as towards the unit, the hub's polls included.
        if (way == FrameWay::kUnitToApp) {
            s.framesFromUnit.fetch_add(1, std::memory_order_relaxed);
            s.bytesFromUnit.fetch_add(bytes, std::memory_order_relaxed);
        } else {
            s.framesToUnit.fetch_add(1, std::memory_order_relaxed);
            s.bytesToUnit.fetch_add(bytes, std::memory_order_relaxed);
        }
        s.lastFrameMs.store(WallClockMs(), std::memory_order_relaxed);
    }
    // The one check a frame costs while nobody watches.
    if (m_monitors.load(std::memory_order_relaxed) > 0)
        CopyToMonitors(slot, way, frame, len);
}

void FrameTap::CopyToMonitors(int slot, FrameWay way, const std::uint8_t* frame, int len) noexcept {
    RecordHead head{};
    head.timeUs = WallClockUs();
    head.slot = static_cast<std::int16_t>(slot);
    head.way = way;
    head.len = static_cast<std::uint32_t>(len);
    // A record is a head followed directly by its frame bytes, and is stored whole or not at all.
    const std::size_t need = sizeof head + static_cast<std::size_t>(len);
    const std::lock_guard lock(m_monitorGuard);
    // Never past the capacity reserved: the buffer does not grow, and nothing here allocates.
    if (m_records.size() + need > m_records.capacity()) {
        // Older records stay and the new frame is given up, leaving only this count of it.
        ++m_dropped;
        return;
    }
    const auto* h = reinterpret_cast<const std::uint8_t*>(&head);
    m_records.insert(m_records.end(), h, h + sizeof head);
    m_records.insert(m_records.end(), frame, frame + len);
}

void FrameTap::AttachMonitor() {
    m_monitors.fetch_add(1);
}

void FrameTap::DetachMonitor() {
    // fetch_sub returns the count before the subtraction, so 1 means the last monitor. A detach
    // with none attached gives 0 and also ends here, where the count is set back to zero.
    if (m_monitors.fetch_sub(1) <= 1) {
        // The last monitor went: what it did not take is of no use to the next one.
        m_monitors.store(0);
        const std::lock_guard lock(m_monitorGuard);
        m_records.clear();
        m_dropped = 0;
    }
}

// An unknown slot gives the default counts. The values are loaded one by one, so a frame passing
// meanwhile may show in the frame count but not yet in the bytes.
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
