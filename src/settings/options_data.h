#pragma once

#include <cstdint>
#include <string>

// The Options dialog's data (dialog 136) and its exchange with the settings store, apart from
// the dialog's window so that it runs without a display. Every value goes through a value object
// of its own that is released at once (and so written back).
class COptionsData final {
public:
    // Role index of the "HB Type" radio group: 0 "Normal HB", 1 "Backup Main HB", 2 "Backup
    // slave HB"; -1 (or any other value) selects no button.
    static constexpr int kNoRole = -1;

    int runAtLogOn = 0; // "Auto", and the autorun entry
    int showIcon = 0;   // "ShowIcon"
    int minimize = 0;   // "Min"
    int roleIndex = kNoRole;
    int manual = 0;     // "Manual"
    int log = 0;        // "Log"
    std::string mainIP; // "MainIP", dotted

    // Reads "Auto", "ShowIcon", "Manual", "Min", "HB", "MainIP" and "Log", in this order.
    void Load();
    // Writes "Auto", the autorun entry (the hub program's path when run at log-on is on, else
    // the empty text), "ShowIcon", "Manual", "Min", "HB", "MainIP" and "Log", in this order, every
    // value even when it is unchanged.
    void Save() const;

    // What a check box shows for a flag: a flag outside 0..2 is first set to 0, as the dialog's
    // exchange does (a stored 5 shows unchecked, although the hub takes it as on).
    static int CheckFlag(int flag) { return flag < 0 || flag > 2 ? 0 : flag; }
    // The Main Server IP box and its label are shown for the Backup Slave role only.
    static bool ShowsMainServer(int roleIndex) { return roleIndex == 2; }
    // "Manually set to active when main offline" is hidden for the Normal role only.
    static bool ShowsManual(int roleIndex) { return roleIndex != 0; }
};
