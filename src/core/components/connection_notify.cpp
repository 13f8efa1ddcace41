// Hand-over from the worker thread to the main thread: four posted notification kinds, each
// owning its payload, which is freed with the queued item whether it runs or is discarded.
#include <atomic>
#include <functional>
#include <memory>

#include "connection_private.h"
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

void TModbusConnection::PostFrame(std::function<void()> Work) {
  const std::shared_ptr<std::atomic<int32_t>>& pending = P->PendingFrames;
  if (pending->fetch_add(1) >= MaxPendingFrames) {
    pending->fetch_sub(1);
    P->DroppedFrames.fetch_add(1);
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
  TMainThreadQueue::Instance().Post(this, [token, Work = std::move(Work)] { Work(); });
}

uint64_t TModbusConnection::GetDroppedFrameCount() const { return P->DroppedFrames.load(); }

void TModbusConnection::PostFrameData(const uint8_t* Data, int32_t Count, bool Sent, uint64_t Session) {
  if (Count <= 0) return;
  if (Sent ? !OnFrameSend.IsAssigned() : !OnFrameReceive.IsAssigned()) return;
  auto data = std::make_shared<const TFrameData>(Data, Data + Count);
  PostFrame([this, data, Sent, Session] { HandleFrameData(*data, Sent, Session); });
}

void TModbusConnection::PostTransactionDone(std::unique_ptr<TModbusTransaction> Transaction, uint64_t Session) {
  std::shared_ptr<TModbusTransaction> t(std::move(Transaction));
  TMainThreadQueue::Instance().Post(this, [this, t, Session] { HandleTransactionDone(*t, Session); });
}

void TModbusConnection::PostCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, TFrameData CommandData,
                                          uint64_t Session) {
  auto data = std::make_shared<const TFrameData>(std::move(CommandData));
  PostFrame([this, ServerAddress, CommandCode, data, Session] {
    HandleCapturedFrame(ServerAddress, CommandCode, *data, Session);
  });
}

void TModbusConnection::PostFatalError(std::exception_ptr Error, uint64_t Session) {
  TMainThreadQueue::Instance().Post(this, [this, Error, Session] { HandleFatalError(Error, Session); });
}

void TModbusConnection::HandleTransactionDone(TModbusTransaction& Transaction, uint64_t Session) {
  if (Session != P->Session) return;
  TModbusClient* client = Transaction.Originator;
  // Registered and the same client that asked: a new one may live at a freed one's address.
  if (!client || !IsClientRegistered(client) || client->GetSerial() != Transaction.OriginatorSerial) return;
  if (client->GetServerAddress() != Transaction.Info.Address) return;
  if (!IsOperational() || IsDestroying() || client->IsDestroying()) return;
  Guarded([&] { client->DoneTransaction(Transaction); });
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
  if (Session != P->Session || !FActive) {
    HandleApplicationException(Error);
    return;
  }
  Guarded([&] {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& e) {
      DoFatalThreadException(e);
    } catch (...) {
      // Not an exception object: nothing to show, the connection closes all the same.
    }
  });
  Guarded([&] { Close(); });
}

}  // namespace quillon
