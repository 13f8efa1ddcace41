#include "quillon/main_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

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
struct TMainThreadQueue::TCallState {
  void Finish(std::exception_ptr E) noexcept {
    Error = std::move(E);
    Finished.Post();
  }

  detail::TWakeSemaphore Finished;
  std::exception_ptr Error;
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

TMainThreadQueue::TMainThreadQueue() : FMainThread(std::this_thread::get_id()) {
  FHandle = CreateWakeEvent();
  try {
    FCallHandle = CreateWakeEvent();
  } catch (...) {
    CloseWakeEvent(FHandle);
    throw;
  }
}

TMainThreadQueue::~TMainThreadQueue() {
  std::deque<TItem> Items;
  {
    std::lock_guard<std::mutex> Lock(FMutex);
    Items.swap(FItems);
  }
  for (TItem& Item : Items) Item.Work = nullptr;
  {
    std::unique_lock<std::mutex> Lock(FMutex);
    for (TItem& Item : Items) {
      if (!Item.Call) continue;
      Item.Call->Finish(std::make_exception_ptr(std::runtime_error("main-thread queue destroyed")));
    }
    // The woken callers still need the mutex to leave Call().
    FCallersGone.wait(Lock, [&] { return FWaitingCallers == 0; });
  }
  CloseWakeEvent(FCallHandle);
  CloseWakeEvent(FHandle);
}

void TMainThreadQueue::SetMainThread() noexcept {
  FMainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

bool TMainThreadQueue::IsMainThread() const noexcept {
  return FMainThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TMainThreadQueue::CheckMainThread(const char* What) const {
  if (!IsMainThread()) throw std::logic_error(std::string(What) + " called outside the main thread");
}

void TMainThreadQueue::Enqueue(std::unique_lock<std::mutex>& Lock, TItem& Item) {
  const bool IsCall = Item.Call != nullptr;
  const uint64_t Seq = FNextSeq++;
  Item.Seq = Seq;
  FItems.push_back(std::move(Item));
  const bool Wake = FItems.size() == 1;
  const bool WakeJoiner = IsCall && FJoiners > 0;
  // Signalled unlocked: the main thread wakes to a free mutex instead of blocking on ours. A
  // signal that comes after the main thread has already taken the item only costs it one empty
  // round, which clears the event again.
  Lock.unlock();
  if (Wake) {
    if (const int Error = SignalWakeEvent(FHandle)) {
      // Nobody would learn of the item: take it back, if still queued, to be destroyed unrun.
      Lock.lock();
      const auto It = std::find_if(FItems.begin(), FItems.end(), [&](const TItem& I) { return I.Seq == Seq; });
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
  std::unique_lock<std::mutex> Lock(FMutex);
  Enqueue(Lock, Item);
}

void TMainThreadQueue::Call(const void* Owner, std::function<void()> Work) {
  if (IsMainThread()) {
    Work();
    return;
  }
  const auto State = std::make_shared<TCallState>();
  TItem Item{0, Owner, std::move(Work), State};
  std::unique_lock<std::mutex> Lock(FMutex);
  // Counted before the item can be seen, so that the destructor waits for this caller.
  ++FWaitingCallers;
  try {
    Enqueue(Lock, Item);
  } catch (...) {
    Lock.lock();
    LeaveCall();
    throw;
  }
  State->Finished.Wait();
  // Taken out, so that the exception is never released by the main thread's last reference.
  const std::exception_ptr Error = std::move(State->Error);
  Lock.lock();
  LeaveCall();
  Lock.unlock();
  if (Error) std::rethrow_exception(Error);
}

void TMainThreadQueue::LeaveCall() {
  if (--FWaitingCallers == 0) FCallersGone.notify_all();
}

void TMainThreadQueue::Discard(const void* Owner) {
  std::vector<TItem> Dropped;
  {
    std::lock_guard<std::mutex> Lock(FMutex);
    auto Kept = std::stable_partition(FItems.begin(), FItems.end(),
                                      [&](const TItem& Item) { return Item.Owner != Owner || Item.Call; });
    std::move(Kept, FItems.end(), std::back_inserter(Dropped));
    FItems.erase(Kept, FItems.end());
    DrainWhenEmpty();
  }
  // Destroyed unlocked: a payload's destructor may post again.
  Dropped.clear();
}

void TMainThreadQueue::DrainWhenEmpty() {
  if (FItems.empty()) ClearWakeEvent(FHandle);
}

void TMainThreadQueue::RunItem(TItem& Item) {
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
  CheckMainThread("ProcessPending");
  uint64_t End;
  {
    std::lock_guard<std::mutex> Lock(FMutex);
    End = FNextSeq;
  }
  int Count = 0;
  for (;;) {
    TItem Item;
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      if (FItems.empty() || FItems.front().Seq >= End) {
        // Woken for nothing: the late signal of an item already run.
        if (Count == 0) DrainWhenEmpty();
        break;
      }
      Item = std::move(FItems.front());
      FItems.pop_front();
      DrainWhenEmpty();
    }
    RunItem(Item);
    ++Count;
  }
  return Count;
}

int TMainThreadQueue::WaitAndProcess(int TimeoutMs) {
  CheckMainThread("WaitAndProcess");
  detail::WaitForWakeEvents(&FHandle, 1, TimeoutMs);
  return ProcessPending();
}

bool TMainThreadQueue::ProcessUntil(const std::function<bool()>& Done, int TimeoutMs) {
  CheckMainThread("ProcessUntil");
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

bool TMainThreadQueue::IsServingCallOf(const void* Owner) const {
  return std::find(FRunningCalls.begin(), FRunningCalls.end(), Owner) != FRunningCalls.end();
}

void TMainThreadQueue::JoinServing(const void* Owner, std::thread& Thread, const TThreadEndSignal& Ended) {
  CheckMainThread("JoinServing");
  if (!Thread.joinable()) return;
  if (Thread.get_id() == std::this_thread::get_id())
    throw std::logic_error("JoinServing called from the thread it joins");
  if (std::find(FRunningCalls.begin(), FRunningCalls.end(), Owner) != FRunningCalls.end())
    throw std::logic_error("JoinServing called inside a blocking call of the thread it joins");
  // Counted under the lock before the first search: a call queued after that search signals.
  struct TJoining {
    TMainThreadQueue& Queue;
    explicit TJoining(TMainThreadQueue& Q) : Queue(Q) {
      std::lock_guard<std::mutex> Lock(Queue.FMutex);
      ++Queue.FJoiners;
    }
    ~TJoining() {
      std::lock_guard<std::mutex> Lock(Queue.FMutex);
      --Queue.FJoiners;
    }
  } Joining(*this);
  for (;;) {
    std::vector<TItem> Calls;
    {
      // Drained under the lock, together with the search: a call queued after this signals again.
      std::lock_guard<std::mutex> Lock(FMutex);
      ClearWakeEvent(FCallHandle);
      auto Rest = std::stable_partition(FItems.begin(), FItems.end(),
                                        [&](const TItem& Item) { return !(Item.Call && Item.Owner == Owner); });
      std::move(Rest, FItems.end(), std::back_inserter(Calls));
      FItems.erase(Rest, FItems.end());
      DrainWhenEmpty();
    }
    for (TItem& Item : Calls) RunItem(Item);
    if (!Calls.empty()) continue;
    if (Ended.IsSet()) break;
    const TWaitHandle Events[2] = {FCallHandle, Ended.GetHandle()};
    detail::WaitForWakeEvents(Events, 2, -1);
  }
  Thread.join();
}

}  // namespace quillon
