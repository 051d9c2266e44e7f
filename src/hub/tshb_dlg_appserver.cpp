// The controller's side of the application server: accepting and closing sessions.
#include "appserver/server_socket.h"
#include "appserver/tcpip_listen.h"
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "platform/ui_thread.h"

void CTSHBDlg::OnAcceptApplication() {
    if (m_ended || !m_listener)
        return;
    try {
        if (!m_relay.Sessions().Empty())
            CloseApplicationSessions();
        auto session = plat::MakeUiShared<CServerSocket>(&m_relay);
        if (!session->AcceptFrom(*m_listener))
            return;
        session->SetIdleMode(m_hubRole == kRoleBackupSlave ? 2 : 0);
        session->SetRoleAddress(m_relay.OwnHubAddress());
        m_relay.Sessions().Append(session);
        m_counters.SessionOpened();
        session->StartReceiveThread();
        LogLine("Server accept user application connection");
        m_states.ApplicationIn(session->Handle());
    } catch (...) {
        // An allocation failure ends the accept; the listener keeps listening.
    }
}

void CTSHBDlg::CloseApplicationSessions() {
    // What the applications sent before they go is routed first, their hub commands answered
    // to them; the next application's frames follow only then.
    for (const auto& session : m_relay.Sessions().Snapshot())
        session->RouteWhatArrived();
    auto sessions = m_relay.Sessions().TakeAll();
    if (sessions.empty())
        return;
    for (const auto& session : sessions)
        session->ShutdownSession();
    sessions.clear();
    m_appEpoch.fetch_add(1); // the file transfers they asked for end too
    LogLine("Server close user application connection");
    m_states.ApplicationOut();
}
