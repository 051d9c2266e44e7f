#pragma once

#include "service/frame_tap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svc {

// `tshb --monitor --pcap FILE`: the frames the hub passes as a capture that Wireshark and tshark
// read (dist/wireshark/tshb.lua names their fields). A classic pcap file, microsecond times,
// link type LINKTYPE_USER0 (147, free for private use): every reader takes it, also from a pipe,
// and the per-packet header below makes slot and way fields of their own that a display filter
// selects on ("tshb.slot == 3"), which a pcapng comment would only show as text.
//
// Each packet is a 4-byte capture header, then the frame's bytes as they passed:
//   byte 0  kCaptureVersion
//   byte 1  the way (FrameWay: 0 app->unit, 1 unit->app, 2 app->hub, 3 hub reply, 4 HB7000 poll)
//   byte 2  the slot: 0..15 a unit, 16 the HB7000 link, kCaptureHubItself, kCaptureNoSlot
//   byte 3  0
inline constexpr std::uint32_t kPcapLinkType = 147;
inline constexpr std::uint8_t kCaptureVersion = 1;
inline constexpr std::uint8_t kCaptureHubItself = 0xFF;
inline constexpr std::uint8_t kCaptureNoSlot = 0xFE;
inline constexpr std::size_t kCaptureHeadBytes = 4;
inline constexpr std::uint32_t kPcapSnapLength = 65535;

// The file's 24-byte header, in this machine's byte order (readers take either).
std::string PcapFileHeader();
// One packet: its 16-byte record header (time, lengths) and its data.
std::string PcapRecord(const PassedFrame& frame);

// A frame read back from a monitor line (MonitorLine), with the day the time of day belongs to
// taken as the one that puts it nearest to nowUs: the lines come as the frames pass.
struct MonitorFrame {
    std::int64_t timeUs = 0;
    int slot = FrameTap::kNoSlot;
    FrameWay way = FrameWay::kAppToUnit;
    std::vector<std::uint8_t> bytes;

    PassedFrame Passed() const;
};
// Nothing for a line that is not a frame's (the line that tells of lost lines, say).
std::optional<MonitorFrame> ParseMonitorLine(std::string_view line, std::int64_t nowUs);

} // namespace svc
