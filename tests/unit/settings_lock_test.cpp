#include "settings_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::detail {
namespace {

constexpr auto Bound = std::chrono::seconds(10);           // only reached when something is broken
constexpr auto Chance = std::chrono::milliseconds(50);     // lets a thread that should wait try to pass

class TEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> Lock(FMutex);
    FSet = true;
    FChanged.notify_all();
  }
  template <class TDuration>
  bool WaitFor(TDuration Timeout) {
    std::unique_lock<std::mutex> Lock(FMutex);
    return FChanged.wait_for(Lock, Timeout, [&] { return FSet; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FSet = false;
};

enum TOp { BeginRead, EndRead, BeginWrite, EndWrite };

void Apply(TSettingsLock& Lock, const std::vector<TOp>& Ops) {
  for (TOp Op : Ops) switch (Op) {
      case BeginRead: Lock.BeginRead(); break;
      case EndRead: Lock.EndRead(); break;
      case BeginWrite: Lock.BeginWrite(); break;
      case EndWrite: Lock.EndWrite(); break;
    }
}

TEST(SettingsLock, WriterRetakesForReadingAndWritingOnItsOwnThread) {
  // On a thread of its own, so that a lock that blocks on re-entry fails the test instead of
  // hanging it (the stuck thread is then left behind with its own share of the lock).
  auto Lock = std::make_shared<TSettingsLock>();
  auto Done = std::make_shared<TEvent>();
  std::thread Writer([Lock, Done] {
    Apply(*Lock, {BeginWrite, BeginRead, BeginWrite, BeginRead, EndRead, EndWrite, EndRead, EndWrite});
    {
      TWriteGuard W(*Lock);
      TReadGuard R(*Lock);
      TWriteGuard W2(*Lock);
    }
    Done->Set();
  });
  if (!Done->WaitFor(Bound)) {
    Writer.detach();
    FAIL() << "the writer blocked on its own lock";
  }
  Writer.join();
  // Released completely: another thread gets it for writing.
  auto Free = std::make_shared<TEvent>();
  std::thread Other([Lock, Free] {
    TWriteGuard W(*Lock);
    Free->Set();
  });
  if (!Free->WaitFor(Bound)) {
    Other.detach();
    FAIL() << "the lock stayed held";
  }
  Other.join();
}

TEST(SettingsLock, ContendersWaitExactlyWhileTheHoldForbidsThem) {
  struct TCase {
    const char* What;
    std::vector<TOp> Hold;     // by the main thread
    TOp Contender;             // BeginRead or BeginWrite, by another thread
    bool Waits;
    std::vector<TOp> Release;  // by the main thread
  };
  const std::vector<TCase> Cases = {
      {"write / read", {BeginWrite}, BeginRead, true, {EndWrite}},
      {"write with an ended nested read / read", {BeginWrite, BeginRead, EndRead}, BeginRead, true, {EndWrite}},
      {"write with a nested read / read", {BeginWrite, BeginRead}, BeginRead, true, {EndRead, EndWrite}},
      {"nested write, inner ended / read", {BeginWrite, BeginWrite, EndWrite}, BeginRead, true, {EndWrite}},
      {"write / write", {BeginWrite}, BeginWrite, true, {EndWrite}},
      {"read / write", {BeginRead}, BeginWrite, true, {EndRead}},
      {"read / read", {BeginRead}, BeginRead, false, {EndRead}},
      // A write ended inside its nested read leaves a plain read hold.
      {"read left from a write / read", {BeginWrite, BeginRead, EndWrite}, BeginRead, false, {EndRead}},
      {"read left from a write / write", {BeginWrite, BeginRead, EndWrite}, BeginWrite, true, {EndRead}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TSettingsLock Lock;
    Apply(Lock, C.Hold);
    TEvent Got;
    std::thread Contender([&] {
      Apply(Lock, {C.Contender});
      Got.Set();
      Apply(Lock, {C.Contender == BeginRead ? EndRead : EndWrite});
    });
    if (C.Waits) {
      EXPECT_FALSE(Got.WaitFor(Chance));
    } else {
      EXPECT_TRUE(Got.WaitFor(Bound));
    }
    Apply(Lock, C.Release);
    EXPECT_TRUE(Got.WaitFor(Bound));
    Contender.join();
  }
}

// Writers that re-take the lock for reading, and plain readers, at once. A pair of values
// written together must always be read together; ThreadSanitizer checks the exclusion itself.
TEST(SettingsLock, WritersAndReadersNeverOverlap) {
  TSettingsLock Lock;
  unsigned First = 0, Second = 0;  // guarded by Lock only
  constexpr int Rounds = 2000;
  int Torn = 0;
  std::mutex TornMutex;
  std::vector<std::thread> Threads;
  for (int W = 0; W < 2; ++W)
    Threads.emplace_back([&] {
      for (int I = 0; I < Rounds; ++I) {
        TWriteGuard Write(Lock);
        unsigned Next;
        {
          TReadGuard Read(Lock);
          Next = First + 1;
        }
        First = Next;
        Second = Next;
      }
    });
  for (int R = 0; R < 3; ++R)
    Threads.emplace_back([&] {
      int Mine = 0;
      for (int I = 0; I < Rounds; ++I) {
        TReadGuard Read(Lock);
        if (First != Second) ++Mine;
      }
      std::lock_guard<std::mutex> Guard(TornMutex);
      Torn += Mine;
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Torn, 0);
  EXPECT_EQ(First, 2u * Rounds);
}

}  // namespace
}  // namespace quillon::detail
