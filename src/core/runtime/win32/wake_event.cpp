/*
 * Implements wake events on Win32 event objects, carried around as the integer type TWaitHandle.
 * Waiting does not consume a signal, so ClearWakeEvent has to run before a wait on the same event
 * can block again.
 */
#include "wake_event.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace quillon::detail {

namespace {
HANDLE AsHandle(TWaitHandle Event) { return reinterpret_cast<HANDLE>(Event); }
}  // namespace

TWaitHandle CreateWakeEvent() {
  // Manual reset: it stays signalled for every waiter until cleared, as an eventfd stays readable.
  const HANDLE Event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!Event) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
  return reinterpret_cast<TWaitHandle>(Event);
}

void CloseWakeEvent(TWaitHandle Event) noexcept {
  // Both -1 and 0 stand for no event and are skipped.
  if (Event != -1 && Event != 0) ::CloseHandle(AsHandle(Event));
}

int SignalWakeEvent(TWaitHandle Event) noexcept {
  // 0 means success; a failure comes back as the Win32 error code, since nothing may be thrown
  // from here.
  return ::SetEvent(AsHandle(Event)) ? 0 : static_cast<int>(::GetLastError());
}

void ClearWakeEvent(TWaitHandle Event) noexcept { ::ResetEvent(AsHandle(Event)); }

bool WaitForWakeEvents(const TWaitHandle* Events, int Count, int TimeoutMs) {
  HANDLE Handles[8];
  Count = std::min(Count, 8);
  for (int I = 0; I < Count; ++I) Handles[I] = AsHandle(Events[I]);
  // A negative timeout waits for ever, while 0 only polls.
  const DWORD Result = ::WaitForMultipleObjects(static_cast<DWORD>(Count), Handles, FALSE,
                                                TimeoutMs < 0 ? INFINITE : static_cast<DWORD>(TimeoutMs));
  if (Result == WAIT_TIMEOUT) return false;
  if (Result >= WAIT_OBJECT_0 && Result < WAIT_OBJECT_0 + static_cast<DWORD>(Count)) return true;
  // A Count of 0 ends here too, as Win32 refuses to wait on no handles.
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "WaitForMultipleObjects");
}

}  // namespace quillon::detail
