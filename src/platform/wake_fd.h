#pragma once

namespace plat {

// A doorbell between threads: an eventfd that one thread rings and the thread waiting on it (in
// a poll, or through a QSocketNotifier) drains before it looks at what the ring was for. Every
// call is non-blocking; the descriptor is closed by its owner with ::close.

// A new doorbell (non-blocking, close-on-exec); -1 when none could be made.
int OpenWake();
// Rings: the doorbell reads as ready until it is drained.
void RingWake(int fd);
// Takes every ring so far, so the next wait waits for a new one.
void DrainWake(int fd);

} // namespace plat
