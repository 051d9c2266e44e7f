#pragma once

#include "frames.h"

#include <cstdint>
#include <span>

// The two rewrites the hub applies to application frames on their way to a unit.
namespace proto {

// The largest '&' frame a unit takes after the rewrite, and so the most data bytes it can carry.
inline constexpr int kMaxWrappedFrame = 256;
inline constexpr int kMaxWrappedData = kMaxWrappedFrame - 9;

// Rewrites the '&' frame frame[0 .. len-1] in place, in a buffer of capacity bytes:
// STX, address, '&', byte 3, byte 4, 64, 1F, n, the n data bytes up to the first ETX at index 5
// or later, ETX. Returns the new length n + 9.
// Returns 0 and leaves the buffer untouched when frame[2] is not '&', when no ETX ends the data,
// when the data would not fit in a 256-byte frame (more than 247 bytes: such a frame is dropped)
// or when capacity is too small for the result.
int WrapAmpersandFrame(std::uint8_t* frame, int len, int capacity);

// The length-byte form of a '2' frame of len bytes: STX, address, '2', the low 8 bits of len - 4
// (the data count), then frame[3 ..] (data and ETX); len + 1 bytes. A frame shorter than 4 bytes
// or with another code gives an empty frame.
Frame LengthByteForm(std::span<const std::uint8_t> frame);

} // namespace proto
