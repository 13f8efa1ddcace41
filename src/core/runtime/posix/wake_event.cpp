/*
 * Uses an eventfd counter as a flag: signals add up, one read resets them to zero, so several
 * before a clear make one wake-up. Waiting only polls and consumes nothing; until the waiter
 * clears the event, further waits return at once.
 */
#include "wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace quillon::detail {

TWaitHandle CreateWakeEvent() {
  const int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  return Fd;
}

void CloseWakeEvent(TWaitHandle Event) noexcept {
  if (Event >= 0) ::close(Event);
}

int SignalWakeEvent(TWaitHandle Event) noexcept {
  const uint64_t One = 1;
  for (;;) {
    if (::write(Event, &One, sizeof One) == static_cast<ssize_t>(sizeof One)) return 0;
    if (errno != EINTR) return errno;
  }
}

void ClearWakeEvent(TWaitHandle Event) noexcept {
  uint64_t Value;
  // The descriptor is non-blocking, so clearing an event that is not set fails with EAGAIN and
  // ends the loop instead of hanging.
  while (::read(Event, &Value, sizeof Value) < 0 && errno == EINTR) {
  }
}

bool WaitForWakeEvents(const TWaitHandle* Events, int Count, int TimeoutMs) {
  using Clock = std::chrono::steady_clock;
  pollfd Fds[8];
  Count = std::min(Count, 8);
  for (int I = 0; I < Count; ++I) Fds[I] = {Events[I], POLLIN, 0};
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  // poll() resumes after a signal with the time that is left.
  for (;;) {
    int Wait = TimeoutMs;
    if (TimeoutMs >= 0) {
      // Rounded up: 0.4 ms left becomes 1, where truncation would give 0 and end the wait before
      // the deadline.
      const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      Wait = static_cast<int>(std::max<decltype(Left)>(Left, 0));
    }
    const int Result = ::poll(Fds, static_cast<nfds_t>(Count), Wait);
    if (Result >= 0) return Result > 0;
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
  }
}

}  // namespace quillon::detail
