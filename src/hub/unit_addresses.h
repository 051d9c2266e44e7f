#pragma once

#include <array>
#include <mutex>
#include <string>

// Address texts of slots 0..15 and of the HB7000 (slot 16): a dotted IPv4 address, the marker
// "HB" (served through the HB7000 link), or empty (no unit). The UI thread changes them; session
// and reconnect threads read copies.
class UnitAddresses final {
public:
    static constexpr int kSlots = 17;
    static constexpr const char* kViaHub = "HB";

    std::string Get(int slot) const;
    void Set(int slot, std::string text);
    bool IsConfigured(int slot) const;  // not empty
    bool IsViaHub(int slot) const;      // "HB", slots 0..15 only
    bool AnyViaHub() const;

private:
    mutable std::mutex m_mutex; // guards m_texts
    std::array<std::string, kSlots> m_texts;
};
