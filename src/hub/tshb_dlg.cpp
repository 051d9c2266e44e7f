#include "hub/tshb_dlg.h"

#include "addressing/ping.h"
#include "appserver/server_socket.h"
#include "appserver/tcpip_listen.h"
#include "hub/hub_messages.h"
#include "hub/status_view.h"
#include "units/client_socket.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

// A private message on its way to the UI thread.
class HubMessageEvent final : public QEvent {
public:
    static QEvent::Type EventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    HubMessageEvent(unsigned message, std::intptr_t wParam)
        : QEvent(EventType()), m_message(message), m_wParam(wParam) {}
    unsigned Message() const { return m_message; }
    std::intptr_t WParam() const { return m_wParam; }

private:
    unsigned m_message;
    std::intptr_t m_wParam;
};

} // namespace

CTSHBDlg::CTSHBDlg(IStatusView* view, HubNetConfig net) : m_view(view), m_net(std::move(net)) {
    for (auto& flag : m_slowProbe)
        flag = false;
    m_timerMinimize.setInterval(1);
    m_timerRearm.setInterval(20);
    m_timerHubPoll.setInterval(2000);
    connect(&m_timerMinimize, &QTimer::timeout, this, [this] { OnTimer(TIMER_MINIMIZE); });
    connect(&m_timerRearm, &QTimer::timeout, this, [this] { OnTimer(TIMER_REARM); });
    connect(&m_timerHubPoll, &QTimer::timeout, this, [this] { OnTimer(TIMER_HUB_POLL); });
}

CTSHBDlg::~CTSHBDlg() { Shutdown(); }

void CTSHBDlg::PostMessage(unsigned message, std::intptr_t wParam) {
    // Qt delivers events posted to one receiver in the order they were posted.
    QCoreApplication::postEvent(this, new HubMessageEvent(message, wParam));
}

bool CTSHBDlg::event(QEvent* e) {
    if (e->type() == HubMessageEvent::EventType()) {
        const auto* msg = static_cast<HubMessageEvent*>(e);
        OnMessage(msg->Message(), msg->WParam());
        return true;
    }
    return QObject::event(e);
}

void CTSHBDlg::OnMessage(unsigned message, std::intptr_t wParam) {
    if (m_ended)
        return;
    const int arg = static_cast<int>(wParam);
    switch (message) {
    case hubmsg::WM_UNIT_CONNECT:
        OnUnitConnect(arg);
        break;
    case hubmsg::WM_UNIT_CLOSE:
        OnUnitClose(arg);
        break;
    case hubmsg::WM_MAIN_STATE:
        // The Backup Slave supervisor posts it; nothing runs it yet.
        break;
    case hubmsg::WM_IPMAP_CLOSED:
        // Posted by the IP Setting dialog when it closes.
        break;
    default:
        break;
    }
}
