/*
 * Keeps the application sessions under one mutex and hands out copies of the shared pointers, so
 * callers use a session without holding the lock.
 */
#include "relay/session_list.h"

#include "appserver/server_socket.h"

#include <utility>

std::vector<std::shared_ptr<CServerSocket>> SessionList::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

std::shared_ptr<CServerSocket> SessionList::First() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.empty() ? nullptr : m_sessions.front();
}

bool SessionList::Empty() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.empty();
}

void SessionList::Append(std::shared_ptr<CServerSocket> session) {
    std::lock_guard lock(m_mutex);
    m_sessions.push_back(std::move(session));
}

std::vector<std::shared_ptr<CServerSocket>> SessionList::TakeAll() {
    std::lock_guard lock(m_mutex);
    // The list is already empty when the lock is released; the caller now holds these references.
    return std::exchange(m_sessions, {});
}
