#include "service/control_server.h"

#include "service/control_request.h"
#include "service/frame_tap.h"
#include "service/wall_clock.h"
#include "service/window_protocol.h"

#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace svc {
namespace {

constexpr int kBacklog = 8;
// With a timeout of 5 seconds, a silent client goes roughly 5 to 6 seconds after it connected.
constexpr std::chrono::milliseconds kSweepEvery{1000};

// Only the hub's own user and root may ask it anything.
bool PeerAllowed(int fd, ucred& peer) {
    // The kernel recorded these credentials when the peer connected. A failed or short answer
    // counts as not allowed.
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

} // namespace

struct ControlServer::Client {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    std::string request;
    std::string pending;        // bytes for the client not yet taken by its socket
    bool closeWhenSent = false; // a status answer: the connection ends after it
    bool monitor = false;
    bool allSlots = true; // the monitor watches every slot and the hub's own frames
    std::array<bool, FrameTap::kSlots> watched{};
    std::uint64_t lost = 0; // lines dropped and not yet told
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::uint64_t serial = 0; // tells a client from a later one on the same descriptor
};

ControlServer::ControlServer(int boundFd, StatusSource status, FrameTap& tap)
    : m_fd(boundFd), m_status(std::move(status)), m_tap(tap) {}

// The tick timer goes first, which is why Drop tests that pointer before stopping it. Each Drop
// erases the first entry, so the loop ends. The listening descriptor stays open for its owner.
ControlServer::~ControlServer() {
    m_acceptNotifier.reset();
    m_monitorTick.reset();
    while (!m_clients.empty())
        Drop(m_clients.begin()->first);
}

bool ControlServer::Start() {
    if (m_fd < 0 || ::listen(m_fd, kBacklog) != 0)
        return false;
    m_acceptNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, m_acceptNotifier.get(),
                     [this] { OnAcceptable(); });
    m_sweep = std::make_unique<QTimer>();
    m_sweep->setInterval(kSweepEvery);
    QObject::connect(m_sweep.get(), &QTimer::timeout, m_sweep.get(), [this] { Sweep(); });
    m_sweep->start();
    // Created but not started: StartMonitor starts it, and Drop stops it after the last monitor,
    // so an unwatched hub has no 10 ms wakeups.
    m_monitorTick = std::make_unique<QTimer>();
    m_monitorTick->setInterval(kMonitorTick);
    QObject::connect(m_monitorTick.get(), &QTimer::timeout, m_monitorTick.get(),
                     [this] { OnMonitorTick(); });
    return true;
}

void ControlServer::OnAcceptable() {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer{};
    if (!PeerAllowed(fd, peer) || ClientCount() >= kMaxClients) {
        const char* why = ClientCount() >= kMaxClients ? "busy\n" : "refused\n";
        (void)::send(fd, why, std::char_traits<char>::length(why), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(client->readable.get(), &QSocketNotifier::activated, client->readable.get(),
                     [this, fd] { OnReadable(fd); });
    client->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    client->writable->setEnabled(false);
    QObject::connect(client->writable.get(), &QSocketNotifier::activated, client->writable.get(),
                     [this, fd] { OnWritable(fd); });
    client->pending = kGreeting;
    client->serial = ++m_nextSerial;
    Client& added = *m_clients.emplace(fd, std::move(client)).first->second;
    Flush(added);
}

void ControlServer::OnReadable(int fd) {
    const auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    Client& client = *it->second;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero is the end of the stream. It also comes from a peer that shut down only its sending
    // side, so a monitor must keep that side open.
    if (n <= 0) {
        Drop(fd); // the client went away
        return;
    }
    switch (GatherRequest(client.request, std::string_view(buf, static_cast<std::size_t>(n)),
                          kMaxRequest)) {
    case RequestLine::Incomplete:
    case RequestLine::Answered: // anything after the request is ignored
        return;
    case RequestLine::TooLong:
        Drop(fd);
        return;
    case RequestLine::Complete:
        break;
    }
    HandleRequest(client, std::string_view(client.request).substr(0, client.request.size() - 1));
}

void ControlServer::HandleRequest(Client& client, std::string_view line) {
    if (m_window && (line == winproto::kWindowRequest || line == winproto::kWindowRequestShow)) {
        const bool show = line == winproto::kWindowRequestShow;
        const int fd = Release(client.fd);
        m_window(fd, show);
        return;
    }
    if (m_reload && line == kReloadRequest) {
        StartReload(client);
        return;
    }
    const ControlRequest request = ParseControlRequest(line);
    switch (request.kind) {
    case ControlRequest::Kind::Status:
        client.pending = m_status ? m_status().toStdString() : std::string("{}\n");
        break;
    case ControlRequest::Kind::Monitor:
        StartMonitor(client, request);
        return;
    case ControlRequest::Kind::NotASlot:
        client.pending = "error: not a slot\n";
        break;
    case ControlRequest::Kind::Unknown:
        client.pending = "error: unknown request\n";
        break;
    }
    client.closeWhenSent = true;
    Flush(client);
}

// Sends until nothing is left or the socket is full. With 1000 bytes pending and 600 taken, the
// first 600 are erased and the other 400 tried at once; if that would block, they stay pending and
// OnWritable continues with them.
bool ControlServer::Flush(Client& client) {
    while (!client.pending.empty()) {
        const ssize_t n = ::send(client.fd, client.pending.data(), client.pending.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            client.writable->setEnabled(true);
            return true;
        }
        if (n <= 0) {
            Drop(client.fd);
            return false;
        }
        client.pending.erase(0, static_cast<std::size_t>(n));
    }
    client.writable->setEnabled(false);
    if (client.closeWhenSent) {
        Drop(client.fd);
        return false;
    }
    return true;
}

void ControlServer::OnWritable(int fd) {
    const auto it = m_clients.find(fd);
    if (it != m_clients.end())
        Flush(*it->second);
}

void ControlServer::StartMonitor(Client& client, const ControlRequest& request) {
    // Set before Flush, since Drop detaches from the tap only when it sees this flag. A client
    // gets here at most once, as GatherRequest ignores what follows its first line, so each attach
    // has one detach.
    client.monitor = true;
    client.allSlots = request.allSlots;
    client.watched = request.watched;
    m_tap.AttachMonitor();
    m_monitorTick->start();
    client.pending = "monitoring\n";
    Flush(client);
}

void ControlServer::StartReload(Client& client) {
    const int fd = client.fd;
    const std::uint64_t serial = client.serial;
    m_reload([this, fd, serial, alive = std::weak_ptr<int>(m_lifetime)] {
        if (alive.expired())
            return;
        const auto it = m_clients.find(fd);
        if (it == m_clients.end() || it->second->serial != serial)
            return; // the client went meanwhile
        it->second->pending = kReloaded;
        it->second->closeWhenSent = true;
        Flush(*it->second);
    });
}

int ControlServer::MonitorCount() const {
    int count = 0;
    for (const auto& [fd, client] : m_clients)
        count += client->monitor ? 1 : 0;
    return count;
}

void ControlServer::OnMonitorTick() {
    // These pointers hold until the sending loop at the end, because nothing before it drops a
    // client.
    std::vector<Client*> monitors;
    for (const auto& [fd, client] : m_clients)
        if (client->monitor)
            monitors.push_back(client.get());
    const std::uint64_t dropped = m_tap.TakeFrames([&](const PassedFrame& frame) {
        std::string line;
        for (Client* client : monitors) {
            // The hub's own frames and those of no slot go only to a monitor of every slot.
            if (!client->allSlots && (frame.slot < 0 || frame.slot >= FrameTap::kSlots ||
                                      !client->watched[static_cast<std::size_t>(frame.slot)]))
                continue;
            // Tested before the line is added, so pending may pass the limit by one line but does
            // not grow further with frames.
            if (client->pending.size() >= kMaxMonitorPending) {
                ++client->lost;
                continue;
            }
            // Built for the first monitor that wants the frame and reused for the others; a frame
            // nobody watches is not formatted.
            if (line.empty())
                line = MonitorLine(frame);
            client->pending += line;
        }
    });
    const auto nowUs = WallClockUs();
    std::vector<int> fds;
    for (Client* client : monitors) {
        // The count comes without slots, so every monitor is told of these frames, even one that
        // watches other slots.
        client->lost += dropped;
        // Once there is room again the monitor learns how many lines it missed.
        if (client->lost > 0 && client->pending.size() < kMaxMonitorPending) {
            client->pending += LostLine(nowUs, client->lost);
            client->lost = 0;
        }
        fds.push_back(client->fd);
    }
    // Flush may drop a client, so each is looked up again by descriptor. One whose write notifier
    // is on has a full socket and is left to OnWritable.
    for (int fd : fds) {
        const auto it = m_clients.find(fd);
        if (it != m_clients.end() && !it->second->pending.empty() &&
            !it->second->writable->isEnabled())
            Flush(*it->second);
    }
}

// Does not detach from the tap, so it must not be used on a monitor; HandleRequest calls it before
// the client could become one. The notifiers are switched off so that they no longer react to a
// descriptor with a new owner, and deleted later because the read notifier's signal is still
// running.
int ControlServer::Release(int fd) {
    const auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return -1;
    std::unique_ptr<Client> client = std::move(it->second);
    m_clients.erase(it);
    for (auto* notifier : {client->readable.release(), client->writable.release()}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    return fd;
}

void ControlServer::Drop(int fd) {
    const auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    std::unique_ptr<Client> client = std::move(it->second);
    // Erased before MonitorCount is asked, so the count covers only the monitors that remain.
    m_clients.erase(it);
    if (client->monitor) {
        m_tap.DetachMonitor();
        if (MonitorCount() == 0 && m_monitorTick)
            m_monitorTick->stop();
    }
    // The notifiers may be the ones whose signal runs right now: they go once it has returned.
    for (auto* notifier : {client->readable.release(), client->writable.release()}) {
        // Switched off before the close, as the next connection may get the same descriptor
        // number.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(client->fd);
}

void ControlServer::Sweep() {
    // A client that has not asked anything within the time allowed is dropped.
    const auto now = std::chrono::steady_clock::now();
    // Collected first, because Drop erases from the map this loop walks.
    std::vector<int> late;
    for (const auto& [fd, client] : m_clients)
        if (client->request.find('\n') == std::string::npos &&
            now - client->since > kRequestTimeout)
            late.push_back(fd);
    for (int fd : late)
        Drop(fd);
}

} // namespace svc
