#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rusim {

// "02 8A 2A 03": two upper-case digits per byte, one blank between bytes.
std::string ToHex(std::span<const std::uint8_t> bytes);

// Reads bytes written as pairs of hexadecimal digits. Blanks, tabs, ':' and ',' between bytes
// are allowed ("02 8A 2A 03", "028A2A03", "02:8a"). Anything else, or an odd digit left over,
// gives no result.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

} // namespace rusim
