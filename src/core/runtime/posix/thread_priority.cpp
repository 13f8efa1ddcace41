/*
 * Applies scheduling priorities as Linux nice values and tightens the calling thread's timer
 * slack, ignoring failures.
 */
#include "thread_priority.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillon::detail {

namespace {

// Nice values: Linux schedules a thread by its own nice value.
int NiceValue(TThreadPriority Priority) {
  static constexpr int Values[] = {19, 10, 5, 0, -5, -10, -20};
  return (Priority >= tpIdle && Priority <= tpTimeCritical) ? Values[Priority] : 0;
}

}  // namespace

uint64_t CurrentThreadId() noexcept { return static_cast<uint64_t>(syscall(SYS_gettid)); }

void SetThreadPriorityOf(uint64_t ThreadId, TThreadPriority Priority) noexcept {
  // Given a tid, PRIO_PROCESS affects that one thread on Linux, not the whole process; a Priority
  // outside the enum becomes nice 0.
  setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId), NiceValue(Priority));
}

void UseFineTimerSlack() noexcept { prctl(PR_SET_TIMERSLACK, FineTimerSlackNs, 0, 0, 0); }

}  // namespace quillon::detail
