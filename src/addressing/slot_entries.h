#pragma once

#include "protocol/slots.h"

#include <array>
#include <string>

// The sixteen slot entries of the IP Setting dialog without its widgets: per slot the text of
// its IP box and whether its "RU7k" box is checked (the unit is reached through the HB7000).
// The dialog mirrors its boxes from these; the scan places its results into them.
class SlotEntries final {
public:
    static constexpr int kSlots = proto::kUnitSlots;
    // The marker of a slot reached through the HB7000.
    static constexpr const char* kViaHub = "HB";

    // The placement rule shared by loading and by the scan; returns the slot used.
    // "HB" checks the slot (its IP text stays). Any other text goes into the slot's IP box and
    // unchecks it, unless the slot is checked: then it goes to FirstFreeSlot(), or nowhere
    // (nothing changes, the slot itself is returned) when no slot is free.
    int PlaceEntry(const std::string& text, int slot);
    // The lowest slot that is unchecked with an empty entry; -1 when there is none.
    int FirstFreeSlot() const;
    // "HB" when checked, else the IP box's text ("" for a blank box).
    std::string EntryText(int slot) const;
    // Every IP box empty, every box unchecked.
    void ClearAllEntries();

    bool IsChecked(int slot) const;
    void SetChecked(int slot, bool checked);
    const std::string& IpText(int slot) const;
    void SetIpText(int slot, std::string text);

    bool operator==(const SlotEntries&) const = default;

private:
    static bool IsSlot(int slot) { return slot >= 0 && slot < kSlots; }

    std::array<std::string, kSlots> m_ipText{};
    std::array<bool, kSlots> m_checked{};
};
