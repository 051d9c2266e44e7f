/*
 * Shrinks a view of the caller's bytes after each write until none remain.
 */
#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace plat {

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A full non-blocking fd (EAGAIN) also fails here, perhaps with part written.
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace plat
