// Hand-over from the worker thread to the main thread: four posted notification kinds, each
// owning its payload, which is freed with the queued item whether it runs or is discarded, and
// the servers' blocking calls.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "connection_private.h"
#include "connection_sink.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"

namespace quillon {

namespace {

// Whatever the application's events raise goes to the global handler; nothing propagates.
template <typename F>
void Guarded(F&& Handler) {
  try {
    Handler();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

}  // namespace

void TModbusConnection::TSink::PostCounted(std::function<void()> Work) {
  const std::shared_ptr<std::atomic<int32_t>>& pending = C.P->PendingFrames;
  if (pending->fetch_add(1) >= MaxPendingFrames) {
    pending->fetch_sub(1);
    C.P->DroppedFrames.fetch_add(1);
    return;
  }
  // Counted out when the item goes, whether it ran or was discarded unrun.
  struct TCountedOut {
    explicit TCountedOut(std::shared_ptr<std::atomic<int32_t>> Counter) : Pending(std::move(Counter)) {}
    TCountedOut(const TCountedOut&) = delete;
    TCountedOut& operator=(const TCountedOut&) = delete;
    ~TCountedOut() { Pending->fetch_sub(1); }
    std::shared_ptr<std::atomic<int32_t>> Pending;
  };
  auto token = std::make_shared<TCountedOut>(pending);
  TMainThreadQueue::Instance().Post(&C, [token, Work = std::move(Work)] { Work(); });
}

uint64_t TModbusConnection::GetDroppedFrameCount() const { return P->DroppedFrames.load(); }

void TModbusConnection::TSink::PostFrame(const uint8_t* Data, int32_t Count, bool Sent) {
  if (Count <= 0) return;
  if (Sent ? !C.OnFrameSend.IsAssigned() : !C.OnFrameReceive.IsAssigned()) return;
  auto data = std::make_shared<const TFrameData>(Data, Data + Count);
  PostCounted([c = &C, data, Sent, session = FSession] { c->HandleFrameData(*data, Sent, session); });
}

void TModbusConnection::TSink::PostResult(std::unique_ptr<TModbusTransaction> Transaction) {
  // The list owns it until the main thread takes it back, so that the posted work is two
  // pointers, small enough for std::function to hold without a heap block.
  const TModbusTransaction* t = Transaction.get();
  {
    std::lock_guard<std::mutex> lock(C.P->PostedResultsLock);
    C.P->PostedResults.push_back({std::move(Transaction), FSession});
  }
  TMainThreadQueue::Instance().Post(&C, [c = &C, t] { c->HandleTransactionDone(t); });
}

void TModbusConnection::TSink::PostCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const uint8_t* Data,
                                                 int32_t Count) {
  auto data = std::make_shared<const TFrameData>(Data, Data + Count);
  PostCounted([c = &C, ServerAddress, CommandCode, data, session = FSession] {
    c->HandleCapturedFrame(ServerAddress, CommandCode, *data, session);
  });
}

void TModbusConnection::TSink::PostFatalError(std::exception_ptr Error) {
  TMainThreadQueue::Instance().Post(&C, [c = &C, Error, session = FSession] { c->HandleFatalError(Error, session); });
}

void TModbusConnection::TSink::ServeRequest(TModbusTransaction& Transaction) {
  TModbusConnection* c = &C;
  TMainThreadQueue::Instance().Call(c, [c, &Transaction] {
    if (c->IsOperational()) TCoreAccess::ProcessRemoteTransaction(*c, Transaction);
  });
}

bool TModbusConnection::TSink::ServeOnWorker(TModbusTransaction& Transaction, const TFrameCodec& Codec) {
  const uint8_t address = Transaction.Info.Address;
  // A broadcast is every server's: the main thread serves them all in turn.
  if (address == 0) return false;
  std::shared_ptr<detail::TDataImageCore> image;
  std::shared_ptr<detail::TWorkerCounts> counts;
  {
    detail::TServerRoutes& table = C.P->Routes;
    std::lock_guard<std::mutex> lock(table.Lock);
    const auto route = std::find_if(table.Routes.begin(), table.Routes.end(),
                                    [address](const detail::TImageRoute& R) { return R.Address == address; });
    if (route != table.Routes.end()) {
      // What the image does not hold (the extended commands) is the server's, on the main thread.
      const TModbusBuffer& query = Transaction.GetQueryBuffer();
      const bool imageCommand = query.GetSize() - Codec.GetErrorCheckSize() >= 2 &&
                                detail::ImageServesCommand(query.GetStartPtr()[1]);
      if (!route->Image || !imageCommand) return false;
      image = route->Image;
      counts = route->Counts;
    }
    // Every server hears every frame on the line, as on the main thread.
    for (const detail::TImageRoute& r : table.Routes) r.Counts->BusMessages.fetch_add(1, std::memory_order_relaxed);
  }
  // No server has this address: the frame is counted, and nobody answers.
  if (!image) return true;
  counts->ServerMessages.fetch_add(1, std::memory_order_relaxed);
  if (detail::AnswerFromImage(*image, Codec, address, Transaction.GetQueryBuffer(), Transaction.GetReplyBuffer()).Notify)
    detail::PostNoteDelivery(image);
  const TModbusBuffer& reply = Transaction.GetReplyBuffer();
  if (reply.GetSize() >= 3 && (reply.GetStartPtr()[1] & 0x80) != 0)
    counts->ExceptionReplies.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TModbusConnection::TSink::ReportInvalidFrame(bool Counted) {
  // Posted, not waited for: a server answering on its worker must not stall behind a busy main
  // thread for an idle read or a bad frame. The handler's error still closes the connection, as
  // an error of the worker's does.
  TMainThreadQueue::Instance().Post(&C, [c = &C, Counted, session = FSession] {
    if (session != c->P->Session || !c->IsOperational()) return;
    if (Counted) TCoreAccess::CountInvalidFrame(*c);
    try {
      c->DoInvalidFrameDiscard();
    } catch (...) {
      c->HandleFatalError(std::current_exception(), session);
    }
  });
}

void TModbusConnection::TSink::PostPortSettingsRestored() {
  TMainThreadQueue::Instance().Post(&C, [c = &C, session = FSession] {
    if (session == c->P->Session && c->IsOperational()) Guarded([c] { c->DoPortSettingsRestored(); });
  });
}

void TModbusConnection::TSink::ReportStaleReply() { C.P->StaleReplies.fetch_add(1); }

uint64_t TModbusConnection::GetStaleReplyCount() const { return P->StaleReplies.load(); }

void TModbusConnection::HandleTransactionDone(const TModbusTransaction* Posted) {
  std::unique_ptr<TModbusTransaction> owned;
  uint64_t Session = 0;
  {
    std::lock_guard<std::mutex> lock(P->PostedResultsLock);
    auto& posted = P->PostedResults;
    const auto it = std::find_if(posted.begin(), posted.end(), [&](const auto& r) { return r.Transaction.get() == Posted; });
    // Gone: the connection's destruction, under way in a handler below us, took it.
    if (it == posted.end()) return;
    owned = std::move(it->Transaction);
    Session = it->Session;
    posted.erase(it);
  }
  TModbusTransaction& Transaction = *owned;
  // Kept for reuse once handled, unless a handler destroyed the connection meanwhile.
  struct TRecycle {
    TModbusConnection& C;
    std::unique_ptr<TModbusTransaction>& T;
    std::shared_ptr<const bool> Alive;
    ~TRecycle() {
      if (!*Alive) return;
      auto& spare = C.P->SpareTransactions;
      if (spare.size() < detail::TConnectionPrivate::MaxSpareTransactions) spare.push_back(std::move(T));
    }
  } recycle{*this, owned, GetLifeToken()};
  // A result of an earlier opening, or one that arrives after closing: it will never complete.
  if (Session != P->Session || !IsOperational() || IsDestroying()) {
    const TAbandonReason reason = Session == P->ClosedSession ? P->ClosedReason : arConnectionClosed;
    Guarded([&] { ReportAbandoned(Transaction, reason); });
    return;
  }
  TModbusClient* client = Transaction.Originator;
  // Registered and the same client that asked: a new one may live at a freed one's address.
  if (!client || !TCoreAccess::IsClientRegistered(*this, client) || client->GetSerial() != Transaction.OriginatorSerial) return;
  if (client->IsDestroying()) return;
  // Asked of another server, whose requests its new address discarded.
  if (client->GetServerAddress() != Transaction.Info.Address) {
    Guarded([&] { TCoreAccess::AbandonTransaction(*client, Transaction, arDiscarded); });
    return;
  }
  Guarded([&] { TCoreAccess::DoneTransaction(*client, Transaction); });
}

void TModbusConnection::HandleFrameData(const TFrameData& Data, bool Sent, uint64_t Session) {
  if (Session != P->Session) return;
  Guarded([&] {
    if (Sent)
      DoFrameSend(Data);
    else
      DoFrameReceive(Data);
  });
}

void TModbusConnection::HandleCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                            const TFrameData& CommandData, uint64_t Session) {
  if (Session != P->Session) return;
  Guarded([&] { DoInspectCapturedFrame(ServerAddress, CommandCode, CommandData); });
}

void TModbusConnection::HandleFatalError(std::exception_ptr Error, uint64_t Session) {
  // The connection of an earlier session was closed (and perhaps opened again) since: nothing to
  // close, but a real error (a device unplugged) must not vanish.
  if (Session != P->Session || !P->FActive) {
    HandleApplicationException(Error);
    return;
  }
  // The handler may destroy this connection.
  const std::shared_ptr<const bool> alive = GetLifeToken();
  P->ClosingReason = arLineLost;
  Guarded([&] {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& e) {
      DoFatalThreadException(e);
    } catch (...) {
      // Not an exception object: nothing to show, the connection closes all the same.
    }
  });
  if (!*alive) return;
  Guarded([&] { Close(); });
  if (*alive) P->ClosingReason = arConnectionClosed;
}

}  // namespace quillon
