#include "relay/unit_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {
bool InRange(int slot) { return slot >= 0 && slot < UnitAddresses::kSlots; }
} // namespace

std::string UnitAddresses::SettingName(int slot) {
    return slot == kSlots - 1 ? std::string("HBIP") : "RU" + std::to_string(slot);
}

bool UnitAddresses::NeverAnswers(const std::string& text) {
    in_addr address{};
    return ::inet_aton(text.c_str(), &address) != 0 && address.s_addr == htonl(INADDR_ANY);
}

std::string UnitAddresses::Get(int slot) const {
    if (!InRange(slot))
        return {};
    std::lock_guard lock(m_mutex);
    return m_texts[static_cast<std::size_t>(slot)];
}

void UnitAddresses::Set(int slot, std::string text) {
    if (!InRange(slot))
        return;
    std::lock_guard lock(m_mutex);
    m_texts[static_cast<std::size_t>(slot)] = std::move(text);
}

bool UnitAddresses::IsConfigured(int slot) const { return !Get(slot).empty(); }

bool UnitAddresses::IsViaHub(int slot) const {
    return slot >= 0 && slot < 16 && Get(slot) == kViaHub;
}

bool UnitAddresses::AnyViaHub() const {
    std::lock_guard lock(m_mutex);
    for (int slot = 0; slot < 16; ++slot)
        if (m_texts[static_cast<std::size_t>(slot)] == kViaHub)
            return true;
    return false;
}
