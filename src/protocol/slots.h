#pragma once

// The hub's slots: sixteen RU units, 0..15, each with its own link or served through the HB7000,
// and the HB7000's own link at 16.
namespace proto {

inline constexpr int kUnitSlots = 16;
inline constexpr int kHb7000Slot = kUnitSlots;
inline constexpr int kLinkSlots = kUnitSlots + 1;

constexpr bool IsUnitSlot(int slot) {
    return slot >= 0 && slot < kUnitSlots;
}
constexpr bool IsLinkSlot(int slot) {
    return slot >= 0 && slot < kLinkSlots;
}

// The link that carries a slot's frames: its own, or the HB7000's for a unit served through it.
constexpr int ServingLink(int slot, bool viaHb7000) {
    return IsUnitSlot(slot) && viaHb7000 ? kHb7000Slot : slot;
}

} // namespace proto
