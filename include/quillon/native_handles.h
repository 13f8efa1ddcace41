// The operating system's handles that the library's interface shows: the port handle an
// application hands over to be hooked, and the handle an event loop waits on for the main-thread
// queue. A file descriptor on POSIX; a HANDLE on Windows, carried as an integer so that -1
// (INVALID_HANDLE_VALUE) stays the "none" of both.
#pragma once

#include <cstdint>

namespace quillon {

#ifdef _WIN32
using TPortHandle = std::intptr_t;  // opened with FILE_FLAG_OVERLAPPED
using TWaitHandle = std::intptr_t;  // an event: signalled while there is something to do
#else
using TPortHandle = int;
using TWaitHandle = int;  // readable while there is something to do
#endif

inline constexpr TPortHandle NoPortHandle = -1;

}  // namespace quillon
