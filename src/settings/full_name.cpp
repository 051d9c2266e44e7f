/*
 * Splits a setting's full name at its last backslash, after dropping the leading ones.
 */
#include "settings/full_name.h"

namespace {

std::string_view TrimBackslashes(std::string_view s, bool front, bool back) {
    while (front && !s.empty() && s.front() == '\\')
        s.remove_prefix(1);
    while (back && !s.empty() && s.back() == '\\')
        s.remove_suffix(1);
    return s;
}

} // namespace

FullName SplitFullName(std::string_view fullName) {
    const std::string_view name = TrimBackslashes(fullName, true, false);
    // A trailing backslash counts as the last one: "A\B\" gives key "A\B" and an empty value name.
    const std::size_t last = name.rfind('\\');
    if (last == std::string_view::npos)
        return FullName{{}, std::string(TrimBackslashes(name, true, true))};
    return FullName{std::string(TrimBackslashes(name.substr(0, last), false, true)),
                    std::string(TrimBackslashes(name.substr(last + 1), true, true))};
}
