#include "transaction_thread.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "frame_completion.h"
#include "quillon/messages.h"
#include "thread_priority.h"

namespace quillon::detail {

TTransactionThread::TTransactionThread(std::unique_ptr<TSession> Session)
    : FSession(std::move(Session)),
      S(*FSession),
      FInterimBufferSize(S.Codec().GetInterimBufferSize()),
      FInputBuffer(static_cast<size_t>(FInterimBufferSize)),
      FOutputBuffer(static_cast<size_t>(FInterimBufferSize)) {
  FThread = std::thread([this] {
    {
      // Whatever happens, the main thread waiting in JoinServing must learn that the loop ended.
      struct TEndGuard {
        TThreadEndSignal& Ended;
        ~TEndGuard() { Ended.Set(); }
      } guard{FEnded};
      FTid = CurrentThreadId();
      ApplyPriority();
      UseFineTimerSlack();
      Execute();
    }
    // Abandoned: nobody joins this thread, so it frees its own object, last of all.
    std::unique_ptr<TTransactionThread> self;
    {
      std::lock_guard<std::mutex> lock(FQueueLock);
      self = std::move(FSelf);
    }
  });
}

TTransactionThread::~TTransactionThread() { Stop(); }

TTransactionThread::TTransactions TTransactionThread::Stop() {
  if (FThread.joinable()) {
    FTerminated = true;
    FWork.Post();
    S.Device().Cancel();
    TMainThreadJoin::JoinServing(TMainThreadQueue::Instance(), S.Settings().Owner, FThread, FEnded);
  }
  TTransactions left = DiscardPending();
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FUnfinished) left.push_front(std::move(FUnfinished));
  return left;
}

void TTransactionThread::Abandon(std::unique_ptr<TTransactionThread> Self) {
  TTransactionThread* t = Self.get();
  t->FTerminated = true;
  t->FWork.Post();
  t->FThread.detach();
  // The worker waits for the caller of this function, so it finds this set when it ends.
  std::lock_guard<std::mutex> lock(t->FQueueLock);
  t->FSelf = std::move(Self);
}

void TTransactionThread::ApplyPriority() {
  // Best effort: an unprivileged process may not raise its priority. Called from both threads,
  // so a change made before the thread knew its id is applied when it does.
  if (const uint64_t tid = FTid.load()) SetThreadPriorityOf(tid, S.Live().Priority.load());
}

void TTransactionThread::Enqueue(std::unique_ptr<TModbusTransaction> Transaction) {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FTransactionQueue.push_back(std::move(Transaction));
  }
  FWork.Post();
}

std::unique_ptr<TModbusTransaction> TTransactionThread::DequeueTransaction() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FTransactionQueue.pop_front();
}

int32_t TTransactionThread::CountPending(std::optional<uint8_t> Address) const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (!Address) return static_cast<int32_t>(FTransactionQueue.size());
  int32_t count = 0;
  FTransactionQueue.ForEach([&](const TModbusTransaction& T) { count += T.Info.Address == *Address; });
  return count;
}

TTransactionThread::TTransactions TTransactionThread::DiscardPending(const TModbusClient* Originator) {
  TTransactions discarded;
  std::lock_guard<std::mutex> lock(FQueueLock);
  FTransactionQueue.TakeIf(discarded,
                           [&](const TModbusTransaction& T) { return !Originator || T.Originator == Originator; });
  return discarded;
}

void TTransactionThread::Execute() {
  try {
    switch (S.Settings().ConnectionMode) {
      case cmClient: ClientExecute(); break;
      case cmServer: ServerExecute(); break;
      case cmMonitor: MonitorExecute(); break;
      default: throw EQuillonError(SInternalError);
    }
  } catch (...) {
    // An error that closing caused (a write cut short) is no news to anyone.
    if (!FTerminated) S.Sink().PostFatalError(std::current_exception());
  }
}

void TTransactionThread::ClientExecute() {
  while (!FTerminated) {
    // Every transaction posted once, and a pass below takes them all: later waits on their
    // posts return at once and find the queue empty.
    FWork.Wait();
    while (!FTerminated) {
      std::unique_ptr<TModbusTransaction> t = DequeueTransaction();
      if (!t) break;
      try {
        ExecuteClientTransaction(*t);
      } catch (...) {
        // Kept for the main thread, which reports it with the queue's rest.
        std::lock_guard<std::mutex> lock(FQueueLock);
        FUnfinished = std::move(t);
        throw;
      }
      // A broadcast is nobody's business once sent: it is freed here, unreported.
      if (t->Info.Address != 0 || t->Custom) S.Sink().PostResult(std::move(t));
    }
  }
}

void TTransactionThread::ExecuteClientTransaction(TModbusTransaction& T) {
  const TLiveSettings& live = S.Live();
  TModbusBuffer& query = T.GetQueryBuffer();
  TModbusBuffer& reply = T.GetReplyBuffer();
  const uint8_t queryAddress = query.GetSize() > 0 ? query.GetStartPtr()[0] : 0;
  const uint8_t queryCommand = query.GetSize() > 1 ? query.GetStartPtr()[1] : 0;
  const bool broadcast = T.Info.Address == 0 && !T.Custom;

  T.Info.Retries = 0;
  const int32_t length = S.Codec().EncodeFrame(query, FOutputBuffer.data(), FInterimBufferSize);
  for (;;) {
    T.Info.Reply = srNone;
    ++T.Info.Retries;
    S.Sink().PostFrame(FOutputBuffer.data(), length, true);
    S.WriteFrame(FOutputBuffer.data(), length);

    if (broadcast) {
      // The servers' turnaround starts when the frame has left.
      S.SleepAfterSent(live.TurnaroundDelay.load());
      T.Info.Reply = srNormalReply;
    } else {
      const TFrameCompletionJudge judge({S.Settings().TransmissionMode, TExpectedFrame::Reply, FOutputBuffer.data(),
                                         length, live.EchoQueryBeforeReply.load()});
      do {
        const int32_t n = ReadReply(length, judge);
        S.Sink().PostFrame(FInputBuffer.data(), n, false);
        if (n == 0) {
          T.Info.Reply = srNone;
        } else if (!S.Codec().DecodeFrame(FInputBuffer.data(), reply, n) || !ReplyLengthAgrees(T)) {
          T.Info.Reply = srInvalidFrame;
        } else if (reply.GetStartPtr()[0] != queryAddress && !T.Promiscuous) {
          T.Info.Reply = srUnexpectedReply;  // another server's frame: keep listening, no resend
        } else if ((reply.GetStartPtr()[1] & 0x7F) != queryCommand) {
          T.Info.Reply = srUnmatchedReply;
        } else if (reply.GetSize() == S.Codec().GetMinimumReplySize() && reply.GetStartPtr()[1] > 0x80) {
          T.Info.Reply = srExceptionReply;
          T.Info.ExceptionCode = reply.GetStartPtr()[2];
          T.Info.Exception = ExceptionFromCode(T.Info.ExceptionCode);
        } else {
          T.Info.Reply = srNormalReply;
        }
      } while (T.Info.Reply == srUnexpectedReply);
    }

    S.Sleep(live.RefetchDelay.load());
    if (T.Info.Reply > srUnexpectedReply) return;
    // Closing: the completion would be dropped anyway, so no further attempts go out.
    if (T.Info.Retries >= live.MaxRetries.load() || FTerminated) return;
  }
}

bool TTransactionThread::ReplyLengthAgrees(TModbusTransaction& T) const {
  // A custom command's reply is the application's to judge.
  if (T.Custom) return true;
  const TModbusBuffer& query = T.GetQueryBuffer();
  const TModbusBuffer& reply = T.GetReplyBuffer();
  const uint8_t command = query.GetSize() > 1 ? query.GetStartPtr()[1] : 0;
  const int32_t due = DecodedReplyLength(reply.GetStartPtr(), reply.GetSize(), S.Codec().GetErrorCheckSize(), command,
                                         query.GetSize());
  return due == FrameUnknown || due == reply.GetSize();
}

int32_t TTransactionThread::ReadReply(int32_t QueryLength, const TFrameJudge& Judge) {
  int32_t n = S.ReadFrame(FInputBuffer.data(), FInterimBufferSize, &Judge);
  if (S.Live().EchoQueryBeforeReply.load() && n >= QueryLength &&
      std::memcmp(FInputBuffer.data(), FOutputBuffer.data(), static_cast<size_t>(QueryLength)) == 0) {
    if (n == QueryLength) {
      n = S.ReadFrame(FInputBuffer.data(), FInterimBufferSize, &Judge);
    } else {
      std::memmove(FInputBuffer.data(), FInputBuffer.data() + QueryLength, static_cast<size_t>(n - QueryLength));
      n -= QueryLength;
    }
  }
  return n;
}

void TTransactionThread::ServerExecute() {
  TModbusTransaction t(static_cast<uint32_t>(S.Codec().GetFrameCapacity()));
  const TFrameCompletionJudge judge({S.Settings().TransmissionMode, TExpectedFrame::Request});
  int32_t echoDue = 0;  // on a line that echoes: the length of the reply just sent
  while (!FTerminated) {
    int32_t n = S.ReadFrame(FInputBuffer.data(), FInterimBufferSize, &judge);
    if (FTerminated) break;  // the read was cut short by closing
    const auto heard = std::chrono::steady_clock::now();
    // What a line that echoes brings first after a reply is that reply: never a request, or the
    // server would answer itself (an exception reply to its own exception reply, and so on).
    if (const int32_t sent = std::exchange(echoDue, 0);
        sent > 0 && n >= sent && std::memcmp(FInputBuffer.data(), FOutputBuffer.data(), static_cast<size_t>(sent)) == 0) {
      if (n == sent) continue;
      std::memmove(FInputBuffer.data(), FInputBuffer.data() + sent, static_cast<size_t>(n - sent));
      n -= sent;
    }
    S.Sink().PostFrame(FInputBuffer.data(), n, false);
    if (!S.Codec().DecodeFrame(FInputBuffer.data(), t.GetQueryBuffer(), n)) {
      // An empty read is idle time on the line, no frame: reported, but not counted.
      S.Sink().ReportInvalidFrame(n > 0);
      continue;
    }
    // Bytes after the request's end: its check passed by chance. A request too short for its
    // command is the handlers' to answer (Illegal Data Value).
    const TModbusBuffer& query = t.GetQueryBuffer();
    if (const int32_t due = DecodedRequestLength(query.GetStartPtr(), query.GetSize(), S.Codec().GetErrorCheckSize());
        due > 0 && query.GetSize() > due) {
      S.Sink().ReportInvalidFrame(true);
      continue;
    }
    t.Info.Address = t.GetQueryBuffer().GetStartPtr()[0];
    t.GetReplyBuffer().SetSize(0);
    // A server's data image answers here; anything else waits for the main thread. Either way
    // the reply goes out, or is dropped as stale, by the same steps below.
    if (!S.Sink().ServeOnWorker(t, S.Codec())) {
      S.Sink().ServeRequest(t);
      // Closed meanwhile, perhaps from that very call: the connection may be gone.
      if (FTerminated) break;
    }
    if (t.Info.Address != 0) {
      // An unserved address still gets its (empty) write, RTS pulse and send events.
      const int32_t length = S.Codec().EncodeFrame(t.GetReplyBuffer(), FOutputBuffer.data(), FInterimBufferSize);
      if (length > 0 && ReplyIsStale(heard)) {
        S.Sink().ReportStaleReply();
        continue;
      }
      S.Sink().PostFrame(FOutputBuffer.data(), length, true);
      // A reply with bytes had the gap waited out by the staleness check just now.
      S.WriteFrame(FOutputBuffer.data(), length, length > 0);
      if (S.Live().EchoQueryBeforeReply.load()) echoDue = length;
    }
  }
}

bool TTransactionThread::ReplyIsStale(std::chrono::steady_clock::time_point Heard) {
  // The gap is waited out first in any case: bytes heard until then overtake the request.
  const bool overtaken = S.AwaitSilence();
  const uint32_t timeout = S.Live().ReceiveTimeout.load();
  const auto age = std::chrono::steady_clock::now() - Heard;
  return overtaken || (timeout > 0 && age > std::chrono::milliseconds(uint64_t{timeout} * StaleReplyTimeouts));
}

namespace {

// What follows a frame of N bytes on the line: a reply after a request, a request after a reply;
// a frame that reads as both (a single write and its echo-like reply) keeps the turns going.
TExpectedFrame NextInTurn(const uint8_t* Frame, int32_t N, TExpectedFrame Expected) {
  const bool request = RtuRequestLength(Frame, N) == N;
  const bool reply = RtuReplyLength(Frame, N, 0, 0) == N;
  if (request && !reply) return TExpectedFrame::Reply;
  if (reply && !request) return TExpectedFrame::Request;
  if (Expected == TExpectedFrame::Request) return TExpectedFrame::Reply;
  if (Expected == TExpectedFrame::Reply) return TExpectedFrame::Request;
  return TExpectedFrame::Either;
}

}  // namespace

void TTransactionThread::MonitorExecute() {
  const TTransmissionMode mode = S.Settings().TransmissionMode;
  TModbusBuffer frame(S.Codec().GetFrameCapacity());
  // Queries and replies take turns on a line: after one, the other is due.
  TExpectedFrame next = TExpectedFrame::Either;
  while (!FTerminated) {
    const TFrameCompletionJudge judge({mode, TExpectedFrame::Either, nullptr, 0, false, next});
    const int32_t n = S.ReadFrame(FInputBuffer.data(), FInterimBufferSize, &judge);
    if (FTerminated) break;
    S.Sink().PostFrame(FInputBuffer.data(), n, false);
    if (!S.Codec().DecodeFrame(FInputBuffer.data(), frame, n)) {
      next = TExpectedFrame::Either;
      S.Sink().ReportInvalidFrame(false);
      continue;
    }
    if (mode == tmRTU) next = NextInTurn(FInputBuffer.data(), n, next);
    const uint8_t* bytes = frame.GetStartPtr();
    const int32_t dataCount = frame.GetSize() - 2 - S.Codec().GetErrorCheckSize();
    S.Sink().PostCapturedFrame(bytes[0], bytes[1], bytes + 2, dataCount);
  }
}

}  // namespace quillon::detail
