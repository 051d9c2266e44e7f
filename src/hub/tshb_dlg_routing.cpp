// Routing of application frames to the units, and of unit frames to the applications.
#include "appserver/server_socket.h"
#include "hub/tshb_dlg.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "protocol/command_buffer.h"
#include "protocol/frames.h"
#include "protocol/rewrites.h"
#include "units/client_socket.h"

#include <array>
#include <vector>

namespace {

constexpr std::uint8_t kCodeFile = 40;      // '('
constexpr std::uint8_t kCodeAmpersand = 38; // '&'
constexpr std::uint8_t kCodeTwo = 50;       // '2'
// An '&' frame rewritten must stay within 256 bytes.
constexpr int kAmpersandCapacity = 256;

} // namespace

bool CTSHBDlg::RecheckApplicationFrame(CCommand_Buffer& check, const std::uint8_t* frame, int len) {
    check.Fill(frame, len);
    check.SkipToStx();
    const int n = check.ApplicationFrameEnd();
    return n > 0 && check.Data()[n - 1] == proto::kEtx;
}

void CTSHBDlg::RouteApplicationFrame(unsigned address, const std::uint8_t* frame, int len) {
    if (len <= 0 || frame == nullptr)
        return;
    if (address == proto::kAddrHub) {
        m_frames.Pass(-1, svc::FrameWay::kAppToHub, frame, len);
        HandleHubCommand(frame, len); // served in standby too
        return;
    }
    if (GetHubAddress() == proto::kHubStandby) {
        m_counters.Dropped(svc::FrameDrop::kUnrouted);
        return;
    }
    if (len < 4)
        return;
    const std::uint8_t code = frame[2];

    if (address == proto::kAddrBroadcast) {
        CCommand_Buffer check;
        if (!RecheckApplicationFrame(check, frame, len))
            return;
        std::vector<std::uint8_t> copy(frame, frame + len);
        if (code == kCodeFile) {
            for (int slot = 0; slot < 16; ++slot) {
                if (!IsUnitLinkUp(slot) && !m_outbox[static_cast<std::size_t>(slot)].IsBusy()) {
                    CountFile(slot, svc::FileResult::kRefused); // no link would take its header
                    continue;
                }
                check.SetAddress(static_cast<std::uint8_t>(slot));
                check.CopyOut(copy.data(), len);
                OnFileRequest(slot, copy.data(), len);
            }
        } else if (code == kCodeAmpersand) {
            copy.resize(static_cast<std::size_t>(std::max(len, kAmpersandCapacity)));
            const int d = WrapAmpersandFrame(copy.data(), len, kAmpersandCapacity);
            if (d <= 0)
                m_counters.Dropped(svc::FrameDrop::kOversized);
            else
                for (int slot = 0; slot < 16; ++slot) {
                    copy[1] = static_cast<std::uint8_t>(slot);
                    DeliverToSlot(slot, copy.data(), d);
                    if (IsUnitLinkUp(slot))
                        SetSlowProbeDue(slot, true);
                }
        } else if (code == kCodeTwo) {
            proto::Frame form = proto::LengthByteForm({frame, static_cast<std::size_t>(len)});
            for (int slot = 0; slot < 16; ++slot) {
                form[1] = static_cast<std::uint8_t>(slot);
                DeliverToSlot(slot, form.data(), static_cast<int>(form.size()));
            }
        } else {
            for (int slot = 0; slot < 16; ++slot) {
                check.SetAddress(static_cast<std::uint8_t>(slot));
                check.CopyOut(copy.data(), len);
                DeliverToSlot(slot, copy.data(), len);
            }
        }
        return;
    }

    const int slot = static_cast<int>(address);
    // Frames of these three codes may go to the HB7000 itself; others only to a unit.
    const bool toHb7000Too = code == kCodeFile || code == kCodeAmpersand || code == kCodeTwo;
    if (slot > (toHb7000Too ? kSlotHub : 15)) {
        m_counters.Dropped(svc::FrameDrop::kUnrouted);
        return;
    }
    if (code == kCodeFile) {
        OnFileRequest(slot, frame, len);
    } else if (code == kCodeAmpersand) {
        std::vector<std::uint8_t> copy(frame, frame + len);
        copy.resize(static_cast<std::size_t>(std::max(len, kAmpersandCapacity)));
        // A frame whose rewrite would pass 256 bytes is dropped.
        const int d = WrapAmpersandFrame(copy.data(), len, kAmpersandCapacity);
        if (d <= 0) {
            m_counters.Dropped(svc::FrameDrop::kOversized);
        } else {
            SendToAddressedUnit(slot, copy.data(), d);
            if (slot < 16 && IsUnitLinkUp(slot))
                SetSlowProbeDue(slot, true);
        }
    } else if (code == kCodeTwo) {
        proto::Frame form = proto::LengthByteForm({frame, static_cast<std::size_t>(len)});
        form[1] = static_cast<std::uint8_t>(slot);
        SendToAddressedUnit(slot, form.data(), static_cast<int>(form.size()));
    } else {
        SendToAddressedUnit(slot, frame, len);
    }
}

void CTSHBDlg::SendToAddressedUnit(int slot, const std::uint8_t* data, int len) {
    if (!HasUnitAddress(slot)) {
        m_counters.Dropped(svc::FrameDrop::kUnrouted);
        return;
    }
    DeliverToSlot(slot, data, len);
}

// Asked on the UI thread before it routes a frame itself. Routing waits only when the queue the
// frame would join is full: the queue of the link that serves its slot, or what is held behind
// that slot's file transfer. Such a frame goes to the session's worker, which waits until that
// queue has drained below half while the application's socket is not read; every other frame,
// a file request and hub commands included, is routed at once. A broadcast goes into every
// slot's queue; a ',' or '-' joins its slot's transfer while one runs, else the HB7000's link.
bool CTSHBDlg::RoutingMayWait(unsigned address, const std::uint8_t* frame, int len) {
    if (frame == nullptr || len < 3)
        return false;
    if (address == proto::kAddrHub) {
        const bool slotCommand =
            len > 3 && (frame[2] == proto::code::kSuspend || frame[2] == proto::code::kResume);
        if (slotCommand && frame[3] <= kSlotHub) {
            const SlotOutbox& box = m_outbox[frame[3]];
            if (box.IsBusy())
                return !box.HasRoomFor(static_cast<std::size_t>(len));
        }
        const auto link = m_links.Get(kSlotHub);
        return link && !link->HasRoomFor(len);
    }
    if (GetHubAddress() == proto::kHubStandby)
        return false; // dropped
    if (address == proto::kAddrBroadcast)
        return !BroadcastFitsNow(frame, len);
    if (address > kSlotHub)
        return false; // dropped
    return !SlotHasRoomFor(static_cast<int>(address), CopyLength(frame, len));
}

int CTSHBDlg::CopyLength(const std::uint8_t* frame, int len) {
    if (frame[2] == kCodeTwo)
        return len + 1; // the length byte
    if (frame[2] == kCodeAmpersand)
        return std::max(len, kAmpersandCapacity); // at most, once wrapped
    return len;
}

bool CTSHBDlg::SlotHasRoomFor(int slot, int bytes) const {
    const SlotOutbox& box = m_outbox[static_cast<std::size_t>(slot)];
    if (box.IsBusy())
        return box.HasRoomFor(static_cast<std::size_t>(bytes));
    const int serving = slot < kSlotHub && IsViaHub(slot) ? kSlotHub : slot;
    const auto link = m_links.Get(serving);
    return !link || link->HasRoomFor(bytes);
}

// The copies of a broadcast are queued in one pass on the UI thread, which must not wait for
// room: that pass is taken only when every queue can hold all the copies it gets (the HB7000's
// link carries one copy for each of its slots that is not behind a transfer), else the
// broadcast goes to the path that waits.
bool CTSHBDlg::BroadcastFitsNow(const std::uint8_t* frame, int len) const {
    const int copyLength = CopyLength(frame, len);
    std::array<int, kSlotHub + 1> copies{};
    for (int slot = 0; slot < 16; ++slot) {
        const SlotOutbox& box = m_outbox[static_cast<std::size_t>(slot)];
        if (box.IsBusy()) {
            if (!box.HasRoomFor(static_cast<std::size_t>(copyLength)))
                return false;
        } else if (IsUnitLinkUp(slot)) {
            ++copies[static_cast<std::size_t>(IsViaHub(slot) ? kSlotHub : slot)];
        }
    }
    for (int serving = 0; serving <= kSlotHub; ++serving) {
        const int count = copies[static_cast<std::size_t>(serving)];
        if (count == 0)
            continue;
        const auto link = m_links.Get(serving);
        if (link && !link->HasRoomFor(count * copyLength))
            return false;
    }
    return true;
}

// A frame for one slot: held behind that slot's file transfer while one runs, else onto the
// link that serves the slot. Off the UI thread (the session's worker) it waits for room there.
bool CTSHBDlg::DeliverToSlot(int slot, const std::uint8_t* data, int len) {
    if (slot < 0 || slot > kSlotHub)
        return false;
    SlotOutbox& box = m_outbox[static_cast<std::size_t>(slot)];
    // Only routing makes a slot busy, and routing runs on one thread at a time: a slot found
    // free stays free until this frame is on its link.
    if (box.IsBusy()) {
        const bool mayWait = !plat::UiThread::IsCurrent();
        switch (box.HoldIfBusy(SlotOutbox::Kind::kFrame, {data, static_cast<std::size_t>(len)}, 0,
                               mayWait, plat::CurrentStopToken())) {
        case SlotOutbox::Hold::kHeld:
            return true;
        case SlotOutbox::Hold::kDropped:
            return false;
        case SlotOutbox::Hold::kFree:
            break;
        }
    }
    return SendToUnit(slot, data, len);
}

int CTSHBDlg::WrapAmpersandFrame(std::uint8_t* frame, int len, int capacity) {
    return proto::WrapAmpersandFrame(frame, len, capacity);
}

// Taken when the link queued the frame (a writer waiting gives its frame up when the
// link goes down, fails or takes no byte for too long, or when the writer is being stopped) and
// still relays and is up afterwards: a frame queued just before the link went down is counted as
// not taken, as it will never leave.
//
// A frame not taken for a slot with a unit address counts as dropped: for a link that is not up
// and relaying, or for a link that relays but gave the frame up because its peer takes nothing
// (a writer's wait for room ended without room). A broadcast's copy for a slot without an
// address is no frame of that slot, and a frame given up because its application went is not
// the link's.
bool CTSHBDlg::SendToUnit(int slot, const std::uint8_t* data, int len, bool paced) {
    const auto dropped = [&](svc::FrameDrop reason) {
        if (HasUnitAddress(slot) && !plat::StopRequested())
            m_counters.Dropped(reason);
        return false;
    };
    if (!IsUnitLinkUp(slot))
        return dropped(svc::FrameDrop::kLinkDown);
    const int serving = IsViaHub(slot) ? kSlotHub : slot;
    const auto link = m_links.Get(serving);
    if (!link)
        return dropped(svc::FrameDrop::kLinkDown);
    const bool queued = link->QueueFrame(
        data, len, paced ? CClientSocket::WriterWait::kPaced : CClientSocket::WriterWait::kForRoom);
    const bool relaying =
        link->GetUnitState() == proto::kStateUp && link->IsConnected() && !link->HasFailed();
    if (queued && relaying && !plat::StopRequested()) {
        m_frames.Pass(slot, svc::FrameWay::kAppToUnit, data, len);
        return true;
    }
    return dropped(!queued && relaying ? svc::FrameDrop::kStuckLink : svc::FrameDrop::kLinkDown);
}

void CTSHBDlg::OnUnitFrame(int slot, const std::uint8_t* frame, int len) {
    if (HasApplications()) {
        // Frames from the HB7000 carry the unit's number in their address byte.
        m_frames.Pass(slot < kSlotHub ? slot : frame[1], svc::FrameWay::kUnitToApp, frame, len);
        SendToApplications(frame, len);
    } else {
        m_counters.Dropped(svc::FrameDrop::kUnrouted);
    }
}

void CTSHBDlg::SendToApplications(const std::uint8_t* data, int len) {
    for (const auto& session : m_sessions.Snapshot())
        if (!session->QueueFrame(data, len))
            m_counters.Dropped(svc::FrameDrop::kApplicationQueue);
}

bool CTSHBDlg::HasApplications() const {
    return !m_sessions.Empty();
}
