// The worker thread of an open connection: the only thread that reads and writes the port. It
// sees its session alone; the main thread hears from it through the session's sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "main_thread_join.h"
#include "quillon/main_thread.h"
#include "quillon/transaction.h"
#include "session.h"
#include "transaction_ring.h"
#include "wake_semaphore.h"

namespace quillon::detail {

class TTransactionThread {
 public:
  // Starts running at once, in the loop of the connection's mode.
  explicit TTransactionThread(std::unique_ptr<TSession> Session);
  // Stops the loop (waking any wait or read) and waits for its end while serving its blocking
  // calls onto the main thread, if Stop() has not; then frees whatever is left.
  ~TTransactionThread();
  TTransactionThread(const TTransactionThread&) = delete;
  TTransactionThread& operator=(const TTransactionThread&) = delete;

  void Enqueue(std::unique_ptr<TModbusTransaction> Transaction);
  // Every queued transaction, or those for one server address.
  int32_t CountPending(std::optional<uint8_t> Address = std::nullopt) const;
  using TTransactions = std::deque<std::unique_ptr<TModbusTransaction>>;
  // Takes every queued transaction, or those one client originated (compared by address only).
  TTransactions DiscardPending(const TModbusClient* Originator = nullptr);
  // Main thread: stops the loop as the destructor does and returns what will never complete:
  // the transactions still queued, and the one under way if the loop ended on an error.
  TTransactions Stop();
  // Applies the session's live priority (best effort: an unprivileged process may not raise it).
  void ApplyPriority();
  // Main thread, from inside one of this worker's own blocking calls (a handler closing or
  // destroying its connection): the worker cannot be joined, as it waits for that very call.
  // It is told to stop, will touch neither its sink nor the port again once the call returns,
  // and frees itself (Self), its session with it, when it has ended.
  static void Abandon(std::unique_ptr<TTransactionThread> Self);
  bool IsTerminated() const { return FTerminated.load(); }

 private:
  void Execute();
  void ClientExecute();
  void ServerExecute();
  void MonitorExecute();
  void ExecuteClientTransaction(TModbusTransaction& T);
  std::unique_ptr<TModbusTransaction> DequeueTransaction();
  // Whether T's decoded reply is as long as its byte count or its command's fixed length says.
  bool ReplyLengthAgrees(TModbusTransaction& T) const;
  // Server mode, the reply to a request read at Heard built: waits out the gap, then tells
  // whether the reply has gone stale (see StaleReplyTimeouts).
  bool ReplyIsStale(std::chrono::steady_clock::time_point Heard);
  // Reads one reply to the query in FOutputBuffer; returns its length in FInputBuffer, an echo
  // of the query removed.
  int32_t ReadReply(int32_t QueryLength, const TFrameJudge& Judge);

  const std::unique_ptr<TSession> FSession;
  TSession& S;  // *FSession, for the loops' brevity
  const int32_t FInterimBufferSize;
  std::vector<uint8_t> FInputBuffer;
  std::vector<uint8_t> FOutputBuffer;
  mutable std::mutex FQueueLock;
  TWakeSemaphore FWork;  // posted for every transaction queued, and to stop
  TTransactionRing FTransactionQueue;
  std::atomic<bool> FTerminated{false};
  std::atomic<uint64_t> FTid{0};
  std::unique_ptr<TTransactionThread> FSelf;  // set when abandoned; guarded by FQueueLock
  // The transaction under way when the loop ended on an error; guarded by FQueueLock.
  std::unique_ptr<TModbusTransaction> FUnfinished;
  TThreadEndSignal FEnded;
  std::thread FThread;
};

}  // namespace quillon::detail
