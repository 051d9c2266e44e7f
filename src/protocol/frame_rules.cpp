#include "frame_rules.h"

#include "frames.h"

namespace proto {
namespace {

// Index into the rule tables by command code: -1 for a code without a row.
template <typename Rules> constexpr std::array<std::int8_t, 256> IndexByCode(const Rules& rules) {
    std::array<std::int8_t, 256> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        index[rules[i].code] = static_cast<std::int8_t>(i);
    }
    return index;
}

// A code with two rows would silently take the later one.
template <typename Rules> constexpr bool EachCodeOnce(const Rules& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        for (std::size_t j = i + 1; j < rules.size(); ++j) {
            if (rules[i].code == rules[j].code) {
                return false;
            }
        }
    }
    return true;
}
static_assert(EachCodeOnce(kApplicationRules) && EachCodeOnce(kUnitRules));

constexpr auto kApplicationIndex = IndexByCode(kApplicationRules);
constexpr auto kUnitIndex = IndexByCode(kUnitRules);

static_assert(kApplicationRules.size() < 128 && kUnitRules.size() < 128);

// The rule length of an application frame, or 0 while a byte the rule needs has not arrived.
int RuleLength(const ApplicationRule& rule, std::span<const std::uint8_t> b) {
    const auto count = static_cast<int>(b.size());
    const auto at = [&](int i) { return static_cast<int>(b[static_cast<std::size_t>(i)]); };
    switch (rule.kind) {
    case LengthKind::Fixed:
        return rule.base;
    case LengthKind::ByteCount:
        return count > rule.index ? rule.base + at(rule.index) : 0;
    case LengthKind::WordCount:
        return count > rule.index + 1 ? rule.base + 256 * at(rule.index) + at(rule.index + 1) : 0;
    case LengthKind::Product:
        return count > rule.index + 1 ? rule.base + 144 * at(rule.index) * at(rule.index + 1) : 0;
    case LengthKind::TwoCounted: {
        // The second count sits right behind the first part: wait for it.
        const int second = rule.index + 1 + at(rule.index);
        return count > second ? rule.base + at(rule.index) + at(second) : 0;
    }
    case LengthKind::EtxSearch: {
        // Only bytes that have arrived are searched; the frame ends at the first ETX there, or at
        // base once the whole range has arrived without one.
        const int last = count - 1 < rule.last ? count - 1 : rule.last;
        for (int i = rule.index; i <= last; ++i) {
            if (at(i) == kEtx) {
                return i + 1;
            }
        }
        return last == rule.last ? rule.base : 0;
    }
    }
    return 0;
}

} // namespace

int ApplicationFrameLength(std::span<const std::uint8_t> buffered) {
    const auto count = static_cast<int>(buffered.size());
    if (count < kMinFrameLength) {
        return 0;
    }
    const int row = kApplicationIndex[buffered[2]];
    const int length = row < 0
                           ? kApplicationDefaultLength
                           : RuleLength(kApplicationRules[static_cast<std::size_t>(row)], buffered);
    // A length that no assembly buffer can hold is reported at once; any other only when complete.
    if (length > kAssemblyCapacity) {
        return length;
    }
    return length <= count ? length : 0;
}

UnitFrameRule UnitFrameLength(std::span<const std::uint8_t> buffered, bool fromHub) {
    const auto count = static_cast<int>(buffered.size());
    if (count < kMinFrameLength) {
        return {};
    }
    const int row = kUnitIndex[buffered[2]];
    if (row < 0) {
        return {0, true};
    }
    const UnitRule& rule = kUnitRules[static_cast<std::size_t>(row)];
    int length = fromHub ? rule.lengthFromHub : rule.length;
    if (rule.countIndex >= 0) {
        if (count <= rule.countIndex) {
            return {};
        }
        length += buffered[static_cast<std::size_t>(rule.countIndex)];
    }
    return {length <= count ? length : 0, false};
}

} // namespace proto
