#include "platform/instance_lock.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr std::string_view kPrefix = "tshb-instance:";
constexpr int kConnectTimeoutS = 5;
// Connections that wait for the holder to take them (the hub's control socket takes them).
constexpr int kBacklog = 8;

// The abstract socket name: a leading zero byte, the prefix and the lock name; a name too long
// for sun_path is replaced by its FNV-1a hash, which stays the same from process to process.
std::string AbstractName(std::string_view name) {
    std::string address(1, '\0');
    address += kPrefix;
    if (address.size() + name.size() <= sizeof(sockaddr_un::sun_path)) {
        address += name;
        return address;
    }
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    address += buf;
    return address;
}

} // namespace

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(std::string_view name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unique_ptr<InstanceLock>(new InstanceLock(-1));

    const std::string address = AbstractName(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
        // Listening right away lets a second start find out who holds the name. A socket that
        // cannot listen still holds it.
        (void)::listen(fd, kBacklog);
        return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
    }

    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE)
        return nullptr;
    return std::unique_ptr<InstanceLock>(new InstanceLock(-1));
}

int InstanceLock::Connect(std::string_view name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const std::string address = AbstractName(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // A holder whose backlog is full (it does not accept) is not waited for without end.
    const timeval bound{kConnectTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int result = 0;
    do
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

std::string InstanceLock::SocketName(std::string_view name) {
    return AbstractName(name);
}

InstanceLock::~InstanceLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace plat
