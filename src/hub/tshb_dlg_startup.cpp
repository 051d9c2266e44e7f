// Start-up, timers and the ways the hub ends.
#include "addressing/ping.h"
#include "appserver/server_socket.h"
#include "appserver/tcpip_listen.h"
#include "hub/hub_messages.h"
#include "hub/status_view.h"
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "protocol/frames.h"
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_slave_talk.h"
#include "resources/resource_ids.h"
#include "settings/settings_readers.h"
#include "supervision/unit_supervision.h"
#include "units/client_socket.h"

#include <QTimer>

namespace {
const proto::Frame kHubPoll = proto::HubStatePoll(); // what SendHubPoll queues, for the monitor
} // namespace

bool CTSHBDlg::OnInitDialog() {
    const bool minimizeAtStart = ReadMinimizeAtStart();
    // The window starts hidden and is shown at normal size once the event loop runs; "Min"
    // minimises it after that show, which would otherwise undo a minimise that came first.
    if (m_view != nullptr) {
        m_view->Hide();
        QTimer::singleShot(0, this, [this, minimizeAtStart] {
            if (m_ended || m_view == nullptr)
                return;
            m_view->ShowNormal();
            if (minimizeAtStart)
                m_timerMinimize.start();
        });
    } else if (minimizeAtStart) {
        m_timerMinimize.start();
    }
    InitController();
    RefreshUnitIcons();
    if (m_view != nullptr) {
        m_view->SetTitle(res::kStrTitle);
        m_view->AddTrayIcon();
        if (!ReadShowIcon())
            m_view->HideTrayIcon();
    }
    StartReconnectThread();
    StartTimers();
    if (m_autoRedundancy)
        StartRedundancy();
    return true;
}

void CTSHBDlg::InitController() {
    m_frozen = false;
    m_activityDecided = false;
    m_listener.reset();
    for (int slot = 0; slot < 16; ++slot) {
        m_relay.Addresses().Set(slot, {});
        m_relay.Links().Set(slot, nullptr);
        m_slowProbe[static_cast<std::size_t>(slot)] = false;
    }
    m_relay.Addresses().Set(kSlotHub, {});
    m_relay.Links().Set(kSlotHub, nullptr);
    ReadUnitAddresses();
    m_hubRole = ReadHubRole();
    m_autoRedundancy = ReadAutoRedundancy();
    m_logEnabled = ReadLogEnabled();
    if (m_logEnabled)
        OpenLog();
    m_relay.SetOwnHubAddress(m_hubRole == kRoleBackupSlave ? proto::kHubStandby
                                                           : proto::kHubActive);
    m_states.HubAddressChanged(m_relay.OwnHubAddress(), m_hubRole == kRoleBackupSlave
                                                            ? "start-up as Backup Slave"
                                                            : "start-up");
    StartListening();
    LogLine("==================================================");
    LogLine("Run VDXManager");
}

void CTSHBDlg::StartListening() {
    m_listener = std::make_unique<CTCPIPListen>(&m_relay);
    // When the port cannot be bound the hub runs on without applications, as before.
    const bool listening = m_listener->Start(m_net.listenPort, m_net.listenAddress);
    // Links are kept off where it really listens.
    m_ownListener.SetListener(listening ? m_listener->GetLocalAddress() : std::string(),
                              m_net.listenPort);
}

void CTSHBDlg::StartTimers() {
    m_timerRearm.start();
    m_timerHubPoll.start();
}

void CTSHBDlg::OnTimer(int id) {
    if (m_ended)
        return;
    switch (id) {
    case TIMER_MINIMIZE:
        if (m_view != nullptr)
            m_view->Minimize();
        m_timerMinimize.stop();
        break;
    case TIMER_REARM:
        // Nothing waits to be paced out: slow down until a link leaves bytes behind again.
        if (!RearmSocketEvents() && m_timerRearm.interval() != kRearmIdleMs)
            m_timerRearm.setInterval(kRearmIdleMs);
        break;
    case TIMER_HUB_POLL: {
        const std::string hubAddress = GetUnitAddress(kSlotHub);
        if (AnyUnitViaHub() && !hubAddress.empty() && hubAddress != "0.0.0.0")
            if (auto link = m_relay.Links().Get(kSlotHub)) {
                link->SendHubPoll();
                if (link->IsConnected())
                    m_frames.Pass(kSlotHub, svc::FrameWay::kHubPoll, kHubPoll.data(), 4);
            }
        break;
    }
    default:
        break;
    }
    RunStandbyCheck();
}

void CTSHBDlg::RunStandbyCheck() {
    DeleteEndedSupervisors();
    if (ShouldStandBy())
        SetActive(false);
}

bool CTSHBDlg::RearmSocketEvents() {
    // The re-arm paces queued bytes out, one chunk per link per tick. A link or session with an
    // empty queue would only be woken to find nothing to send, so it is skipped.
    bool queued = false;
    for (const auto& link : m_relay.Links().Snapshot())
        if (link && link->IsConnected() && link->QueuedBytes() > 0) {
            link->Rearm();
            queued = true;
        }
    for (const auto& session : m_relay.Sessions().Snapshot())
        if (session->QueuedBytes() > 0) {
            session->Rearm();
            queued = true;
        }
    return queued;
}

void CTSHBDlg::OnLinkBacklog() {
    if (!m_ended && m_timerRearm.interval() != kRearmMs)
        m_timerRearm.start(kRearmMs);
}

void CTSHBDlg::OnOK() {
    // Enter in the status window does nothing: ending or half-stopping the hub on a stray key
    // would leave it running hidden without its listener.
}

void CTSHBDlg::OnCancel() {
    if (m_ended)
        return;
    if (m_view != nullptr)
        m_view->Hide();
    LogLastLine("Exit VDXManager");
    ReleaseHubObjects();
    EndDialog();
}

void CTSHBDlg::OnTrayExit() {
    if (m_ended)
        return;
    LogLastLine("Exit VDXManager");
    EndDialog();
}

void CTSHBDlg::OnMenuExit() {
    if (m_ended)
        return;
    EndDialog();
}

void CTSHBDlg::ReleaseHubObjects() {
    // The slots' probes share one set of echo requests: they are cancelled before it goes.
    StopReconnectThread();
    m_supervision.reset();
    m_listener.reset();
}

void CTSHBDlg::EndDialog() {
    // A scan of the IP Setting dialog runs inside its handler: it is stopped now, so the
    // event loop that ends with the hub is not held up by it.
    if (m_view != nullptr)
        if (IIpMapDialog* ipMap = m_view->IpSetting())
            ipMap->CloseForExit();
    m_ended = true;
    m_timerMinimize.stop();
    m_timerRearm.stop();
    m_timerHubPoll.stop();
    emit Ended();
}

void CTSHBDlg::Shutdown() {
    m_ended = true;
    m_timerMinimize.stop();
    m_timerRearm.stop();
    m_timerHubPoll.stop();
    StopReconnectThread();
    // The supervisor's thread ends on its stop token at once; its destructor joins it.
    StopBackupMainServer();
    m_mainServer.reset();
    TakeSlaveSupervisor().reset();
    m_retiredTalks.clear();
    // The sessions first: a session's worker may still start a transfer until it has ended.
    ShutdownSessionsQuietly();
    StopTransfers();
    m_listener.reset();
    for (int slot = 0; slot < UnitLinkTable::kSlots; ++slot)
        m_relay.Links().Take(slot);
    m_supervision.reset();
}

void CTSHBDlg::ShutdownSessionsQuietly() {
    for (const auto& session : m_relay.Sessions().TakeAll())
        session->ShutdownSession();
    m_appEpoch.fetch_add(1);
}

void CTSHBDlg::OnIpSetting() {
    if (m_ended || m_view == nullptr)
        return;
    SnapshotUnitStates();
    CloseAllUnitLinks();
    SetFrozen(true);
    IIpMapDialog* ipMap = m_view->OpenIpSetting(*this);
    if (ipMap == nullptr) {
        SetFrozen(false); // a view without the dialog
        return;
    }
    std::vector<std::uint16_t>& hubSlots = ipMap->HubReportedSlots();
    hubSlots.clear();
    if (AnyUnitViaHub()) {
        const auto hub = m_relay.Links().Get(kSlotHub);
        for (int slot = 0; slot < 16; ++slot)
            if (hub ? hub->GetHubUnitState(slot) == proto::kStateUp : IsViaHub(slot))
                hubSlots.push_back(static_cast<std::uint16_t>(slot));
    }
    ipMap->LoadFromStore();
    ipMap->ShowDialog();
    ipMap->PlaceBelowMain(true);
    RefreshUnitIcons();
}

void CTSHBDlg::OnIpMapClosed() {
    if (m_view != nullptr)
        m_view->DestroyIpSetting();
}

void CTSHBDlg::PostIpMapClosed() {
    PostMessage(hubmsg::WM_IPMAP_CLOSED, 0);
}

void CTSHBDlg::OnOptions() {
    if (m_ended || m_view == nullptr)
        return;
    // The dialog has stored every value on OK; Cancel leaves the hub as it was.
    if (!m_view->RunOptions() || m_ended)
        return;
    ApplyOptions();
}

void CTSHBDlg::OnShowStatusWindow() {
    if (m_view != nullptr)
        m_view->ShowNormal();
}

void CTSHBDlg::OnHideStatusWindow() {
    if (m_view != nullptr)
        m_view->Hide();
}

void CTSHBDlg::OnAbout() {
    if (m_view != nullptr)
        m_view->ShowAbout();
}
