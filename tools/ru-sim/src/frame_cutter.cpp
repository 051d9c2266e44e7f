#include "rusim/frame_cutter.h"

#include <protocol/frame_rules.h>

namespace rusim {

namespace {

// A peer never waits for more than this many bytes of one '2' frame: the hub cuts '2' frames
// from applications at 1028 bytes at most and adds one length byte.
constexpr std::size_t kMaxLengthByteForm = 1029;

int LengthByteFormLength(std::span<const std::uint8_t> buffered) {
    const std::size_t low = buffered[3];
    for (std::size_t length = 5 + low; length <= kMaxLengthByteForm; length += 256) {
        if (buffered.size() < length) {
            return 0;
        }
        if (buffered[length - 1] == proto::kEtx) {
            return static_cast<int>(length);
        }
    }
    // No ETX where a count could end the frame: take the shortest reading, which the caller
    // drops for its missing ETX.
    return static_cast<int>(5 + low);
}

} // namespace

int HubFrameLength(std::span<const std::uint8_t> buffered) {
    if (buffered.size() < static_cast<std::size_t>(proto::kMinFrameLength)) {
        return 0;
    }
    std::size_t length = 0;
    switch (buffered[2]) {
    case proto::code::kLocalAddress:
        // An IPv4 address has at least 7 characters; a count of 3 would be the ETX of a bare
        // 4-byte frame, which is what the application rules make of this code.
        if (buffered[3] == proto::kEtx) {
            length = 4;
        } else {
            length = 5 + std::size_t{buffered[3]};
        }
        break;
    case proto::code::kAmpersand:
        if (buffered.size() < 8) {
            return 0;
        }
        length = 9 + std::size_t{buffered[7]};
        break;
    case proto::code::kLengthByte:
        return LengthByteFormLength(buffered);
    default:
        return proto::ApplicationFrameLength(buffered);
    }
    return buffered.size() < length ? 0 : static_cast<int>(length);
}

} // namespace rusim
