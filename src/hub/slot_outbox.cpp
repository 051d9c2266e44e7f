/*
 * Producers and one transfer thread meet here under a single mutex. TryStart claims the slot,
 * HoldIfBusy queues behind that claim, and Next hands the items out first in, first out. The claim
 * ends only when Next finds the queue empty.
 */
#include "hub/slot_outbox.h"

bool SlotOutbox::TryStart() {
    const std::lock_guard lock(m_mutex);
    if (m_busy)
        return false;
    m_busy = true;
    return true;
}

SlotOutbox::Hold SlotOutbox::HoldIfBusy(Item item, bool mayWait, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    if (!m_busy)
        return Hold::kFree;
    // Read before the move below, which gives the bytes away.
    const std::size_t size = item.bytes.size();
    if (m_heldBytes + size > kLimit) {
        if (!mayWait)
            return Hold::kDropped;
        // With the limit of 1048576 bytes, a waiter resumes at 524288 held or fewer, not after
        // each small item taken.
        m_room.wait(lock, stop, [&] { return !m_busy || m_heldBytes <= kLimit / 2; });
        if (!m_busy)
            return Hold::kFree;
        if (m_heldBytes + size > kLimit)
            return Hold::kDropped; // stopped
    }
    m_heldBytes += size;
    m_held.push_back(std::move(item));
    return Hold::kHeld;
}

bool SlotOutbox::HasRoomFor(std::size_t bytes) const {
    const std::lock_guard lock(m_mutex);
    return !m_busy || m_heldBytes + bytes <= kLimit;
}

std::optional<SlotOutbox::Item> SlotOutbox::Next() {
    std::optional<Item> next;
    {
        const std::lock_guard lock(m_mutex);
        if (m_held.empty()) {
            // Cleared under the same lock as the empty check: a concurrent HoldIfBusy either
            // queues before it or gets kFree, so no item is stranded.
            m_busy = false;
            m_progress = {};
        } else {
            next = std::move(m_held.front());
            m_held.pop_front();
            m_heldBytes -= next->bytes.size();
        }
    }
    // Needed on the ending path too, where waiters wake to return kFree.
    m_room.notify_all();
    return next;
}

bool SlotOutbox::IsBusy() const {
    const std::lock_guard lock(m_mutex);
    return m_busy;
}

std::size_t SlotOutbox::HeldBytes() const {
    const std::lock_guard lock(m_mutex);
    return m_heldBytes;
}

void SlotOutbox::SetProgress(Progress progress) {
    const std::lock_guard lock(m_mutex);
    m_progress = std::move(progress);
}

void SlotOutbox::SetSent(std::uint32_t sent) {
    const std::lock_guard lock(m_mutex);
    m_progress.sent = sent;
}

SlotOutbox::Progress SlotOutbox::GetProgress() const {
    const std::lock_guard lock(m_mutex);
    return m_progress;
}
