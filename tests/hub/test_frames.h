#pragma once

// Frames the hub tests send and expect, written out by hand rather than with the protocol's own
// builders, so that a builder's fault shows.

#include "protocol/frames.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tshb::test {

// Bytes that differ along the file and from one seed to the next.
inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed = 7) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * seed + i / 251);
    return b;
}

// A '$' frame (6 + 256 * byte 3 + byte 4 bytes), relayed unchanged: `count` body bytes that
// carry the sequence number, so frames are told apart and their order is seen.
inline std::vector<std::uint8_t> DataFrame(std::uint8_t address, int seq, int count) {
    std::vector<std::uint8_t> f{0x02, address, 0x24, static_cast<std::uint8_t>(count >> 8),
                                static_cast<std::uint8_t>(count & 0xFF)};
    for (int i = 0; i < count; ++i)
        f.push_back(
            static_cast<std::uint8_t>(i < 2 ? (seq >> (8 * (1 - i))) & 0xFF : (seq * 7 + i) % 251));
    f.push_back(0x03);
    return f;
}

inline std::vector<std::uint8_t> FileRequest(std::uint8_t address, const std::string& name) {
    std::vector<std::uint8_t> f(name.size() + 4);
    f[0] = 0x02;
    f[1] = address;
    f[2] = 0x28;
    std::copy(name.begin(), name.end(), f.begin() + 3);
    f.back() = 0x03;
    return f;
}

inline std::vector<std::uint8_t> FileSent(std::uint8_t slot) {
    return {0x02, slot, 0x29, 0x03};
}

// The frames a unit should get for a file: header (length in three bytes, high first, then the
// name with its length), data frames of at most 1024 bytes, end frame.
inline std::vector<proto::Frame> FileFrames(std::uint8_t slot, const std::string& baseName,
                                            const std::vector<std::uint8_t>& content) {
    const auto length = static_cast<std::uint32_t>(content.size());
    proto::Frame header{0x02,
                        slot,
                        0x23,
                        static_cast<std::uint8_t>(length >> 16),
                        static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length),
                        static_cast<std::uint8_t>(baseName.size())};
    header.insert(header.end(), baseName.begin(), baseName.end());
    header.push_back(0x03);
    std::vector<proto::Frame> frames{header};
    for (std::size_t pos = 0; pos < content.size(); pos += 1024) {
        const std::size_t c = std::min<std::size_t>(1024, content.size() - pos);
        proto::Frame data{0x02, slot, 0x24, static_cast<std::uint8_t>(c >> 8),
                          static_cast<std::uint8_t>(c)};
        data.insert(data.end(), content.begin() + static_cast<long>(pos),
                    content.begin() + static_cast<long>(pos + c));
        data.push_back(0x03);
        frames.push_back(data);
    }
    frames.push_back({0x02, slot, 0x25, 0x03});
    return frames;
}

} // namespace tshb::test
