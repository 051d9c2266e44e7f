#pragma once

#include "protocol/slots.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace svc {

// The hub's state changes as they happen, with their times (milliseconds since the epoch):
// unit links up and down, the application in and out, active and standby with the reason. The
// status reads it; a headless hub also tells each change on stderr. Links and the application
// change on the UI thread, active/standby also on the session's thread (hub commands 'A'/'B').
class StateRecord final {
public:
    static constexpr int kSlots = proto::kLinkSlots;

    struct Link {
        bool up = false;
        std::int64_t sinceMs = 0; // 0: never up or down since the hub started
    };
    struct Application {
        bool connected = false;
        std::string peer; // "address:port"
        std::int64_t sinceMs = 0;
    };
    struct HubAddress {
        int address = 0; // 128 active, 143 standby, 0 not yet known
        std::string reason;
        std::int64_t sinceMs = 0;
    };

    StateRecord();

    void LinkUp(int slot, std::string_view unitAddress);
    // Nothing happens for a slot whose link was not up (a connect that failed).
    void LinkDown(int slot);
    // fd: the accepted session's socket, for the peer's address and port.
    void ApplicationIn(int fd);
    void ApplicationOut();
    // Recorded (and told) only when the hub address changes.
    void HubAddressChanged(int address, std::string_view reason);
    // A Backup Slave's view of its main hub as its supervisor reports it: 1 online, 0 offline,
    // -1 not watched. Told only when it changes between online and offline.
    void MainHubState(int state);

    Link GetLink(int slot) const;
    Application GetApplication() const;
    HubAddress GetHubAddress() const;
    std::int64_t StartedMs() const { return m_startedMs; }

private:
    mutable std::mutex m_mutex; // guards everything below but m_startedMs
    std::array<Link, kSlots> m_links{};
    Application m_application;
    HubAddress m_hubAddress;
    int m_mainHubState = -1;
    const std::int64_t m_startedMs;
};

} // namespace svc
