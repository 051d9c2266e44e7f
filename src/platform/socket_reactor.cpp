#include "platform/socket_reactor.h"

#include "platform/ui_thread.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

namespace plat {
namespace {

thread_local SocketReactor* t_reactor = nullptr;

// Readiness collected per wake-up; more than this stays ready and is collected on the next pass.
constexpr int kEventsPerPass = 64;

} // namespace

SocketReactor::SocketReactor() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (m_epoll < 0)
        throw std::runtime_error("epoll_create1: " + std::to_string(errno));
}

SocketReactor::~SocketReactor() {
    m_notifier.reset();
    ::close(m_epoll);
}

SocketReactor& SocketReactor::OfThisThread() {
    if (t_reactor == nullptr) {
        t_reactor = new SocketReactor(); // deleted by DeleteIfUnused
        // Under a foreign event loop: one notifier on the whole set.
        t_reactor->m_notifier =
            std::make_unique<QSocketNotifier>(t_reactor->m_epoll, QSocketNotifier::Read);
        SocketReactor* reactor = t_reactor;
        QObject::connect(reactor->m_notifier.get(), &QSocketNotifier::activated,
                         reactor->m_notifier.get(), [reactor] { reactor->Turn(0); });
    }
    return *t_reactor;
}

SocketReactor& SocketReactor::AttachToLoop() {
    if (t_reactor == nullptr)
        t_reactor = new SocketReactor();
    t_reactor->m_notifier.reset();
    t_reactor->m_attached = true;
    return *t_reactor;
}

void SocketReactor::DetachFromLoop() {
    m_attached = false;
    DeleteIfUnused();
}

std::uint64_t SocketReactor::Add(int fd, ReactorClient& client, bool batched) {
    const std::uint64_t token = m_nextToken++;
    Entry entry{fd, &client};
    entry.batched = batched;
    m_entries.emplace(token, entry);
    return token;
}

void SocketReactor::Watch(std::uint64_t token, bool read, bool write) {
    const auto found = m_entries.find(token);
    if (found == m_entries.end())
        return;
    Entry& entry = found->second;
    if (entry.read == read && entry.write == write)
        return;
    entry.read = read;
    entry.write = write;
    epoll_event event{};
    event.events = (read ? EPOLLIN | EPOLLRDHUP : 0U) | (write ? EPOLLOUT : 0U);
    event.data.u64 = token;
    if (!read && !write) {
        if (entry.inSet)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry.fd, nullptr);
        entry.inSet = false;
        return;
    }
    if (entry.inSet) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, entry.fd, &event);
        return;
    }
    entry.inSet = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, entry.fd, &event) == 0;
}

void SocketReactor::Remove(std::uint64_t token) {
    const auto found = m_entries.find(token);
    if (found == m_entries.end())
        return;
    if (found->second.inSet)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
    m_entries.erase(found);
    DeleteIfUnused();
}

void SocketReactor::DeleteIfUnused() {
    if (!m_entries.empty() || m_dispatching > 0 || m_attached)
        return;
    if (t_reactor == this)
        t_reactor = nullptr;
    delete this;
}

int SocketReactor::Turn(int timeoutMs) {
    std::array<epoll_event, kEventsPerPass> ready{};
    // A signal that interrupts the wait ends the turn: the loop comes round again at once.
    const int count =
        ::epoll_wait(m_epoll, ready.data(), static_cast<int>(ready.size()), timeoutMs);
    if (count <= 0)
        return 0;
    ++m_dispatching;
    DispatchReady(ready.data(), count);
    --m_dispatching;
    DeleteIfUnused();
    return count;
}

void SocketReactor::DispatchReady(const epoll_event* ready, int count) {
    // Sends that batched clients queue in this pass leave together at its end (or before the
    // next client that is not batched): the frames of several units read at once reach the
    // application in one write.
    std::optional<UiBatch> batch;
    for (int i = 0; i < count; ++i) {
        // Looked up afresh for each: an earlier client may have removed or re-watched this one.
        const auto found = m_entries.find(ready[i].data.u64);
        if (found == m_entries.end())
            continue;
        const Entry entry = found->second;
        const std::uint32_t events = ready[i].events;
        const bool readable =
            entry.read && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        const bool writable = entry.write && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
        if (!readable && !writable)
            continue;
        if (entry.batched && !batch)
            batch.emplace();
        else if (!entry.batched)
            batch.reset();
        entry.client->OnReady(readable, writable);
    }
}

} // namespace plat
