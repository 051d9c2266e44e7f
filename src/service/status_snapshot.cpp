/*
 * Builds one HubStatus by combining the controller's live values with the times and reasons in its
 * StateRecord. Both are only read, and the result holds its own copies, so it can be encoded or
 * printed later without touching the controller.
 */
#include "service/status_snapshot.h"

#include "hub/tshb_dlg.h"
#include "units/client_socket.h"

#include <unistd.h>

namespace svc {

HubStatus TakeHubStatus(const CTSHBDlg& dlg) {
    const StateRecord& states = dlg.States();
    HubStatus status;
    status.pid = ::getpid();
    status.startedMs = states.StartedMs();
    status.role = dlg.GetHubRole();
    status.hubAddress = dlg.GetHubAddress();
    const StateRecord::HubAddress hub = states.GetHubAddress();
    status.hubSinceMs = hub.sinceMs;
    status.hubReason = hub.reason;
    const StateRecord::Application app = states.GetApplication();
    // Both sources must agree: a recorded application without a session in the controller shows as
    // not connected.
    status.appConnected = app.connected && dlg.FirstSession() != nullptr;
    status.appPeer = app.peer;
    status.appSinceMs = app.sinceMs;
    for (int slot = 0; slot < StateRecord::kSlots; ++slot) {
        HubStatus::Slot s;
        s.slot = slot;
        s.address = dlg.GetUnitAddress(slot);
        s.unitState = dlg.GetUnitState(slot);
        s.linkUp = dlg.IsUnitLinkUp(slot);
        // A unit behind the HB7000 has no link of its own: its link is the HB7000's.
        const int serving = slot < 16 && dlg.IsViaHub(slot) ? 16 : slot;
        // For slot 3 behind the HB7000, `serving` is 16, so the row shows when the HB7000's link
        // last changed.
        s.sinceMs = states.GetLink(serving).sinceMs;
        s.counts = dlg.Frames().Counts(slot);
        const SlotOutbox& box = dlg.Outbox(slot);
        s.queuedBytes = box.HeldBytes();
        // Only a slot with its own link adds that link's queue. The shared HB7000 queue is thus
        // counted once, in row 16, and slot 3 shows just its held bytes.
        if (serving == slot)
            if (const auto link = dlg.GetLink(slot))
                s.queuedBytes += static_cast<std::uint64_t>(link->QueuedBytes());
        const SlotOutbox::Progress transfer = box.GetProgress();
        s.transferName = transfer.name;
        s.transferSent = transfer.sent;
        s.transferTotal = transfer.total;
        status.rows.push_back(std::move(s));
    }
    return status;
}

} // namespace svc
