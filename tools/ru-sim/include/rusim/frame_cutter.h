#pragma once

#include <cstdint>
#include <protocol/frames.h>
#include <span>

namespace rusim {

// The longest frame a peer takes from the hub. The hub assembles application frames in a
// 2048-byte buffer, so it never relays a longer one.
inline constexpr int kMaxHubFrame = 2048;

// Where a frame that the hub sends to a unit (or to the HB7000) ends, for the frame at
// buffered[0] (an STX). Most frames reach a unit as the application sent them, so the
// application length rules apply, except for the three forms that the hub itself makes:
// - the local address frame 02 s 27 n text 03 (5 + byte 3), whose code the application rules
//   read as a 4-byte frame;
// - the rewritten '&' frame 02 s 26 b3 b4 64 1F n data 03 (9 + byte 7);
// - the length-byte form of '2', 02 s 32 n data 03, where n holds the low 8 bits of the data
//   count: 5 + n + 256 k for the first k whose last byte is ETX.
// Returns 0 while the frame is incomplete, and a value above kMaxHubFrame for a frame that can
// never be taken (the caller then drops what it has buffered).
int HubFrameLength(std::span<const std::uint8_t> buffered);

} // namespace rusim
