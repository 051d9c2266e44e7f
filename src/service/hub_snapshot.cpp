/*
 * Hands whole snapshots from the publisher to its readers through one shared pointer under a
 * mutex. It starts out with a default snapshot, so readers get a valid pointer even before the
 * first Publish.
 */
#include "service/hub_snapshot.h"

#include <utility>

namespace svc {

SnapshotBoard::SnapshotBoard() : m_latest(std::make_shared<const HubSnapshot>()) {}

void SnapshotBoard::Publish(HubSnapshot snapshot) {
    auto next = std::make_shared<const HubSnapshot>(std::move(snapshot));
    std::shared_ptr<const HubSnapshot> previous;
    {
        const std::lock_guard lock(m_guard);
        previous = std::exchange(m_latest, std::move(next));
        ++m_published;
    }
    m_changed.notify_all();
    // The old copy, when no reader holds it, is freed here, outside the lock.
}

std::shared_ptr<const HubSnapshot> SnapshotBoard::Latest() const {
    const std::lock_guard lock(m_guard);
    return m_latest;
}

std::shared_ptr<const HubSnapshot> SnapshotBoard::Fresh(std::chrono::milliseconds wait) const {
    std::uint64_t before = 0;
    {
        // The count is taken before asking, so an answer published before the wait begins still
        // ends it. The lock is released for the ask because Publish takes the same mutex.
        const std::lock_guard lock(m_guard);
        before = m_published;
    }
    if (m_ask)
        m_ask();
    std::unique_lock lock(m_guard);
    m_changed.wait_for(lock, wait, [&] { return m_published != before; });
    return m_latest;
}

} // namespace svc
