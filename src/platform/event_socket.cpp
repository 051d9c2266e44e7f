#include "platform/event_socket.h"

#include "platform/name_resolver.h"
#include "platform/socket_reactor.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace plat {
namespace {

// A readable socket whose handler took nothing (a session whose own thread drains the socket, a
// listener whose handler declined) is looked at again after this pause instead of at once, so
// the UI thread never spins on bytes that another thread is about to read.
constexpr int kReadPauseMs = 10;

bool ResolveIpv4(const std::string& host, in_addr& out) {
    if (host.empty())
        return false;
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    // A unit's name was looked up off the loop before its link is made (its probe asks
    // NameResolver first): the answer at hand is taken, and only a name never looked up is
    // resolved here.
    if (const auto known = NameResolver::Known(host)) {
        if (!*known)
            return false;
        out.s_addr = **known;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

std::string DottedText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

// Every stream here carries small frames that must leave at once, and what belongs together is
// already gathered into one write (the frames of one read, of one pass of the event loop):
// holding a small segment back until the last one is acknowledged would only add a delayed
// acknowledgement's wait to a frame. A listener's setting is inherited by what it accepts.
void SendSmallSegmentsAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

// The event-loop side of one open descriptor: its registration in the owning thread's reactor.
// It outlives its socket when the socket is closed from inside one of its own notifications
// (a unit link destroyed by its own OnClose): then it is cut loose and deleted by the event loop.
class EventSocketNotifiers final : public QObject, public ReactorClient {
public:
    EventSocketNotifiers(EventSocket& owner, int fd)
        : m_owner(&owner), m_reactor(SocketReactor::OfThisThread()),
          m_token(m_reactor.Add(fd, *this)) {
        m_pause.setSingleShot(true);
        connect(&m_pause, &QTimer::timeout, this, [this] {
            m_paused = false;
            Apply();
        });
    }

    ~EventSocketNotifiers() override {
        if (m_token != 0)
            m_reactor.Remove(m_token);
    }

    void SetReading(bool on) {
        m_wantRead = on;
        Apply();
    }

    void SetWriting(bool on) {
        m_wantWrite = on;
        Apply();
    }

    // The socket is done with this descriptor: nothing is reported any more, the descriptor is
    // closed on the owning thread, and this object goes away as soon as no dispatch of its own
    // is running.
    void Retire(int fd) {
        m_detached->store(true);
        m_owner = nullptr;
        if (QThread::currentThread() != thread()) {
            QMetaObject::invokeMethod(
                this,
                [this, fd] {
                    Silence();
                    ::close(fd);
                    delete this;
                },
                Qt::QueuedConnection);
            return;
        }
        Silence();
        ::close(fd);
        if (m_dispatching > 0)
            deleteLater();
        else
            delete this;
    }

    void OnReady(bool readable, bool writable) override {
        const auto detached = m_detached;
        if (writable) {
            OnWritable();
            if (detached->load())
                return; // the handler closed or destroyed the socket
        }
        if (readable && m_wantRead && !m_paused)
            OnReadable();
    }

private:
    void Apply() {
        if (m_token != 0)
            m_reactor.Watch(m_token, m_wantRead && !m_paused, m_wantWrite);
    }

    // Out of the reactor before the descriptor is closed.
    void Silence() {
        m_pause.stop();
        if (m_token != 0)
            m_reactor.Remove(std::exchange(m_token, 0));
    }

    void PauseReading() {
        m_paused = true;
        Apply();
        m_pause.start(kReadPauseMs);
    }

    enum class Waiting { kBytes, kNothing, kEnd };

    // What waits on the socket, without taking a byte: asked only when a handler left the
    // socket's bytes alone. kEnd: the peer closed (error 0) or the connection broke.
    static Waiting PeekWaiting(int fd, int& error) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        error = n < 0 ? errno : 0;
        if (n > 0)
            return Waiting::kBytes;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
            return Waiting::kNothing;
        return Waiting::kEnd;
    }

    // Level-triggered: called for as long as the socket is readable and reading is selected.
    // The handler's own Receive tells the end of the stream; only a handler that takes nothing
    // (a listener declining, a socket another thread reads) costs a look of its own.
    void OnReadable() {
        EventSocket* s = m_owner;
        if (s == nullptr)
            return;
        const auto detached = m_detached;
        ++m_dispatching;
        const unsigned before = s->m_readCalls;
        int endError = 0;
        bool ended = false;
        bool bytesLeft =
            true; // a handler that took nothing leaves them: pause before the next look
        if (s->m_listening) {
            if (s->m_events & kEventAccept)
                s->OnAccept(0);
        } else {
            s->m_sawEnd = false;
            if (s->m_events & kEventRead) {
                s->OnReceive(0);
                if (detached->load())
                    return; // the handler closed or destroyed the socket: touch nothing of it
            }
            if (s->m_sawEnd) {
                ended = true;
                endError = s->m_endError;
            } else if (s->m_readCalls == before) {
                const Waiting waiting = PeekWaiting(s->m_fd, endError);
                ended = waiting == Waiting::kEnd;
                bytesLeft = waiting == Waiting::kBytes;
            }
        }
        if (ended) {
            // The peer closed (0) or the connection broke: reported once, then silence.
            s->m_peerGone = true;
            s->UpdateNotifiers();
            if (s->m_events & kEventClose)
                s->OnClose(endError);
            if (!detached->load())
                --m_dispatching;
            return;
        }
        if (detached->load())
            return;
        --m_dispatching;
        if (s->m_readCalls == before && bytesLeft && m_wantRead && !m_paused)
            PauseReading();
    }

    // One shot: writing is watched only for a connect in progress or an armed OnSend.
    void OnWritable() {
        EventSocket* s = m_owner;
        SetWriting(false);
        if (s == nullptr)
            return;
        const auto detached = m_detached;
        ++m_dispatching;
        if (s->m_connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(s->m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            s->m_connecting = false;
            s->m_connected = error == 0;
            s->UpdateNotifiers();
            if (s->m_events & kEventConnect) {
                s->OnConnect(error);
                if (detached->load())
                    return;
            }
            if (error != 0) {
                --m_dispatching;
                return;
            }
        }
        if (s->m_connected && !s->m_peerGone && (s->m_events & kEventWrite))
            s->OnSend(0);
        if (!detached->load())
            --m_dispatching;
    }

    EventSocket* m_owner;
    SocketReactor& m_reactor;
    std::uint64_t m_token;
    QTimer m_pause;
    bool m_wantRead = false;
    bool m_wantWrite = false;
    bool m_paused = false;
    int m_dispatching = 0;
    std::shared_ptr<std::atomic<bool>> m_detached = std::make_shared<std::atomic<bool>>(false);
};

EventSocket::EventSocket() = default;

EventSocket::~EventSocket() {
    Close();
}

bool EventSocket::Create(std::uint16_t port, const std::string& bindAddress, int events) {
    if (IsOpen()) {
        m_lastError = EISCONN;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    // A restarted hub must get its listening port back while old connections linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SendSmallSegmentsAtOnce(fd);
    if (port != 0 || !bindAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!bindAddress.empty() && !ResolveIpv4(bindAddress, local.sin_addr)) {
            ::close(fd);
            m_lastError = EADDRNOTAVAIL;
            return false;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            m_lastError = errno;
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    m_events = events;
    m_lastError = 0;
    m_notifiers = std::make_unique<EventSocketNotifiers>(*this, fd);
    return true;
}

bool EventSocket::Connect(const std::string& host, std::uint16_t port) {
    if (!IsOpen()) {
        m_lastError = EBADF;
        return false;
    }
    if (m_connecting || m_connected || m_listening) {
        m_lastError = EISCONN;
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (!ResolveIpv4(host, peer.sin_addr)) {
        m_lastError = EHOSTUNREACH;
        return false;
    }
    int result = 0;
    do {
        result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINPROGRESS) {
        m_lastError = errno;
        return false;
    }
    // Finished at once or not: the outcome is reported through OnConnect either way.
    m_connecting = true;
    m_lastError = 0;
    if (m_notifiers)
        m_notifiers->SetWriting(true);
    return true;
}

bool EventSocket::Listen(int backlog) {
    if (!IsOpen()) {
        m_lastError = EBADF;
        return false;
    }
    if (::listen(m_fd, backlog) != 0) {
        m_lastError = errno;
        return false;
    }
    m_listening = true;
    UpdateNotifiers();
    return true;
}

bool EventSocket::Accept(EventSocket& into) {
    ++m_readCalls;
    if (!IsOpen() || !m_listening) {
        m_lastError = IsOpen() ? EINVAL : EBADF;
        return false;
    }
    if (into.IsOpen()) {
        m_lastError = EISCONN;
        return false;
    }
    int fd = -1;
    do {
        fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    if (!into.Attach(fd, m_events)) {
        m_lastError = into.LastError();
        ::close(fd);
        return false;
    }
    m_lastError = 0;
    return true;
}

bool EventSocket::Attach(int fd, int events) {
    if (IsOpen()) {
        m_lastError = EISCONN;
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        m_lastError = errno;
        return false;
    }
    SendSmallSegmentsAtOnce(fd); // a descriptor made elsewhere
    m_fd = fd;
    m_events = events;
    m_connected = true;
    m_lastError = 0;
    m_notifiers = std::make_unique<EventSocketNotifiers>(*this, fd);
    UpdateNotifiers();
    ArmWritable(); // a fresh connection can take bytes: say so once
    return true;
}

int EventSocket::Receive(void* buffer, int length) {
    ++m_readCalls;
    if (!IsOpen()) {
        m_lastError = EBADF;
        return -1;
    }
    if (length < 0) {
        m_lastError = EINVAL;
        return -1;
    }
    ssize_t n = 0;
    do {
        n = ::recv(m_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    m_lastError = n < 0 ? errno : 0;
    // The end of the stream or a broken connection: reported as a close once the handler that
    // read it returns.
    if (length > 0 && (n == 0 || (n < 0 && m_lastError != EAGAIN && m_lastError != EWOULDBLOCK))) {
        m_sawEnd = true;
        m_endError = n == 0 ? 0 : m_lastError;
    }
    return static_cast<int>(n);
}

int EventSocket::Send(const void* data, int length) {
    if (!IsOpen()) {
        m_lastError = EBADF;
        return -1;
    }
    if (length < 0) {
        m_lastError = EINVAL;
        return -1;
    }
    ssize_t n = 0;
    do {
        n = ::send(m_fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        m_lastError = errno;
        if (m_lastError == EAGAIN || m_lastError == EWOULDBLOCK)
            ArmWritable();
        return -1;
    }
    m_lastError = 0;
    if (n < length)
        ArmWritable();
    return static_cast<int>(n);
}

bool EventSocket::AsyncSelect(int events) {
    if (!IsOpen()) {
        m_lastError = EBADF;
        return false;
    }
    m_events = events;
    UpdateNotifiers();
    if (events & kEventWrite)
        ArmWritable();
    return true;
}

std::string EventSocket::GetLocalAddress() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!IsOpen() || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return {};
    return DottedText(local);
}

std::string EventSocket::GetPeerAddress() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (!IsOpen() || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return {};
    return DottedText(peer);
}

void EventSocket::Close() {
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    m_events = 0;
    m_connecting = false;
    m_listening = false;
    m_connected = false;
    m_peerGone = false;
    // The notifiers close the descriptor themselves, after they stopped watching it.
    if (EventSocketNotifiers* notifiers = m_notifiers.release())
        notifiers->Retire(fd);
    else
        ::close(fd);
}

void EventSocket::UpdateNotifiers() {
    if (!m_notifiers)
        return;
    const bool accepting = m_listening && (m_events & kEventAccept);
    const bool reading = m_connected && !m_peerGone && (m_events & (kEventRead | kEventClose));
    m_notifiers->SetReading(accepting || reading);
    if (m_connecting)
        m_notifiers->SetWriting(true);
}

void EventSocket::ArmWritable() {
    if (m_notifiers && m_connected && !m_peerGone && (m_events & kEventWrite))
        m_notifiers->SetWriting(true);
}

} // namespace plat
