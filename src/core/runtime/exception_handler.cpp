#include "quillon/exception_handler.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quillon {

namespace {

std::mutex HandlerMutex;

// Function-local so that it exists before any static initialiser of another unit can use it.
TExceptionHandler& InstalledHandler() {
  static TExceptionHandler Handler = DefaultApplicationExceptionHandler;
  return Handler;
}

}  // namespace

void DefaultApplicationExceptionHandler(std::exception_ptr E) {
  if (!E) return;
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "Exception: %s\n", Error.what());
  } catch (...) {
    std::fputs("Exception: unknown exception\n", stderr);
  }
  std::fflush(stderr);
}

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler Handler) {
  if (!Handler) Handler = DefaultApplicationExceptionHandler;
  std::lock_guard<std::mutex> Lock(HandlerMutex);
  std::swap(InstalledHandler(), Handler);
  return Handler;
}

void HandleApplicationException(std::exception_ptr E) noexcept {
  if (!E) return;
  try {
    TExceptionHandler Handler;
    {
      // A copy, so that the handler runs unlocked and may itself replace the handler.
      std::lock_guard<std::mutex> Lock(HandlerMutex);
      Handler = InstalledHandler();
    }
    Handler(E);
  } catch (...) {
    try {
      DefaultApplicationExceptionHandler(std::current_exception());
    } catch (...) {
    }
  }
}

}  // namespace quillon
