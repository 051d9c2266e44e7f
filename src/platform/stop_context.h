#pragma once

#include <stop_token>

namespace plat {

// The stop token of the worker thread that is running now (a session's receive thread, the
// reconnect loop). Waits deep inside shared code (a unit link's full queue) use it so that a
// stopping thread is never held there. Threads without one get a token that never stops.
std::stop_token CurrentStopToken();

// Installs a token for the calling thread for the lifetime of the guard.
class ScopedStopToken final {
public:
    explicit ScopedStopToken(std::stop_token token);
    ~ScopedStopToken();
    ScopedStopToken(const ScopedStopToken&) = delete;
    ScopedStopToken& operator=(const ScopedStopToken&) = delete;

private:
    std::stop_token m_previous;
};

} // namespace plat
