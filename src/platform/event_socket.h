#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace plat {

// Notification selection bits, as the hub's sockets request them.
enum SocketEvent : int {
    kEventRead = 1,
    kEventWrite = 2,
    kEventOob = 4,
    kEventAccept = 8,
    kEventConnect = 16,
    kEventClose = 32,
    kEventAll = 63,
};

// The listen backlog of the hub's listeners: the system's maximum, so that a burst of connects
// (scripts that connect, send a frame and close, one right behind the other) never overflows the
// queue and waits for the client to retry its connect.
inline constexpr int kListenBacklogMax = SOMAXCONN;

class EventSocketNotifiers;

// A non-blocking TCP socket whose notifications arrive on the thread that created it (the UI
// thread), each with an error code (0 or an errno value):
//  - OnConnect(err): a started connect finished (err != 0: it failed).
//  - OnReceive(err): bytes are waiting (level: reported again while unread bytes remain; when
//    a handler receives nothing, as a session whose own thread reads does, the next report
//    comes after a 10 ms pause instead of at once, so the UI thread never spins). It is also
//    reported for the end of the stream: a Receive there returns 0 (or -1 for a broken
//    connection), and OnClose follows as soon as the handler returns.
//  - OnSend(err): the socket can take bytes. Reported once after a successful connect or accept,
//    once more after a Send() that failed with EWOULDBLOCK or took only part of its bytes when
//    the socket has room again, and once more each time AsyncSelect() asks for kEventWrite while
//    the socket is writable (the re-arm). Never reported continuously.
//  - OnClose(err): the peer closed (0) or the connection broke (errno); the socket stays open
//    until Close() or destruction, but reports nothing more.
//  - OnAccept(err): a listening socket has a connection waiting.
// A handler may destroy the socket object from inside any notification; the dispatcher touches
// nothing of it afterwards. Every member is for the owning thread only, except Handle().
class EventSocket {
public:
    EventSocket();
    virtual ~EventSocket();
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    // Creates a TCP stream socket bound to bindAddress:port (empty address: any; port 0: any),
    // non-blocking, close-on-exec, with the given notifications selected.
    bool Create(std::uint16_t port = 0, const std::string& bindAddress = {},
                int events = kEventAll);
    // Starts a non-blocking connect to a dotted IPv4 address, or a host name looked up first.
    // Returns true when the connect completed at once or is in progress (OnConnect follows);
    // false with LastError() set when it failed at once (no OnConnect follows); a name that
    // cannot be resolved fails with EHOSTUNREACH, a socket that is not created with EBADF.
    bool Connect(const std::string& host, std::uint16_t port);
    bool Listen(int backlog = 5);
    // Accepts a waiting connection into `into` (which must not be open): non-blocking, with this
    // socket's notification selection. False with LastError() (EWOULDBLOCK when none waits).
    bool Accept(EventSocket& into);
    // Takes over an already connected descriptor (used by tests and by Accept).
    bool Attach(int fd, int events = kEventAll);

    // > 0 bytes read; 0 the peer closed; -1 an error in LastError() (EWOULDBLOCK: none waiting).
    int Receive(void* buffer, int length);
    // >= 0 bytes the socket took (may be fewer than length); -1 an error in LastError()
    // (EWOULDBLOCK: no room). A short or would-block send arms one OnSend for when room returns.
    int Send(const void* data, int length);
    // (Re)selects notifications; asking for kEventWrite while writable reports OnSend once more.
    bool AsyncSelect(int events = kEventAll);

    // Dotted IPv4 text of this socket's local address ("" when unknown).
    std::string GetLocalAddress() const;
    std::string GetPeerAddress() const;
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Handle() const { return m_fd; }
    int LastError() const { return m_lastError; }

protected:
    virtual void OnReceive(int /*error*/) {}
    virtual void OnSend(int /*error*/) {}
    virtual void OnConnect(int /*error*/) {}
    virtual void OnClose(int /*error*/) {}
    virtual void OnAccept(int /*error*/) {}

private:
    friend class EventSocketNotifiers;
    // Brings the notifiers in line with the selection and the connection state.
    void UpdateNotifiers();
    // Arms one OnSend for the next time the socket is writable.
    void ArmWritable();

    int m_fd = -1;
    int m_lastError = 0;
    int m_events = 0;
    bool m_connecting = false;
    bool m_listening = false;
    bool m_connected = false; // connected or accepted: reads, writes and closes are reported
    bool m_peerGone = false;  // OnClose was reported: nothing more is
    unsigned m_readCalls = 0; // Receive/Accept calls, to see whether a handler consumed
    bool m_sawEnd = false;    // a Receive met the end of the stream or a broken connection
    int m_endError = 0;       // and with which error (0: the peer closed)
    std::unique_ptr<EventSocketNotifiers> m_notifiers;
};

} // namespace plat
