// The main-thread queue: how worker threads hand work to the application's main thread without
// any GUI toolkit. A console program drives it itself (ProcessUntil, WaitAndProcess); an event
// loop watches GetHandle() (poll(), Qt's QSocketNotifier; on Windows WaitForMultipleObjects,
// QWinEventNotifier) and calls ProcessPending() when it is readable (signalled).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillon/export.h"
#include "quillon/native_handles.h"

namespace quillon {

// Set by a worker thread as the very last thing it does, so that the main thread can wait for
// its end on a file descriptor while it keeps serving the worker's blocking calls
// (TMainThreadQueue::JoinServing). Once set it stays set until Reset().
class QUILLON_API TThreadEndSignal {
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

class QUILLON_API TMainThreadQueue {
 public:
  // The process-wide queue; created by the first call and never destroyed, so connections
  // held in statics can still close through it at exit.
  static TMainThreadQueue& Instance();

  // A queue of its own (tests; programs use Instance()). The constructing thread is its main
  // thread. The destructor destroys the queued items without running them; a worker still
  // blocked in Call() gets a std::runtime_error.
  TMainThreadQueue();
  ~TMainThreadQueue();
  TMainThreadQueue(const TMainThreadQueue&) = delete;
  TMainThreadQueue& operator=(const TMainThreadQueue&) = delete;

  // The main thread is the one that created the queue (for Instance(): the first caller) until
  // SetMainThread() names the calling thread instead; call it early in main() to be sure.
  void SetMainThread() noexcept;
  bool IsMainThread() const noexcept;

  // Any thread. Never blocks beyond a short mutex. Work runs on the main thread, after every
  // item queued before it. Owner is an opaque tag (a connection's address) for Discard().
  // Throws std::system_error if the queue's descriptor cannot be signalled; Work is then
  // destroyed unrun (unless a ProcessPending already under way took it meanwhile).
  void Post(const void* Owner, std::function<void()> Work);

  // Worker threads: runs Work on the main thread, in order with the posted items, and blocks
  // until it has run. An exception that Work raises is raised again here, not handed to the
  // application's exception handler. On the main thread Work simply runs at once.
  void Call(const void* Owner, std::function<void()> Work);

  // Any thread: destroys, unrun, every posted item of Owner still queued. A blocking call of
  // Owner is kept (its caller is waiting for it); an item already running is not affected.
  void Discard(const void* Owner);

  // Main thread: runs the items that are queued at the moment of the call, one at a time in
  // order, and returns how many it ran. Items queued meanwhile wait for the next call. An
  // exception escaping a posted item goes to HandleApplicationException and the rest still
  // run. Items leave the queue one by one as they run, so an item may itself call
  // ProcessPending, ProcessUntil or JoinServing: the nested call takes the next items, and
  // nothing runs twice or out of order.
  int ProcessPending();

  // An eventfd (Windows: a manual-reset event) that is readable (signalled) while items are
  // queued (and, briefly, after a late signal of an
  // item already run: the next ProcessPending clears it). Only the queue reads it.
  TWaitHandle GetHandle() const noexcept { return FHandle; }

  // Main thread: waits up to TimeoutMs (-1: without limit) for an item to be queued, then
  // ProcessPending(); returns how many items ran.
  int WaitAndProcess(int TimeoutMs);

  // Main thread: runs items as they come until Done() is true or TimeoutMs (-1: without
  // limit) has passed; returns Done(). Done is checked before waiting and after every batch.
  bool ProcessUntil(const std::function<bool()>& Done, int TimeoutMs);

  // Main thread, while a worker thread ends: serves the blocking calls of Owner, and only
  // those, until Ended is set, then joins Thread. Posted items stay queued in their order for
  // a later ProcessPending. No busy waiting: it sleeps on the queue's call signal and
  // on Ended.
  // Contract: the worker running in Thread makes its Call()s with this Owner and sets Ended as
  // its very last action, whichever way it leaves (a scope guard at the top of its function),
  // and makes no Call() after that. Returns at once when Thread is not joinable.
  // Throws std::logic_error instead of deadlocking when called from inside a blocking call of
  // Owner (that worker waits for the caller, so it could never end), and when called from
  // Thread itself.
  void JoinServing(const void* Owner, std::thread& Thread, const TThreadEndSignal& Ended);

  // Main thread: whether a blocking call of Owner is running now (its worker waits for it to
  // return, so that worker cannot be joined from here).
  bool IsServingCallOf(const void* Owner) const;

 private:
  struct TCallState;
  struct TItem {
    uint64_t Seq = 0;
    const void* Owner = nullptr;
    std::function<void()> Work;
    std::shared_ptr<TCallState> Call;  // set for a blocking call: its waiting caller
  };

  void CheckMainThread(const char* What) const;
  // Called with FMutex held by Lock; returns with it released. On failure Item is handed back
  // (when still queued) and std::system_error thrown.
  void Enqueue(std::unique_lock<std::mutex>& Lock, TItem& Item);
  void LeaveCall();       // FMutex held
  void RunItem(TItem& Item);
  void DrainWhenEmpty();  // FMutex held

  mutable std::mutex FMutex;
  std::deque<TItem> FItems;   // in posting order
  uint64_t FNextSeq = 0;      // sequence number of the next item queued
  TWaitHandle FHandle = -1;   // readable while FItems is not empty
  TWaitHandle FCallHandle = -1;  // signalled by a Call() while JoinServing runs
  int FJoiners = 0;           // JoinServing calls under way
  int FWaitingCallers = 0;    // threads inside Call(); the destructor waits for them to leave
  std::condition_variable FCallersGone;
  std::atomic<std::thread::id> FMainThread;
  std::vector<const void*> FRunningCalls;  // owners of the blocking calls now running; main thread only
};

}  // namespace quillon
