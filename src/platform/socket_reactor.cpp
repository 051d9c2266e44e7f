#include "platform/socket_reactor.h"

#include "platform/ui_thread.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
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
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { Dispatch(); });
}

SocketReactor::~SocketReactor() {
    m_notifier.reset();
    ::close(m_epoll);
}

SocketReactor& SocketReactor::OfThisThread() {
    if (t_reactor == nullptr)
        t_reactor = new SocketReactor(); // deleted by DeleteIfUnused
    return *t_reactor;
}

std::uint64_t SocketReactor::Add(int fd, ReactorClient& client) {
    const std::uint64_t token = m_nextToken++;
    m_entries.emplace(token, Entry{fd, &client});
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
    if (!m_entries.empty() || m_dispatching > 0)
        return;
    if (t_reactor == this)
        t_reactor = nullptr;
    delete this;
}

void SocketReactor::Dispatch() {
    std::array<epoll_event, kEventsPerPass> ready{};
    int count = 0;
    do {
        count = ::epoll_wait(m_epoll, ready.data(), static_cast<int>(ready.size()), 0);
    } while (count < 0 && errno == EINTR);
    ++m_dispatching;
    {
        // Sends that the clients queue in this pass leave together at its end: the frames of
        // several units read at once reach the application in one write.
        const UiBatch batch;
        DispatchReady(ready.data(), count);
    }
    --m_dispatching;
    DeleteIfUnused();
}

void SocketReactor::DispatchReady(const epoll_event* ready, int count) {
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
        if (readable || writable)
            entry.client->OnReady(readable, writable);
    }
}

} // namespace plat
