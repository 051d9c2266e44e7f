/*
 * Builds outgoing command frames as byte vectors. Frames with a plain body or none go through one
 * shared builder, while those that carry a count or length field are laid out by hand. Input over
 * a size limit gives an empty vector, so callers must check for that before sending.
 */
#include "frames.h"

#include <algorithm>
#include <array>

namespace proto {
namespace {

std::uint8_t Byte(std::size_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// STX, address, code, body, ETX.
Frame Build(std::uint8_t address, std::uint8_t code, std::span<const std::uint8_t> body) {
    Frame frame;
    // The 4 extra bytes are STX, address, code and ETX.
    frame.reserve(body.size() + 4);
    frame.push_back(kStx);
    frame.push_back(address);
    frame.push_back(code);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(kEtx);
    return frame;
}

Frame Short(std::uint8_t address, std::uint8_t code) {
    return Build(address, code, {});
}

} // namespace

Frame HubReply(std::uint8_t code, std::span<const std::uint8_t> body) {
    // The longest reply is therefore 128 bytes: 124 of body and 4 around it.
    if (body.size() > kMaxReplyBody) {
        return {};
    }
    return Build(kAddrHub, code, body);
}

Frame UnitStateTableReply(std::span<const std::uint8_t, 16> states) {
    // The table is led by one byte 16, as in the HB7000's own code-16 frame.
    std::array<std::uint8_t, 17> body{};
    // This 16 is body data that happens to equal the command code, so the value appears twice in a
    // row. The body is 17 bytes and the frame 21, the fixed length the unit table gives for code
    // 16.
    body[0] = code::kStateTable;
    std::copy(states.begin(), states.end(), body.begin() + 1);
    return HubReply(code::kStateTable, body);
}

// The active/standby marker travels in the body; byte 1 stays 138 in either state.
Frame HubAddressReply(std::uint8_t hubAddress) {
    const std::uint8_t body[] = {hubAddress};
    return HubReply(code::kHubAddress, body);
}

Frame IdentityReply() {
    const std::uint8_t body[] = {'B'};
    return HubReply(code::kIdentity, body);
}

Frame UnitStatusReply(std::span<const std::uint8_t, 16> statusBytes) {
    // Unlike the state table, no lead byte goes in front: 16 status bytes plus 4 make the 20 bytes
    // expected for code 20 on the HB7000 link.
    return HubReply(code::kStatusBytes, statusBytes);
}

Frame UnitConnected(std::uint8_t slot) {
    return Short(slot, code::kUnitConnected);
}

Frame FileSent(std::uint8_t slot) {
    return Short(slot, code::kFileSent);
}

Frame FileHeader(std::uint8_t slot, std::uint32_t length, std::span<const std::uint8_t> name) {
    // The name's size is sent in a single byte, so 256 would be written as 0 and the receiver
    // would misplace the frame's end.
    if (name.size() > kMaxFileName) {
        return {};
    }
    Frame frame;
    frame.reserve(name.size() + 8);
    frame.push_back(kStx);
    frame.push_back(slot);
    frame.push_back(code::kFileHeader);
    // Only the low three bytes of the length fit the header.
    frame.push_back(Byte(length >> 16));
    // A length of 70000 (0x011170) is sent as 01 11 70.
    frame.push_back(Byte(length >> 8));
    frame.push_back(Byte(length));
    frame.push_back(Byte(name.size()));
    frame.insert(frame.end(), name.begin(), name.end());
    frame.push_back(kEtx);
    return frame;
}

Frame FileData(std::uint8_t slot, std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() > kMaxFileChunk) {
        return {};
    }
    Frame frame;
    frame.reserve(data.size() + 6);
    frame.push_back(kStx);
    frame.push_back(slot);
    frame.push_back(code::kFileData);
    // High byte first: a full chunk of 1024 is sent as 4, 0, and the frame is 1030 bytes long, as
    // the code-36 rule computes it (6 + 256 * 4 + 0).
    frame.push_back(Byte(data.size() >> 8));
    frame.push_back(Byte(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kEtx);
    return frame;
}

Frame FileEnd(std::uint8_t slot) {
    return Short(slot, code::kFileEnd);
}

Frame LinkGreeting(std::uint8_t slot) {
    return Short(slot, code::kLinkGreeting);
}

Frame LocalAddress(std::uint8_t slot, std::string_view dottedIp) {
    // The text size also has to fit one count byte; 11 characters make a 16-byte frame.
    if (dottedIp.size() > 255) {
        return {};
    }
    Frame frame;
    frame.reserve(dottedIp.size() + 5);
    frame.push_back(kStx);
    frame.push_back(slot);
    frame.push_back(code::kLocalAddress);
    frame.push_back(Byte(dottedIp.size()));
    frame.insert(frame.end(), dottedIp.begin(), dottedIp.end());
    frame.push_back(kEtx);
    return frame;
}

Frame UnitNumberQuery() {
    // Byte 1 is a fixed 1 here, not the slot of the unit being asked.
    return Short(1, code::kUnitNumber);
}

Frame HubStatePoll() {
    return Short(kAddrHub, code::kStatePoll);
}

Frame HubStatusPoll() {
    return Short(kAddrHub, code::kStatusPoll);
}

} // namespace proto
