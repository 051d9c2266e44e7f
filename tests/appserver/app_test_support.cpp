#include "app_test_support.h"

#include "platform/ui_thread.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace apptest {

FakeController::FakeController() : m_listener(this) {}

FakeController::~FakeController() {
    ShutdownAll();
}

bool FakeController::Listen() {
    return m_listener.Start(0, kListenAddress);
}

std::uint16_t FakeController::Port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_listener.Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void FakeController::OnAcceptApplication() {
    auto session = plat::MakeUiShared<CServerSocket>(this);
    if (!session->AcceptFrom(m_listener))
        return; // nothing was waiting: the open session stays
    // Must come before the newcomer is stored: it empties the list and resets m_current, so a
    // later call would drop the new session too.
    ShutdownAll();
    {
        const std::lock_guard lock(m_guard);
        m_current = session;
    }
    sessions.push_back(session);
    // Started once m_current is set, so a route hook answering the very first frame already finds
    // its session through Current().
    session->StartReceiveThread();
    ++accepts;
}

::Routed FakeController::RouteApplicationFrame(unsigned address,
                                               std::span<const std::uint8_t> bytes,
                                               RouteWait wait) {
    const auto* frame = bytes.data();
    const int length = static_cast<int>(bytes.size());
    const bool mayWait =
        m_mayWait ? m_mayWait(address, frame, length) : length > 2 && frame[2] == 0x28;
    if (wait == RouteWait::kNever && mayWait)
        return ::Routed::kMustWait;
    {
        const std::lock_guard lock(m_guard);
        m_routed.push_back({address, Bytes(frame, frame + length)});
        if (plat::UiThread::IsCurrent())
            ++m_onUiThread;
    }
    if (m_hook)
        m_hook(address, frame, length);
    return ::Routed::kDone;
}

void FakeController::CloseApplicationSessions() {
    ++closeCalls;
    ShutdownAll();
}

void FakeController::ShutdownAll() {
    for (const auto& session : sessions)
        session->ShutdownSession();
    {
        const std::lock_guard lock(m_guard);
        m_current.reset();
    }
    sessions.clear();
}

std::vector<RoutedFrame> FakeController::Routed() const {
    const std::lock_guard lock(m_guard);
    return m_routed;
}

std::size_t FakeController::RoutedCount() const {
    const std::lock_guard lock(m_guard);
    return m_routed.size();
}

std::size_t FakeController::RoutedOnUiThread() const {
    const std::lock_guard lock(m_guard);
    return m_onUiThread;
}

std::shared_ptr<CServerSocket> FakeController::Current() const {
    const std::lock_guard lock(m_guard);
    return m_current;
}

Client::Client(std::uint16_t port, int receiveBuffer) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Set before connect, since TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const timeval bound{5, 0}; // no call of the application waits longer
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(port);
    ::inet_pton(AF_INET, kListenAddress, &hub.sin_addr);
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) == 0;
}

Client::~Client() {
    Close();
}

bool Client::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::ReadAvailable(Bytes& into) {
    std::uint8_t chunk[4096];
    // At most 64 × 4096 = 262144 bytes per call, so a steady sender cannot keep the caller here.
    for (int turn = 0; turn < 64; ++turn) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), chunk, chunk + n);
            continue;
        }
        // Zero is the peer's orderly close and gives false, as does a reset; an empty socket gives
        // true.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

void Client::Close(bool reset) {
    if (m_fd < 0)
        return;
    if (reset) {
        // Lingering for zero seconds makes close send a reset and discard unsent data.
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(m_fd);
    m_fd = -1;
    m_connected = false;
}

std::shared_ptr<CServerSocket> WaitForSession(FakeController& owner, int n) {
    // The size test also rejects a session that was accepted but has since been shut down, so
    // front() has an element.
    if (!tshb::test::WaitUntil([&] { return owner.accepts >= n && owner.sessions.size() == 1; }))
        return nullptr;
    return owner.sessions.front();
}

} // namespace apptest
