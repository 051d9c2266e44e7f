// Active (hub address 128) and standby (143): what hub commands 'A' and 'B' change.
#include "appserver/server_socket.h"
#include "hub/tshb_dlg.h"
#include "protocol/frames.h"

int CTSHBDlg::GetHubAddress() const {
    if (auto session = m_sessions.First())
        return session->GetRoleAddress();
    return m_hubAddress;
}

void CTSHBDlg::SetActive(bool active, std::string_view reason) {
    // A Backup Slave that sees its main hub online stays in standby.
    const bool hold = m_hubRole == kRoleBackupSlave && IsMainOnline();
    for (const auto& session : m_sessions.Snapshot()) {
        if (!active)
            session->SetRoleAddress(proto::kHubStandby);
        else if (!hold)
            session->SetRoleAddress(proto::kHubActive);
    }
    if (!active) {
        m_hubAddress = proto::kHubStandby;
        CloseAllUnitLinks();
    } else if (!hold) {
        m_hubAddress = proto::kHubActive;
    }
    m_activityDecided = true;
    m_states.HubAddressChanged(m_hubAddress, reason);
}

void CTSHBDlg::PushRoleToSessions() {
    for (const auto& session : m_sessions.Snapshot())
        session->SetIdleMode(m_hubRole);
}

bool CTSHBDlg::IsMainOnline() const {
    // Only a Backup Slave supervisor can see the main hub, and none runs yet.
    return false;
}
