/*
 * Copies the Options data from the settings store and back, one named setting at a time; flags are
 * stored as read, without a range check.
 */
#include "settings/options_data.h"

#include "settings/settings_readers.h"

void COptionsData::Load() {
    runAtLogOn = static_cast<int>(ReadSettingNumber("Auto"));
    showIcon = static_cast<int>(ReadSettingNumber("ShowIcon"));
    manual = static_cast<int>(ReadSettingNumber("Manual"));
    minimize = static_cast<int>(ReadSettingNumber("Min"));
    // The cast brings a stored value with all 32 bits set back as -1, no role.
    roleIndex = static_cast<int>(ReadSettingNumber("HB"));
    mainIP = ReadSettingText("MainIP");
    log = static_cast<int>(ReadSettingNumber("Log"));
}

void COptionsData::Save() const {
    WriteSettingNumber("Auto", static_cast<std::uint32_t>(runAtLogOn));
    // Any flag but 0 counts as on here, 2 included.
    WriteAutorunEntry(runAtLogOn != 0);
    WriteSettingNumber("ShowIcon", static_cast<std::uint32_t>(showIcon));
    WriteSettingNumber("Manual", static_cast<std::uint32_t>(manual));
    WriteSettingNumber("Min", static_cast<std::uint32_t>(minimize));
    // No selection is stored as -1, all bits set.
    WriteSettingNumber("HB", static_cast<std::uint32_t>(roleIndex));
    WriteSettingText("MainIP", mainIP);
    WriteSettingNumber("Log", static_cast<std::uint32_t>(log));
}
