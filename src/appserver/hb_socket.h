#pragma once

#include "platform/event_socket.h"

// Thin base of the hub's listening socket: the socket is closed with the object, and a close
// notification needs no handling of its own.
class CHBSocket : public plat::EventSocket {
public:
    CHBSocket() = default;
    ~CHBSocket() override;

protected:
    void OnClose(int error) override;
};
