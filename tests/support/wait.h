#pragma once

#include <chrono>
#include <functional>

namespace tshb::test {

// Spins the Qt event loop of this thread until pred() holds or timeout passes.
// Returns pred()'s last value, so tests read: ASSERT_TRUE(WaitUntil([&]{ ... })).
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Spins the event loop for the given time (for "nothing else happens" checks).
void SpinFor(std::chrono::milliseconds duration);

} // namespace tshb::test
