#pragma once

#include <functional>
#include <stop_token>

namespace plat {

// The stop token of the worker thread that is running now (a session's worker thread, the
// reconnect loop). Waits deep inside shared code (a unit link's full queue) use it so that a
// stopping thread is never held there. Threads without one get a token that never stops.
std::stop_token CurrentStopToken();

// True when the calling thread should give up the work it is doing: its stop token was
// requested, or the cancel check that the work installed says so (a session whose application
// has gone). Long loops deep inside shared code (a file transfer, a wait for room on a unit link)
// ask this between steps.
bool StopRequested();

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

// Installs a cancel check for the calling thread for the lifetime of the guard: StopRequested()
// calls it. It runs on that thread only and must be cheap (one poll of a descriptor, say).
class ScopedCancelCheck final {
public:
    explicit ScopedCancelCheck(std::function<bool()> check);
    ~ScopedCancelCheck();
    ScopedCancelCheck(const ScopedCancelCheck&) = delete;
    ScopedCancelCheck& operator=(const ScopedCancelCheck&) = delete;

private:
    std::function<bool()> m_previous;
};

} // namespace plat
