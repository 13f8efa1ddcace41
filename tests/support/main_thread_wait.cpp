#include "main_thread_wait.h"

#include "quillon/main_thread.h"

namespace quillon::test {

bool WaitFor(const std::function<bool()>& Done, int TimeoutMs) {
  return TMainThreadQueue::Instance().ProcessUntil(Done, TimeoutMs);
}

void Settle(int Ms) {
  TMainThreadQueue::Instance().ProcessUntil([] { return false; }, Ms);
}

}  // namespace quillon::test
