#pragma once

#include "appserver/session_owner.h"
#include "protocol/frames.h"
#include "protocol/slots.h"
#include "relay/route_plan.h"
#include "relay/session_list.h"
#include "relay/slot_outbox.h"
#include "relay/unit_addresses.h"
#include "relay/unit_link_table.h"
#include "units/unit_link_owner.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

class CClientSocket;
class CServerSocket;

namespace svc {
class FrameTap;
class HubCounters;
} // namespace svc

namespace relay {

// What the relay hands up to the hub's policy: everything that is not an ordinary frame, and the
// events of the links and the application sessions that the policy acts on. Called on the loop's
// thread, but for the frames a session's worker routes (HandleHubCommand, OnFileRequest,
// OnFileRefused, OnPatientProbeDue), which come on that worker.
class RelayPolicy {
public:
    virtual ~RelayPolicy() = default;
    // A frame for the hub itself (address 138). `wait` as the routing's: whether what it hands
    // on may wait for room.
    virtual void HandleHubCommand(std::span<const std::uint8_t> frame, RouteWait wait) = 0;
    // An application asked for a file to be sent to the slot, or its broadcast request found no
    // link to take the file.
    virtual void OnFileRequest(int slot, std::span<const std::uint8_t> frame, RouteWait wait) = 0;
    virtual void OnFileRefused(int slot) = 0;
    // The unit took an '&' frame: its next probe waits patiently.
    virtual void OnPatientProbeDue(int slot) = 0;
    // Unit links (see IUnitLinkOwner).
    virtual void OnUnitConnected(int slot) = 0;
    virtual void CloseUnitLink(int slot) = 0;
    virtual void RefreshUnitIcons() = 0;
    virtual void OnLinkStuck(int slot) = 0;
    virtual void OnLinkBacklog() = 0;
    // Application sessions (see ISessionOwner).
    virtual void OnAcceptApplication() = 0;
    virtual void CloseApplicationSessions() = 0;
};

// The frame path: the application session, the seventeen unit links, what waits behind each
// slot's file transfer, and the routing between them. The sockets talk only to it; it lives on
// the loop's thread, where it never waits. Only a session's worker (a frame whose queue is full)
// and the file transfers (paced) wait, on their own threads, for room on a link.
class Relay final : public IUnitLinkOwner, public ISessionOwner, public RouteFacts {
public:
    Relay(RelayPolicy& policy, svc::FrameTap& frames, svc::HubCounters& counters);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    UnitLinkTable& Links() { return m_links; }
    const UnitLinkTable& Links() const { return m_links; }
    SessionList& Sessions() { return m_sessions; }
    const SessionList& Sessions() const { return m_sessions; }
    // The hub address the applications see, 128 active or 143 standby: the session's when one
    // is connected, else the hub's own, which the policy sets.
    int HubAddress() const;
    int OwnHubAddress() const { return m_ownHubAddress.load(); }
    void SetOwnHubAddress(int address) { m_ownHubAddress.store(address); }
    UnitAddresses& Addresses() { return m_addresses; }
    const UnitAddresses& Addresses() const { return m_addresses; }
    // Any thread: what is held behind the slot's file transfer, and its progress.
    SlotOutbox& Outbox(int slot) { return m_outbox.at(static_cast<std::size_t>(slot)); }
    const SlotOutbox& Outbox(int slot) const { return m_outbox.at(static_cast<std::size_t>(slot)); }
    std::shared_ptr<CClientSocket> GetLink(int slot) const { return m_links.Get(slot); }
    // The link that carries the slot's frames now (its own, or the HB7000's), if any.
    std::shared_ptr<CClientSocket> ServingLinkOf(int slot) const;

    // ISessionOwner: plans the frame once and delivers it by that plan. On the loop
    // (RouteWait::kNever) a frame whose queue has no room comes back kMustWait, untouched.
    Routed RouteApplicationFrame(unsigned address, std::span<const std::uint8_t> frame,
                                 RouteWait wait) override;
    void OnOversizedFrame() override;
    void OnAcceptApplication() override { m_policy.OnAcceptApplication(); }
    void CloseApplicationSessions() override { m_policy.CloseApplicationSessions(); }
    // The plan's queues can take the frame now, without a wait.
    bool HasRoomFor(const RoutePlan& plan) const;

    // A frame for one slot: held behind that slot's file transfer while one runs, else onto the
    // link that serves the slot; with RouteWait::kForRoom it waits for room there.
    bool DeliverToSlot(int slot, std::span<const std::uint8_t> frame, RouteWait wait);
    // True when the frame went onto the queue of the link that serves the slot, which relays.
    // Off the loop a paced writer (a file transfer) waits while the link holds more than its
    // hold-back, any other only when the frame does not fit.
    bool SendToUnit(int slot, std::span<const std::uint8_t> frame, bool paced = false);
    // A hub command passed on to the HB7000, when its link takes it.
    void PassToHb7000(std::span<const std::uint8_t> frame);
    void SendToApplications(std::span<const std::uint8_t> frame);
    bool HasApplications() const { return !m_sessions.Empty(); }

    // IUnitLinkOwner: a unit's frame goes to the applications; the rest goes up to the policy.
    void OnUnitFrame(int slot, const std::uint8_t* frame, int length) override;
    void OnUnitConnected(int slot) override { m_policy.OnUnitConnected(slot); }
    void CloseUnitLink(int slot) override { m_policy.CloseUnitLink(slot); }
    void RefreshUnitIcons() override { m_policy.RefreshUnitIcons(); }
    void OnLinkStuck(int slot) override { m_policy.OnLinkStuck(slot); }
    void OnLinkBacklog() override { m_policy.OnLinkBacklog(); }

    // RouteFacts.
    bool IsStandby() const override { return HubAddress() == proto::kHubStandby; }
    bool HasUnitAddress(int slot) const override { return m_addresses.IsConfigured(slot); }
    bool IsViaHb7000(int slot) const override { return m_addresses.IsViaHub(slot); }
    bool IsUnitLinkUp(int slot) const override;
    bool IsBehindTransfer(int slot) const override {
        return proto::IsLinkSlot(slot) && Outbox(slot).IsBusy();
    }

private:
    void Deliver(RoutePlan& plan, RouteWait wait);

    RelayPolicy& m_policy;
    svc::FrameTap& m_frames;
    svc::HubCounters& m_counters;
    SessionList m_sessions;
    UnitLinkTable m_links;
    UnitAddresses m_addresses; // slot 16: the HB7000 address
    // Per slot: what waits behind its file transfer.
    std::array<SlotOutbox, proto::kLinkSlots> m_outbox;
    std::atomic<int> m_ownHubAddress{proto::kHubActive};
};

} // namespace relay
