/*
 * Turns the dialog's box texts into stored values and back, compares the two, and derives the
 * preview states, all on plain values without a widget or a socket. Loading, saving and comparing
 * pair slot n with units[n]. The scan state at the end is a small flag machine: Begin arms it,
 * OnPress and RequestClose ask a running scan to stop through the current stop source, and End
 * resets it and hands back a close that was held meanwhile.
 */
#include "addressing/ip_map_logic.h"

#include "addressing/scan_address.h"
#include "addressing/unit_scan.h"

#include <arpa/inet.h>

std::string ScanConfirmationText() {
    return std::string("VDX will search network and fill in the settings automatically.  Before "
                       "starting, please check the following;\n") +
           "1. All devices are setup to the same IP address group as this computer.\n" +
           "2. All devices are connected properly and powered up.\n" +
           "3. The search IP range is setup to cover the range of devices to be scanned.";
}

void LoadFromStore(IpMapFields& fields, const IpMapStored& stored,
                   const std::string& localAddress) {
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        fields.entries.PlaceEntry(stored.units[static_cast<std::size_t>(slot)], slot);
    const std::string prefix = AddressPrefix(localAddress);
    fields.from = stored.checkStart.empty() ? prefix + "0" : stored.checkStart;
    fields.to = stored.checkEnd.empty() ? prefix + "255" : stored.checkEnd;
    fields.hubIp = stored.hbIp;
}

bool HasChanges(const IpMapFields& fields, const IpMapStored& stored) {
    // A range filled in by default counts as a change, because the store still holds an empty text
    // for it.
    return fields.from != stored.checkStart || fields.to != stored.checkEnd ||
           fields.hubIp != stored.hbIp || AnyEntryChanged(fields.entries, stored);
}

IpMapStored SaveToStore(const IpMapFields& fields) {
    IpMapStored values;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        values.units[static_cast<std::size_t>(slot)] = fields.entries.EntryText(slot);
    values.checkStart = fields.from;
    values.checkEnd = fields.to;
    values.hbIp = fields.hubIp;
    return values;
}

bool AnyEntryChanged(const SlotEntries& entries, const IpMapStored& stored) {
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        if (entries.EntryText(slot) != stored.units[static_cast<std::size_t>(slot)])
            return true;
    return false;
}

std::array<int, SlotEntries::kSlots> RefreshPreview(const SlotEntries& entries,
                                                    const std::vector<std::uint16_t>& hubSlots) {
    std::array<int, SlotEntries::kSlots> states;
    states.fill(kFrozenNoUnit);
    for (const std::uint16_t slot : hubSlots)
        if (slot < SlotEntries::kSlots)
            states[slot] = kFrozenUnitSet;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        int& state = states[static_cast<std::size_t>(slot)];
        const std::string text = entries.EntryText(slot);
        if (text == SlotEntries::kViaHub)
            state = kFrozenUnitSet;
        else if (!text.empty() && ::inet_addr(text.c_str()) != INADDR_NONE)
            state = state == kFrozenUnitSet ? kFrozenAddressAndHub : kFrozenUnitSet;
        else
            state = kFrozenNoUnit;
    }
    return states;
}

AutoCheckState::Press AutoCheckState::OnPress() {
    if (!m_scanning)
        return Press::AskConfirmation;
    m_stop.request_stop();
    return Press::StopRequested;
}

bool AutoCheckState::Begin() {
    if (m_scanning)
        return false;
    m_scanning = true;
    // A stop request cannot be taken back, so each scan needs a new source. A token fetched before
    // this line belongs to the old source and never sees this scan's stop.
    m_stop = std::stop_source();
    return true;
}

bool AutoCheckState::End() {
    m_scanning = false;
    m_stop = std::stop_source();
    // Read before it is cleared, so that a held close is reported exactly once.
    const bool close = m_closePending;
    m_closePending = false;
    return close;
}

bool AutoCheckState::RequestClose() {
    if (!m_scanning)
        return true;
    m_closePending = true;
    m_stop.request_stop();
    return false;
}
