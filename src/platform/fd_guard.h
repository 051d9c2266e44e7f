#pragma once

#include <unistd.h>

namespace plat {

// Closes a descriptor on every way out of the scope that holds it; -1 holds nothing.
class FdGuard final {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace plat
