#include "platform/stop_context.h"

#include <utility>

namespace plat {
namespace {
thread_local std::stop_token t_current;
} // namespace

std::stop_token CurrentStopToken() { return t_current; }

ScopedStopToken::ScopedStopToken(std::stop_token token) : m_previous(std::exchange(t_current, std::move(token))) {}

ScopedStopToken::~ScopedStopToken() { t_current = std::move(m_previous); }

} // namespace plat
