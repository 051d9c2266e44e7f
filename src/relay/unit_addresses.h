#pragma once

#include "protocol/slots.h"

#include <array>
#include <mutex>
#include <string>

// Address texts of slots 0..15 and of the HB7000 (slot 16): a dotted IPv4 address, the marker
// "HB" (served through the HB7000 link), or empty (no unit). The UI thread changes them; session
// and reconnect threads read copies.
class UnitAddresses final {
public:
    static constexpr int kSlots = proto::kLinkSlots;
    static constexpr const char* kViaHub = "HB";

    // The setting the slot's text is kept in: "RU0" .. "RU15", "HBIP".
    static std::string SettingName(int slot);
    // 0.0.0.0 (or a shorter text for it) stands for no host: a link to it would reach this
    // host here, so it is treated as an address that never answers.
    static bool NeverAnswers(const std::string& text);

    std::string Get(int slot) const;
    void Set(int slot, std::string text);
    bool IsConfigured(int slot) const;  // not empty
    bool IsViaHub(int slot) const;      // "HB", slots 0..15 only
    bool AnyViaHub() const;

private:
    mutable std::mutex m_mutex; // guards m_texts
    std::array<std::string, kSlots> m_texts;
};
