#pragma once

#include "protocol/slots.h"

#include <array>
#include <memory>
#include <mutex>

class CClientSocket;

// The controller's 17 unit links (index 16 is the HB7000 link). Only the UI thread stores or
// drops links; session threads and the reconnect threads take copies, which keep a link alive
// while they use it even if the UI thread drops it meanwhile.
class UnitLinkTable final {
public:
    static constexpr int kSlots = proto::kLinkSlots;

    std::shared_ptr<CClientSocket> Get(int slot) const;
    bool Has(int slot) const;
    void Set(int slot, std::shared_ptr<CClientSocket> link);
    std::shared_ptr<CClientSocket> Take(int slot);
    std::array<std::shared_ptr<CClientSocket>, kSlots> Snapshot() const;

private:
    mutable std::mutex m_mutex; // guards m_links
    std::array<std::shared_ptr<CClientSocket>, kSlots> m_links;
};
