// The worker's scheduling priority, set from its own thread or from the main thread.
#pragma once

#include <cstdint>

#include "quillon/types.h"

namespace quillon::detail {

// The calling thread's system-wide id (Linux: its tid; Windows: its thread id); never 0.
uint64_t CurrentThreadId() noexcept;
// Best effort: an unprivileged process may not raise its priority, and a thread that has
// ended is no error.
void SetThreadPriorityOf(uint64_t ThreadId, TThreadPriority Priority) noexcept;
// The calling thread's timed waits end close to their deadline (Linux: a timer slack of
// FineTimerSlackNs instead of the default 50 µs); best effort, nothing where there is no such setting.
void UseFineTimerSlack() noexcept;
// 10 µs: a tenth of a character at 115200 baud, so a silence or gap ends that close to its
// time, while the kernel may still merge nearby timers; below it the machine's own timer
// latency (tens of µs) dominates anyway.
constexpr unsigned long FineTimerSlackNs = 10'000;

}  // namespace quillon::detail
