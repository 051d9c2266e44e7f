/*
 * Gives the counter enums their short text names and does the per-slot counting, where an index
 * must be checked or a bucket found first. Writers add to relaxed atomics and readers load them
 * one at a time, so values read together may be a moment apart, and calls need no particular
 * order. A slot outside 0..16 is ignored when counting and reads as zero.
 */
#include "service/hub_counters.h"

#include <algorithm>

namespace svc {

const char* LinkResetName(LinkReset reason) {
    switch (reason) {
    case LinkReset::kStuck:
        return "stuck";
    case LinkReset::kClosed:
        return "closed";
    case LinkReset::kSilent:
        return "silent";
    }
    // Reached only by a value outside the enum; a new reason needs its own case above, or it is
    // reported as "?".
    return "?";
}

const char* FileResultName(FileResult result) {
    switch (result) {
    case FileResult::kSent:
        return "sent";
    case FileResult::kShort:
        return "short";
    case FileResult::kRefused:
        return "refused";
    }
    return "?";
}

const char* FrameDropName(FrameDrop reason) {
    switch (reason) {
    case FrameDrop::kOversized:
        return "oversized";
    case FrameDrop::kUnrouted:
        return "unrouted";
    case FrameDrop::kLinkDown:
        return "link_down";
    case FrameDrop::kStuckLink:
        return "stuck_link";
    case FrameDrop::kApplicationQueue:
        return "application_queue";
    }
    return "?";
}

void HubCounters::LinkConnected(int slot) noexcept {
    if (Valid(slot))
        m_slots[static_cast<std::size_t>(slot)].connects.fetch_add(1, std::memory_order_relaxed);
}

// Only the slot is checked. The reason indexes the array directly, so the enum's values must stay
// contiguous from 0 and below kLinkResetReasons.
void HubCounters::LinkWasReset(int slot, LinkReset reason) noexcept {
    if (Valid(slot))
        m_slots[static_cast<std::size_t>(slot)].resets[static_cast<std::size_t>(reason)].fetch_add(
            1, std::memory_order_relaxed);
}

void HubCounters::EchoAnswered(int slot, std::uint32_t roundTripMs) noexcept {
    if (!Valid(slot))
        return;
    Slot& s = m_slots[static_cast<std::size_t>(slot)];
    // Finds the first bound not below the time, so bounds are inclusive: 5 ms goes to index 2, 6
    // ms to index 3 (bound 10), and 5001 ms yields end(), index 12, the +Inf bucket.
    const auto bound = std::lower_bound(kProbeBoundsMs.begin(), kProbeBoundsMs.end(), roundTripMs);
    s.echoBuckets[static_cast<std::size_t>(bound - kProbeBoundsMs.begin())].fetch_add(
        1, std::memory_order_relaxed);
    s.echoSumMs.fetch_add(roundTripMs, std::memory_order_relaxed);
}

std::uint64_t HubCounters::Connects(int slot) const noexcept {
    return Valid(slot)
               ? m_slots[static_cast<std::size_t>(slot)].connects.load(std::memory_order_relaxed)
               : 0;
}

std::uint64_t HubCounters::Resets(int slot, LinkReset reason) const noexcept {
    return Valid(slot) ? m_slots[static_cast<std::size_t>(slot)]
                             .resets[static_cast<std::size_t>(reason)]
                             .load(std::memory_order_relaxed)
                       : 0;
}

HubCounters::Probes HubCounters::EchoRoundTrips(int slot) const noexcept {
    Probes probes;
    if (!Valid(slot))
        return probes;
    const Slot& s = m_slots[static_cast<std::size_t>(slot)];
    // The count is summed from the buckets just loaded, so the two agree even while EchoAnswered
    // runs; the sum of times, loaded afterwards, may be a round trip ahead or behind.
    for (std::size_t i = 0; i < probes.buckets.size(); ++i) {
        probes.buckets[i] = s.echoBuckets[i].load(std::memory_order_relaxed);
        probes.count += probes.buckets[i];
    }
    probes.sumMs = s.echoSumMs.load(std::memory_order_relaxed);
    return probes;
}

} // namespace svc
