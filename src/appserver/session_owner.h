#pragma once

#include <cstdint>

// What the application listener and sessions need of the controller.
class ISessionOwner {
public:
    virtual ~ISessionOwner() = default;
    // UI thread: the listener has a connection waiting.
    virtual void OnAcceptApplication() = 0;
    // UI thread: whether routing this frame now could wait (the queue it would join is full).
    // Such a frame, and every one behind it, is routed on the session's worker thread; any
    // other is routed at once on the UI thread.
    virtual bool RoutingMayWait(unsigned address, const std::uint8_t* frame, int length) = 0;
    // UI thread, or the session's worker thread for frames that may wait: one complete,
    // ETX-terminated frame of the application.
    virtual void RouteApplicationFrame(unsigned address, const std::uint8_t* frame,
                                       int length) = 0;
    // UI thread, or the session's worker thread: a frame too long for the receive buffer was
    // dropped.
    virtual void OnOversizedFrame() {}
    // UI thread: a session's connection closed; shut down and delete every session.
    virtual void CloseApplicationSessions() = 0;
};
