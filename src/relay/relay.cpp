#include "relay/relay.h"

#include "appserver/server_socket.h"
#include "platform/stop_context.h"
#include "protocol/frames.h"
#include "service/frame_tap.h"
#include "service/hub_counters.h"
#include "units/client_socket.h"

namespace relay {

Relay::Relay(RelayPolicy& policy, svc::FrameTap& frames, svc::HubCounters& counters)
    : m_policy(policy), m_frames(frames), m_counters(counters) {}

Relay::~Relay() = default;

std::shared_ptr<CClientSocket> Relay::ServingLinkOf(int slot) const {
    return m_links.Get(proto::ServingLink(slot, m_addresses.IsViaHub(slot)));
}

int Relay::HubAddress() const {
    if (const auto session = m_sessions.First())
        return session->GetRoleAddress();
    return m_ownHubAddress.load();
}

bool Relay::IsUnitLinkUp(int slot) const {
    if (!HasUnitAddress(slot))
        return false;
    const auto link = ServingLinkOf(slot);
    return link && link->IsConnected();
}

void Relay::OnOversizedFrame() {
    m_counters.Dropped(svc::FrameDrop::kOversized);
}

Routed Relay::RouteApplicationFrame(unsigned address, std::span<const std::uint8_t> frame,
                                    RouteWait wait) {
    RoutePlan plan = PlanRoute(address, frame, *this);
    if (wait == RouteWait::kNever && !HasRoomFor(plan))
        return Routed::kMustWait;
    Deliver(plan, wait);
    return Routed::kDone;
}

// Every queue the frame joins can take its copies now. A link that does not relay drops what it
// is given whatever its size, and so has room.
bool Relay::HasRoomFor(const RoutePlan& plan) const {
    for (int slot = 0; slot < proto::kLinkSlots; ++slot) {
        const auto index = static_cast<std::size_t>(slot);
        if (plan.heldBytes[index] > 0 &&
            !Outbox(slot).HasRoomFor(static_cast<std::size_t>(plan.heldBytes[index])))
            return false;
        if (plan.linkBytes[index] > 0) {
            const auto link = m_links.Get(slot);
            if (link && !link->HasRoomFor(plan.linkBytes[index]))
                return false;
        }
    }
    return true;
}

void Relay::Deliver(RoutePlan& plan, RouteWait wait) {
    switch (plan.kind) {
    case RoutePlan::Kind::kNothing:
        if (plan.drop)
            m_counters.Dropped(*plan.drop);
        return;
    case RoutePlan::Kind::kHubCommand:
        m_frames.Pass(-1, svc::FrameWay::kAppToHub, plan.body.data(), plan.length);
        m_policy.HandleHubCommand(plan.Bytes(), wait);
        return;
    case RoutePlan::Kind::kFileRequests:
        for (int slot = 0; slot < proto::kLinkSlots; ++slot) {
            if (plan.refusedFiles.test(static_cast<std::size_t>(slot)))
                m_policy.OnFileRefused(slot);
            else if (plan.targets.test(static_cast<std::size_t>(slot)))
                m_policy.OnFileRequest(slot, plan.CopyFor(slot), wait);
        }
        return;
    case RoutePlan::Kind::kFrames:
        for (int slot = 0; slot < proto::kLinkSlots; ++slot) {
            if (!plan.targets.test(static_cast<std::size_t>(slot)))
                continue;
            if (plan.needsUnitAddress && !HasUnitAddress(slot)) {
                m_counters.Dropped(svc::FrameDrop::kUnrouted);
                continue;
            }
            DeliverToSlot(slot, plan.CopyFor(slot), wait);
            if (plan.patientProbe && IsUnitLinkUp(slot))
                m_policy.OnPatientProbeDue(slot);
        }
        return;
    }
}

bool Relay::DeliverToSlot(int slot, std::span<const std::uint8_t> frame, RouteWait wait) {
    if (!proto::IsLinkSlot(slot))
        return false;
    SlotOutbox& box = Outbox(slot);
    // Only routing makes a slot busy, and routing runs on one thread at a time: a slot found
    // free stays free until this frame is on its link.
    if (box.IsBusy()) {
        switch (box.HoldIfBusy(SlotOutbox::Kind::kFrame, frame, 0, wait == RouteWait::kForRoom,
                               plat::CurrentStopToken())) {
        case SlotOutbox::Hold::kHeld:
            return true;
        case SlotOutbox::Hold::kDropped:
            return false;
        case SlotOutbox::Hold::kFree:
            break;
        }
    }
    return SendToUnit(slot, frame);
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
bool Relay::SendToUnit(int slot, std::span<const std::uint8_t> frame, bool paced) {
    const auto dropped = [&](svc::FrameDrop reason) {
        if (HasUnitAddress(slot) && !plat::StopRequested())
            m_counters.Dropped(reason);
        return false;
    };
    // Up: the slot has a unit address and the link that serves it is connected.
    const auto link = HasUnitAddress(slot) ? ServingLinkOf(slot) : nullptr;
    if (!link || !link->IsConnected())
        return dropped(svc::FrameDrop::kLinkDown);
    const auto* data = frame.data();
    const int length = static_cast<int>(frame.size());
    const bool queued = link->QueueFrame(data, length,
                                         paced ? CClientSocket::WriterWait::kPaced
                                               : CClientSocket::WriterWait::kForRoom);
    const bool relaying =
        link->GetUnitState() == proto::kStateUp && link->IsConnected() && !link->HasFailed();
    if (queued && relaying && !plat::StopRequested()) {
        m_frames.Pass(slot, svc::FrameWay::kAppToUnit, data, length);
        return true;
    }
    return dropped(!queued && relaying ? svc::FrameDrop::kStuckLink : svc::FrameDrop::kLinkDown);
}

void Relay::PassToHb7000(std::span<const std::uint8_t> frame) {
    // The frame monitor shows what the link took, as for frames to units.
    const int length = static_cast<int>(frame.size());
    if (auto link = m_links.Get(proto::kHb7000Slot);
        link && link->QueueFrame(frame.data(), length, CClientSocket::WriterWait::kForRoom))
        m_frames.Pass(proto::kHb7000Slot, svc::FrameWay::kAppToUnit, frame.data(), length);
}

void Relay::OnUnitFrame(int slot, const std::uint8_t* frame, int length) {
    if (HasApplications()) {
        // Frames from the HB7000 carry the unit's number in their address byte.
        m_frames.Pass(slot < proto::kHb7000Slot ? slot : frame[1], svc::FrameWay::kUnitToApp, frame,
                      length);
        SendToApplications({frame, static_cast<std::size_t>(length)});
    } else {
        m_counters.Dropped(svc::FrameDrop::kUnrouted);
    }
}

void Relay::SendToApplications(std::span<const std::uint8_t> frame) {
    for (const auto& session : m_sessions.Snapshot())
        if (!session->QueueFrame(frame.data(), static_cast<int>(frame.size())))
            m_counters.Dropped(svc::FrameDrop::kApplicationQueue);
}

} // namespace relay
