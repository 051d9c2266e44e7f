#pragma once

#include "service/hub_status.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace svc {

// The hub as the status and the metrics page show it, taken whole on the UI thread and read by
// any other: the status rows, and what the page shows besides them.
struct HubSnapshot {
    static constexpr int kSlots = 17; // 0..15 and 16, the HB7000 link
    struct Link {
        bool configured = false; // the slot has a unit address
        int queuedBytes = 0;     // waiting on the slot's own link; 0 without one
    };
    HubStatus status;
    bool mainOnline = false; // Backup Slave: it sees its main hub online
    std::array<Link, kSlots> links{};
};

// The last snapshot the UI thread published, for the threads that show it. Publishing swaps a
// pointer under the lock, so the UI thread never waits for a reader; a reader keeps its copy
// as long as it likes.
class SnapshotBoard final {
public:
    // Called on a reader's thread to ask the UI thread for a fresh snapshot; the UI thread
    // answers with Publish. Set once, before any reader runs.
    using Ask = std::function<void()>;

    SnapshotBoard();
    SnapshotBoard(const SnapshotBoard&) = delete;
    SnapshotBoard& operator=(const SnapshotBoard&) = delete;

    void SetAsk(Ask ask) { m_ask = std::move(ask); }
    void Publish(HubSnapshot snapshot);
    std::shared_ptr<const HubSnapshot> Latest() const;
    // Off the UI thread: asks for a snapshot taken after this call and waits at most `wait` for
    // it; a UI thread that is busy (or no longer runs) costs the reader the wait, and the reader
    // gets the last snapshot published.
    std::shared_ptr<const HubSnapshot> Fresh(std::chrono::milliseconds wait) const;

private:
    Ask m_ask;
    mutable std::mutex m_guard; // guards m_latest and m_published
    mutable std::condition_variable m_changed;
    std::shared_ptr<const HubSnapshot> m_latest;
    std::uint64_t m_published = 0;
};

} // namespace svc
