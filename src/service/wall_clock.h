#pragma once

#include <chrono>
#include <cstdint>

namespace svc {

// The wall clock as the status and the monitor carry it: since the epoch, so that a client on
// the same machine shows the hub's times of day and ages.
inline std::int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t WallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace svc
