// The main-thread queue: how worker threads hand work to the application's main thread without
// any GUI toolkit. A console program drives it itself (ProcessUntil, WaitAndProcess); an event
// loop watches GetHandle() (poll(), Qt's QSocketNotifier; on Windows WaitForMultipleObjects,
// QWinEventNotifier) and calls ProcessPending() when it is readable (signalled).
#pragma once

#include <functional>
#include <memory>

#include "quillon/export.h"
#include "quillon/native_handles.h"

namespace quillon {

class QUILLON_API TMainThreadQueue {
 public:
  // The process-wide queue; created by the first call and never destroyed, so connections
  // held in statics can still close through it at exit.
  static TMainThreadQueue& Instance();

  // A queue of its own (tests; programs use Instance()). The constructing thread is its main
  // thread. The destructor destroys the queued items without running them; a worker still
  // blocked in Call() gets a std::runtime_error. Throws std::system_error when the system
  // gives no event for its handle.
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
  // ProcessPending or ProcessUntil, or close a connection: the nested call takes the next
  // items, and nothing runs twice or out of order.
  int ProcessPending();

  // An eventfd (Windows: a manual-reset event) that is readable (signalled) while items are
  // queued and no ProcessPending is under way (and, briefly, after a late signal of an item
  // already run: the next ProcessPending clears it). Items posted while ProcessPending runs do
  // not signal it: that call looks at the queue again before it returns. So an item that runs
  // an event loop of its own on this handle (a modal dialog) calls ProcessPending before that
  // loop first sleeps; WaitAndProcess, ProcessUntil and TMainThreadNotifier do so themselves.
  // Only the queue reads it.
  TWaitHandle GetHandle() const noexcept;

  // Main thread: waits up to TimeoutMs (-1: without limit) for an item to be queued, then
  // ProcessPending(); returns how many items ran.
  int WaitAndProcess(int TimeoutMs);

  // Main thread: runs items as they come until Done() is true or TimeoutMs (-1: without
  // limit) has passed; returns Done(). Done is checked before waiting and after every batch.
  bool ProcessUntil(const std::function<bool()>& Done, int TimeoutMs);

 private:
  struct TPrivate;
  // The connections' worker threads end through it (src/core/runtime/main_thread_join.h).
  friend class TMainThreadJoin;

  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
