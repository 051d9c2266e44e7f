#pragma once

#include <string>
#include <string_view>

// A setting's full name split into the key that holds it and the value's own name:
// "Software\Tarselco\TS_HB\ShowIcon" is key "Software\Tarselco\TS_HB", value "ShowIcon".
struct FullName {
    std::string keyPath;
    std::string valueName;
};

// Leading backslashes go; the key path is everything before the last backslash (trailing
// backslashes removed), the value name everything after it (backslashes at either end
// removed). A name without a backslash is a value directly under the root.
FullName SplitFullName(std::string_view fullName);
