#pragma once

#include "service/frame_tap.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace svc {

// What `tshb --status` shows: the hub, its application, and every slot. Times are milliseconds
// since the epoch, 0 for never. The hub sends it as JSON; the client prints it as a table or
// passes the JSON on.
struct HubStatus {
    struct Slot {
        int slot = 0;
        std::string address; // the configured unit address text; "" no unit
        int unitState = 16;
        bool linkUp = false;
        std::int64_t sinceMs = 0; // the link's last change
        SlotCounts counts;
        // Bytes waiting for the unit: in its own link's queue (the HB7000 link's row for the
        // units behind it) and held behind its file transfer.
        std::uint64_t queuedBytes = 0;
        // The file transfer in progress; no name: none.
        std::string transferName;
        std::uint64_t transferSent = 0;
        std::uint64_t transferTotal = 0;
    };

    std::int64_t pid = 0;
    std::int64_t startedMs = 0;
    int role = 0;         // 0 Normal, 1 Backup Main, 2 Backup Slave
    int hubAddress = 128; // 128 active, 143 standby
    std::int64_t hubSinceMs = 0;
    std::string hubReason;
    // A Backup Slave's view of its main hub: online or not; nothing in the other roles.
    std::optional<bool> mainOnline;
    bool appConnected = false;
    std::string appPeer;
    std::int64_t appSinceMs = 0;
    std::vector<Slot> rows; // 17: 0..15 and 16, the HB7000 link
};

QByteArray StatusToJson(const HubStatus& status);
// Nothing when the text is not a status object.
std::optional<HubStatus> StatusFromJson(const QByteArray& json);
// The table of `tshb --status`: the hub, the application, then one row per configured slot.
std::string StatusTable(const HubStatus& status);

const char* RoleName(int role);
const char* UnitStateName(int state);

} // namespace svc
