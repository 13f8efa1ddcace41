#include "quillon/connection.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "connection_private.h"
#include "core_access.h"
#include "scratch_values.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/server.h"

namespace quillon {

TModbusConnection::TModbusConnection(TComponent* AOwner)
    : TComponent(AOwner), P(std::make_unique<TPrivate>()) {
  // Connections are made on the main thread: make sure the queue knows it before any worker posts.
  TMainThreadQueue::Instance();
  UpdateRealSilentInterval();
}

TModbusConnection::~TModbusConnection() {
  BeginDestruction();
  try {
    Close();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
  // A close event that threw left the worker running: it and the port go with the object.
  if (IsPortOpen()) {
    P->FActive = false;
    ClosePort();
  }
  // Notifications still queued for this connection die with it, payloads freed, never run;
  // the results among them are requests that will now never complete.
  std::vector<detail::TConnectionPrivate::TPostedResult> results;
  {
    std::lock_guard<std::mutex> lock(P->PostedResultsLock);
    results.swap(P->PostedResults);
  }
  for (const auto& r : results) ReportAbandoned(*r.Transaction, arConnectionClosed);
  TMainThreadQueue::Instance().Discard(this);
}

// ---- state checks -------------------------------------------------------------------

bool TModbusConnection::IsOperational() const { return P->FActive && !IsLoading() && !IsDesigning(); }

bool TModbusConnection::ShouldReapply() const { return IsOperational(); }

bool TModbusConnection::IsPortOpen() const { return P->Thread || P->Device->IsOpen(); }

// Loading and designing count as inactive even when FActive is set, since no port is open then.
void TModbusConnection::CheckActive() const {
  if (!IsOperational()) throw EQuillonError(SConnectionMustBeActive);
}

void TModbusConnection::CheckInactive() const {
  // The design and loading states hold no port, but a worker of an earlier opening must never
  // find its settings changed under it.
  if (IsOperational() || IsPortOpen()) throw EQuillonError(SConnectionMustNotBeActive);
}

// ---- settings -------------------------------------------------------------------------

void TModbusConnection::SetActive(bool Value) {
  if (IsLoading()) {
    P->FStreamedActive = Value;
    return;
  }
  if (IsDesigning()) {
    // No port is opened while designing; one left open is closed all the same.
    if (!Value && IsPortOpen()) ClosePortForState();
    P->FActive = Value;
    return;
  }
  if (Value == P->FActive) return;
  if (Value) {
    DoBeforeOpen();
    OpenPort();
    P->FActive = true;
    DoAfterOpen();
  } else {
    DoBeforeClose();
    P->FActive = false;
    ClosePort();
    DoAfterClose();
  }
}

void TModbusConnection::OpenConnected(TPortHandle Socket) {
  P->FConnectedSocket = Socket;
  // Whatever happens, a socket the opening did not take is closed: it was handed over.
  struct TUnused {
    std::optional<TPortHandle>& Socket;
    ~TUnused() {
      if (Socket) detail::CloseSocketHandle(*std::exchange(Socket, std::nullopt));
    }
  } unused{P->FConnectedSocket};
  SetActive(true);
}

void TModbusConnection::ClosePortForState() {
  if (!IsPortOpen()) return;
  DoBeforeClose();
  ClosePort();
  DoAfterClose();
}

// The interval is recomputed even on a closed connection, because its getter returns the stored
// result. It comes before UpdateTimeouts so that step does not meet an outdated value.
void TModbusConnection::ApplyLineSettingChange() {
  UpdateRealSilentInterval();
  if (ShouldReapply()) {
    UpdateTimeouts();
    UpdateDeviceControlBlock();
  }
}

void TModbusConnection::SetBaudRate(TBaudRate Value) {
  if (Value == P->FBaudRate) return;
  P->FBaudRate = Value;
  ApplyLineSettingChange();
}

void TModbusConnection::SetCustomBaudRate(uint32_t Value) {
  if (Value == P->FCustomBaudRate) return;
  P->FCustomBaudRate = Value;
  P->FBaudRate = brCustom;
  ApplyLineSettingChange();
}

void TModbusConnection::SetDataBits(TDataBits Value) {
  if (Value == P->FDataBits) return;
  P->FDataBits = Value;
  ApplyLineSettingChange();
}

void TModbusConnection::SetParity(TParityScheme Value) {
  if (Value == P->FParity) return;
  P->FParity = Value;
  ApplyLineSettingChange();
}

void TModbusConnection::SetStopBits(TStopBits Value) {
  if (Value == P->FStopBits) return;
  P->FStopBits = Value;
  ApplyLineSettingChange();
}

void TModbusConnection::SetConnectionMode(TConnectionMode Value) {
  if (Value == P->FConnectionMode) return;
  CheckInactive();
  P->FConnectionMode = Value;
  P->FCodec.SetConnectionMode(Value);
}

void TModbusConnection::SetTransmissionMode(TTransmissionMode Value) {
  if (Value == P->FTransmissionMode) return;
  CheckInactive();
  P->FTransmissionMode = Value;
  P->FCodec.SetTransmissionMode(Value);
  UpdateRealSilentInterval();
}

void TModbusConnection::SetDTREnabled(bool Value) {
  if (Value == P->FDTREnabled) return;
  CheckInactive();
  P->FDTREnabled = Value;
}

void TModbusConnection::SetRTSEnabled(bool Value) {
  if (Value == P->FRTSEnabled) return;
  CheckInactive();
  P->FRTSEnabled = Value;
}

void TModbusConnection::SetFlowControl(TFlowControl Value) {
  if (Value == P->FFlowControl) return;
  CheckInactive();
  P->FFlowControl = Value;
}

void TModbusConnection::SetRS485Mode(TRS485Mode Value) {
  if (Value == P->FRS485Mode) return;
  CheckInactive();
  P->FRS485Mode = Value;
}

void TModbusConnection::SetRS485DelayBeforeSend(uint32_t Value) {
  if (Value == P->FRS485DelayBeforeSend) return;
  CheckInactive();
  P->FRS485DelayBeforeSend = Value;
}

void TModbusConnection::SetHookExistingPort(bool Value) {
  if (Value == P->FHookExistingPort) return;
  CheckInactive();
  P->FHookExistingPort = Value;
}

void TModbusConnection::SetInputBufferSize(int32_t Value) {
  if (Value == P->FInputBufferSize) return;
  CheckInactive();
  P->FInputBufferSize = Value;
}

void TModbusConnection::SetOutputBufferSize(int32_t Value) {
  if (Value == P->FOutputBufferSize) return;
  CheckInactive();
  P->FOutputBufferSize = Value;
}

void TModbusConnection::SetPortProperty(const TSerialPort& Value) {
  if (Value == P->FPort) return;
  CheckInactive();
  P->FPort = Value;
}

void TModbusConnection::SetSilentInterval(uint32_t Value) {
  if (Value == P->FSilentInterval) return;
  P->FSilentInterval = Value;
  UpdateRealSilentInterval();
  if (ShouldReapply()) UpdateTimeouts();
}

void TModbusConnection::SetInterFrameGapLimit(uint32_t Value) {
  if (Value == P->FInterFrameGapLimit) return;
  P->FInterFrameGapLimit = Value;
  if (ShouldReapply()) UpdateTimeouts();
}

uint32_t TModbusConnection::GetRealInterFrameGap() const {
  if (P->FTransmissionMode == tmASCII) return 0;
  const uint32_t rate = EffectiveBaudRate(P->FBaudRate, P->FCustomBaudRate);
  uint32_t gap = 1750;
  if (rate > 0 && rate <= 19200) {
    const uint32_t bits = BitsPerCharacter(P->FDataBits, P->FParity, P->FStopBits);
    gap = static_cast<uint32_t>(std::ceil(3.5 * bits * 1e6 / rate));
  }
  return std::min(gap, P->FInterFrameGapLimit);
}

void TModbusConnection::SetMinimumSilentInterval(uint32_t Value) {
  if (Value == P->FMinimumSilentInterval) return;
  P->FMinimumSilentInterval = Value;
  UpdateRealSilentInterval();
  if (ShouldReapply()) UpdateTimeouts();
}

// The timings below are read by the worker while open: they live in the session's atomics.

void TModbusConnection::SetReceiveTimeout(uint32_t Value) {
  if (Value == GetReceiveTimeout()) return;
  P->Live->ReceiveTimeout = Value;
  if (ShouldReapply()) UpdateTimeouts();
}

void TModbusConnection::SetSendTimeout(uint32_t Value) {
  if (Value == GetSendTimeout()) return;
  P->Live->SendTimeout = Value;
  if (ShouldReapply()) UpdateTimeouts();
}

void TModbusConnection::SetRefetchDelay(uint32_t Value) { P->Live->RefetchDelay = Value; }

void TModbusConnection::SetRTSHoldDelay(uint32_t Value) { P->Live->RTSHoldDelay = Value; }

void TModbusConnection::SetTurnaroundDelay(uint32_t Value) { P->Live->TurnaroundDelay = Value; }

void TModbusConnection::SetEchoQueryBeforeReply(bool Value) { P->Live->EchoQueryBeforeReply = Value; }

void TModbusConnection::SetEarlyFrameCompletion(bool Value) { P->Live->EarlyFrameCompletion = Value; }

void TModbusConnection::SetMaxRetries(TMaxRetries Value) {
  if (Value == GetMaxRetries()) return;
  if (Value == 0) throw EQuillonError(SValueMustBeBetween, {1, 4294967295LL});
  P->Live->MaxRetries = Value;
}

void TModbusConnection::SetThreadPriority(TThreadPriority Value) {
  if (Value == GetThreadPriority()) return;
  P->Live->Priority = Value;
  if (ShouldReapply() && P->Thread) P->Thread->ApplyPriority();
}

TThreadPriority TModbusConnection::GetThreadPriority() const { return P->Live->Priority.load(); }
TMaxRetries TModbusConnection::GetMaxRetries() const { return P->Live->MaxRetries.load(); }
uint32_t TModbusConnection::GetRealSilentInterval() const { return P->Live->RealSilentInterval.load(); }
uint32_t TModbusConnection::GetReceiveTimeout() const { return P->Live->ReceiveTimeout.load(); }
uint32_t TModbusConnection::GetSendTimeout() const { return P->Live->SendTimeout.load(); }
uint32_t TModbusConnection::GetRefetchDelay() const { return P->Live->RefetchDelay.load(); }
uint32_t TModbusConnection::GetRTSHoldDelay() const { return P->Live->RTSHoldDelay.load(); }
uint32_t TModbusConnection::GetTurnaroundDelay() const { return P->Live->TurnaroundDelay.load(); }
bool TModbusConnection::GetEchoQueryBeforeReply() const { return P->Live->EchoQueryBeforeReply.load(); }
bool TModbusConnection::GetEarlyFrameCompletion() const { return P->Live->EarlyFrameCompletion.load(); }

void TModbusConnection::UpdateRealSilentInterval() {
  uint32_t value;
  if (P->FTransmissionMode == tmASCII) {
    value = P->FSilentInterval;
  } else {
    const uint64_t product =
        static_cast<uint64_t>(P->FSilentInterval) * BitsPerCharacter(P->FDataBits, P->FParity, P->FStopBits) * 1000u;
    if (product > 0xFFFFFFFFull) throw std::overflow_error("Arithmetic overflow");
    const uint32_t rate = EffectiveBaudRate(P->FBaudRate, P->FCustomBaudRate);
    // A rate of 0 cannot time anything: fall back to the minimum below.
    value = rate == 0 ? 0 : static_cast<uint32_t>(std::ceil(static_cast<double>(product) / rate));
  }
  P->Live->RealSilentInterval = std::max(value, P->FMinimumSilentInterval);
}

// ---- registries and transactions ---------------------------------------------------

TModbusClient* TModbusConnection::GetClients(int32_t Index) const {
  if (Index < 0 || Index >= GetClientCount()) throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  return P->FClientList[static_cast<size_t>(Index)];
}

TModbusServer* TModbusConnection::GetServers(int32_t Index) const {
  if (Index < 0 || Index >= GetServerCount()) throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  return P->FServerList[static_cast<size_t>(Index)];
}

void TCoreAccess::RegisterClient(TModbusConnection& Connection, TModbusClient* Client) {
  if (Client && !IsClientRegistered(Connection, Client)) Connection.P->FClientList.push_back(Client);
}

void TCoreAccess::RegisterServer(TModbusConnection& Connection, TModbusServer* Server) {
  std::vector<TModbusServer*>& list = Connection.P->FServerList;
  if (Server && std::find(list.begin(), list.end(), Server) == list.end()) list.push_back(Server);
  UpdateServerRoutes(Connection);
}

void TCoreAccess::UnregisterClient(TModbusConnection& Connection, TModbusClient* Client) {
  std::vector<TModbusClient*>& list = Connection.P->FClientList;
  list.erase(std::remove(list.begin(), list.end(), Client), list.end());
}

void TCoreAccess::UnregisterServer(TModbusConnection& Connection, TModbusServer* Server) {
  std::vector<TModbusServer*>& list = Connection.P->FServerList;
  list.erase(std::remove(list.begin(), list.end(), Server), list.end());
  UpdateServerRoutes(Connection);
}

bool TCoreAccess::IsClientRegistered(const TModbusConnection& Connection, const TModbusClient* Client) {
  const std::vector<TModbusClient*>& list = Connection.P->FClientList;
  return std::find(list.begin(), list.end(), Client) != list.end();
}

uint32_t TCoreAccess::GetNextUniqueID(TModbusConnection& Connection) {
  uint32_t& next = Connection.P->FNextUniqueID;
  if (next == 0xFFFFFFFFu) throw std::overflow_error("Arithmetic overflow");
  return next++;
}

std::unique_ptr<TModbusTransaction> TCoreAccess::TakeSpareTransaction(TModbusConnection& Connection, int32_t Capacity) {
  auto& spare = Connection.P->SpareTransactions;
  while (!spare.empty()) {
    std::unique_ptr<TModbusTransaction> t = std::move(spare.back());
    spare.pop_back();
    // Kept from another transmission mode: its buffers are of the other size.
    if (t->GetQueryBuffer().GetCapacity() != Capacity) continue;
    t->Custom = false;
    t->Info = TTransactionInfo{};
    t->Originator = nullptr;
    t->OriginatorSerial = 0;
    t->Promiscuous = false;
    t->GetQueryBuffer().SetSize(0);
    t->GetReplyBuffer().SetSize(0);
    return t;
  }
  return std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Capacity));
}

void TCoreAccess::EnqueueTransaction(TModbusConnection& Connection, std::unique_ptr<TModbusTransaction> Transaction,
                                     TModbusClient* AOriginator) {
  Connection.CheckActive();
  detail::TTransactionThread& thread = *Connection.P->Thread;
  if (thread.CountPending() >= TModbusConnection::MaxQueuedTransactions)
    throw EQuillonError("Too many requests queued: " + std::to_string(TModbusConnection::MaxQueuedTransactions) +
                        " are already waiting for the line");
  Transaction->Originator = AOriginator;
  Transaction->OriginatorSerial = AOriginator ? AOriginator->GetSerial() : 0;
  thread.Enqueue(std::move(Transaction));
}

int32_t TModbusConnection::CountPendingTransactions(const TModbusClient* Client) const {
  if (!IsOperational() || !P->Thread) return 0;
  return Client ? P->Thread->CountPending(Client->GetServerAddress()) : P->Thread->CountPending();
}

void TModbusConnection::DiscardPendingTransactions() { TCoreAccess::DiscardPendingTransactions(*this, nullptr); }

void TCoreAccess::DiscardPendingTransactions(TModbusConnection& Connection, const TModbusClient* Client) {
  TModbusConnection::TPrivate& p = *Connection.P;
  if (!Connection.IsOperational() || p.FConnectionMode != cmClient || !p.Thread) return;
  for (const auto& t : p.Thread->DiscardPending(Client)) Connection.ReportAbandoned(*t, arDiscarded);
}

void TModbusConnection::ReportAbandoned(const TModbusTransaction& Transaction, TAbandonReason Reason) {
  TModbusClient* client = Transaction.Originator;
  // Registered and the same client that asked: a new one may live at a freed one's address.
  if (!client || !TCoreAccess::IsClientRegistered(*this, client) || client->GetSerial() != Transaction.OriginatorSerial)
    return;
  TCoreAccess::AbandonTransaction(*client, Transaction, Reason);
}

void TCoreAccess::ProcessRemoteTransaction(TModbusConnection& Connection, TModbusTransaction& Transaction) {
  const uint8_t address = Transaction.Info.Address;
  const std::vector<TModbusServer*>& list = Connection.P->FServerList;
  // A copy: a server's handler may bind, unbind or destroy servers while the request is
  // processed, so each is looked up again before it is asked.
  detail::TScratchValues<std::vector<TModbusServer*>> scratch(0, nullptr);
  std::vector<TModbusServer*>& servers = *scratch;
  servers.assign(list.begin(), list.end());
  const auto bound = [&list](TModbusServer* Server) {
    return std::find(list.begin(), list.end(), Server) != list.end();
  };
  // Every server hears every frame on the line, for whichever address.
  for (TModbusServer* server : servers) CountBusFrame(*server, true);
  const auto alive = Connection.GetLifeToken();
  for (TModbusServer* server : servers) {
    if (!*alive || !Connection.IsOperational()) return;
    if (!bound(server)) continue;
    if (address == 0) {
      ProcessTransaction(*server, Transaction);
    } else if (server->GetAddress() == address) {
      ProcessTransaction(*server, Transaction);
      return;
    }
  }
}

void TCoreAccess::CountInvalidFrame(TModbusConnection& Connection) {
  for (TModbusServer* server : Connection.P->FServerList) CountBusFrame(*server, false);
}

void TCoreAccess::EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) {
  Buffer.PutByte(Client ? Client->GetServerAddress() : 0);
}

void TCoreAccess::EmitHeader(const TModbusServer& Server, TModbusBuffer& Buffer) { Buffer.PutByte(Server.GetAddress()); }

// ---- loading and the stored description ---------------------------------------------

void TModbusConnection::DesigningChanged() {
  // The design state holds no port: entering it closes an open one and keeps Active, so that
  // leaving it opens the port for real.
  if (IsDesigning()) {
    try {
      ClosePortForState();
    } catch (...) {
      HandleApplicationException(std::current_exception());
    }
    return;
  }
  if (!P->FActive || IsPortOpen() || IsLoading()) return;
  P->FActive = false;
  try {
    SetActive(true);
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

void TModbusConnection::LoadingChanged() {
  if (!IsLoading()) return;
  // What the description does not mention stays as it is, Active included. An open port closes
  // first, so that the description's inactive-only settings can be applied; Loaded opens it
  // again unless the description says otherwise.
  P->FStreamedActive = P->FActive;
  if (IsPortOpen() && !IsDesigning()) {
    DoBeforeClose();
    P->FActive = false;
    ClosePort();
    DoAfterClose();
  }
}

void TModbusConnection::Loaded() {
  TComponent::Loaded();
  try {
    SetActive(P->FStreamedActive);
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

// ---- event dispatchers ---------------------------------------------------------------

void TModbusConnection::DoAfterClose() {
  if (OnAfterClose) OnAfterClose(*this);
}
void TModbusConnection::DoAfterFrameSendAsync() {
  if (P->AfterFrameSend) P->AfterFrameSend(*this);
}
void TModbusConnection::DoAfterOpen() {
  if (OnAfterOpen) OnAfterOpen(*this);
}
void TModbusConnection::DoBeforeClose() {
  if (OnBeforeClose) OnBeforeClose(*this);
}
void TModbusConnection::DoBeforeFrameSendAsync() {
  if (P->BeforeFrameSend) P->BeforeFrameSend(*this);
}
void TModbusConnection::DoBeforeOpen() {
  if (OnBeforeOpen) OnBeforeOpen(*this);
}
void TModbusConnection::DoFatalThreadException(const std::exception& E) {
  if (OnFatalThreadException) OnFatalThreadException(*this, E);
}
void TModbusConnection::DoFrameReceive(const TFrameData& Data) {
  if (OnFrameReceive) OnFrameReceive(*this, Data);
}
void TModbusConnection::DoFrameSend(const TFrameData& Data) {
  if (OnFrameSend) OnFrameSend(*this, Data);
}
TPortHandle TModbusConnection::DoGetHookedPortHandle() {
  TPortHandle handle = NoPortHandle;
  if (OnGetHookedPortHandle) OnGetHookedPortHandle(*this, handle);
  return handle;
}
void TModbusConnection::DoInspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                               const TFrameData& CommandData) {
  if (OnInspectCapturedFrame) OnInspectCapturedFrame(*this, ServerAddress, CommandCode, CommandData);
}
void TModbusConnection::DoInvalidFrameDiscard() {
  if (OnInvalidFrameDiscard) OnInvalidFrameDiscard(*this);
}
void TModbusConnection::DoPortSettingsRestored() {
  if (OnPortSettingsRestored) OnPortSettingsRestored(*this);
}
void TModbusConnection::DoPreprocessIncomingFrame(uint8_t* Buffer, int32_t Capacity, int32_t& DataSize) {
  if (P->PreprocessIncomingFrame) P->PreprocessIncomingFrame(*this, Buffer, Capacity, DataSize);
}

}  // namespace quillon

namespace quillon {

// ---- plain getters --------------------------------------------------------------------

bool TModbusConnection::GetActive() const { return P->FActive; }
TBaudRate TModbusConnection::GetBaudRate() const { return P->FBaudRate; }
TConnectionMode TModbusConnection::GetConnectionMode() const { return P->FConnectionMode; }
uint32_t TModbusConnection::GetCustomBaudRate() const { return P->FCustomBaudRate; }
TDataBits TModbusConnection::GetDataBits() const { return P->FDataBits; }
bool TModbusConnection::GetDTREnabled() const { return P->FDTREnabled; }
uint32_t TModbusConnection::GetInterFrameGapLimit() const { return P->FInterFrameGapLimit; }
TFlowControl TModbusConnection::GetFlowControl() const { return P->FFlowControl; }
bool TModbusConnection::GetHookExistingPort() const { return P->FHookExistingPort; }
TRS485Mode TModbusConnection::GetRS485Mode() const { return P->FRS485Mode; }
uint32_t TModbusConnection::GetRS485DelayBeforeSend() const { return P->FRS485DelayBeforeSend; }
TRS485Settings TModbusConnection::GetRS485Accepted() const {
  return P->Device->IsOpen() ? P->FRS485Accepted : TRS485Settings{};
}
int32_t TModbusConnection::GetInputBufferSize() const { return P->FInputBufferSize; }
int32_t TModbusConnection::GetOutputBufferSize() const { return P->FOutputBufferSize; }
TParityScheme TModbusConnection::GetParity() const { return P->FParity; }
const TSerialPort& TModbusConnection::GetPort() const { return P->FPort; }
bool TModbusConnection::GetRTSEnabled() const { return P->FRTSEnabled; }
uint32_t TModbusConnection::GetSilentInterval() const { return P->FSilentInterval; }
TStopBits TModbusConnection::GetStopBits() const { return P->FStopBits; }
TTransmissionMode TModbusConnection::GetTransmissionMode() const { return P->FTransmissionMode; }
uint32_t TModbusConnection::GetMinimumSilentInterval() const { return P->FMinimumSilentInterval; }
int32_t TModbusConnection::GetClientCount() const { return static_cast<int32_t>(P->FClientList.size()); }
int32_t TModbusConnection::GetServerCount() const { return static_cast<int32_t>(P->FServerList.size()); }
const TFrameCodec& TModbusConnection::GetCodec() const { return P->FCodec; }

}  // namespace quillon
