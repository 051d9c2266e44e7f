// Active (hub address 128) and standby (143): hub commands 'A' and 'B', the idle rule of a
// redundant hub, the main hub's state as the Backup Slave supervisor reports it, the changes of
// role, and the partner objects of the pair (the Backup Main server, the Backup Slave
// supervisor).
#include "appserver/server_socket.h"
#include "hub/hub_messages.h"
#include "hub/status_view.h"
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "platform/reg_mirror.h"
#include "platform/ui_thread.h"
#include "protocol/frames.h"
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_slave_talk.h"
#include "resources/resource_ids.h"
#include "settings/settings_readers.h"

#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kTitleMainOnline = "  (Main Server-->Online)";
constexpr const char* kTitleMainOffline = "  (Main Server-->Offline)";
constexpr const char* kServerError = "server error";
// A Backup Slave lets its supervisor's last reports pass before its role changes.
constexpr int kSlaveRoleChangeDelayMs = 1000;

} // namespace

int CTSHBDlg::GetHubAddress() const {
    return m_relay.HubAddress();
}

void CTSHBDlg::SetActive(bool active, std::string_view reason) {
    // A Backup Slave that sees its main hub online stays in standby.
    const bool hold = m_hubRole == kRoleBackupSlave && IsMainOnline();
    for (const auto& session : m_relay.Sessions().Snapshot()) {
        if (!active)
            session->SetRoleAddress(proto::kHubStandby);
        else if (!hold)
            session->SetRoleAddress(proto::kHubActive);
    }
    if (!active) {
        m_relay.SetOwnHubAddress(proto::kHubStandby);
        CloseUnitLinksForStandby();
    } else if (!hold) {
        m_relay.SetOwnHubAddress(proto::kHubActive);
    }
    m_activityDecided = true;
    m_states.HubAddressChanged(m_relay.OwnHubAddress(), reason);
}

void CTSHBDlg::CloseUnitLinksForStandby() {
    // On a session thread ('B') a link may be in the making on the UI thread right now: the
    // requests for every slot, handled there after it, close it too. On the UI thread links are
    // made nowhere else, so a slot without a link needs no request.
    if (!plat::UiThread::IsCurrent()) {
        CloseAllUnitLinks();
        return;
    }
    for (int slot = 0; slot < 16; ++slot)
        if (m_relay.Links().Has(slot))
            RequestClose(slot);
}

void CTSHBDlg::PushRoleToSessions() {
    for (const auto& session : m_relay.Sessions().Snapshot())
        session->SetIdleMode(m_hubRole);
}

bool CTSHBDlg::IsMainOnline() const {
    const std::lock_guard lock(m_slaveTalkGuard);
    return m_slaveTalk != nullptr && m_slaveTalk->IsMainOnline();
}

std::unique_ptr<CBackupSlaveTalk> CTSHBDlg::TakeSlaveSupervisor() {
    const std::lock_guard lock(m_slaveTalkGuard);
    return std::move(m_slaveTalk);
}

bool CTSHBDlg::ShouldStandBy() const {
    return ShouldStandBy(std::chrono::system_clock::now());
}

bool CTSHBDlg::ShouldStandBy(std::chrono::system_clock::time_point now) const {
    // With automatic redundancy the supervisor decides, not the idle rule.
    if (m_autoRedundancy)
        return false;
    const auto session = m_relay.Sessions().First();
    if (!session) {
        switch (m_hubRole.load()) {
        case kRoleBackupSlave:
            return true;
        case kRoleBackupMain:
            return m_activityDecided;
        default:
            return false;
        }
    }
    return session->IsIdleTooLong(now);
}

void CTSHBDlg::PostMainStateMessage(int state) {
    PostMessage(hubmsg::WM_MAIN_STATE, state);
}

void CTSHBDlg::OnMainState(int state) {
    if (m_view != nullptr)
        m_view->SetTitle(res::kStrTitle);
    // A report still queued from a supervisor that has been stopped since (a change of role)
    // must not switch the hub any more.
    if (state < 0 || m_slaveTalk == nullptr) {
        m_states.MainHubState(-1);
        return;
    }
    m_states.MainHubState(state);
    if (state >= 1) {
        if (m_view != nullptr)
            m_view->SetTitle(std::string(res::kStrTitle) + kTitleMainOnline);
        SetActive(false);
    } else {
        if (m_view != nullptr)
            m_view->SetTitle(std::string(res::kStrTitle) + kTitleMainOffline);
        SetActive(true);
    }
}

void CTSHBDlg::ShowServerError() {
    // A notice that does not wait for anyone: the slave has already taken over.
    if (m_view != nullptr)
        m_view->ShowNotice(kServerError);
    else
        std::fputs("tshb: server error\n", stderr);
}

void CTSHBDlg::StartRedundancy() {
    if (m_hubRole == kRoleBackupMain)
        StartBackupMainServer();
    else if (m_hubRole == kRoleBackupSlave)
        StartSlaveSupervisor();
}

void CTSHBDlg::StartBackupMainServer() {
    if (m_mainServer)
        return;
    m_mainServer = std::make_unique<CBackupMainServer>();
    m_mainServer->StartServer(m_net.pairPort, m_net.pairAddress);
}

void CTSHBDlg::StopBackupMainServer() {
    if (!m_mainServer)
        return;
    try {
        m_mainServer->StopServer();
        m_mainServer.reset();
    } catch (...) {
        // The server stays where it is.
    }
}

void CTSHBDlg::StartSlaveSupervisor() {
    if (m_slaveTalk) {
        m_slaveTalk->SetMainAddress(ReadMainIP());
        return;
    }
    auto talk = std::make_unique<CBackupSlaveTalk>(this, m_net.pairPort);
    talk->SetMainAddress(ReadMainIP());
    talk->StartSupervisor();
    const std::lock_guard lock(m_slaveTalkGuard);
    m_slaveTalk = std::move(talk);
}

void CTSHBDlg::StopSlaveSupervisor() {
    if (std::unique_ptr<CBackupSlaveTalk> talk = TakeSlaveSupervisor()) {
        try {
            talk->StopSupervisor();
        } catch (...) {
        }
        // Deleted once its thread has ended: at once as a rule, else after its clean-up.
        if (!talk->HasEnded())
            m_retiredTalks.push_back(std::move(talk));
    }
    if (m_view != nullptr)
        m_view->SetTitle(res::kStrTitle);
}

void CTSHBDlg::DeleteEndedSupervisors() {
    std::erase_if(m_retiredTalks, [](const auto& talk) { return talk->HasEnded(); });
}

void CTSHBDlg::ApplyOptions() {
    // The window has stored the values in the file; what the hub applies is what it stored.
    plat::RegMirror::Refresh([self = QPointer<CTSHBDlg>(this)] {
        if (CTSHBDlg* dlg = self.data(); dlg != nullptr && !dlg->m_ended)
            dlg->ApplyStoredOptions();
    });
}

void CTSHBDlg::ApplyStoredOptions() {
    if (ReadShowIcon() && m_view != nullptr)
        m_view->ShowTrayIcon(); // turning the icon off takes effect at the next start
    const int oldRole = m_hubRole;
    const bool oldAutomatic = m_autoRedundancy;
    const int newRole = ReadHubRole();
    const bool automatic = ReadAutoRedundancy();
    m_hubRole = newRole;
    m_autoRedundancy = automatic;
    m_logEnabled = ReadLogEnabled();
    if (m_logEnabled)
        OpenLog();
    else
        CloseLog();
    PushRoleToSessions();
    if (m_view != nullptr)
        m_view->SetTitle(res::kStrTitle);
    ApplyRoleChange(oldRole, oldAutomatic, newRole, automatic);
}

void CTSHBDlg::ApplyRoleChange(int oldRole, bool oldAutomatic, int newRole, bool automatic) {
    m_hubRole = newRole;
    m_autoRedundancy = automatic;
    const RoleChange change{oldRole, oldAutomatic, newRole, automatic};
    // A change made while a Backup Slave's change still waits would otherwise overtake it, and
    // the waiting one would then undo it (stop the supervisor just started, start a server for
    // a hub that is Normal by now).
    if (m_roleChangesPending > 0) {
        m_queuedRoleChanges.push_back(change);
        return;
    }
    ApplyRoleChangeNow(change);
}

void CTSHBDlg::ApplyRoleChangeNow(const RoleChange& change) {
    const int oldRole = change.oldRole;
    const int newRole = change.newRole;
    const bool automatic = change.automatic;
    if (oldRole == kRoleBackupSlave) {
        ++m_roleChangesPending;
        QTimer::singleShot(kSlaveRoleChangeDelayMs, this, [this, change] {
            --m_roleChangesPending;
            if (m_ended) {
                m_queuedRoleChanges.clear();
                return;
            }
            ApplySlaveRoleChange(change.newRole, change.oldAutomatic, change.automatic);
            while (m_roleChangesPending == 0 && !m_queuedRoleChanges.empty()) {
                const RoleChange next = m_queuedRoleChanges.front();
                m_queuedRoleChanges.pop_front();
                ApplyRoleChangeNow(next);
            }
        });
        return;
    }
    if (oldRole == kRoleBackupMain)
        StopBackupMainServer();
    switch (newRole) {
    case kRoleNormal:
        if (oldRole == kRoleBackupMain)
            BecomeNormalActive();
        break;
    case kRoleBackupMain:
        if (oldRole == kRoleNormal)
            m_relay.SetOwnHubAddress(proto::kHubActive);
        if (automatic)
            StartBackupMainServer();
        break;
    case kRoleBackupSlave:
        m_relay.SetOwnHubAddress(proto::kHubStandby);
        CloseAllUnitLinks();
        if (automatic)
            StartSlaveSupervisor();
        break;
    default:
        break;
    }
}

void CTSHBDlg::BecomeNormalActive() {
    m_relay.SetOwnHubAddress(proto::kHubActive);
    // The session's own copy too: a Normal hub ignores 'A' and has no idle rule, so a session
    // left in standby ('B', the main hub online) would otherwise stay there until it reconnects.
    for (const auto& session : m_relay.Sessions().Snapshot())
        session->SetRoleAddress(proto::kHubActive);
}

void CTSHBDlg::ApplySlaveRoleChange(int newRole, bool oldAutomatic, bool automatic) {
    switch (newRole) {
    case kRoleNormal:
        BecomeNormalActive();
        StopSlaveSupervisor();
        break;
    case kRoleBackupMain:
        m_relay.SetOwnHubAddress(proto::kHubActive);
        m_activityDecided = false;
        StopSlaveSupervisor();
        if (automatic)
            StartBackupMainServer();
        break;
    case kRoleBackupSlave:
        // A running supervisor is given the stored main address again. With "Manual" 1 before
        // and after nothing starts: start-up starts no supervisor in that case either.
        if (automatic)
            StartSlaveSupervisor();
        else if (oldAutomatic)
            StopSlaveSupervisor();
        break;
    default:
        break;
    }
}
