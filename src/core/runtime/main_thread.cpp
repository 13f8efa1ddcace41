#include "quillon/main_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "main_thread_join.h"
#include "quillon/exception_handler.h"
#include "wake_event.h"
#include "wake_semaphore.h"

namespace quillon {

using detail::ClearWakeEvent;
using detail::CloseWakeEvent;
using detail::CreateWakeEvent;
using detail::SignalWakeEvent;

// ---------------------------------------------------------------------------------------------

TThreadEndSignal::TThreadEndSignal() : FHandle(CreateWakeEvent()) {}

TThreadEndSignal::~TThreadEndSignal() { CloseWakeEvent(FHandle); }

void TThreadEndSignal::Set() noexcept {
  // The flag first: whoever wakes on the descriptor must find it set.
  FSet.store(true, std::memory_order_release);
  SignalWakeEvent(FHandle);
}

void TThreadEndSignal::Reset() noexcept {
  ClearWakeEvent(FHandle);
  FSet.store(false, std::memory_order_release);
}

bool TThreadEndSignal::IsSet() const noexcept { return FSet.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------

// Shared by the worker blocked in Call() and the main thread running its item, so that the
// main thread's post may outlive the caller's return. Its post and wait order the write of
// Error before the read.
namespace {

struct TCallState {
  void Finish(std::exception_ptr E) noexcept {
    Error = std::move(E);
    Finished.Post();
  }

  detail::TWakeSemaphore Finished;
  std::exception_ptr Error;
};

struct TItem {
  uint64_t Seq = 0;
  const void* Owner = nullptr;
  std::function<void()> Work;
  std::shared_ptr<TCallState> Call;  // set for a blocking call: its waiting caller
};

}  // namespace

struct TMainThreadQueue::TPrivate {
  void CheckMainThread(const char* What) const;
  bool IsMainThread() const noexcept {
    return FMainThread.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Called with FMutex held by Lock; returns with it released. On failure Item is handed back
  // (when still queued) and std::system_error thrown.
  void Enqueue(std::unique_lock<std::mutex>& Lock, TItem& Item);
  void LeaveCall();  // FMutex held
  void RunItem(TItem& Item);
  void DrainWhenEmpty();  // FMutex held
  // FMutex held: the main thread may sleep from now on, so what is queued must be signalled.
  // Returns whether the caller must signal the handle once it has released the mutex.
  bool Doze();
  void Signal() noexcept;  // after Doze() said so; a failure only costs a later wake-up
  TItem* Front() { return FHead < FItems.size() ? &FItems[FHead] : nullptr; }  // FMutex held
  TItem TakeFront();                                                            // FMutex held
  std::vector<TItem>::iterator Begin() { return FItems.begin() + static_cast<std::ptrdiff_t>(FHead); }

  mutable std::mutex FMutex;
  // In posting order from FHead on; the slots before it are taken. A vector reused as a ring
  // rather than a deque, so that a steady flow of items allocates nothing.
  std::vector<TItem> FItems;
  size_t FHead = 0;
  // The main thread is inside ProcessPending and looks at the queue again before it returns:
  // an item posted meanwhile needs no signal.
  bool FAwake = false;
  bool FSignalled = false;       // the handle was signalled since ProcessPending last cleared it
  uint64_t FNextSeq = 0;         // sequence number of the next item queued
  TWaitHandle FHandle = -1;      // readable while items wait outside a ProcessPending
  TWaitHandle FCallHandle = -1;  // signalled by a Call() while JoinServing runs
  int FJoiners = 0;              // JoinServing calls under way
  int FWaitingCallers = 0;       // threads inside Call(); the destructor waits for them to leave
  std::condition_variable FCallersGone;
  std::atomic<std::thread::id> FMainThread{std::this_thread::get_id()};
  std::vector<const void*> FRunningCalls;  // owners of the blocking calls now running; main thread only
};

TMainThreadQueue& TMainThreadQueue::Instance() {
  // Never destroyed: a connection kept in a static that was set up before the queue is
  // destroyed after it at exit, and its closing still goes through the queue.
  union TNeverDestroyed {
    TMainThreadQueue Queue;
    TNeverDestroyed() : Queue() {}
    ~TNeverDestroyed() {}
  };
  static TNeverDestroyed Holder;
  return Holder.Queue;
}

TMainThreadQueue::TMainThreadQueue() : P(std::make_unique<TPrivate>()) {
  P->FHandle = CreateWakeEvent();
  try {
    P->FCallHandle = CreateWakeEvent();
  } catch (...) {
    CloseWakeEvent(P->FHandle);
    throw;
  }
}

TMainThreadQueue::~TMainThreadQueue() {
  TPrivate& Q = *P;
  std::vector<TItem> Items;
  {
    std::lock_guard<std::mutex> Lock(Q.FMutex);
    std::move(Q.Begin(), Q.FItems.end(), std::back_inserter(Items));
    Q.FItems.clear();
    Q.FHead = 0;
  }
  for (TItem& Item : Items) Item.Work = nullptr;
  {
    std::unique_lock<std::mutex> Lock(Q.FMutex);
    for (TItem& Item : Items) {
      if (!Item.Call) continue;
      Item.Call->Finish(std::make_exception_ptr(std::runtime_error("main-thread queue destroyed")));
    }
    // The woken callers still need the mutex to leave Call().
    Q.FCallersGone.wait(Lock, [&] { return Q.FWaitingCallers == 0; });
  }
  CloseWakeEvent(Q.FCallHandle);
  CloseWakeEvent(Q.FHandle);
}

TWaitHandle TMainThreadQueue::GetHandle() const noexcept { return P->FHandle; }

void TMainThreadQueue::SetMainThread() noexcept {
  P->FMainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

bool TMainThreadQueue::IsMainThread() const noexcept { return P->IsMainThread(); }

void TMainThreadQueue::TPrivate::CheckMainThread(const char* What) const {
  if (!IsMainThread()) throw std::logic_error(std::string(What) + " called outside the main thread");
}

void TMainThreadQueue::TPrivate::Enqueue(std::unique_lock<std::mutex>& Lock, TItem& Item) {
  const bool IsCall = Item.Call != nullptr;
  const uint64_t Seq = FNextSeq++;
  Item.Seq = Seq;
  FItems.push_back(std::move(Item));
  // A main thread inside ProcessPending sees the item before it returns; one already signalled
  // has not yet looked.
  const bool Wake = !FAwake && !FSignalled;
  if (Wake) FSignalled = true;
  const bool WakeJoiner = IsCall && FJoiners > 0;
  // Signalled unlocked: the main thread wakes to a free mutex instead of blocking on ours. A
  // signal that comes after the main thread has already taken the item only costs it one empty
  // round, which clears the event again.
  Lock.unlock();
  if (Wake) {
    if (const int Error = SignalWakeEvent(FHandle)) {
      // Nobody would learn of the item: take it back, if still queued, to be destroyed unrun.
      Lock.lock();
      FSignalled = false;
      const auto It = std::find_if(Begin(), FItems.end(), [&](const TItem& I) { return I.Seq == Seq; });
      if (It != FItems.end()) {
        Item = std::move(*It);
        FItems.erase(It);
        DrainWhenEmpty();
      }
      Lock.unlock();
      throw std::system_error(Error, std::system_category(), "main-thread queue");
    }
  }
  if (WakeJoiner) SignalWakeEvent(FCallHandle);  // ProcessPending runs calls anyway
}

// The item is made before the lock is taken so that, should queuing fail, the work and what it
// holds are destroyed after the lock is released.
void TMainThreadQueue::Post(const void* Owner, std::function<void()> Work) {
  TItem Item{0, Owner, std::move(Work), nullptr};
  std::unique_lock<std::mutex> Lock(P->FMutex);
  P->Enqueue(Lock, Item);
}

void TMainThreadQueue::Call(const void* Owner, std::function<void()> Work) {
  if (IsMainThread()) {
    Work();
    return;
  }
  // One state per calling thread, reused once the main thread has let go of it, so that a
  // server's every request does not allocate one.
  thread_local std::shared_ptr<TCallState> Kept;
  if (!Kept || Kept.use_count() != 1) Kept = std::make_shared<TCallState>();
  const std::shared_ptr<TCallState> State = Kept;
  TItem Item{0, Owner, std::move(Work), State};
  std::unique_lock<std::mutex> Lock(P->FMutex);
  // Counted before the item can be seen, so that the destructor waits for this caller.
  ++P->FWaitingCallers;
  try {
    P->Enqueue(Lock, Item);
  } catch (...) {
    Lock.lock();
    P->LeaveCall();
    throw;
  }
  State->Finished.Wait();
  // Taken out, so that the exception is never released by the main thread's last reference.
  const std::exception_ptr Error = std::move(State->Error);
  Lock.lock();
  P->LeaveCall();
  Lock.unlock();
  if (Error) std::rethrow_exception(Error);
}

void TMainThreadQueue::TPrivate::LeaveCall() {
  if (--FWaitingCallers == 0) FCallersGone.notify_all();
}

void TMainThreadQueue::Discard(const void* Owner) {
  std::vector<TItem> Dropped;
  {
    std::lock_guard<std::mutex> Lock(P->FMutex);
    auto Kept = std::stable_partition(P->Begin(), P->FItems.end(),
                                      [&](const TItem& Item) { return Item.Owner != Owner || Item.Call; });
    std::move(Kept, P->FItems.end(), std::back_inserter(Dropped));
    P->FItems.erase(Kept, P->FItems.end());
    P->DrainWhenEmpty();
  }
  // Destroyed unlocked: a payload's destructor may post again.
  Dropped.clear();
}

void TMainThreadQueue::TPrivate::DrainWhenEmpty() {
  if (Front()) return;
  FItems.clear();
  FHead = 0;
  ClearWakeEvent(FHandle);
  FSignalled = false;
}

TItem TMainThreadQueue::TPrivate::TakeFront() {
  TItem Item = std::move(FItems[FHead++]);
  if (FHead == FItems.size()) {
    FItems.clear();
    FHead = 0;
  } else if (FHead >= 32 && 2 * FHead >= FItems.size()) {
    // Never emptied for a while: the taken half goes, so that the vector does not grow forever.
    FItems.erase(FItems.begin(), Begin());
    FHead = 0;
  }
  return Item;
}

bool TMainThreadQueue::TPrivate::Doze() {
  FAwake = false;
  if (!Front() || FSignalled) return false;
  FSignalled = true;
  return true;
}

void TMainThreadQueue::TPrivate::Signal() noexcept {
  if (SignalWakeEvent(FHandle) != 0) {
    // The items stay queued and the next ProcessPending runs them; the next post tries again.
    std::lock_guard<std::mutex> Lock(FMutex);
    FSignalled = false;
  }
}

void TMainThreadQueue::TPrivate::RunItem(TItem& Item) {
  if (!Item.Call) {
    try {
      Item.Work();
    } catch (...) {
      HandleApplicationException(std::current_exception());
    }
    Item.Work = nullptr;
    return;
  }
  std::exception_ptr Error;
  bool Registered = false;
  try {
    FRunningCalls.push_back(Item.Owner);
    Registered = true;
    Item.Work();
  } catch (...) {
    Error = std::current_exception();
  }
  if (Registered) FRunningCalls.pop_back();
  // Destroyed while the caller still waits, since it may refer to the caller's stack.
  Item.Work = nullptr;
  Item.Call->Finish(std::move(Error));
}

int TMainThreadQueue::ProcessPending() {
  P->CheckMainThread("ProcessPending");
  TPrivate& Q = *P;
  uint64_t End;
  {
    // Cleared before the first look: a post after this either finds us awake or signals anew.
    std::lock_guard<std::mutex> Lock(Q.FMutex);
    End = Q.FNextSeq;
    Q.FAwake = true;
    ClearWakeEvent(Q.FHandle);
    Q.FSignalled = false;
  }
  int Count = 0;
  for (;;) {
    TItem Item;
    {
      std::unique_lock<std::mutex> Lock(Q.FMutex);
      // Again on every round: a nested ProcessPending or wait of an item has dozed meanwhile.
      Q.FAwake = true;
      const TItem* Next = Q.Front();
      if (!Next || Next->Seq >= End) {
        // Dozing and the last look in one step, so no post is left unsignalled: items posted
        // during this call, left for the next one, are signalled now.
        const bool Wake = Q.Doze();
        Lock.unlock();
        if (Wake) Q.Signal();
        break;
      }
      Item = Q.TakeFront();
    }
    Q.RunItem(Item);
    ++Count;
  }
  return Count;
}

int TMainThreadQueue::WaitAndProcess(int TimeoutMs) {
  P->CheckMainThread("WaitAndProcess");
  // An item may wait here, nested in ProcessPending: from now on posts must signal.
  bool Wake;
  {
    std::lock_guard<std::mutex> Lock(P->FMutex);
    Wake = P->Doze();
  }
  if (Wake) P->Signal();
  detail::WaitForWakeEvents(&P->FHandle, 1, TimeoutMs);
  return ProcessPending();
}

bool TMainThreadQueue::ProcessUntil(const std::function<bool()>& Done, int TimeoutMs) {
  P->CheckMainThread("ProcessUntil");
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    if (Done()) return true;
    int Wait = -1;
    if (TimeoutMs >= 0) {
      const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      if (Left <= 0) return Done();
      Wait = static_cast<int>(Left);
    }
    WaitAndProcess(Wait);
  }
}

bool TMainThreadJoin::IsServingCallOf(const TMainThreadQueue& Queue, const void* Owner) {
  const std::vector<const void*>& Running = Queue.P->FRunningCalls;
  return std::find(Running.begin(), Running.end(), Owner) != Running.end();
}

void TMainThreadJoin::JoinServing(TMainThreadQueue& Queue, const void* Owner, std::thread& Thread,
                                  const TThreadEndSignal& Ended) {
  TMainThreadQueue::TPrivate& Q = *Queue.P;
  Q.CheckMainThread("JoinServing");
  if (!Thread.joinable()) return;
  if (Thread.get_id() == std::this_thread::get_id())
    throw std::logic_error("JoinServing called from the thread it joins");
  if (IsServingCallOf(Queue, Owner))
    throw std::logic_error("JoinServing called inside a blocking call of the thread it joins");
  // Counted under the lock before the first search: a call queued after that search signals.
  struct TJoining {
    TMainThreadQueue::TPrivate& Q;
    explicit TJoining(TMainThreadQueue::TPrivate& Queue) : Q(Queue) {
      std::lock_guard<std::mutex> Lock(Q.FMutex);
      ++Q.FJoiners;
    }
    ~TJoining() {
      std::lock_guard<std::mutex> Lock(Q.FMutex);
      --Q.FJoiners;
    }
  } Joining(Q);
  for (;;) {
    std::vector<TItem> Calls;
    {
      // Drained under the lock, together with the search: a call queued after this signals again.
      std::lock_guard<std::mutex> Lock(Q.FMutex);
      ClearWakeEvent(Q.FCallHandle);
      auto Rest = std::stable_partition(Q.Begin(), Q.FItems.end(),
                                        [&](const TItem& Item) { return !(Item.Call && Item.Owner == Owner); });
      std::move(Rest, Q.FItems.end(), std::back_inserter(Calls));
      Q.FItems.erase(Rest, Q.FItems.end());
      Q.DrainWhenEmpty();
    }
    for (TItem& Item : Calls) Q.RunItem(Item);
    if (!Calls.empty()) continue;
    if (Ended.IsSet()) break;
    const TWaitHandle Events[2] = {Q.FCallHandle, Ended.GetHandle()};
    detail::WaitForWakeEvents(Events, 2, -1);
  }
  Thread.join();
}

}  // namespace quillon
