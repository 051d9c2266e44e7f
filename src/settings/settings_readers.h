#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The hub's settings, each read or written afresh through its own value object under
// "Software\Tarselco\TS_HB" for the current user. Nothing is cached: every call goes to the
// store. Every reader writes back what it read, so a first start creates the values it reads
// with 0 or "".

inline constexpr std::string_view kSettingsKey = "Software\\Tarselco\\TS_HB";

bool ReadShowIcon();        // "ShowIcon" not 0
bool ReadMinimizeAtStart(); // "Min" not 0
int ReadHubRole();          // "HB": 0 Normal, 1 Backup Main, 2 Backup Slave
bool ReadAutoRedundancy();  // "Manual" is 0
bool ReadLogEnabled();      // "Log" not 0
std::string ReadMainIP();   // "MainIP"
// "Metrics": where the hub's Prometheus page listens ("127.0.0.1:9758"); "" for no page.
std::string ReadMetricsSetting();

// The unit address text of a slot: "RU0" to "RU15" for the units, "HBIP" for slot 16, the
// HB7000 hub. "" for any other slot, without touching the store.
std::string ReadUnitAddressSetting(int slot);

// Any value directly under the settings key, by its value name ("CheckStart", "Auto", ...).
std::string ReadSettingText(std::string_view name);
void WriteSettingText(std::string_view name, std::string_view text);
std::uint32_t ReadSettingNumber(std::string_view name);
void WriteSettingNumber(std::string_view name, std::uint32_t value);

// The machine-wide autorun entry: the hub program's path when on, the empty text when off.
// Without the right to change it, nothing is written and nothing is reported.
void WriteAutorunEntry(bool on);

// The hub program that the autorun entry starts at log-on. The window of a hub, a program of its
// own, names its hub's here (the hub that started it or that it found); otherwise the hub program
// beside the running one, or where an installation keeps it relative to the window's folder.
// Set and read on the UI thread.
void SetHubProgram(std::string path);
std::string HubProgram();
