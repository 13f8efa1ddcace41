// Windows: the console control handler stands for the termination signals. It runs on a
// thread of its own, so it only notes the signal and sets an event the loop waits on together
// with the main-thread queue.
#include <windows.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <system_error>

#include "event_loop.h"
#include "output.h"
#include "quillon/main_thread.h"

namespace quillon::cli {

namespace {

std::atomic<int> GSignal{0};
std::atomic<HANDLE> GSignalEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD Type) {
  int expected = 0;
  GSignal.compare_exchange_strong(expected, Type == CTRL_C_EVENT ? SIGINT : SIGTERM);
  if (const HANDLE event = GSignalEvent.load()) ::SetEvent(event);
  return TRUE;  // handled: the loop ends the program in order
}

HANDLE SignalEvent() {
  if (HANDLE event = GSignalEvent.load()) return event;
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
  HANDLE none = nullptr;
  if (!GSignalEvent.compare_exchange_strong(none, event)) {
    ::CloseHandle(event);
    return none;
  }
  // A signal noted before the event existed still wakes the loop.
  if (GSignal.load() != 0) ::SetEvent(event);
  return event;
}

}  // namespace

void BlockTerminationSignals() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void ThrowIfTerminationPending(const std::string& Doing) {
  if (const int sig = GSignal.load())
    throw TInterrupted(sig, std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " " + Doing);
}

// The event lives as long as the program: the handler may run at any time.
TEventLoop::TEventLoop() { FSignalHandle = reinterpret_cast<std::intptr_t>(SignalEvent()); }

TEventLoop::~TEventLoop() = default;

TEventLoop::TWake TEventLoop::RunUntil(const std::function<bool()>& Done, std::optional<Clock::time_point> Deadline) {
  TMainThreadQueue& queue = TMainThreadQueue::Instance();
  const HANDLE handles[2] = {reinterpret_cast<HANDLE>(queue.GetHandle()), reinterpret_cast<HANDLE>(FSignalHandle)};
  for (;;) {
    if (Done()) return TWake::Done;
    if (FSignal == 0) FSignal = GSignal.load();
    if (FSignal != 0) return TWake::Signal;
    DWORD timeout = INFINITE;
    if (Deadline) {
      const auto left = *Deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TWake::Timeout;
      // Rounded up, so that the wake-up is never before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    const DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (rc == WAIT_FAILED)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "WaitForMultipleObjects");
    if (rc == WAIT_OBJECT_0) queue.ProcessPending();
  }
}

// Writes never wait here (see output_win32.cpp): nothing is left to write at the end.
void TEventLoop::FinishOutput() { TStandardOutput::Instance().Flush(); }

}  // namespace quillon::cli
