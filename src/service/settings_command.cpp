#include "service/settings_command.h"

#include "platform/reg_file.h"
#include "platform/reg_store.h"
#include "service/control_client.h"
#include "service/metrics_endpoint.h"
#include "settings/settings_readers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <map>
#include <ostream>

namespace svc {
namespace {

enum class Kind {
    kUnitAddress, // RU0..RU15: a dotted IPv4 address, a host name, "HB", or empty (no unit)
    kHubAddress,  // HBIP: a dotted IPv4 address or a host name, or empty
    kMainIP,      // MainIP: a dotted IPv4 address (the Options dialog's address box), or empty
    kRole,        // HB: 0, 1 or 2
    kFlag,        // 0 or 1
    kMetrics,     // as --metrics takes it
};

struct Setting {
    std::string name;
    Kind kind;
};

const std::vector<Setting>& Settings() {
    static const std::vector<Setting> settings = [] {
        std::vector<Setting> list;
        for (int slot = 0; slot < 16; ++slot)
            list.push_back({"RU" + std::to_string(slot), Kind::kUnitAddress});
        list.push_back({"HBIP", Kind::kHubAddress});
        list.push_back({"HB", Kind::kRole});
        list.push_back({"MainIP", Kind::kMainIP});
        for (const char* flag : {"Manual", "Log", "ShowIcon", "Min"})
            list.push_back({flag, Kind::kFlag});
        list.push_back({"Metrics", Kind::kMetrics});
        return list;
    }();
    return settings;
}

const Setting* Find(std::string_view name) {
    for (const Setting& setting : Settings())
        if (std::equal(name.begin(), name.end(), setting.name.begin(), setting.name.end(),
                       [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) ==
                                  std::tolower(static_cast<unsigned char>(b));
                       }))
            return &setting;
    return nullptr;
}

bool IsDottedIPv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A name the resolver may be given: labels of letters, digits and hyphens, none longer than 63
// characters nor starting or ending with a hyphen. Digits and dots alone are an address, and
// must be a whole one.
bool IsHostName(const std::string& text) {
    if (text.empty() || text.size() > 253)
        return false;
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view label(text.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::uint32_t> SmallNumber(const std::string& text, std::uint32_t highest) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > highest)
        return std::nullopt;
    return value;
}

// Why the value is wrong for the setting, or "" when it is right.
std::string Judge(const Setting& setting, const std::string& value) {
    switch (setting.kind) {
    case Kind::kUnitAddress:
        return value.empty() || value == "HB" || IsDottedIPv4(value) || IsHostName(value)
                   ? ""
                   : "takes a dotted IPv4 address, a host name or HB (empty: no unit)";
    case Kind::kHubAddress:
        // "HB" marks a unit behind the HB7000: the HB7000 itself cannot be one.
        return value.empty() || IsDottedIPv4(value) || (IsHostName(value) && value != "HB")
                   ? ""
                   : "takes a dotted IPv4 address or a host name (empty: no HB7000)";
    case Kind::kMainIP:
        return value.empty() || IsDottedIPv4(value) ? "" : "takes a dotted IPv4 address";
    case Kind::kRole:
        return SmallNumber(value, 2) ? ""
                                     : "takes 0 (Normal HB), 1 (Backup Main HB) or 2 (Backup "
                                       "slave HB)";
    case Kind::kFlag:
        return SmallNumber(value, 1) ? "" : "takes 0 or 1";
    case Kind::kMetrics: {
        std::string why;
        return ParseMetricsListen(value, &why) ? "" : "takes ADDR:PORT, PORT or off (" + why + ")";
    }
    }
    return "cannot be set";
}

bool IsNumber(Kind kind) {
    return kind == Kind::kRole || kind == Kind::kFlag;
}

std::string Printable(const std::optional<plat::RegValue>& stored, bool number) {
    if (!stored)
        return number ? "0" : "";
    if (number) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(4, stored->data.size()); ++i)
            value |= static_cast<std::uint32_t>(stored->data[i]) << (8 * i);
        return std::to_string(value);
    }
    const auto end = std::find(stored->data.begin(), stored->data.end(), std::uint8_t{0});
    return std::string(stored->data.begin(), end);
}

plat::RegWrite WriteOf(const SettingChange& change) {
    plat::RegWrite write;
    write.keyPath = std::string(kSettingsKey);
    write.valueName = change.name;
    if (change.number) {
        const std::uint32_t value = *SmallNumber(change.value, 2);
        write.type = plat::kRegDword;
        for (int i = 0; i < 4; ++i)
            write.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    } else {
        write.type = plat::kRegSz;
        write.data.assign(change.value.begin(), change.value.end());
        write.data.push_back(0);
    }
    return write;
}

} // namespace

const std::vector<std::string>& SettingNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const Setting& setting : Settings())
            list.push_back(setting.name);
        return list;
    }();
    return names;
}

std::optional<std::string> SettingNamed(std::string_view name) {
    const Setting* setting = Find(name);
    return setting ? std::optional<std::string>(setting->name) : std::nullopt;
}

std::optional<SettingChange> CheckSetting(std::string_view assignment, std::string& why) {
    const auto equals = assignment.find('=');
    if (equals == std::string_view::npos) {
        why = "'" + std::string(assignment) + "' is not NAME=VALUE";
        return std::nullopt;
    }
    const std::string_view name = assignment.substr(0, equals);
    const std::string value(assignment.substr(equals + 1));
    const Setting* setting = Find(name);
    if (setting == nullptr) {
        why = "no setting is named '" + std::string(name) + "'";
        return std::nullopt;
    }
    if (const std::string wrong = Judge(*setting, value); !wrong.empty()) {
        why = setting->name + "='" + value + "': " + setting->name + " " + wrong;
        return std::nullopt;
    }
    return SettingChange{setting->name, value, IsNumber(setting->kind)};
}

bool AnyUnitAddressSet() {
    for (const Setting& setting : Settings())
        if ((setting.kind == Kind::kUnitAddress || setting.kind == Kind::kHubAddress) &&
            !Printable(plat::RegQuery(plat::RegRoot::CurrentUser, kSettingsKey, setting.name),
                       false)
                 .empty())
            return true;
    return false;
}

int RunGetCommand(const std::vector<std::string>& names, std::ostream& out, std::ostream& err) {
    std::vector<const Setting*> wanted;
    for (const std::string& name : names) {
        const Setting* setting = Find(name);
        if (setting == nullptr) {
            err << "tshb: no setting is named '" << name << "'\n";
            return 2;
        }
        wanted.push_back(setting);
    }
    if (names.empty())
        for (const Setting& setting : Settings())
            wanted.push_back(&setting);
    // Read as they are, without the readers' write-back: asking changes nothing.
    for (const Setting* setting : wanted)
        out << setting->name << '='
            << Printable(plat::RegQuery(plat::RegRoot::CurrentUser, kSettingsKey, setting->name),
                         IsNumber(setting->kind))
            << '\n';
    out.flush();
    return out ? 0 : 1;
}

int RunSetCommand(const std::vector<std::string>& assignments, std::string_view instanceName,
                  std::ostream& err) {
    // The last of two values for one name counts, as in the file.
    std::map<std::string, SettingChange> changes;
    std::vector<std::string> order;
    for (const std::string& assignment : assignments) {
        std::string why;
        auto change = CheckSetting(assignment, why);
        if (!change) {
            err << "tshb: " << why << "; nothing was written\n";
            return 2;
        }
        if (changes.find(change->name) == changes.end())
            order.push_back(change->name);
        changes[change->name] = std::move(*change);
    }
    std::vector<plat::RegWrite> writes;
    for (const std::string& name : order)
        writes.push_back(WriteOf(changes[name]));
    if (!plat::StoreUserValues(writes)) {
        err << "tshb: the settings file " << plat::UserRegFilePath() << " could not be written\n";
        return 1;
    }
    std::string why;
    switch (AskHubToReload(instanceName, why)) {
    case ReloadAnswer::kApplied:
        err << "tshb: the running hub has applied the change\n";
        return 0;
    case ReloadAnswer::kNoHub:
        err << "tshb: no hub is running; the change applies when it starts\n";
        return 0;
    case ReloadAnswer::kFailed:
        break;
    }
    err << why << "; the change is stored and applies when the hub starts again\n";
    return 1;
}

} // namespace svc
