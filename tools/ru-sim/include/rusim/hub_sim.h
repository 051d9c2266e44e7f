#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <rusim/peer.h>
#include <string>

namespace rusim {

inline constexpr std::uint8_t kHubUnitOnline = 0x30;  // '0': the HB7000 has the unit online
inline constexpr std::uint8_t kHubUnitOffline = 0x10; // what the HB7000 reports for no unit

struct HubConfig {
    std::string address;
    std::uint16_t port = kHubPort;
    bool echo = false;
    std::string name = "hb7000";
    std::shared_ptr<Recorder> recorder{};
};

// A simulated HB7000 hardware hub, which carries the frames of the units behind it:
// - the state poll 02 8A 2A 03 is answered with 02 8A 10 10 s0..s15 03 (21 bytes, the unit
//   states);
// - the status poll 02 8A 30 03 with 02 8A 14 b0..b15 03 (20 bytes, the status bytes);
// - in echo mode a frame for a unit behind it (byte 1 = 0..15) is answered with its code-27
//   wrapper carrying that unit number, 02 u 1B n <frame> 03.
class HubSim final : public Peer {
public:
    explicit HubSim(HubConfig config);
    ~HubSim() override;

    // Unit i (0..15) as the state table reports it; 0x30 means online. Default 0x10.
    void SetUnitState(int unit, std::uint8_t state);
    std::uint8_t UnitState(int unit) const;
    // Status byte of unit i (0..15). Default 0.
    void SetStatusByte(int unit, std::uint8_t status);
    std::uint8_t StatusByte(int unit) const;

    proto::Frame StateTableFrame() const;
    proto::Frame StatusTableFrame() const;
    // Send a table now, as if polled; false without a connection.
    bool SendStateTable();
    bool SendStatusTable();

private:
    std::vector<proto::Frame> Answer(const proto::Frame& frame) override;

    mutable std::mutex m_mutex;
    std::array<std::uint8_t, 16> m_states;
    std::array<std::uint8_t, 16> m_statusBytes{};
};

} // namespace rusim
