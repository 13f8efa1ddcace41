// How the main thread waits for a worker thread to end while it keeps serving that worker's
// blocking calls: the part of the main-thread queue that only the core uses.
#pragma once

#include <atomic>
#include <thread>

#include "quillon/main_thread.h"
#include "quillon/native_handles.h"

namespace quillon {

// Set by a worker thread as the very last thing it does, so that the main thread can wait for
// its end on a wait handle while it keeps serving the worker's blocking calls
// (TMainThreadJoin::JoinServing). Once set it stays set until Reset().
class TThreadEndSignal {
 public:
  TThreadEndSignal();  // throws std::system_error when no event can be created
  ~TThreadEndSignal();
  TThreadEndSignal(const TThreadEndSignal&) = delete;
  TThreadEndSignal& operator=(const TThreadEndSignal&) = delete;

  void Set() noexcept;    // any thread
  void Reset() noexcept;  // before the signal is reused for a new thread
  bool IsSet() const noexcept;
  TWaitHandle GetHandle() const noexcept { return FHandle; }  // readable (signalled) once set

 private:
  TWaitHandle FHandle;
  std::atomic<bool> FSet{false};
};

class TMainThreadJoin {
 public:
  // Main thread, while a worker thread ends: serves the blocking calls of Owner, and only
  // those, until Ended is set, then joins Thread. Posted items stay queued in their order for
  // a later ProcessPending. No busy waiting: it sleeps on the queue's call signal and
  // on Ended.
  // Contract: the worker running in Thread makes its Call()s with this Owner and sets Ended as
  // its very last action, whichever way it leaves (a scope guard at the top of its function),
  // and makes no Call() after that. Returns at once when Thread is not joinable.
  // Throws std::logic_error instead of deadlocking when called from inside a blocking call of
  // Owner (that worker waits for the caller, so it could never end), and when called from
  // Thread itself or outside the main thread.
  static void JoinServing(TMainThreadQueue& Queue, const void* Owner, std::thread& Thread,
                          const TThreadEndSignal& Ended);

  // Main thread: whether a blocking call of Owner is running now (its worker waits for it to
  // return, so that worker cannot be joined from here).
  static bool IsServingCallOf(const TMainThreadQueue& Queue, const void* Owner);
};

}  // namespace quillon
