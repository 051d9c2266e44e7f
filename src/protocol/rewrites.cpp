#include "rewrites.h"

#include <cstring>

namespace proto {

int WrapAmpersandFrame(std::uint8_t* frame, int len, int capacity) {
    constexpr int kDataStart = 5;
    constexpr int kSearchLast = 1028;
    if (frame == nullptr || len <= kDataStart || frame[2] != code::kAmpersand) {
        return 0;
    }
    // The data runs from index 5 to the first ETX there; only bytes of this frame are searched.
    const int last = len - 1 < kSearchLast ? len - 1 : kSearchLast;
    int etx = -1;
    for (int i = kDataStart; i <= last; ++i) {
        if (frame[i] == kEtx) {
            etx = i;
            break;
        }
    }
    // Without an ETX the data would be 1024 bytes: too long for a unit, like any other run of
    // more than 247 bytes.
    if (etx < 0) {
        return 0;
    }
    const int n = etx - kDataStart;
    const int wrapped = n + 9;
    if (n > kMaxWrappedData || wrapped > capacity) {
        return 0;
    }
    // STX, address, '&', byte 3, byte 4 stay; 64 1F n go in front of the data.
    std::memmove(frame + 8, frame + kDataStart, static_cast<std::size_t>(n));
    frame[5] = 0x64;
    frame[6] = 0x1F;
    frame[7] = static_cast<std::uint8_t>(n);
    frame[8 + n] = kEtx;
    return wrapped;
}

Frame LengthByteForm(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4 || frame[2] != code::kLengthByte) {
        return {};
    }
    Frame form;
    form.reserve(frame.size() + 1);
    form.insert(form.end(), frame.begin(), frame.begin() + 3);
    form.push_back(static_cast<std::uint8_t>((frame.size() - 4) & 0xFF));
    form.insert(form.end(), frame.begin() + 3, frame.end());
    return form;
}

} // namespace proto
