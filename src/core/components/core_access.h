// How the components reach each other's plumbing: the connection's registries and transaction
// queue, the client's completion and the server's request processing. None of it is part of the
// public interface; the core and its white-box tests use it through here.
#pragma once

#include <cstdint>
#include <memory>

#include "quillon/buffer.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon {

class TModbusClient;
class TModbusConnection;
class TModbusDataImage;
class TModbusServer;

namespace detail {
struct TDataImageCore;
}

class TCoreAccess {
 public:
  // Registries, kept by the clients' and servers' Connection setters and destructors.
  static void RegisterClient(TModbusConnection& Connection, TModbusClient* Client);
  static void RegisterServer(TModbusConnection& Connection, TModbusServer* Server);
  static void UnregisterClient(TModbusConnection& Connection, TModbusClient* Client);
  static void UnregisterServer(TModbusConnection& Connection, TModbusServer* Server);
  static bool IsClientRegistered(const TModbusConnection& Connection, const TModbusClient* Client);

  // Transactions. GetNextUniqueID belongs to the main thread; it raises std::overflow_error
  // once the identifiers are used up.
  static uint32_t GetNextUniqueID(TModbusConnection& Connection);
  // Main thread: a cleared transaction with buffers of Capacity bytes, one handled earlier when
  // the connection kept one.
  static std::unique_ptr<TModbusTransaction> TakeSpareTransaction(TModbusConnection& Connection, int32_t Capacity);
  // The connection owns Transaction from here on; EQuillonError when it is not active or its
  // queue is full (MaxQueuedTransactions).
  static void EnqueueTransaction(TModbusConnection& Connection, std::unique_ptr<TModbusTransaction> Transaction,
                                 TModbusClient* AOriginator);
  // Those queued by Client (from the back), or all for nullptr; client mode only.
  static void DiscardPendingTransactions(TModbusConnection& Connection, const TModbusClient* Client);
  // A received request, for every server on a broadcast, else for the first with its address.
  static void ProcessRemoteTransaction(TModbusConnection& Connection, TModbusTransaction& Transaction);
  // In server mode: a frame read but discarded, for the servers' diagnostic counters.
  static void CountInvalidFrame(TModbusConnection& Connection);

  // The address byte a frame starts with: the client's server address (0 for none: the
  // connection's own broadcasts), or the server's own address.
  static void EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer);
  static void EmitHeader(const TModbusServer& Server, TModbusBuffer& Buffer);

  // The client's completion of one of its transactions, on the main thread.
  static void DoneTransaction(TModbusClient& Client, TModbusTransaction& Transaction);
  // One of the client's requests will never complete; the client reports it if it asked to.
  static void AbandonTransaction(TModbusClient& Client, const TModbusTransaction& Transaction,
                                 TAbandonReason Reason);
  // The server's part of a request for its address or broadcast, on the main thread.
  static void ProcessTransaction(TModbusServer& Server, TModbusTransaction& Transaction);
  // For every frame read in server mode, whoever it is for.
  static void CountBusFrame(TModbusServer& Server, bool Valid);

  // Data images: the state the worker shares, the posted delivery of remote writes, and the
  // table of servers the worker answers for, rebuilt whenever a server's binding, address,
  // image or listen-only mode changes.
  static const std::shared_ptr<detail::TDataImageCore>& ImageCore(const TModbusDataImage& Image);
  static void DeliverImageNotes(TModbusDataImage& Image);
  static void UpdateServerRoutes(TModbusConnection& Connection);
};

}  // namespace quillon
