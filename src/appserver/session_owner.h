#pragma once

#include <cstdint>

// What the application listener and sessions need of the controller.
class ISessionOwner {
public:
    virtual ~ISessionOwner() = default;
    // UI thread: the listener has a connection waiting.
    virtual void OnAcceptApplication() = 0;
    // Session receive thread: one complete, ETX-terminated frame of the application.
    virtual void RouteApplicationFrame(unsigned address, const std::uint8_t* frame,
                                       int length) = 0;
    // UI thread: a session's connection closed; shut down and delete every session.
    virtual void CloseApplicationSessions() = 0;
};
