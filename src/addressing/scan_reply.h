#pragma once

#include "addressing/slot_entries.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What the scan makes of the candidates' replies, without sockets: the replies read into what a
// candidate showed, those taken in address order into results, and the results placed into
// slot entries and rendered as settings.

// Frozen unit states the scan writes: no unit, and a unit set for the slot.
inline constexpr int kFrozenNoUnit = 16;
inline constexpr int kFrozenUnitSet = 0x30;

// The unit number query's reply, as one read brought it: the unit's own number (its address
// byte, 0..255); -1 for a reply too short to carry it.
int UnitNumberFromReply(std::span<const std::uint8_t> reply);
// The HB7000's state poll reply, as one read brought it: every slot i whose byte 4 + i came and
// is 0x30, in slot order.
std::vector<std::uint16_t> HubUnitsFromReply(std::span<const std::uint8_t> reply);

// What one candidate showed.
struct CandidateProbe {
    bool unit = false;   // port 8888 accepted: a unit, whatever else it does
    int unitNumber = -1; // what it reported, -1 for nothing
    bool hubReplied = false;
    std::vector<std::uint16_t> hubSlots;
};

struct FoundUnit {
    std::string address;
    int unitNumber = 0; // 0..15
    bool operator==(const FoundUnit&) const = default;
};

struct ScanResults {
    // Slots the HB7000 hubs reported online, in address order and in the order reported,
    // duplicates kept.
    std::vector<std::uint16_t> hubReportedSlots;
    std::vector<FoundUnit> units;                 // in address order
    std::string hubAddress;                       // empty: no HB7000
    std::vector<std::string> skippedOwnAddresses; // candidates that are this computer
    bool stopped = false; // the stop request ended the scan before every candidate was probed
};

// Adds what the candidate at address showed to the results, taken in address order: a unit with
// a number of a slot, or the slots an HB7000 reported (the last HB7000 that reported any, with
// those before it, becomes the hub).
void TakeCandidateProbe(ScanResults& results, const std::string& address,
                        const CandidateProbe& probe);

// Moves scan results into slot entries and frozen states: every frozen state 16; each
// hub-reported slot checked ("HB") and 0x30; each unit placed by the placement rule at its own
// number, and the slot used 0x30.
void PlaceScanResults(const ScanResults& results, SlotEntries& entries,
                      std::array<int, SlotEntries::kSlots>& frozenStates);

// The values the dialog would save, "RU0" .. "RU15" and "HBIP", as a REGEDIT4 text under
// HKEY_CURRENT_USER\Software\Tarselco\TS_HB, ready to be merged into the settings file.
std::string RenderScanFragment(const SlotEntries& entries, const std::string& hubAddress);
