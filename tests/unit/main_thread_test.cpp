/*
 * Checks how work handed over by other threads runs on the thread that owns a queue, and what
 * happens to exceptions, discarded items and blocked callers on the way. The test thread creates
 * the queue and plays its main thread, while workers post items that run later or make calls that
 * block until they have run. Nothing queued runs until the test thread drains the queue or joins a
 * worker through it, so most logs and counters are plain variables written by items on that one
 * thread. The application's exception handler and the queue instance are process-wide, so tests
 * that change them put them back.
 */
#include "quillon/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main_thread_join.h"
#include "quillon/exception_handler.h"
#include "wake_event.h"

namespace quillon {
namespace {

constexpr int Bound = 10000;  // ms; generous, only reached when something is broken

// Readable (POSIX) or signalled (Windows).
bool Readable(TWaitHandle Handle, int TimeoutMs = 0) {
  // The default timeout of 0 only looks at the present state; tests pass Bound where another
  // thread has yet to queue something.
  return detail::WaitForWakeEvents(&Handle, 1, TimeoutMs);
}

// Text of an exception for comparisons.
std::string Describe(std::exception_ptr E) {
  // Rethrowing is how the type behind the pointer is reached, so E must not be null. A thrown 42
  // is no std::exception and comes out as "?".
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& Error) {
    return Error.what();
  } catch (...) {
    return "?";
  }
}

// Installs a handler that records what it gets, and puts the previous one back.
class TRecordingHandler {
 public:
  TRecordingHandler() {
    // The handler captures this, so the object has to stay where it is for as long as it is
    // installed. Seen has no lock: errors must be reported on the thread that reads it.
    FPrevious = SetApplicationExceptionHandler([this](std::exception_ptr E) { Seen.push_back(Describe(E)); });
  }
  // The body of the destructor runs before the members go, so the handler is replaced while the
  // Seen it writes to still exists.
  ~TRecordingHandler() { SetApplicationExceptionHandler(std::move(FPrevious)); }
  std::vector<std::string> Seen;

 private:
  TExceptionHandler FPrevious;
};

// A worker thread that signals its end, and that is never left behind: the destructor keeps the
// queue's main side going until the worker has ended, then joins it.
class TWorker {
 public:
  // Queue is kept by reference and must outlive the worker. The thread starts in the constructor's
  // body, when Ended and FQueue are already set up, because it may reach its end before the
  // constructor returns.
  TWorker(TMainThreadQueue& Queue, std::function<void()> Body) : FQueue(Queue) {
    Thread = std::thread([this, Body = std::move(Body)] {
      // Signalling from a destructor covers an early return from Body as well. The thread itself
      // may still be finishing when Ended is set, so a join is needed all the same.
      struct TSetOnExit {
        TThreadEndSignal& S;
        ~TSetOnExit() { S.Set(); }
      } Guard{Ended};
      Body();
    });
  }
  ~TWorker() {
    // A test that joined the worker through JoinServing leaves nothing to do here.
    if (!Thread.joinable()) return;
    // Waiting on both handles wakes this loop for new work as well as for the worker's end. A
    // plain join would hang if the worker were blocked in Call, which needs this thread to serve
    // it.
    const TWaitHandle Handles[2] = {FQueue.GetHandle(), Ended.GetHandle()};
    // 100 rounds of at most 10000 / 100 = 100 ms give an idle worker about 10 s; a round that
    // finds work ends sooner.
    for (int I = 0; I < 100 && !Ended.IsSet(); ++I) {
      detail::WaitForWakeEvents(Handles, 2, Bound / 100);
      // Items run here even after a failed ASSERT has left the test, so the locals they capture
      // must be declared before the worker.
      FQueue.ProcessPending();
    }
    Thread.join();
  }
  TThreadEndSignal Ended;
  std::thread Thread;

 private:
  TMainThreadQueue& FQueue;
};

int OwnerA, OwnerB;  // only their addresses serve as owner tags

TEST(MainThreadQueue, PostedItemsRunOnMainThreadInPerThreadOrder) {
  TMainThreadQueue Queue;
  constexpr int Threads = 4, PerThread = 500;
  std::vector<std::vector<int>> Seen(Threads);  // touched on the main thread only
  int OffMain = 0, Total = 0;
  {
    // The inner scope ends every worker before the results are compared.
    std::vector<std::unique_ptr<TWorker>> Workers;
    for (int T = 0; T < Threads; ++T)
      Workers.push_back(std::make_unique<TWorker>(Queue, [&, T] {
        for (int I = 0; I < PerThread; ++I)
          Queue.Post(T % 2 ? &OwnerA : &OwnerB, [&, T, I] {
            if (!Queue.IsMainThread()) ++OffMain;
            Seen[T].push_back(I);
            ++Total;
          });
      }));
    // Total needs no atomic: the items that raise it and this condition run on the same thread.
    // The target is 4 * 500 = 2000.
    ASSERT_TRUE(Queue.ProcessUntil([&] { return Total == Threads * PerThread; }, Bound));
  }
  EXPECT_EQ(OffMain, 0);
  for (int T = 0; T < Threads; ++T) {
    ASSERT_EQ(Seen[T].size(), static_cast<size_t>(PerThread));
    for (int I = 0; I < PerThread; ++I) ASSERT_EQ(Seen[T][I], I) << "thread " << T;
  }
  EXPECT_FALSE(Readable(Queue.GetHandle()));
}

TEST(MainThreadQueue, ItemsQueuedWhileProcessingWaitForTheNextCall) {
  TMainThreadQueue Queue;
  std::vector<std::string> Log;
  Queue.Post(&OwnerA, [&] {
    Log.push_back("A");
    Queue.Post(&OwnerA, [&] { Log.push_back("B"); });
  });
  // Only A counts. B was queued while A ran, and taking it in the same call would let an item that
  // keeps posting itself hold the drain forever.
  EXPECT_EQ(Queue.ProcessPending(), 1);
  EXPECT_EQ(Log, std::vector<std::string>{"A"});
  EXPECT_TRUE(Readable(Queue.GetHandle()));
  EXPECT_EQ(Queue.ProcessPending(), 1);
  EXPECT_EQ(Log, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Queue.ProcessPending(), 0);
}

TEST(MainThreadQueue, NestedProcessingKeepsOrderAndRunsEachItemOnce) {
  TMainThreadQueue Queue;
  std::vector<std::string> Log;
  int Nested = -1;
  Queue.Post(&OwnerA, [&] {
    Log.push_back("A");
    Queue.Post(&OwnerA, [&] { Log.push_back("D"); });
    // The nested call takes over B and C, which the outer call had not reached yet, and then D,
    // posted just before it: 3 items. The outer call finds nothing left and reports only A.
    Nested = Queue.ProcessPending();
    Log.push_back("end of A");
  });
  Queue.Post(&OwnerB, [&] { Log.push_back("B"); });
  Queue.Post(&OwnerA, [&] { Log.push_back("C"); });
  EXPECT_EQ(Queue.ProcessPending(), 1);
  EXPECT_EQ(Nested, 3);
  EXPECT_EQ(Log, (std::vector<std::string>{"A", "B", "C", "D", "end of A"}));
  EXPECT_EQ(Queue.ProcessPending(), 0);
  EXPECT_FALSE(Readable(Queue.GetHandle()));
}

TEST(MainThreadQueue, ExceptionsOfPostedItemsGoToTheHandlerAndProcessingGoesOn) {
  TMainThreadQueue Queue;
  TRecordingHandler Handler;
  const std::vector<std::function<void()>> Throwers = {
      [] { throw std::runtime_error("runtime"); },
      [] { throw std::logic_error("logic"); },
      [] { throw 42; },
  };
  auto Payload = std::make_shared<int>(0);
  int Ran = 0;
  for (const auto& Throw : Throwers) {
    // Each of the six items holds its own copy of Payload, so the use count tells later whether
    // all of them were destroyed.
    Queue.Post(&OwnerA, [Throw, Payload] { Throw(); });
    Queue.Post(&OwnerA, [&Ran, Payload] { ++Ran; });
  }
  // An item that throws counts like any other: 3 throwers and 3 counters make 6.
  EXPECT_EQ(Queue.ProcessPending(), 6);
  EXPECT_EQ(Handler.Seen, (std::vector<std::string>{"runtime", "logic", "?"}));
  EXPECT_EQ(Ran, 3);
  EXPECT_EQ(Payload.use_count(), 1);  // every item destroyed after it ran, thrown or not
}

TEST(ApplicationExceptionHandler, DefaultWritesToStandardError) {
  struct TCase {
    std::exception_ptr E;
    std::string Expected;
  };
  const TCase Cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "Exception: disk full\n"},
      {std::make_exception_ptr(7), "Exception: unknown exception\n"},
      {nullptr, ""},
  };
  for (const auto& C : Cases) {
    testing::internal::CaptureStderr();
    // No handler is installed here, so this passes only while the default is in place; a test that
    // leaves its own handler behind would break it.
    HandleApplicationException(C.E);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Expected);
  }
}

TEST(ApplicationExceptionHandler, ReplaceChainAndRestore) {
  std::vector<std::string> Seen;
  TExceptionHandler Previous = SetApplicationExceptionHandler([&](std::exception_ptr E) { Seen.push_back(Describe(E)); });
  ASSERT_TRUE(Previous);  // the default, callable for chaining
  HandleApplicationException(std::make_exception_ptr(std::runtime_error("one")));
  EXPECT_EQ(Seen, std::vector<std::string>{"one"});

  // A handler that throws: the call still does not, and the error reaches standard error.
  SetApplicationExceptionHandler([](std::exception_ptr) { throw std::runtime_error("handler broke"); });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(HandleApplicationException(std::make_exception_ptr(std::runtime_error("two"))));
  // Only the handler's own error is printed; "two" was handed to the handler and is lost with it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception: handler broke\n");

  // nullptr restores the default, and hands back the handler it replaced.
  TExceptionHandler Replaced = SetApplicationExceptionHandler(nullptr);
  // What comes back is the throwing handler from above, which ignores its argument, so a null
  // pointer will do.
  EXPECT_THROW(Replaced(nullptr), std::runtime_error);
  testing::internal::CaptureStderr();
  HandleApplicationException(std::make_exception_ptr(std::runtime_error("three")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception: three\n");
  SetApplicationExceptionHandler(Previous);
}

TEST(MainThreadQueue, CallRunsOnMainThreadInOrderWithPostsAndReturnsItsEffect) {
  TMainThreadQueue Queue;
  std::vector<std::string> Log;  // main thread only
  int Answer = 0;
  bool OnMain = false;
  int SeenByWorker = 0;
  {
    TWorker Worker(Queue, [&] {
      Queue.Post(&OwnerA, [&] { Log.push_back("post 1"); });
      // Call queues behind "post 1" and holds the worker until it has run, so "post 2" cannot be
      // queued earlier. That fixes the order of the log.
      Queue.Call(&OwnerA, [&] {
        Log.push_back("call");
        OnMain = Queue.IsMainThread();
        Answer = 42;
      });
      SeenByWorker = Answer;  // written by the main thread before Call returned
      Queue.Post(&OwnerA, [&] { Log.push_back("post 2"); });
    });
    ASSERT_TRUE(Queue.ProcessUntil([&] { return Log.size() == 3; }, Bound));
  }
  EXPECT_EQ(Log, (std::vector<std::string>{"post 1", "call", "post 2"}));
  EXPECT_TRUE(OnMain);
  EXPECT_EQ(SeenByWorker, 42);
}

TEST(MainThreadQueue, CallReraisesInTheWorkerAndNotInTheHandler) {
  TMainThreadQueue Queue;
  TRecordingHandler Handler;
  struct TCase {
    std::function<void()> Work;
    std::string Expected;
  };
  const std::vector<TCase> Cases = {
      {[] { throw std::runtime_error("refused"); }, "runtime_error: refused"},
      {[] { throw std::out_of_range("index"); }, "out_of_range: index"},
      {[] { throw 7; }, "int: 7"},
      {[] {}, "none"},
  };
  for (const auto& C : Cases) {
    std::string Caught;
    bool Back = false;
    {
      TWorker Worker(Queue, [&] {
        // Catching by type shows that the original exception arrives, not just its text.
        // out_of_range is a logic_error, so the runtime_error branch could not take it by mistake.
        try {
          Queue.Call(&OwnerA, C.Work);
          Caught = "none";
        } catch (const std::out_of_range& E) {
          Caught = std::string("out_of_range: ") + E.what();
        } catch (const std::runtime_error& E) {
          Caught = std::string("runtime_error: ") + E.what();
        } catch (int E) {
          Caught = "int: " + std::to_string(E);
        }
        // Posted after Caught is written, this tells the main thread that the worker is past its
        // Call. The worker is joined at the end of the scope, before Caught is read.
        Queue.Post(&OwnerA, [&] { Back = true; });
      });
      ASSERT_TRUE(Queue.ProcessUntil([&] { return Back; }, Bound));
    }
    EXPECT_EQ(Caught, C.Expected);
  }
  EXPECT_TRUE(Handler.Seen.empty());
}

TEST(MainThreadQueue, CallOnMainThreadRunsAtOnce) {
  TMainThreadQueue Queue;
  bool Ran = false;
  // The test thread is the main thread, so queueing the call and waiting for it would wait for
  // itself. It runs directly, which is why the handle stays unreadable and an exception goes
  // straight to the caller.
  Queue.Call(&OwnerA, [&] { Ran = true; });
  EXPECT_TRUE(Ran);
  EXPECT_FALSE(Readable(Queue.GetHandle()));
  EXPECT_THROW(Queue.Call(&OwnerA, [] { throw std::runtime_error("direct"); }), std::runtime_error);
}

TEST(MainThreadQueue, DiscardDestroysPostedItemsOfOwnerUnrun) {
  auto Payload = std::make_shared<int>(0);
  std::vector<const void*> RanFor;
  {
    TMainThreadQueue Queue;
    // Three items for A and two for B, each with a copy of Payload: the use count is 1 + 5 = 6.
    // Discarding A leaves 1 + 2 = 3, and running B's two items leaves 1.
    for (const void* Owner : {&OwnerA, &OwnerB, &OwnerA, &OwnerB, &OwnerA})
      Queue.Post(Owner, [Payload, Owner, &RanFor] { RanFor.push_back(Owner); });
    EXPECT_EQ(Payload.use_count(), 6);
    Queue.Discard(&OwnerA);
    EXPECT_EQ(Payload.use_count(), 3);
    Queue.Discard(&OwnerA);
    EXPECT_EQ(Payload.use_count(), 3);
    EXPECT_EQ(Queue.ProcessPending(), 2);
    EXPECT_EQ(RanFor, (std::vector<const void*>{&OwnerB, &OwnerB}));
    EXPECT_EQ(Payload.use_count(), 1);

    // Still queued when the queue goes: destroyed, never run.
    Queue.Post(&OwnerA, [Payload, &RanFor] { RanFor.push_back(nullptr); });
    Queue.Post(&OwnerB, [Payload, &RanFor] { RanFor.push_back(nullptr); });
    EXPECT_EQ(Payload.use_count(), 3);
  }
  EXPECT_EQ(Payload.use_count(), 1);
  // Had either of the last two items run, its nullptr entry would make this 3 or more.
  EXPECT_EQ(RanFor.size(), 2u);
}

TEST(MainThreadQueue, DiscardKeepsBlockingCallsOfOwner) {
  TMainThreadQueue Queue;
  bool Ran = false;
  // A worker is blocked behind this item, waiting for its outcome. That sets it apart from a
  // posted item, which nobody waits for.
  TWorker Worker(Queue, [&] { Queue.Call(&OwnerA, [&] { Ran = true; }); });
  ASSERT_TRUE(Readable(Queue.GetHandle(), Bound));  // the call is queued
  Queue.Discard(&OwnerA);
  EXPECT_TRUE(Readable(Queue.GetHandle()));
  // Serves the kept call and joins the worker, so Ran is final when it is read.
  TMainThreadJoin::JoinServing(Queue, &OwnerA, Worker.Thread, Worker.Ended);
  EXPECT_TRUE(Ran);
}

// What a poster's signal that comes after its item was taken looks like.
void SignalLate(TWaitHandle Handle) { ASSERT_EQ(detail::SignalWakeEvent(Handle), 0); }

TEST(MainThreadQueue, HandleIsReadableExactlyWhileWorkWaits) {
  TMainThreadQueue Queue;
  auto PostNoop = [&](const void* Owner) { Queue.Post(Owner, [] {}); };
  struct TStep {
    const char* What;
    std::function<void()> Do;
    bool Readable;
  };
  // The steps build on each other: each starts from what the one before left in the queue, so they
  // cannot be reordered or run alone. After "discard A", for instance, the handle stays readable
  // only because B's item is still there.
  const std::vector<TStep> Steps = {
      {"new queue", [] {}, false},
      {"post A", [&] { PostNoop(&OwnerA); }, true},
      {"post B", [&] { PostNoop(&OwnerB); }, true},
      {"discard A, B left", [&] { Queue.Discard(&OwnerA); }, true},
      {"discard B", [&] { Queue.Discard(&OwnerB); }, false},
      {"post A", [&] { PostNoop(&OwnerA); }, true},
      {"process", [&] { Queue.ProcessPending(); }, false},
      {"post an item that posts", [&] { Queue.Post(&OwnerA, [&] { PostNoop(&OwnerA); }); }, true},
      {"process it, its post waits", [&] { Queue.ProcessPending(); }, true},
      {"process the rest", [&] { Queue.ProcessPending(); }, false},
      {"process nothing", [&] { Queue.ProcessPending(); }, false},
      // What a poster's signal that comes after its item already ran leaves behind.
      {"late signal", [&] { SignalLate(Queue.GetHandle()); }, true},
      {"process clears it", [&] { Queue.ProcessPending(); }, false},
  };
  for (const auto& Step : Steps) {
    Step.Do();
    EXPECT_EQ(Readable(Queue.GetHandle()), Step.Readable) << Step.What;
  }
}

// While ProcessPending runs, posts of any thread leave the handle alone (the drain looks again
// before it returns); what the drain leaves for the next call is signalled as it ends.
TEST(MainThreadQueue, PostsDuringADrainSignalOnlyWhatItLeaves) {
  TMainThreadQueue Queue;
  bool ReadableInside = true;
  int Ran = 0;
  Queue.Post(&OwnerA, [&] {
    Queue.Post(&OwnerA, [&] { ++Ran; });
    // Joining inside the item makes sure the other thread's post falls within the drain. It also
    // needs Post to return without waiting for the main thread, which is busy right here.
    std::thread([&] { Queue.Post(&OwnerB, [&] { ++Ran; }); }).join();
    ReadableInside = Readable(Queue.GetHandle());
  });
  EXPECT_EQ(Queue.ProcessPending(), 1);
  EXPECT_FALSE(ReadableInside);
  EXPECT_TRUE(Readable(Queue.GetHandle()));
  // The item's own post and the other thread's were both left for this call.
  EXPECT_EQ(Queue.ProcessPending(), 2);
  EXPECT_EQ(Ran, 2);
  EXPECT_FALSE(Readable(Queue.GetHandle()));
}

// An item that waits (a nested loop) must be woken by a post that comes during its drain.
TEST(MainThreadQueue, AWaitNestedInAnItemWakesForAWorkersPost) {
  TMainThreadQueue Queue;
  int Nested = -1;
  bool Ran = false;
  Queue.Post(&OwnerA, [&] {
    std::thread([&] { Queue.Post(&OwnerB, [&] { Ran = true; }); }).join();
    // The worker's post is already queued when this wait begins, and it came during a drain, when
    // posts do not signal. The wait has to find it anyway, or it would last the full Bound and
    // return without it.
    Nested = Queue.WaitAndProcess(Bound);
  });
  EXPECT_EQ(Queue.ProcessPending(), 1);
  EXPECT_EQ(Nested, 1);
  EXPECT_TRUE(Ran);
  EXPECT_FALSE(Readable(Queue.GetHandle()));
}

// Posts racing with the main thread's drains from several threads: every one runs, none is
// left waiting without a signal (the main thread sleeps on the handle between drains).
TEST(MainThreadQueue, RacingPostsAreNeverLeftUnsignalled) {
  TMainThreadQueue Queue;
  constexpr int PerThread = 2000;
  std::atomic<int> Ran{0};
  std::vector<std::thread> Posters;
  for (int T = 0; T < 3; ++T)
    Posters.emplace_back([&] {
      for (int I = 0; I < PerThread; ++I) Queue.Post(&OwnerA, [&] { Ran.fetch_add(1); });
    });
  // The result is kept instead of asserted at once: leaving the test here with joinable threads in
  // Posters would terminate the program.
  const bool AllRan = Queue.ProcessUntil([&] { return Ran.load() == 3 * PerThread; }, Bound);
  for (std::thread& Poster : Posters) Poster.join();
  EXPECT_TRUE(AllRan);
  EXPECT_EQ(Queue.ProcessPending(), 0);
}

TEST(MainThreadQueue, WaitAndProcessWakesForAPostFromAnotherThread) {
  TMainThreadQueue Queue;
  // With nothing queued and no time to wait, it returns 0 at once.
  EXPECT_EQ(Queue.WaitAndProcess(0), 0);
  bool Ran = false;
  TWorker Worker(Queue, [&] { Queue.Post(&OwnerA, [&] { Ran = true; }); });
  // The result is 1 whether the post arrives before the wait begins or during it.
  EXPECT_EQ(Queue.WaitAndProcess(Bound), 1);
  EXPECT_TRUE(Ran);
}

TEST(MainThreadQueue, ProcessUntilReportsWhetherDoneCameInTime) {
  TMainThreadQueue Queue;
  EXPECT_FALSE(Queue.ProcessUntil([] { return false; }, 30));
  EXPECT_FALSE(Queue.ProcessUntil([] { return false; }, 0));
  bool Flag = false;
  Queue.Post(&OwnerA, [&] { Flag = true; });
  // Flag is set only by the queued item, so the condition can come true only if ProcessUntil runs
  // the queue between its checks.
  EXPECT_TRUE(Queue.ProcessUntil([&] { return Flag; }, Bound));
}

TEST(MainThreadQueue, JoinServingServesOnlyTheCallsOfItsOwner) {
  TMainThreadQueue Queue;
  std::vector<std::string> Log;  // main thread only
  TWorker Other(Queue, [&] { Queue.Call(&OwnerB, [&] { Log.push_back("B call"); }); });
  // Joined starts only after this, which puts B's call ahead of all of A's items and fixes the
  // order expected at the end.
  ASSERT_TRUE(Readable(Queue.GetHandle(), Bound));  // B's call waits in the queue
  TWorker Joined(Queue, [&] {
    Queue.Post(&OwnerA, [&] { Log.push_back("A post 1"); });
    Queue.Call(&OwnerA, [&] { Log.push_back("A call 1"); });
    Queue.Call(&OwnerA, [&] { Log.push_back("A call 2"); });
    Queue.Post(&OwnerA, [&] { Log.push_back("A post 2"); });
  });
  TMainThreadJoin::JoinServing(Queue, &OwnerA, Joined.Thread, Joined.Ended);
  EXPECT_FALSE(Joined.Thread.joinable());
  // "A post 1" was queued before "A call 1" and yet has not run: calls are picked out past the
  // posts in front of them. "A call 2" is queued only once the first call has returned, so serving
  // has to go on until the thread ends.
  EXPECT_EQ(Log, (std::vector<std::string>{"A call 1", "A call 2"}));
  // The other worker is still blocked in its call, since calls of another owner are left alone.
  EXPECT_FALSE(Other.Ended.IsSet());

  // The rest waited, in posting order.
  ASSERT_TRUE(Queue.ProcessUntil([&] { return Log.size() == 5; }, Bound));
  EXPECT_EQ(Log, (std::vector<std::string>{"A call 1", "A call 2", "B call", "A post 1", "A post 2"}));
}

TEST(MainThreadQueue, JoinServingReturnsForAThreadThatMakesNoCalls) {
  TMainThreadQueue Queue;
  TWorker Worker(Queue, [&] { Queue.Post(&OwnerA, [] {}); });
  TMainThreadJoin::JoinServing(Queue, &OwnerA, Worker.Thread, Worker.Ended);
  EXPECT_FALSE(Worker.Thread.joinable());
  EXPECT_TRUE(Readable(Queue.GetHandle()));  // the notification stays queued
  EXPECT_EQ(Queue.ProcessPending(), 1);

  // A thread that was not started is not joinable, and NeverSet gets no signal, so waiting for
  // either would not end.
  std::thread NotStarted;
  TThreadEndSignal NeverSet;
  TMainThreadJoin::JoinServing(Queue, &OwnerA, NotStarted, NeverSet);  // returns at once
}

// A handler that closes a connection waits for its worker while that worker's blocking call is
// queued behind the handler: the call must still be served.
TEST(MainThreadQueue, JoinServingFromAPostedItemServesACallQueuedBehindIt) {
  TMainThreadQueue Queue;
  std::vector<std::string> Log;
  std::unique_ptr<TWorker> Worker;
  // The thread may be running before Worker is assigned. The posted item may still use Worker,
  // because it runs on this thread, and so after the assignment.
  Worker = std::make_unique<TWorker>(Queue, [&] {
    Queue.Post(&OwnerA, [&] {
      Log.push_back("closing");
      TMainThreadJoin::JoinServing(Queue, &OwnerA, Worker->Thread, Worker->Ended);
      Log.push_back("closed");
    });
    Queue.Call(&OwnerA, [&] { Log.push_back("call"); });
  });
  ASSERT_TRUE(Readable(Queue.GetHandle(), Bound));
  // A chance for the call to be queued too, so that both are waiting when processing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first item logs "closing" and joins; the join serves the call queued behind it, the worker
  // ends, and only then does "closed" follow. Skipping the call would leave the join waiting for a
  // worker that waits for the call.
  ASSERT_TRUE(Queue.ProcessUntil([&] { return Log.size() == 3; }, Bound));
  EXPECT_EQ(Log, (std::vector<std::string>{"closing", "call", "closed"}));
}

TEST(MainThreadQueue, JoinServingInsideACallOfItsOwnerRefusesInsteadOfDeadlocking) {
  TMainThreadQueue Queue;
  std::string Refusal;
  std::unique_ptr<TWorker> Worker;
  Worker = std::make_unique<TWorker>(Queue, [&] {
    // The join at the end of the test serves this call, and the call then tries to join the very
    // worker that is waiting for it to return. The refusal is caught in here, so the call ends
    // normally, the worker finishes and the outer join completes.
    Queue.Call(&OwnerA, [&] {
      try {
        TMainThreadJoin::JoinServing(Queue, &OwnerA, Worker->Thread, Worker->Ended);
      } catch (const std::logic_error& E) {
        Refusal = E.what();
      }
    });
  });
  TMainThreadJoin::JoinServing(Queue, &OwnerA, Worker->Thread, Worker->Ended);
  EXPECT_FALSE(Refusal.empty());
}

TEST(MainThreadQueue, MainThreadOperationsRefuseOtherThreads) {
  TMainThreadQueue Queue;
  std::thread Dummy;
  TThreadEndSignal Ended;
  // Zero timeouts, a condition that is already true and a thread that was not started let an
  // operation that fails to refuse return quickly instead of hanging the test.
  const std::vector<std::pair<const char*, std::function<void()>>> Operations = {
      {"ProcessPending", [&] { Queue.ProcessPending(); }},
      {"WaitAndProcess", [&] { Queue.WaitAndProcess(0); }},
      {"ProcessUntil", [&] { Queue.ProcessUntil([] { return true; }, 0); }},
      {"JoinServing", [&] { TMainThreadJoin::JoinServing(Queue, &OwnerA, Dummy, Ended); }},
  };
  std::vector<bool> Refused;
  std::thread([&] {
    for (const auto& Op : Operations) {
      try {
        Op.second();
        Refused.push_back(false);
      } catch (const std::logic_error&) {
        Refused.push_back(true);
      }
    }
  }).join();
  // Compared first, because the loop below indexes Refused by the position of each operation.
  ASSERT_EQ(Refused.size(), Operations.size());
  for (size_t I = 0; I < Operations.size(); ++I) EXPECT_TRUE(Refused[I]) << Operations[I].first;
}

TEST(MainThreadQueue, InstanceIsProcessWideAndSetMainThreadMovesIt) {
  TMainThreadQueue& Main = TMainThreadQueue::Instance();
  // The instance may have been created by another thread, so the test claims it before checking
  // who the main thread is.
  Main.SetMainThread();
  TMainThreadQueue* FromOther = nullptr;
  bool OtherIsMain = true, OtherAfterSet = false;
  std::thread([&] {
    FromOther = &TMainThreadQueue::Instance();
    OtherIsMain = FromOther->IsMainThread();
    FromOther->SetMainThread();
    OtherAfterSet = FromOther->IsMainThread();
  }).join();
  EXPECT_EQ(FromOther, &Main);
  EXPECT_FALSE(OtherIsMain);
  EXPECT_TRUE(OtherAfterSet);
  EXPECT_FALSE(Main.IsMainThread());
  // Takes the role back from a thread that has ended; otherwise later users of the instance on
  // this thread would be refused.
  Main.SetMainThread();
  EXPECT_TRUE(Main.IsMainThread());
}

TEST(MainThreadQueue, DestroyingTheQueueReleasesAWorkerBlockedInCall) {
  auto Queue = std::make_unique<TMainThreadQueue>();
  TMainThreadQueue* Raw = Queue.get();
  std::string Caught;
  bool Ran = false;
  // A plain thread, since the destructor of TWorker would use the queue after it is gone. Raw is
  // copied because this thread resets the unique_ptr while the worker is inside Call.
  std::thread Worker([&, Raw] {
    try {
      Raw->Call(&OwnerA, [&] { Ran = true; });
    } catch (const std::runtime_error& E) {
      Caught = E.what();
    }
  });
  // The call must be in the queue before the queue is destroyed; a worker that came later would
  // call into a destroyed object.
  ASSERT_TRUE(Readable(Queue->GetHandle(), Bound));
  Queue.reset();
  Worker.join();
  EXPECT_FALSE(Ran);
  EXPECT_FALSE(Caught.empty());
}

// Posting, calling and discarding from several threads at once: every payload is destroyed,
// the kept owner's items all run, the discarded owner's never more often than posted.
TEST(MainThreadQueue, ConcurrentPostCallAndDiscard) {
  TMainThreadQueue Queue;
  constexpr int Threads = 4, PerThread = 300;
  std::atomic<int> Destroyed{0};
  struct TPayload {
    std::atomic<int>& Count;
    ~TPayload() { ++Count; }
  };
  int RanA = 0, RanB = 0, Calls = 0;
  {
    std::vector<std::unique_ptr<TWorker>> Workers;
    for (int T = 0; T < Threads; ++T)
      Workers.push_back(std::make_unique<TWorker>(Queue, [&] {
        for (int I = 0; I < PerThread; ++I) {
          // One payload is shared by the two items of a round and destroyed once both are gone,
          // run or discarded, and the worker has let go of it: 4 * 300 = 1200 in the end.
          auto P = std::make_shared<TPayload>(Destroyed);
          Queue.Post(&OwnerA, [P, &RanA] { ++RanA; });
          Queue.Post(&OwnerB, [P, &RanB] { ++RanB; });
          // True for I = 0, 50, 100, 150, 200 and 250: 6 calls per thread, 24 in all. They belong
          // to the owner being discarded, so a dropped call would show in the count.
          if (I % 50 == 0) Queue.Call(&OwnerA, [&Calls] { ++Calls; });
        }
      }));
    std::thread Discarder([&] {
      for (int I = 0; I < 200; ++I) Queue.Discard(&OwnerA);
    });
    // Waits for B's items because their number is known; how many of A's run depends on when the
    // discards fall.
    ASSERT_TRUE(Queue.ProcessUntil([&] { return RanB == Threads * PerThread; }, Bound));
    Discarder.join();
  }
  // Items of A may still be queued, each keeping its payload alive, so they are run before the
  // destroyed payloads are counted.
  Queue.ProcessPending();
  EXPECT_EQ(Destroyed.load(), Threads * PerThread);
  EXPECT_LE(RanA, Threads * PerThread);
  EXPECT_EQ(Calls, Threads * (PerThread / 50));
}

}  // namespace
}  // namespace quillon
