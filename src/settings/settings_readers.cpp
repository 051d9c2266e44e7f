#include "settings/settings_readers.h"

#include "platform/program_path.h"
#include "protocol/slots.h"
#include "settings/reg_number.h"
#include "settings/reg_text.h"

#include <cstdio>
#include <filesystem>
#include <utility>

namespace {

constexpr std::string_view kAutorunFullName =
    "software\\microsoft\\windows\\currentversion\\run\\TSHB";
constexpr int kHubSlot = proto::kHb7000Slot;

std::string FullNameOf(std::string_view name) {
    return std::string(kSettingsKey) + "\\" + std::string(name);
}

std::string& NamedHubProgram() {
    static std::string program;
    return program;
}

} // namespace

std::uint32_t ReadSettingNumber(std::string_view name) {
    CRegNumber number(FullNameOf(name), 0);
    const std::uint32_t value = number.Get();
    number.Release();
    return value;
}

void WriteSettingNumber(std::string_view name, std::uint32_t value) {
    CRegNumber number(FullNameOf(name), 0);
    number.Set(value);
    // Set stores nothing when the value equals the held one, such as 0 for an absent setting; this
    // call writes it in that case too.
    number.Write();
    number.Release();
}

std::string ReadSettingText(std::string_view name) {
    CRegText text(FullNameOf(name), "");
    std::string value = text.Get();
    text.Release();
    return value;
}

void WriteSettingText(std::string_view name, std::string_view value) {
    CRegText text(FullNameOf(name), "");
    text.Set(value);
    text.Write();
    text.Release();
}

bool ReadShowIcon() {
    return ReadSettingNumber("ShowIcon") != 0;
}

bool ReadMinimizeAtStart() {
    return ReadSettingNumber("Min") != 0;
}

int ReadHubRole() {
    return static_cast<int>(ReadSettingNumber("HB"));
}

bool ReadAutoRedundancy() {
    // The test is inverted: an absent "Manual" reads as 0, so the result is true until a nonzero
    // number is stored.
    return ReadSettingNumber("Manual") == 0;
}

bool ReadLogEnabled() {
    return ReadSettingNumber("Log") != 0;
}

std::string ReadMainIP() {
    return ReadSettingText("MainIP");
}

std::string ReadMetricsSetting() {
    return ReadSettingText("Metrics");
}

std::string ReadUnitAddressSetting(int slot) {
    // Tested first, because the range check below turns 16 away.
    if (slot == kHubSlot)
        return ReadSettingText("HBIP");
    if (slot < 0 || slot >= kHubSlot)
        return {};
    char fullName[64];
    std::snprintf(fullName, sizeof fullName, "%s%d", "Software\\Tarselco\\TS_HB\\RU", slot);
    CRegText text(fullName, "");
    std::string value = text.Get();
    text.Release();
    return value;
}

void WriteAutorunEntry(bool on) {
    CRegText entry(kAutorunFullName, "", plat::RegRoot::LocalMachine);
    entry.Set(on ? HubProgram() : std::string());
    entry.Write();
    entry.Release();
}

void SetHubProgram(std::string path) {
    NamedHubProgram() = std::move(path);
}

std::string HubProgram() {
    const std::string& named = NamedHubProgram();
    if (!named.empty())
        return named;
    // Not told (the hub's own path could not be learnt from the window's socket): the hub
    // program beside this one, as in the build tree and in the hub itself, or where the
    // installation keeps the programs, relative to the helpers' folder that holds the window
    // (written without its "..": the entry is for people to read too).
    return std::filesystem::path(plat::PackageProgram("tshb", TSHB_PROGRAM_FROM_HELPER))
        .lexically_normal()
        .string();
}
