#include "relay/unit_link_table.h"

#include "units/client_socket.h"

#include <utility>

namespace {
bool InRange(int slot) { return slot >= 0 && slot < UnitLinkTable::kSlots; }
} // namespace

std::shared_ptr<CClientSocket> UnitLinkTable::Get(int slot) const {
    if (!InRange(slot))
        return nullptr;
    std::lock_guard lock(m_mutex);
    return m_links[static_cast<std::size_t>(slot)];
}

bool UnitLinkTable::Has(int slot) const { return Get(slot) != nullptr; }

void UnitLinkTable::Set(int slot, std::shared_ptr<CClientSocket> link) {
    if (!InRange(slot))
        return;
    std::shared_ptr<CClientSocket> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = std::exchange(m_links[static_cast<std::size_t>(slot)], std::move(link));
    }
    // `previous` is released outside the lock: its destruction may run socket code.
}

std::shared_ptr<CClientSocket> UnitLinkTable::Take(int slot) {
    if (!InRange(slot))
        return nullptr;
    std::lock_guard lock(m_mutex);
    return std::exchange(m_links[static_cast<std::size_t>(slot)], nullptr);
}

std::array<std::shared_ptr<CClientSocket>, UnitLinkTable::kSlots> UnitLinkTable::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_links;
}
