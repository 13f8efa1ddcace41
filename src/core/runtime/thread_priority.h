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

}  // namespace quillon::detail
