#pragma once

#include <cstdint>
#include <span>

// How routing an application frame may wait for room on the queue it joins.
enum class RouteWait {
    kNever,   // the loop's thread: a frame whose queue is full is not routed (Routed::kMustWait)
    kForRoom, // a session's worker: waits until that queue has room
};
enum class Routed { kDone, kMustWait };

// What the application listener and sessions need of the one who routes their frames.
class ISessionOwner {
public:
    virtual ~ISessionOwner() = default;
    // Loop thread: the listener has a connection waiting.
    virtual void OnAcceptApplication() = 0;
    // One complete, ETX-terminated frame of the application: on the loop's thread with
    // RouteWait::kNever, where a frame that would wait for room comes back kMustWait, not routed
    // (it and every frame behind it then go to the session's worker); on the session's worker
    // with RouteWait::kForRoom.
    virtual Routed RouteApplicationFrame(unsigned address, std::span<const std::uint8_t> frame,
                                         RouteWait wait) = 0;
    // Either thread: a frame too long for the receive buffer was dropped.
    virtual void OnOversizedFrame() {}
    // Loop thread: a session's connection closed; shut down and delete every session.
    virtual void CloseApplicationSessions() = 0;
};
