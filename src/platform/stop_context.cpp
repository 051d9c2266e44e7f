/*
 * Keeps a stop token and a cancel check per thread, which scope guards swap in and later restore,
 * so guards can nest.
 */
#include "platform/stop_context.h"

#include <utility>

namespace plat {
namespace {
thread_local std::stop_token t_current;
thread_local std::function<bool()> t_cancelCheck;
} // namespace

std::stop_token CurrentStopToken() { return t_current; }

bool StopRequested() {
    if (t_current.stop_requested())
        return true;
    // Calling an empty std::function throws, so a thread with no check installed gets false here.
    return t_cancelCheck && t_cancelCheck();
}

ScopedStopToken::ScopedStopToken(std::stop_token token)
    : m_previous(std::exchange(t_current, std::move(token))) {}

// Must run on the constructing thread, innermost guard first, or the wrong token is left
// installed.
ScopedStopToken::~ScopedStopToken() { t_current = std::move(m_previous); }

ScopedCancelCheck::ScopedCancelCheck(std::function<bool()> check)
    : m_previous(std::exchange(t_cancelCheck, std::move(check))) {}

ScopedCancelCheck::~ScopedCancelCheck() { t_cancelCheck = std::move(m_previous); }

} // namespace plat
