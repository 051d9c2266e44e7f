#pragma once

#include "appserver/hb_socket.h"

#include <cstdint>
#include <string>

class ISessionOwner;

// The listener for user applications (port 3000): every waiting connection is handed to the
// controller, which accepts it into a new application session.
class CTCPIPListen final : public CHBSocket {
public:
    explicit CTCPIPListen(ISessionOwner* controller);

    // Creates the socket on bindAddress:port (empty: all interfaces) and starts listening with the
    // system's largest backlog. Without it the hub runs on, only without applications; the caller may ignore
    // the result.
    bool Start(std::uint16_t port = 3000, const std::string& bindAddress = {});

protected:
    void OnAccept(int error) override;

private:
    ISessionOwner* m_controller; // not owned
};
