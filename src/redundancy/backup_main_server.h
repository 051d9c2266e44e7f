#pragma once

#include "platform/event_socket.h"

#include <cstdint>
#include <memory>
#include <string>

class CBackupMainTalkSock;

// The Backup Main hub's server for its slave (port 8123): it accepts the slave's heartbeat
// connection and answers its heartbeats. One slave at a time; a new connection replaces the
// old one. It tells the rest of the hub nothing: the main hub's own state does not depend on it.
// UI thread only.
class CBackupMainServer final : public plat::EventSocket {
public:
    static constexpr std::uint16_t kPort = 8123;

    CBackupMainServer();
    ~CBackupMainServer() override;

    // Listens on bindAddress:port (empty: every local address) with the system's largest
    // backlog. Without the port the main hub simply has no server and its slave treats it as
    // offline; always true.
    bool StartServer(std::uint16_t port = kPort, const std::string& bindAddress = {});
    // Closes the listener and the slave's connection.
    void StopServer();
    void DropSlave();
    // The current slave connection (none before the first accept).
    CBackupMainTalkSock* GetSlave() const { return m_slave.get(); }

protected:
    void OnAccept(int error) override;

private:
    std::unique_ptr<CBackupMainTalkSock> m_slave;
};
