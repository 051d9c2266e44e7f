#pragma once

#include <cstdint>
#include <vector>

namespace tshb::test {

// An application's question for the hub address ('C'), and the hub's two answers to it, byte for
// byte as they go over the wire.
inline const std::vector<std::uint8_t> kAskHubAddress{0x02, 0x8A, 0x43, 0x03};
inline const std::vector<std::uint8_t> kActiveReply{0x02, 0x8A, 0x11, 0x80, 0x03};
inline const std::vector<std::uint8_t> kStandbyReply{0x02, 0x8A, 0x11, 0x8F, 0x03};

} // namespace tshb::test
