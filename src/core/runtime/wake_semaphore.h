// A semaphore that one thread waits on and another posts to wake it. Unlike a condition
// variable, the woken thread needs no mutex back, so a wake-up costs one system call, not two,
// and a post with nobody waiting costs none. A POSIX semaphore, or a Windows one (posix/,
// win32/).
#pragma once

#include <memory>

namespace quillon::detail {

class TWakeSemaphore {
 public:
  TWakeSemaphore();  // std::system_error when the system has none to give
  ~TWakeSemaphore();
  TWakeSemaphore(const TWakeSemaphore&) = delete;
  TWakeSemaphore& operator=(const TWakeSemaphore&) = delete;

  // Post and wait order memory: what the poster wrote before Post() the waiter sees after Wait().
  void Post() noexcept;
  void Wait() noexcept;

 private:
  struct TNative;
  std::unique_ptr<TNative> N;
};

}  // namespace quillon::detail
