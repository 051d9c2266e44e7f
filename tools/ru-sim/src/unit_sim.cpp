/*
 * Simulates a unit on top of Peer, whose I/O thread passes each cut frame to Answer, which picks
 * the reply by the code in byte 2; SendStatus sends the same status frame unasked.
 */
#include "rusim/unit_sim.h"

namespace rusim {

namespace {

// Moves only the strings and the recorder out of c, so the constructor can still read the plain
// fields afterwards.
PeerConfig ToPeerConfig(UnitConfig& c) {
    PeerConfig p;
    p.name = c.name.empty() ? "unit" + std::to_string(c.unitNumber) : std::move(c.name);
    p.address = std::move(c.address);
    p.port = c.port;
    p.echo = c.echo;
    p.recorder = std::move(c.recorder);
    return p;
}

} // namespace

UnitSim::UnitSim(UnitConfig config)
    : Peer(ToPeerConfig(config)), m_unitNumber(config.unitNumber),
      m_unansweredNumberQueries(config.unansweredNumberQueries), m_status(config.status),
      m_autoStatus(config.autoStatus) {}

// Ends the I/O thread while this object is still whole, since that thread calls Answer and uses
// the members here.
UnitSim::~UnitSim() {
    Stop();
}

proto::Frame UnitSim::StatusFrame() const {
    return proto::Frame{proto::kStx, m_unitNumber, proto::code::kStatusBytes, Status(),
                        proto::kEtx};
}

bool UnitSim::SendStatus() {
    return Send(StatusFrame());
}

std::vector<proto::Frame> UnitSim::Answer(const proto::Frame& frame) {
    switch (frame[2]) {
    case proto::code::kUnitNumber: {
        // Each accepted connection counts its queries afresh.
        if (const int connection = AcceptCount(); connection != m_queriedConnection) {
            m_queriedConnection = connection;
            m_numberQueries = 0;
        }
        // With a limit of 2, a connection's first two queries get nothing and the third is
        // answered.
        if (++m_numberQueries <= m_unansweredNumberQueries)
            return {};
        // The scan's unit number query: byte 1 of the answer is what it reads.
        return {proto::Frame{proto::kStx, m_unitNumber, proto::code::kUnitNumber, proto::kEtx}};
    }
    case proto::code::kLocalAddress:
        if (IsAutoStatus()) {
            return {StatusFrame()};
        }
        return {};
    default:
        break;
    }
    if (IsEcho()) {
        if (auto echo = EchoOf(m_unitNumber, frame)) {
            return {std::move(*echo)};
        }
    }
    return {};
}

} // namespace rusim
