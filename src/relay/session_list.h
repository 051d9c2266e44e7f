#pragma once

#include <memory>
#include <mutex>
#include <vector>

class CServerSocket;

// The connected application sessions, oldest first (at most one in practice). Changed on the UI
// thread only; session threads take copies to reply to the applications.
class SessionList final {
public:
    std::vector<std::shared_ptr<CServerSocket>> Snapshot() const;
    std::shared_ptr<CServerSocket> First() const;
    bool Empty() const;
    void Append(std::shared_ptr<CServerSocket> session);
    std::vector<std::shared_ptr<CServerSocket>> TakeAll();

private:
    mutable std::mutex m_mutex; // guards m_sessions
    std::vector<std::shared_ptr<CServerSocket>> m_sessions;
};
