/*
 * Implements a counting semaphore on a Win32 one that starts at zero: Wait blocks until a post is
 * available and takes it, and posts made before a wait are kept for it.
 */
#include <windows.h>

#include <system_error>

#include "wake_semaphore.h"

namespace quillon::detail {

struct TWakeSemaphore::TNative {
  HANDLE Semaphore = nullptr;
};

TWakeSemaphore::TWakeSemaphore() : N(std::make_unique<TNative>()) {
  N->Semaphore = ::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (!N->Semaphore) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateSemaphore");
}

TWakeSemaphore::~TWakeSemaphore() { ::CloseHandle(N->Semaphore); }

void TWakeSemaphore::Post() noexcept { ::ReleaseSemaphore(N->Semaphore, 1, nullptr); }

void TWakeSemaphore::Wait() noexcept { ::WaitForSingleObject(N->Semaphore, INFINITE); }

}  // namespace quillon::detail
