// The application's global exception handler: where errors raised by application code on the
// main thread end up when nothing else can take them (event handlers run from the main-thread
// queue, for example).
#pragma once

#include <exception>
#include <functional>

#include "quillon/export.h"

namespace quillon {

using TExceptionHandler = std::function<void(std::exception_ptr)>;

// Writes "Exception: <what()>" and a line end to standard error.
QUILLON_API void DefaultApplicationExceptionHandler(std::exception_ptr E);

// Installs Handler for the whole process (any thread) and returns the one it replaces, which is
// always callable (the default handler when none was installed), so that a caller can chain to
// it or put it back. nullptr restores the default.
QUILLON_API TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler Handler);

// Hands E to the installed handler. Never throws: if the handler itself throws, that error is
// written to standard error the default way. A null E is ignored.
QUILLON_API void HandleApplicationException(std::exception_ptr E) noexcept;

}  // namespace quillon
