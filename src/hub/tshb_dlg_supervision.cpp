// Unit supervision: addresses, unit states, the per-slot probes and the links they ask for.
#include "addressing/ping.h"
#include "hub/hub_messages.h"
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "platform/reg_mirror.h"
#include "platform/ui_thread.h"
#include "protocol/frames.h"
#include "settings/settings_readers.h"
#include "supervision/unit_supervision.h"
#include "units/client_socket.h"

#include <QPointer>

bool CTSHBDlg::HasUnitAddress(int slot) const {
    return m_relay.Addresses().IsConfigured(slot);
}

bool CTSHBDlg::IsViaHub(int slot) const {
    return m_relay.Addresses().IsViaHub(slot);
}

bool CTSHBDlg::AnyUnitViaHub() const {
    return m_relay.Addresses().AnyViaHub();
}

std::string CTSHBDlg::GetUnitAddress(int slot) const {
    return m_relay.Addresses().Get(slot);
}

bool CTSHBDlg::IsUnitLinkUp(int slot) const {
    return m_relay.IsUnitLinkUp(slot);
}

int CTSHBDlg::GetUnitState(int slot) const {
    if (IsViaHub(slot)) {
        auto hub = m_relay.Links().Get(kSlotHub);
        return hub ? hub->GetHubUnitState(slot) : proto::kStateNoLink;
    }
    if (IsUnitSeenByHub(slot))
        return proto::kStateSeenByHub;
    auto link = m_relay.Links().Get(slot);
    return link ? link->GetUnitState() : proto::kStateNoLink;
}

bool CTSHBDlg::IsUnitSeenByHub(int slot) const {
    if (slot < 0 || slot > 15 || !AnyUnitViaHub())
        return false;
    const std::string text = GetUnitAddress(slot);
    if (text.empty() || text == "0.0.0.0" || text == UnitAddresses::kViaHub)
        return false;
    auto hub = m_relay.Links().Get(kSlotHub);
    return hub && hub->GetHubUnitState(slot) == proto::kStateUp;
}

bool CTSHBDlg::IsUnitIdle(int slot) const { return GetUnitState(slot) == proto::kStateNoLink; }

void CTSHBDlg::ReloadUnitAddresses() {
    ++m_addressReloadsPending;
    plat::RegMirror::Refresh([self = QPointer<CTSHBDlg>(this)] {
        CTSHBDlg* dlg = self.data();
        if (dlg == nullptr)
            return;
        dlg->ReadUnitAddresses();
        if (--dlg->m_addressReloadsPending == 0 && dlg->m_unfreezeAfterReload)
            dlg->SetFrozen(false);
    });
}

void CTSHBDlg::ReadUnitAddresses() {
    for (int slot = 0; slot <= kSlotHub; ++slot) {
        std::string text = ReadUnitAddressSetting(slot);
        if (text != m_relay.Addresses().Get(slot))
            DropUnitLink(slot, std::nullopt);
        m_relay.Addresses().Set(slot, std::move(text));
    }
}

void CTSHBDlg::RequestConnect(int slot) { PostMessage(hubmsg::WM_UNIT_CONNECT, slot); }

void CTSHBDlg::RequestClose(int slot) { PostMessage(hubmsg::WM_UNIT_CLOSE, slot); }

void CTSHBDlg::CloseAllUnitLinks() {
    for (int slot = 0; slot < 16; ++slot)
        RequestClose(slot);
}

void CTSHBDlg::OnUnitConnect(int slot) {
    if (slot < 0 || slot > kSlotHub)
        return;
    if (m_frozen || GetHubAddress() == proto::kHubStandby || m_relay.Links().Has(slot))
        return;
    const std::string address = GetUnitAddress(slot);
    if (IsAddressRefused(slot, address))
        return;
    auto link = plat::MakeUiShared<CClientSocket>(&m_relay);
    m_relay.Links().Set(slot, link);
    link->SetSlot(slot);
    if (link->IsConnecting())
        return;
    link->ConnectToUnit(address, slot == kSlotHub ? m_net.hb7000Port : m_net.unitPort);
}

bool CTSHBDlg::IsAddressRefused(int slot, const std::string& address) {
    const std::uint16_t port = slot == kSlotHub ? m_net.hb7000Port : m_net.unitPort;
    if (m_ownListener.Refuses(UnitAddresses::SettingName(slot), address, port))
        return true; // said on stderr: the setting points at this hub
    return UnitAddresses::NeverAnswers(address);
}

// The close requests of the reconnect loops (an unanswered echo) and of the hub itself.
void CTSHBDlg::OnUnitClose(int slot) {
    const auto reason = TakeCloseReason(slot);
    DropUnitLink(slot, reason == svc::LinkReset::kSilent ? reason : std::nullopt);
}

// From the link: its connect failed, its peer closed, or it was found stuck.
void CTSHBDlg::CloseUnitLink(int slot) {
    const auto reason = TakeCloseReason(slot);
    DropUnitLink(slot, reason == svc::LinkReset::kStuck ? reason : svc::LinkReset::kClosed);
}

void CTSHBDlg::OnLinkStuck(int slot) {
    NoteCloseReason(slot, svc::LinkReset::kStuck);
}

void CTSHBDlg::NoteCloseReason(int slot, svc::LinkReset reason) {
    if (slot >= 0 && slot < UnitLinkTable::kSlots)
        m_closeReason[static_cast<std::size_t>(slot)].store(1 + static_cast<int>(reason));
}

std::optional<svc::LinkReset> CTSHBDlg::TakeCloseReason(int slot) {
    if (slot < 0 || slot >= UnitLinkTable::kSlots)
        return std::nullopt;
    const int noted = m_closeReason[static_cast<std::size_t>(slot)].exchange(0);
    if (noted == 0)
        return std::nullopt;
    return static_cast<svc::LinkReset>(noted - 1);
}

void CTSHBDlg::DropUnitLink(int slot, std::optional<svc::LinkReset> reason) {
    // Links are shared with the session threads that queue on them, so the link is simply taken
    // out of the table: a thread still holding it keeps it alive until it lets go, and the last
    // reference destroys it on the UI thread. No pause is needed before dropping it.
    std::shared_ptr<CClientSocket> link = m_relay.Links().Take(slot);
    if (!link)
        return;
    if (link->IsConnected()) {
        if (reason)
            m_counters.LinkWasReset(slot, *reason);
        link->ResetLink();
    }
    LogUnitLine(slot, "Connection closed");
    m_states.LinkDown(slot);
    link.reset();
    if (!m_frozen)
        UpdateUnitIcon(slot);
}

void CTSHBDlg::OnUnitConnected(int slot) {
    if (!m_frozen)
        UpdateUnitIcon(slot);
    LogUnitLine(slot, "Connected");
    m_counters.LinkConnected(slot);
    m_states.LinkUp(slot, GetUnitAddress(slot));
}

bool CTSHBDlg::IsSlowProbeDue(int slot) const {
    return slot >= 0 && slot < 16 && m_slowProbe[static_cast<std::size_t>(slot)];
}

void CTSHBDlg::SetSlowProbeDue(int slot, bool due) {
    if (slot >= 0 && slot < 16)
        m_slowProbe[static_cast<std::size_t>(slot)] = due;
}

void CTSHBDlg::StartReconnectThread() {
    if (!m_supervision) {
        SlotSupervisor::Hooks hooks;
        hooks.plan = [this](int slot) { return PlanProbe(slot); };
        hooks.probed = [this](int slot, ProbeResult result, const PingReply& reply) {
            OnSlotProbed(slot, result, reply);
        };
        m_supervision = std::make_unique<UnitSupervision>(std::move(hooks));
    }
    // Each slot is supervised on its own schedule, so a silent address never holds up the
    // others; none of them waits on the loop.
    m_supervision->Start();
}

void CTSHBDlg::StopReconnectThread() {
    if (m_supervision)
        m_supervision->Stop();
}

bool CTSHBDlg::IsSupervising() const { return m_supervision && m_supervision->IsRunning(); }

std::optional<ProbePlan> CTSHBDlg::PlanProbe(int slot) {
    if (slot == kSlotHub && !AnyUnitViaHub())
        return std::nullopt;
    if (!HasUnitAddress(slot) || IsViaHub(slot))
        return std::nullopt;
    ProbePlan plan;
    plan.address = GetUnitAddress(slot);
    if (IsAddressRefused(slot, plan.address))
        return std::nullopt; // never answers, or this hub itself: the slot stays idle
    if (IsSlowProbeDue(slot)) {
        // After an '&' frame the unit may be busy for a while: probe patiently once.
        SetSlowProbeDue(slot, false);
        plan.attempts = 6;
        plan.timeoutMs = 12000;
    }
    return plan;
}

void CTSHBDlg::OnSlotProbed(int slot, ProbeResult result, const PingReply& reply) {
    switch (result) {
    case ProbeResult::kAnswered:
        m_counters.EchoAnswered(slot, reply.roundTripMs);
        if (IsUnitIdle(slot)) {
            RequestConnect(slot);
            LogUnitLine(slot, "VDXManager find this address, connecting to it");
        }
        break;
    case ProbeResult::kNoAnswer:
        if (IsUnitLinkUp(slot))
            NoteCloseReason(slot, svc::LinkReset::kSilent);
        RequestClose(slot);
        break;
    case ProbeResult::kCannotAsk:
        // The echo means failed (its helper restarting, say): this round says nothing about
        // the unit, so its link is neither made nor dropped.
        break;
    }
}
