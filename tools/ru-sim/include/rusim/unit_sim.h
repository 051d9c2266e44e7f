#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <rusim/peer.h>
#include <string>

namespace rusim {

struct UnitConfig {
    std::string address;
    std::uint16_t port = kUnitPort;
    std::uint8_t unitNumber = 0; // 0..15, what the unit reports as its own number
    std::uint8_t status = 0x30;  // the byte of its status frame (code 20)
    bool echo = false;
    bool autoStatus = false; // send the status frame when the hub's local address frame arrives
    // The first this many unit number queries of each connection go unanswered (a unit slow to
    // come up, which the scan's repeated query still finds).
    int unansweredNumberQueries = 0;
    std::string name{}; // empty: "unit<unitNumber>"
    std::shared_ptr<Recorder> recorder{};
};

// A simulated RU unit. It sends nothing by itself, apart from:
// - the unit number query 02 xx 31 03 is answered with 02 <unit number> 31 03 (but for the first
//   unansweredNumberQueries of each connection);
// - with auto status, the local address frame 02 s 27 n text 03 is answered with the status
//   frame 02 <unit number> 14 <status> 03;
// - in echo mode every other frame of at most 255 bytes is answered with its code-27 wrapper
//   02 <unit number> 1B n <frame> 03.
class UnitSim final : public Peer {
public:
    explicit UnitSim(UnitConfig config);
    ~UnitSim() override;

    std::uint8_t UnitNumber() const { return m_unitNumber; }
    std::uint8_t Status() const { return m_status.load(); }
    void SetStatus(std::uint8_t status) { m_status.store(status); }
    bool IsAutoStatus() const { return m_autoStatus.load(); }
    void SetAutoStatus(bool on) { m_autoStatus.store(on); }

    // 02 <unit number> 14 <status> 03.
    proto::Frame StatusFrame() const;
    // Sends the status frame now; false without a connection.
    bool SendStatus();

private:
    std::vector<proto::Frame> Answer(const proto::Frame& frame) override;

    const std::uint8_t m_unitNumber;
    const int m_unansweredNumberQueries;
    std::atomic<std::uint8_t> m_status;
    std::atomic<bool> m_autoStatus;
    // The I/O thread's own: the connection the queries were counted on, and how many came.
    int m_queriedConnection = 0;
    int m_numberQueries = 0;
};

} // namespace rusim
