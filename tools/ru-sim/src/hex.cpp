/*
 * Converts between bytes and their hexadecimal text. The parser takes whatever the formatter
 * writes, and more: lower case, other separators or none between bytes.
 */
#include "rusim/hex.h"

namespace rusim {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The carriage return lets a line with a Windows ending parse as well.
bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\r';
}

} // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1; // first digit of a byte, while its second is awaited
    for (char c : text) {
        if (IsSeparator(c)) {
            if (high >= 0) {
                return std::nullopt; // a lone digit: "2 8A" is not a byte
            }
            continue;
        }
        const int v = DigitValue(c);
        if (v < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            // The pair is complete: "8A" gives 8 * 16 + 10 = 138. Resetting high makes the next
            // digit start a new byte.
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    // Empty or separator-only text gives an empty vector, not nullopt, so callers must tell the
    // two apart.
    return bytes;
}

} // namespace rusim
