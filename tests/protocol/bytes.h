#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace tshb::test {

using Bytes = std::vector<std::uint8_t>;

// Hexadecimal, byte by byte, for readable failure messages.
inline std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// A frame of `length` bytes: STX, address 0, code, zero filler with the given body bytes set,
// ETX as the last byte.
struct BodyByte {
    int index;
    std::uint8_t value;
};
inline Bytes MakeFrame(std::uint8_t code, int length, std::initializer_list<BodyByte> body = {}) {
    Bytes frame(static_cast<std::size_t>(length), 0x00);
    frame[0] = 0x02;
    frame[2] = code;
    for (const BodyByte& b : body) {
        frame[static_cast<std::size_t>(b.index)] = b.value;
    }
    frame.back() = 0x03;
    return frame;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

} // namespace tshb::test
