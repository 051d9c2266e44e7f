/*
 * Copies the dialog's values between IpMapStored and the settings store, one text at a time. Both
 * directions build the slot names with the same helper, so what is written from units[7] is read
 * back into units[7].
 */
#include "addressing/ip_map_store.h"

#include "settings/settings_readers.h"

namespace {
// The number is not padded: slot 3 gives "RU3", slot 12 "RU12".
std::string UnitValueName(int slot) {
    return "RU" + std::to_string(slot);
}
} // namespace

IpMapStored ReadIpMapStored() {
    IpMapStored stored;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        stored.units[static_cast<std::size_t>(slot)] = ReadSettingText(UnitValueName(slot));
    stored.checkStart = ReadSettingText("CheckStart");
    stored.checkEnd = ReadSettingText("CheckEnd");
    stored.hbIp = ReadSettingText("HBIP");
    return stored;
}

void WriteIpMapStored(const IpMapStored& values) {
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        WriteSettingText(UnitValueName(slot), values.units[static_cast<std::size_t>(slot)]);
    WriteSettingText("CheckStart", values.checkStart);
    WriteSettingText("CheckEnd", values.checkEnd);
    WriteSettingText("HBIP", values.hbIp);
}
