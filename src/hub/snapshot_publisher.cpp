/*
 * Copies the controller's state into one snapshot and puts it on a board for other threads. A
 * reader's question raises a flag and posts a take to the UI thread; the take lowers the flag,
 * reads the controller and publishes. The asking thread itself never touches the controller.
 */
#include "hub/snapshot_publisher.h"

#include "hub/tshb_dlg.h"
#include "platform/ui_thread.h"
#include "protocol/slots.h"
#include "units/client_socket.h"

#include <unistd.h>

svc::HubSnapshot TakeHubSnapshot(const CTSHBDlg& dlg) {
    const svc::StateRecord& states = dlg.States();
    svc::HubSnapshot snapshot;
    svc::HubStatus& status = snapshot.status;
    status.pid = ::getpid();
    status.startedMs = states.StartedMs();
    status.role = dlg.GetHubRole();
    status.hubAddress = dlg.GetHubAddress();
    const svc::StateRecord::HubAddress hub = states.GetHubAddress();
    status.hubSinceMs = hub.sinceMs;
    status.hubReason = hub.reason;
    const svc::StateRecord::Application app = states.GetApplication();
    // Needs a live session besides the record; peer and time are copied either way, so they may be
    // set while this is false.
    status.appConnected = app.connected && dlg.FirstSession() != nullptr;
    status.appPeer = app.peer;
    status.appSinceMs = app.sinceMs;
    snapshot.mainOnline = dlg.IsMainOnline();
    if (status.role == CTSHBDlg::kRoleBackupSlave)
        status.mainOnline = snapshot.mainOnline;
    for (int slot = 0; slot < svc::HubSnapshot::kSlots; ++slot) {
        svc::HubStatus::Slot s;
        s.slot = slot;
        s.address = dlg.GetUnitAddress(slot);
        s.unitState = dlg.GetUnitState(slot);
        s.linkUp = dlg.IsUnitLinkUp(slot);
        // A unit behind the HB7000 has no link of its own: its link is the HB7000's.
        const int serving = proto::ServingLink(slot, dlg.IsViaHub(slot));
        s.sinceMs = states.GetLink(serving).sinceMs;
        s.counts = dlg.Frames().Counts(slot);
        svc::HubSnapshot::Link& link = snapshot.links.at(static_cast<std::size_t>(slot));
        link.configured = dlg.HasUnitAddress(slot);
        if (const auto own = dlg.GetLink(slot))
            link.queuedBytes = own->QueuedBytes();
        const SlotOutbox& box = dlg.Outbox(slot);
        s.queuedBytes = box.HeldBytes();
        // With 300 bytes held and 200 in the slot's own link, the row shows 500; served through
        // another slot it shows 300, and the 200 stay in link.queuedBytes.
        if (serving == slot)
            s.queuedBytes += static_cast<std::uint64_t>(link.queuedBytes);
        // One copy, so name, sent and total belong together.
        const SlotOutbox::Progress transfer = box.GetProgress();
        s.transferName = transfer.name;
        s.transferSent = transfer.sent;
        s.transferTotal = transfer.total;
        status.rows.push_back(std::move(s));
    }
    return snapshot;
}

SnapshotPublisher::SnapshotPublisher(const CTSHBDlg& dlg) : m_dlg(dlg) {
    // The capture must stay weak: a shared one would keep the count up and expired() would never
    // be true.
    m_board.SetAsk([this, lifetime = std::weak_ptr<int>(m_lifetime)] {
        if (m_asked.exchange(true))
            return;
        plat::UiThread::Post([this, lifetime] {
            if (lifetime.expired())
                return;
            // Cleared before the take: a reader that asks from here on sees a take that
            // starts after its question.
            m_asked.store(false);
            Publish();
        });
    });
    // Fills the board before the first question.
    Publish();
}

SnapshotPublisher::~SnapshotPublisher() = default;

std::shared_ptr<const svc::HubSnapshot> SnapshotPublisher::Publish() {
    m_board.Publish(TakeHubSnapshot(m_dlg));
    return m_board.Latest();
}
