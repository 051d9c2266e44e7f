#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace plat {

// One hub per machine: a name held by at most one process of any user or session, given up by
// the system when that process ends, however it ends. Held as an abstract-namespace AF_UNIX
// socket bound to a name derived from the lock name, so a crash leaves nothing stale behind.
// The holder listens from the moment it holds the name: whoever finds the name taken can ask
// the holder who it is (its credentials), and one that takes no connection is no holder of ours.
class InstanceLock final {
public:
    // Nothing when another process holds the name. When the system cannot take the name at all
    // (no sockets), the caller gets a lock that holds nothing, so the hub still starts.
    static std::unique_ptr<InstanceLock> TryAcquire(std::string_view name);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    [[nodiscard]] bool IsHeld() const { return m_fd >= 0; }
    // The bound socket that holds the name (-1 when nothing is held). The hub listens on it as
    // its control socket, so the name that keeps a second hub out also finds the running one.
    [[nodiscard]] int Handle() const { return m_fd; }
    // A blocking stream connection to the holder of the name, when it listens: the descriptor,
    // or -1 with errno set (ECONNREFUSED: nobody holds it or the holder does not listen; EAGAIN:
    // the holder took no connection within five seconds).
    static int Connect(std::string_view name);
    // The abstract socket address that holds the name, its leading zero byte included.
    static std::string SocketName(std::string_view name);

private:
    explicit InstanceLock(int fd) : m_fd(fd) {}

    int m_fd = -1;
};

} // namespace plat
