/*
 * Backs the semaphore with an unnamed sem_t private to the process and starting at zero; posts are
 * counted, so one made before the wait lets that wait return at once.
 */
#include <semaphore.h>

#include <cerrno>
#include <system_error>

#include "wake_semaphore.h"

namespace quillon::detail {

struct TWakeSemaphore::TNative {
  sem_t Semaphore;
};

TWakeSemaphore::TWakeSemaphore() : N(std::make_unique<TNative>()) {
  if (::sem_init(&N->Semaphore, 0, 0) != 0) throw std::system_error(errno, std::system_category(), "sem_init");
}

TWakeSemaphore::~TWakeSemaphore() { ::sem_destroy(&N->Semaphore); }

void TWakeSemaphore::Post() noexcept { ::sem_post(&N->Semaphore); }

void TWakeSemaphore::Wait() noexcept {
  while (::sem_wait(&N->Semaphore) != 0 && errno == EINTR) {
  }
}

}  // namespace quillon::detail
