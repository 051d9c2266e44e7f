/*
 * Sets up the controller's timers and carries requests from other threads to the UI thread. A
 * posted message waits in that thread's queue, then a switch hands its argument to the matching
 * handler, so handlers run one at a time there.
 */
#include "hub/tshb_dlg.h"

#include "addressing/ping.h"
#include "appserver/server_socket.h"
#include "appserver/tcpip_listen.h"
#include "hub/hub_messages.h"
#include "hub/status_view.h"
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_slave_talk.h"
#include "supervision/unit_supervision.h"
#include "units/client_socket.h"

#include "platform/ui_thread.h"


CTSHBDlg::CTSHBDlg(IStatusView* view, HubNetConfig net) : m_view(view), m_net(std::move(net)) {
    plat::UiThread::Init();
    for (auto& flag : m_slowProbe)
        flag = false;
    // Setting an interval starts nothing; the timers stay idle until started elsewhere.
    m_timerMinimize.setInterval(1);
    m_timerRearm.setInterval(kRearmMs);
    m_timerHubPoll.setInterval(2000);
    connect(&m_timerMinimize, &QTimer::timeout, this, [this] { OnTimer(TIMER_MINIMIZE); });
    connect(&m_timerRearm, &QTimer::timeout, this, [this] { OnTimer(TIMER_REARM); });
    connect(&m_timerHubPoll, &QTimer::timeout, this, [this] { OnTimer(TIMER_HUB_POLL); });
}

// Worker threads must stop while the members they use still exist, hence before member destruction
// begins.
CTSHBDlg::~CTSHBDlg() { Shutdown(); }

void CTSHBDlg::PostMessage(unsigned message, std::intptr_t wParam) {
    // The UI thread's queue runs posted work in posting order. A message still queued when the
    // controller is gone is dropped.
    plat::UiThread::Post([alive = std::weak_ptr<int>(m_lifetime), this, message, wParam] {
        if (alive.lock())
            OnMessage(message, wParam);
    });
}

void CTSHBDlg::OnMessage(unsigned message, std::intptr_t wParam) {
    // The weak reference covers only destruction; this drops messages reaching a controller that
    // has ended but still exists.
    if (m_ended)
        return;
    // A slot number or a main-hub state; -1 (no state) survives the narrowing.
    const int arg = static_cast<int>(wParam);
    switch (message) {
    case hubmsg::WM_UNIT_CONNECT:
        OnUnitConnect(arg);
        break;
    case hubmsg::WM_UNIT_CLOSE:
        OnUnitClose(arg);
        break;
    case hubmsg::WM_MAIN_STATE:
        OnMainState(arg);
        break;
    case hubmsg::WM_IPMAP_CLOSED:
        OnIpMapClosed();
        break;
    default:
        break;
    }
}
