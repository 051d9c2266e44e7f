#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `tshb --get` and `tshb --set`: the hub's settings from the command line, by their names in the
// settings file ("RU0" … "RU15", "HBIP", "MainIP", "HB", "Manual", "Log", "ShowIcon", "Min",
// "Metrics"). A value is checked as the dialogs check it before anything is written; the values
// of one --set are written together, in one change of the file under the store's lock. A hub of
// this user that runs then reads the file again and applies what changed, as after the Options
// dialog's OK and the IP Setting dialog's Save and Exit.
namespace svc {

struct SettingChange {
    std::string name; // as the settings file spells it
    std::string value;
    bool number = false; // stored as a dword
};

// The names --get prints, in its order.
const std::vector<std::string>& SettingNames();
// The name as the file spells it, for a name in any case; nothing for a name that is no setting.
std::optional<std::string> SettingNamed(std::string_view name);
// NAME=VALUE checked: the change, or nothing with the one line that says what is wrong.
std::optional<SettingChange> CheckSetting(std::string_view assignment, std::string& why);

// Whether any slot has a unit address ("RU0" … "RU15", "HBIP"), as the settings file says now.
bool AnyUnitAddressSet();

// Both return the program's exit status: 0, 2 for a name or value that is wrong (one line on err,
// nothing written), 1 when the settings file could not be written.
int RunGetCommand(const std::vector<std::string>& names, std::ostream& out, std::ostream& err);
int RunSetCommand(const std::vector<std::string>& assignments, std::string_view instanceName,
                  std::ostream& err);

} // namespace svc
