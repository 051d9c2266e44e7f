#include "appserver/tcpip_listen.h"

#include "appserver/session_owner.h"

CTCPIPListen::CTCPIPListen(ISessionOwner* controller) : m_controller(controller) {}

bool CTCPIPListen::Start(std::uint16_t port, const std::string& bindAddress) {
    // Only the accept notification is wanted here. An accepted session selects its own
    // notifications: its receive thread reads, the UI thread only writes.
    if (!Create(port, bindAddress, plat::kEventAccept))
        return false;
    return Listen(plat::kListenBacklogMax);
}

void CTCPIPListen::OnAccept(int /*error*/) {
    // The error is not looked at: the controller's accept finds out by itself whether a
    // connection is waiting.
    if (m_controller != nullptr)
        m_controller->OnAcceptApplication();
}
