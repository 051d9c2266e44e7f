/*
 * Plays the hub device on top of Peer, which cuts the incoming frames and passes them to Answer()
 * on its I/O thread. The replies come from two 16-entry tables that other threads may change
 * meanwhile, so one mutex guards both. The same table frames can also be sent unasked.
 */
#include "rusim/hub_sim.h"

namespace rusim {

namespace {

constexpr int kUnits = 16;

// Moves the strings and the recorder out of c, so the caller's config must not be used for them
// afterwards.
PeerConfig ToPeerConfig(HubConfig& c) {
    PeerConfig p;
    p.name = c.name.empty() ? "hb7000" : std::move(c.name);
    p.address = std::move(c.address);
    p.port = c.port;
    p.echo = c.echo;
    p.recorder = std::move(c.recorder);
    return p;
}

bool IsUnit(int unit) {
    return unit >= 0 && unit < kUnits;
}

} // namespace

HubSim::HubSim(HubConfig config) : Peer(ToPeerConfig(config)) {
    m_states.fill(kHubUnitOffline);
}

HubSim::~HubSim() {
    Stop();
}

void HubSim::SetUnitState(int unit, std::uint8_t state) {
    if (IsUnit(unit)) {
        std::lock_guard lock(m_mutex);
        m_states[static_cast<std::size_t>(unit)] = state;
    }
}

// An out-of-range unit reads as 0, which differs from the offline default 0x10; the setter ignores
// such a unit.
std::uint8_t HubSim::UnitState(int unit) const {
    std::lock_guard lock(m_mutex);
    return IsUnit(unit) ? m_states[static_cast<std::size_t>(unit)] : 0;
}

void HubSim::SetStatusByte(int unit, std::uint8_t status) {
    if (IsUnit(unit)) {
        std::lock_guard lock(m_mutex);
        m_statusBytes[static_cast<std::size_t>(unit)] = status;
    }
}

std::uint8_t HubSim::StatusByte(int unit) const {
    std::lock_guard lock(m_mutex);
    return IsUnit(unit) ? m_statusBytes[static_cast<std::size_t>(unit)] : 0;
}

proto::Frame HubSim::StateTableFrame() const {
    std::lock_guard lock(m_mutex);
    return proto::UnitStateTableReply(m_states);
}

proto::Frame HubSim::StatusTableFrame() const {
    std::lock_guard lock(m_mutex);
    return proto::UnitStatusReply(m_statusBytes);
}

bool HubSim::SendStateTable() {
    // The table is copied under the mutex, which is free again before Send() waits for the I/O
    // thread. Holding it here could block that thread in Answer().
    return Send(StateTableFrame());
}
bool HubSim::SendStatusTable() {
    return Send(StatusTableFrame());
}

std::vector<proto::Frame> HubSim::Answer(const proto::Frame& frame) {
    const std::uint8_t address = frame[1];
    if (address == proto::kAddrHub && frame.size() == 4) {
        if (frame[2] == proto::code::kStatePoll) {
            return {StateTableFrame()};
        }
        if (frame[2] == proto::code::kStatusPoll) {
            return {StatusTableFrame()};
        }
        return {};
    }
    // Frames for the units behind the HB7000 carry the unit number in byte 1; the echo goes
    // back with the same number, as a unit's answer through the HB7000 would.
    if (IsEcho() && IsUnit(address)) {
        if (auto echo = EchoOf(address, frame)) {
            return {std::move(*echo)};
        }
    }
    // An empty list means no reply, as when EchoOf() declines a frame that is too long.
    return {};
}

} // namespace rusim
