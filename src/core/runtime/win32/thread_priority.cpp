#include "thread_priority.h"

#include <windows.h>

namespace quillon::detail {

namespace {

int WindowsPriority(TThreadPriority Priority) {
  // Indexed by the enum value, so the order must follow TThreadPriority from tpIdle, at 0, to
  // tpTimeCritical.
  static constexpr int Values[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                   THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                   THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                   THREAD_PRIORITY_TIME_CRITICAL};
  return (Priority >= tpIdle && Priority <= tpTimeCritical) ? Values[Priority] : THREAD_PRIORITY_NORMAL;
}

}  // namespace

uint64_t CurrentThreadId() noexcept { return ::GetCurrentThreadId(); }

void SetThreadPriorityOf(uint64_t ThreadId, TThreadPriority Priority) noexcept {
  // A handle of our own: the main thread sets it too, and GetCurrentThread() would name itself.
  const HANDLE Thread = ::OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(ThreadId));
  // A thread that cannot be opened keeps its priority, without any report.
  if (!Thread) return;
  ::SetThreadPriority(Thread, WindowsPriority(Priority));
  ::CloseHandle(Thread);
}

// Windows has no per-thread timer slack; its waits are in whole milliseconds anyway.
void UseFineTimerSlack() noexcept {}

}  // namespace quillon::detail
