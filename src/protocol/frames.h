#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Command frames: STX, address byte, command code, body, ETX. No checksum, no escaping; where a
// frame ends follows from its command code (frame_rules.h).
namespace proto {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;

// Address byte values (byte 1).
inline constexpr std::uint8_t kAddrHub = 0x8A;       // 138: the hub itself
inline constexpr std::uint8_t kAddrBroadcast = 0xEF; // 239: all sixteen unit slots

// Hub address: the active/standby marker carried in the body of the code-17 reply.
inline constexpr std::uint8_t kHubActive = 0x80;
inline constexpr std::uint8_t kHubStandby = 0x8F;

// Unit states of a slot.
inline constexpr int kStateNoLink = 16;
inline constexpr int kStateUp = 48;        // '0': connected and relaying
inline constexpr int kStateSuspended = 32; // ' ': relaying suspended by hub command ','
inline constexpr int kStateSeenByHub = 80; // 'P': also reported by the HB7000

// Command codes the hub interprets or produces.
namespace code {
inline constexpr std::uint8_t kStateTable = 16;    // 0x10: unit state table
inline constexpr std::uint8_t kLinkGreeting = 17;  // 0x11, to a unit
inline constexpr std::uint8_t kHubAddress = 17;    // 0x11, the hub's reply to 'C'
inline constexpr std::uint8_t kIdentity = 19;      // 0x13
inline constexpr std::uint8_t kStatusBytes = 20;   // 0x14
inline constexpr std::uint8_t kUnitConnected = 23; // 0x17
inline constexpr std::uint8_t kFileHeader = 35;    // '#'
inline constexpr std::uint8_t kFileData = 36;      // '$'
inline constexpr std::uint8_t kFileEnd = 37;       // '%'
inline constexpr std::uint8_t kAmpersand = 38;     // '&'
inline constexpr std::uint8_t kLocalAddress = 39;  // 0x27
inline constexpr std::uint8_t kFileRequest = 40;   // '('
inline constexpr std::uint8_t kFileSent = 41;      // ')'
inline constexpr std::uint8_t kStatePoll = 42;     // '*'
inline constexpr std::uint8_t kPassOn = 43;        // '+'
inline constexpr std::uint8_t kSuspend = 44;       // ','
inline constexpr std::uint8_t kResume = 45;        // '-'
inline constexpr std::uint8_t kWhoAreYou = 47;     // '/'
inline constexpr std::uint8_t kStatusPoll = 48;    // '0'
inline constexpr std::uint8_t kUnitNumber = 49;    // '1'
inline constexpr std::uint8_t kLengthByte = 50;    // '2'
inline constexpr std::uint8_t kGoActive = 65;      // 'A'
inline constexpr std::uint8_t kGoStandby = 66;     // 'B'
inline constexpr std::uint8_t kAskHubAddress = 67; // 'C'
} // namespace code

// Limits of the frames the hub builds.
inline constexpr std::size_t kMaxReplyBody = 124;
inline constexpr std::size_t kMaxFileChunk = 1024;
inline constexpr std::size_t kMaxFileName = 255;

using Frame = std::vector<std::uint8_t>;

// Hub replies to applications: STX, 138, code, body, ETX. A body of more than 124 bytes is
// refused with an empty frame.
Frame HubReply(std::uint8_t code, std::span<const std::uint8_t> body);
// 02 8A 10 10 s0..s15 03 (21 bytes).
Frame UnitStateTableReply(std::span<const std::uint8_t, 16> states);
// 02 8A 11 a 03, a being 0x80 (active) or 0x8F (standby).
Frame HubAddressReply(std::uint8_t hubAddress);
// 02 8A 13 42 03.
Frame IdentityReply();
// 02 8A 14 b0..b15 03 (20 bytes).
Frame UnitStatusReply(std::span<const std::uint8_t, 16> statusBytes);

// To applications, with the slot in byte 1.
Frame UnitConnected(std::uint8_t slot); // 02 s 17 03
Frame FileSent(std::uint8_t slot);      // 02 s 29 03

// File frames to a unit. The header carries the low three bytes of the length, high first; a
// name of more than 255 bytes is refused with an empty frame.
Frame FileHeader(std::uint8_t slot, std::uint32_t length, std::span<const std::uint8_t> name);
// 02 s 24 cH cL data 03; 1 to 1024 data bytes, anything else is refused with an empty frame.
Frame FileData(std::uint8_t slot, std::span<const std::uint8_t> data);
Frame FileEnd(std::uint8_t slot); // 02 s 25 03

// Handshake of a unit link coming up.
Frame LinkGreeting(std::uint8_t slot); // 02 s 11 03
// 02 s 27 n text 03: the hub's own IPv4 address on that connection as dotted text. Text of more
// than 255 bytes is refused with an empty frame.
Frame LocalAddress(std::uint8_t slot, std::string_view dottedIp);
// 02 01 31 03: asks a unit found by the scan for its unit number.
Frame UnitNumberQuery();

// To the HB7000 itself.
Frame HubStatePoll();  // 02 8A 2A 03
Frame HubStatusPoll(); // 02 8A 30 03

} // namespace proto
