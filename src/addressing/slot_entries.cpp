/*
 * Keeps a text and a flag per slot, where a set flag hides the text without erasing it. PlaceEntry
 * finds a spare slot through FirstFreeSlot, which judges slots by EntryText. Slot numbers outside
 * 0 to 15 change nothing and read as unchecked and empty.
 */
#include "addressing/slot_entries.h"

int SlotEntries::PlaceEntry(const std::string& text, int slot) {
    if (!IsSlot(slot))
        return slot;
    if (text == kViaHub) {
        m_checked[static_cast<std::size_t>(slot)] = true;
        return slot;
    }
    int used = slot;
    // With slot 3 checked and slots 0 and 1 filled, a text for slot 3 goes to slot 2, and 2 is
    // returned.
    if (IsChecked(slot)) {
        used = FirstFreeSlot();
        if (used < 0)
            return slot;
    }
    m_ipText[static_cast<std::size_t>(used)] = text;
    m_checked[static_cast<std::size_t>(used)] = false;
    return used;
}

int SlotEntries::FirstFreeSlot() const {
    for (int slot = 0; slot < kSlots; ++slot)
        if (!IsChecked(slot) && EntryText(slot).empty())
            return slot;
    return -1;
}

std::string SlotEntries::EntryText(int slot) const {
    if (!IsSlot(slot))
        return {};
    return IsChecked(slot) ? std::string(kViaHub) : m_ipText[static_cast<std::size_t>(slot)];
}

void SlotEntries::ClearAllEntries() {
    m_ipText = {};
    m_checked = {};
}

bool SlotEntries::IsChecked(int slot) const {
    return IsSlot(slot) && m_checked[static_cast<std::size_t>(slot)];
}

void SlotEntries::SetChecked(int slot, bool checked) {
    if (IsSlot(slot))
        m_checked[static_cast<std::size_t>(slot)] = checked;
}

const std::string& SlotEntries::IpText(int slot) const {
    // Static, because the returned reference must outlive the call.
    static const std::string kNone;
    return IsSlot(slot) ? m_ipText[static_cast<std::size_t>(slot)] : kNone;
}

void SlotEntries::SetIpText(int slot, std::string text) {
    if (IsSlot(slot))
        m_ipText[static_cast<std::size_t>(slot)] = std::move(text);
}
