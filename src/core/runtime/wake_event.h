// A wake-up that an event loop can wait on together with others: set by one thread, waited
// for and cleared by another. An eventfd on POSIX, a manual-reset event on Windows.
#pragma once

#include "quillon/native_handles.h"

namespace quillon::detail {

TWaitHandle CreateWakeEvent();  // std::system_error when none can be had
void CloseWakeEvent(TWaitHandle Event) noexcept;
// Sets it (it stays set until cleared); returns 0 or the system's error code.
int SignalWakeEvent(TWaitHandle Event) noexcept;
void ClearWakeEvent(TWaitHandle Event) noexcept;
// Waits until one of Events is set or TimeoutMs (-1: without limit) has passed; returns whether
// one is set. std::system_error on failure.
bool WaitForWakeEvents(const TWaitHandle* Events, int Count, int TimeoutMs);

}  // namespace quillon::detail
