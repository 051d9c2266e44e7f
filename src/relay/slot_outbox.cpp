/*
 * Queues what is routed to a slot during its file transfer as one run of bytes, which the transfer
 * thread drains in order. TryStart claims the slot, HoldIfBusy appends while the claim lasts, and
 * Next takes items until it finds none and then ends the claim. Finding the run empty and clearing
 * the busy flag happen under one lock, so no item can be held with nobody left to take it.
 */
#include "relay/slot_outbox.h"

#include <utility>

namespace {

constexpr int kKindBits = 2;
constexpr std::size_t kFileRequestFrame = 4; // STX, address, '(', the name, ETX

} // namespace

std::size_t SlotOutbox::CountOf(Kind kind, std::size_t size) {
    return kind == Kind::kFile ? size + kFileRequestFrame : size;
}

bool SlotOutbox::TryStart() {
    const std::lock_guard lock(m_mutex);
    if (m_busy)
        return false;
    m_busy = true;
    return true;
}

SlotOutbox::Hold SlotOutbox::HoldIfBusy(Kind kind, std::span<const std::uint8_t> bytes,
                                        unsigned epoch, bool mayWait, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    if (!m_busy)
        return Hold::kFree;
    const std::size_t count = CountOf(kind, bytes.size());
    if (m_heldBytes + count > kLimit) {
        if (!mayWait)
            return Hold::kDropped;
        // Next wakes this wait after every item, but the writer goes on only at half the limit or
        // less, so a full queue drains well before it fills again.
        m_room.wait(lock, stop, [&] { return !m_busy || m_heldBytes <= kLimit / 2; });
        if (!m_busy)
            return Hold::kFree;
        if (m_heldBytes + count > kLimit)
            return Hold::kDropped; // stopped
    }
    // A 100-byte frame gives 100 * 4 + 0 = 400, stored as 0x90 0x03: the low seven bits with the
    // continuation bit set, then the rest.
    for (std::uint64_t header =
             (std::uint64_t{bytes.size()} << kKindBits) | static_cast<std::uint64_t>(kind);
         ; header >>= 7) {
        const auto low = static_cast<std::uint8_t>(header & 0x7F);
        if (header < 0x80) {
            m_held.push_back(low);
            break;
        }
        m_held.push_back(static_cast<std::uint8_t>(low | 0x80));
    }
    if (kind == Kind::kFile)
        for (int shift = 0; shift < 32; shift += 8)
            m_held.push_back(static_cast<std::uint8_t>(epoch >> shift));
    m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    m_heldBytes += count;
    return Hold::kHeld;
}

bool SlotOutbox::HasRoomFor(std::size_t bytes) const {
    const std::lock_guard lock(m_mutex);
    // A free slot has room for any size, since HoldIfBusy returns kFree before it counts.
    return !m_busy || m_heldBytes + bytes <= kLimit;
}

bool SlotOutbox::Next(Item& item) {
    bool got = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_held.empty()) {
            m_busy = false;
            m_progress = {};
            std::deque<std::uint8_t>().swap(m_held); // what a long backlog grew its index to
        } else {
            std::uint64_t header = 0;
            for (int shift = 0;; shift += 7) {
                const std::uint8_t b = m_held.front();
                m_held.pop_front();
                header |= std::uint64_t{b & 0x7Fu} << shift;
                if ((b & 0x80) == 0)
                    break;
            }
            item.kind = static_cast<Kind>(header & ((1u << kKindBits) - 1));
            const auto size = static_cast<std::size_t>(header >> kKindBits);
            item.epoch = 0;
            if (item.kind == Kind::kFile)
                for (int shift = 0; shift < 32; shift += 8) {
                    item.epoch |= unsigned{m_held.front()} << shift;
                    m_held.pop_front();
                }
            const auto end = m_held.begin() + static_cast<std::ptrdiff_t>(size);
            item.bytes.assign(m_held.begin(), end);
            m_held.erase(m_held.begin(), end);
            // Must take off exactly what HoldIfBusy added: 12 for an 8-byte file name. Header and
            // epoch bytes are never counted.
            m_heldBytes -= CountOf(item.kind, size);
            got = true;
        }
    }
    // Needed on both paths, as waiters watch the busy flag as well as the held bytes.
    m_room.notify_all();
    return got;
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
