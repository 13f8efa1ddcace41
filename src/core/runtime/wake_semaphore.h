// A POSIX semaphore that one thread waits on and another posts to wake it. Unlike a condition
// variable, the woken thread needs no mutex back, so a wake-up costs one system call, not two,
// and a post with nobody waiting costs none.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <system_error>

namespace quillon::detail {

class TWakeSemaphore {
 public:
  TWakeSemaphore() {
    if (::sem_init(&FSemaphore, 0, 0) != 0) throw std::system_error(errno, std::system_category(), "sem_init");
  }
  ~TWakeSemaphore() { ::sem_destroy(&FSemaphore); }
  TWakeSemaphore(const TWakeSemaphore&) = delete;
  TWakeSemaphore& operator=(const TWakeSemaphore&) = delete;

  // Post and wait order memory: what the poster wrote before Post() the waiter sees after Wait().
  void Post() noexcept { ::sem_post(&FSemaphore); }
  void Wait() noexcept {
    while (::sem_wait(&FSemaphore) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t FSemaphore;
};

}  // namespace quillon::detail
