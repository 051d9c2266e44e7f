#include "redundancy/backup_main_server.h"

#include "redundancy/backup_main_talk_sock.h"

CBackupMainServer::CBackupMainServer() = default;

CBackupMainServer::~CBackupMainServer() {
    StopServer();
}

bool CBackupMainServer::StartServer(std::uint16_t port, const std::string& bindAddress) {
    if (Create(port, bindAddress, plat::kEventAll))
        Listen(plat::kListenBacklogMax);
    return true;
}

void CBackupMainServer::StopServer() {
    Close();
    DropSlave();
}

void CBackupMainServer::DropSlave() {
    if (!m_slave)
        return;
    m_slave->Close();
    m_slave.reset();
}

void CBackupMainServer::OnAccept(int /*error*/) {
    DropSlave();
    // A failed accept leaves an unconnected slave object until the next accept or the stop.
    m_slave = std::make_unique<CBackupMainTalkSock>();
    Accept(*m_slave);
}
