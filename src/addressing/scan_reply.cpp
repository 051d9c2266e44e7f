/*
 * Reads raw reply bytes into slots and unit numbers, gathers them per candidate, places them into
 * entries and renders those as settings text. Candidates must be handed to TakeCandidateProbe in
 * address order, since that order decides which hub address remains and which unit is placed
 * first.
 */
#include "addressing/scan_reply.h"

#include "platform/reg_file.h"
#include "protocol/frames.h"
#include "settings/settings_readers.h"

namespace {

constexpr std::uint32_t kRegSz = 1;
// The HB7000's reply carries its unit states from this byte on.
constexpr std::size_t kFirstStateByte = 4;

} // namespace

int UnitNumberFromReply(std::span<const std::uint8_t> reply) {
    // A reply too short to carry the address byte tells nothing.
    return reply.size() < 2 ? -1 : reply[1];
}

std::vector<std::uint16_t> HubUnitsFromReply(std::span<const std::uint8_t> reply) {
    std::vector<std::uint16_t> online;
    // A short reply is read as far as it goes: with 10 bytes only slots 0 to 5 can be reported.
    for (std::size_t slot = 0; slot < SlotEntries::kSlots; ++slot)
        if (kFirstStateByte + slot < reply.size() &&
            reply[kFirstStateByte + slot] == proto::kStateUp)
            online.push_back(static_cast<std::uint16_t>(slot));
    return online;
}

void TakeCandidateProbe(ScanResults& results, const std::string& address,
                        const CandidateProbe& probe) {
    // A unit is never also taken as a hub. One whose number is -1 or above 15 adds nothing to the
    // results.
    if (probe.unit) {
        if (probe.unitNumber >= 0 && probe.unitNumber < SlotEntries::kSlots)
            results.units.push_back({address, probe.unitNumber});
    } else if (probe.hubReplied) {
        results.hubReportedSlots.insert(results.hubReportedSlots.end(), probe.hubSlots.begin(),
                                        probe.hubSlots.end());
        // The test is on all slots gathered so far, so a hub that reports none still takes over
        // the address when an earlier one reported some.
        if (!results.hubReportedSlots.empty())
            results.hubAddress = address;
    }
}

void PlaceScanResults(const ScanResults& results, SlotEntries& entries,
                      std::array<int, SlotEntries::kSlots>& frozenStates) {
    frozenStates.fill(kFrozenNoUnit);
    // Hub slots are placed before the units, so a unit's own address meets entries already set to
    // "HB".
    for (const std::uint16_t slot : results.hubReportedSlots) {
        entries.PlaceEntry(SlotEntries::kViaHub, slot);
        if (slot < SlotEntries::kSlots)
            frozenStates[slot] = kFrozenUnitSet;
    }
    for (const FoundUnit& unit : results.units) {
        // The slot used can differ from the unit's number, so the state is set by the returned
        // slot, and only when that is a valid index.
        const int used = entries.PlaceEntry(unit.address, unit.unitNumber);
        if (used >= 0 && used < SlotEntries::kSlots)
            frozenStates[static_cast<std::size_t>(used)] = kFrozenUnitSet;
    }
}

std::string RenderScanFragment(const SlotEntries& entries, const std::string& hubAddress) {
    const std::string key = "HKEY_CURRENT_USER\\" + std::string(kSettingsKey);
    plat::RegFile file;
    const auto put = [&](const std::string& name, const std::string& text) {
        std::vector<std::uint8_t> data(text.begin(), text.end());
        data.push_back(0); // a REG_SZ holds its terminating zero
        file.SetValue(key, name, kRegSz, data);
    };
    // Empty entries are written too, so merging the fragment also clears slots in which the scan
    // found nothing.
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        put("RU" + std::to_string(slot), entries.EntryText(slot));
    put("HBIP", hubAddress);
    return file.Serialize();
}
