#include "quillon/server.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "core_access.h"
#include "connection_private.h"
#include "data_image_core.h"
#include "quillon/data_image.h"
#include "quillon/messages.h"
#include "server_private.h"
#include "server_request.h"
#include "stored_values.h"

namespace quillon {

namespace {

// Address 0 is the Modbus broadcast address, which no single server can own, so the range starts
// at 1.
constexpr uint8_t MinAddress = 1;
constexpr uint8_t MaxAddress = 247;

// An event whose handler answers through its last parameter, which starts as Answer.
template <typename TAnswer, typename THandler, typename... TArgs>
TAnswer Ask(TModbusServer& Sender, const std::shared_ptr<const bool>& Alive, const THandler& Handler, TAnswer Answer,
            TArgs... Args) {
  if (Handler) detail::RaiseEvent(Alive, [&] { Handler(Sender, Args..., Answer); });
  return Answer;
}

// An event that only tells the application something.
template <typename THandler, typename... TArgs>
void Tell(TModbusServer& Sender, const std::shared_ptr<const bool>& Alive, const THandler& Handler, TArgs... Args) {
  if (Handler) detail::RaiseEvent(Alive, [&] { Handler(Sender, Args...); });
}

// Byte 1 of a decoded request; 0 (served by nobody) for a frame too short to have one.
uint8_t QueryCommand(const TModbusTransaction& Transaction) {
  const TModbusBuffer& Query = Transaction.GetQueryBuffer();
  return Query.GetSize() >= 2 ? Query.GetStartPtr()[1] : 0;
}

// The room one part of the Report Server ID reply leaves the other.
void CheckServerIDSize(size_t Size, size_t Other) {
  const size_t room = MaxServerIDSize - std::min(Other, MaxServerIDSize);
  if (Size > room) throw EQuillonError(SValueMustBeBetween, {0, static_cast<long long>(room)});
}

// Adds what the worker counted for the server since the last fold; each counter wraps at 65536.
void FoldWorkerCounts(TServerDiagnosticCounters& Counters, detail::TWorkerCounts& Counts) {
  const auto take = [](std::atomic<uint32_t>& Count) { return static_cast<uint16_t>(Count.exchange(0)); };
  Counters.BusMessages = static_cast<uint16_t>(Counters.BusMessages + take(Counts.BusMessages));
  Counters.ServerMessages = static_cast<uint16_t>(Counters.ServerMessages + take(Counts.ServerMessages));
  Counters.BusExceptionErrors =
      static_cast<uint16_t>(Counters.BusExceptionErrors + take(Counts.ExceptionReplies));
}

}  // namespace

TModbusServer::TModbusServer(TComponent* AOwner) : TComponent(AOwner), P(std::make_unique<TPrivate>()) {}

TModbusServer::~TModbusServer() {
  BeginDestruction();
  SetDataImage(nullptr);
  SetConnection(nullptr);
}

uint8_t TModbusServer::GetAddress() const { return P->FAddress; }
TModbusConnection* TModbusServer::GetConnection() const { return P->FConnection; }
bool TModbusServer::GetExtendedCommands() const { return P->FExtendedCommands; }
const TServerIdentificationData& TModbusServer::GetServerID() const { return P->FServerID; }
const TServerIdentificationData& TModbusServer::GetAdditionalData() const { return P->FAdditionalData; }
bool TModbusServer::GetRunIndicator() const { return P->FRunIndicator; }
void TModbusServer::SetRunIndicator(bool Value) { P->FRunIndicator = Value; }
uint8_t TModbusServer::GetExceptionStatus() const { return P->FExceptionStatus; }
void TModbusServer::SetExceptionStatus(uint8_t Value) { P->FExceptionStatus = Value; }
const TDeviceIdentificationObjects& TModbusServer::GetDeviceIdentification() const {
  return P->FDeviceIdentification;
}
bool TModbusServer::GetListenOnly() const { return P->FListenOnly; }
const TServerDiagnosticCounters& TModbusServer::GetDiagnosticCounters() const {
  FoldWorkerCounts(P->FCounters, *P->FWorkerCounts);
  return P->FCounters;
}
TModbusDataImage* TModbusServer::GetDataImage() const { return P->FDataImage; }
const std::shared_ptr<detail::TDataImageCore>& TModbusServer::Image() const {
  return TCoreAccess::ImageCore(*P->FDataImage);
}

void TModbusServer::SetDataImage(TModbusDataImage* Value) {
  if (Value == P->FDataImage) return;
  if (P->FDataImage) RemoveFreeNotification(P->FDataImage);
  P->FDataImage = Value;
  if (P->FDataImage) FreeNotification(P->FDataImage);
  ServerRouteChanged(P->FConnection);
}

void TModbusServer::SetAddress(uint8_t Value) {
  if (Value == P->FAddress) return;
  if (Value < MinAddress || Value > MaxAddress) throw EQuillonError(SValueMustBeBetween, {MinAddress, MaxAddress});
  P->FAddress = Value;
  ServerRouteChanged(P->FConnection);
}

void TModbusServer::SetExtendedCommands(bool Value) {
  P->FExtendedCommands = Value;
  // Only the extended commands can leave listen-only mode.
  if (!Value && P->FListenOnly) {
    P->FListenOnly = false;
    ServerRouteChanged(P->FConnection);
  }
}

void TModbusServer::SetServerID(const TServerIdentificationData& Value) {
  CheckServerIDSize(Value.size(), P->FAdditionalData.size());
  P->FServerID = Value;
}

void TModbusServer::SetAdditionalData(const TServerIdentificationData& Value) {
  CheckServerIDSize(Value.size(), P->FServerID.size());
  P->FAdditionalData = Value;
}

void TModbusServer::SetDeviceIdentification(const TDeviceIdentificationObjects& Value) {
  for (const auto& [id, text] : Value)
    if (text.size() > MaxDeviceIdentificationObjectSize)
      throw EQuillonError(SValueMustBeBetween, {0, static_cast<long long>(MaxDeviceIdentificationObjectSize)});
  P->FDeviceIdentification = Value;
}

void TModbusServer::CountBusFrame(bool Valid) {
  ++P->FCounters.BusMessages;
  if (!Valid) ++P->FCounters.BusCommErrors;
}

void TModbusServer::CountReply(const TModbusTransaction& Transaction) {
  const TModbusBuffer& reply = Transaction.GetReplyBuffer();
  if (Transaction.Info.Address == 0 || reply.GetSize() < 3) {
    ++P->FCounters.ServerNoReplies;
    return;
  }
  const uint8_t* bytes = reply.GetStartPtr();
  if ((bytes[1] & 0x80) == 0) return;
  ++P->FCounters.BusExceptionErrors;
  if (bytes[2] == seNegativeAcknowledge) ++P->FCounters.ServerNaks;
  if (bytes[2] == seServerBusy) ++P->FCounters.ServerBusy;
}

void TModbusServer::SetConnection(TModbusConnection* Value) {
  if (Value == P->FConnection) return;
  if (P->FConnection) {
    TCoreAccess::UnregisterServer(*P->FConnection, this);
    RemoveFreeNotification(P->FConnection);
  }
  P->FConnection = Value;
  if (P->FConnection) {
    TCoreAccess::RegisterServer(*P->FConnection, this);
    FreeNotification(P->FConnection);
  }
}

void TModbusServer::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent != nullptr && AComponent == P->FConnection) P->FConnection = nullptr;
  if (Operation == opRemove && AComponent != nullptr && AComponent == P->FDataImage) {
    P->FDataImage = nullptr;
    ServerRouteChanged(P->FConnection);
  }
}

void TModbusServer::WriteProperties(TStoredProperties& Properties) const {
  TComponent::WriteProperties(Properties);
  if (P->FAddress != 1) Properties.emplace_back("Address", std::to_string(P->FAddress));
  if (P->FConnection && !P->FConnection->GetName().empty()) Properties.emplace_back("Connection", P->FConnection->GetName());
  if (P->FExtendedCommands) Properties.emplace_back("ExtendedCommands", detail::BoolText(true));
}

bool TModbusServer::ReadProperty(const std::string& Name, const std::string& Value) {
  if (Name == "Address") {
    // The bounds 0 to 255 only make the cast lossless, since 257 would otherwise turn into the
    // valid address 1. SetAddress then applies the real range.
    SetAddress(static_cast<uint8_t>(detail::IntegerValue(Value, 0, 255)));
    return true;
  }
  if (Name == "Connection") {
    // The name is resolved first, so an unknown one raises while the present connection stays
    // attached; an empty one detaches it.
    SetConnection(detail::StoredConnection(*this, Value));
    return true;
  }
  if (Name == "ExtendedCommands") {
    SetExtendedCommands(detail::BoolValue(Value));
    return true;
  }
  return TComponent::ReadProperty(Name, Value);
}

void TModbusServer::CheckConnected() const {
  if (!P->FConnection || !P->FConnection->GetActive() || P->FConnection->IsLoading() || P->FConnection->IsDesigning())
    throw EQuillonError(SNoActiveConnection);
}

void TModbusServer::CheckActiveTransaction() const {
  if (!P->FActiveTransaction) throw EQuillonError(SNoActiveTransaction);
}

TModbusConnection& TModbusServer::BoundConnection() const {
  if (!P->FConnection) throw std::logic_error("Assertion failure");
  return *P->FConnection;
}

int32_t TModbusServer::PayloadSize(const TModbusBuffer& Query) const {
  return Query.GetSize() - BoundConnection().GetCodec().GetErrorCheckSize();
}

void TModbusServer::EmitExceptionFrame(TModbusBuffer& Buffer, uint8_t Command, TServerException Exception) {
  TModbusConnection& connection = BoundConnection();
  const auto code = static_cast<uint8_t>(Exception);
  Buffer.SetSize(0);
  TCoreAccess::EmitHeader(*this, Buffer);
  Buffer.PutByte(static_cast<uint8_t>(Command | 0x80));
  Buffer.PutByte(code);
  connection.GetCodec().EmitErrorCheck(Buffer);
  DoCommandHandlerException(Command, Exception, code);
}

void TModbusServer::EmitExceptionReply(TServerException Exception) {
  CheckActiveTransaction();
  BoundConnection();
  EmitExceptionFrame(P->FActiveTransaction->GetReplyBuffer(), QueryCommand(*P->FActiveTransaction), Exception);
}

void TModbusServer::ProcessTransaction(TModbusTransaction& Transaction) {
  CheckConnected();
  const uint8_t command = QueryCommand(Transaction);
  // A handler may destroy this server: past its event nothing more is done for it, and the
  // request gets no reply. One that raises still gets the bookkeeping below, and its error goes
  // on afterwards.
  const std::shared_ptr<const bool> alive = GetLifeToken();
  P->FActiveTransaction = &Transaction;
  FoldWorkerCounts(P->FCounters, *P->FWorkerCounts);
  ++P->FCounters.ServerMessages;
  // Listen-only mode counts its own silence.
  const bool listening = P->FListenOnly;
  const auto serve = [&] {
    if (listening) return HandleListenOnly(Transaction, command);
    if (P->FDataImage && detail::ImageServesCommand(command)) {
      const auto& image = TCoreAccess::ImageCore(*P->FDataImage);
      if (detail::AnswerFromImage(*image, BoundConnection().GetCodec(), Transaction.Info.Address,
                                  Transaction.GetQueryBuffer(), Transaction.GetReplyBuffer())
              .Notify)
        detail::PostNoteDelivery(image);
      return;
    }
    bool served = false;
    switch (command) {
      case 0x01:
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x06:
      case 0x0F:
      case 0x10:
        served = DoAcceptCommand(command);
        break;
      case 0x07:
      case 0x08:
      case 0x11:
      case 0x16:
      case 0x17:
      case 0x2B:
        served = P->FExtendedCommands && DoAcceptCommand(command);
        break;
      default:
        break;
    }
    if (!served) return RefuseUnicast(Transaction, command, seIllegalCommand);
    switch (command) {
      case 0x01: HandleReadBits(Transaction, true); break;
      case 0x02: HandleReadBits(Transaction, false); break;
      case 0x03: HandleReadRegisters(Transaction, true); break;
      case 0x04: HandleReadRegisters(Transaction, false); break;
      case 0x05: HandleWriteSingle(Transaction, true); break;
      case 0x06: HandleWriteSingle(Transaction, false); break;
      case 0x0F: HandleWriteMultipleCoils(Transaction); break;
      case 0x10: HandleWriteMultipleRegisters(Transaction); break;
      default: HandleExtendedCommand(Transaction, command); break;
    }
  };
  std::exception_ptr error;
  try {
    serve();
  } catch (const detail::TServerGone& Gone) {
    error = Gone.Error;
  } catch (...) {
    error = std::current_exception();
  }
  if (*alive) {
    P->FActiveTransaction = nullptr;
    if (!listening) CountReply(Transaction);
  } else {
    Transaction.GetReplyBuffer().SetSize(0);
  }
  if (error) std::rethrow_exception(error);
}

// Event dispatchers. Each raises its handler through detail::RaiseEvent, which ends the request
// at once when the handler destroyed this server. With a data image, the image answers the item
// questions instead (the extended commands ask them on the main thread).

bool TModbusServer::DoAcceptCommand(uint8_t Command) {
  return Ask(*this, GetLifeToken(), OnAcceptCommand, false, Command);
}

bool TModbusServer::DoCanReadCoil(uint16_t BitAddr) {
  if (P->FDataImage) return detail::ImageCanRead(Image(), ditCoils, BitAddr);
  return Ask(*this, GetLifeToken(), OnCanReadCoil, false, BitAddr);
}

bool TModbusServer::DoCanReadDiscreteInput(uint16_t BitAddr) {
  if (P->FDataImage) return detail::ImageCanRead(Image(), ditDiscreteInputs, BitAddr);
  return Ask(*this, GetLifeToken(), OnCanReadDiscreteInput, false, BitAddr);
}

bool TModbusServer::DoCanReadHoldingRegister(uint16_t RegAddr) {
  if (P->FDataImage) return detail::ImageCanRead(Image(), ditHoldingRegisters, RegAddr);
  return Ask(*this, GetLifeToken(), OnCanReadHoldingRegister, false, RegAddr);
}

bool TModbusServer::DoCanReadInputRegister(uint16_t RegAddr) {
  if (P->FDataImage) return detail::ImageCanRead(Image(), ditInputRegisters, RegAddr);
  return Ask(*this, GetLifeToken(), OnCanReadInputRegister, false, RegAddr);
}

TItemWriteStatus TModbusServer::DoCanWriteCoil(uint16_t BitAddr, bool BitValue) {
  if (P->FDataImage) return detail::ImageCanWrite(Image(), ditCoils, BitAddr, BitValue);
  return Ask(*this, GetLifeToken(), OnCanWriteCoil, iwsIllegalAddress, BitAddr, BitValue);
}

TItemWriteStatus TModbusServer::DoCanWriteHoldingRegister(uint16_t RegAddr, uint16_t RegValue) {
  if (P->FDataImage) return detail::ImageCanWrite(Image(), ditHoldingRegisters, RegAddr, RegValue);
  return Ask(*this, GetLifeToken(), OnCanWriteHoldingRegister, iwsIllegalAddress, RegAddr, RegValue);
}

void TModbusServer::DoCommandHandlerException(uint8_t Command, TServerException Exception, uint8_t ExceptionCode) {
  Tell(*this, GetLifeToken(), OnCommandHandlerException, Command, Exception, ExceptionCode);
}

bool TModbusServer::DoGetCoilValue(uint16_t BitAddr) {
  if (P->FDataImage) return detail::ImageValue(Image(), ditCoils, BitAddr) != 0;
  return Ask(*this, GetLifeToken(), OnGetCoilValue, false, BitAddr);
}

bool TModbusServer::DoGetDiscreteInputValue(uint16_t BitAddr) {
  if (P->FDataImage) return detail::ImageValue(Image(), ditDiscreteInputs, BitAddr) != 0;
  return Ask(*this, GetLifeToken(), OnGetDiscreteInputValue, false, BitAddr);
}

uint16_t TModbusServer::DoGetHoldingRegisterValue(uint16_t RegAddr) {
  if (P->FDataImage) return detail::ImageValue(Image(), ditHoldingRegisters, RegAddr);
  return Ask(*this, GetLifeToken(), OnGetHoldingRegisterValue, uint16_t{0}, RegAddr);
}

uint16_t TModbusServer::DoGetInputRegisterValue(uint16_t RegAddr) {
  if (P->FDataImage) return detail::ImageValue(Image(), ditInputRegisters, RegAddr);
  return Ask(*this, GetLifeToken(), OnGetInputRegisterValue, uint16_t{0}, RegAddr);
}

void TModbusServer::DoSetCoilValue(uint16_t BitAddr, bool BitValue) {
  if (P->FDataImage) return detail::ImageRemoteWrite(Image(), ditCoils, BitAddr, BitValue);
  Tell(*this, GetLifeToken(), OnSetCoilValue, BitAddr, BitValue);
}

void TModbusServer::DoSetHoldingRegisterValue(uint16_t RegAddr, uint16_t RegValue) {
  if (P->FDataImage) return detail::ImageRemoteWrite(Image(), ditHoldingRegisters, RegAddr, RegValue);
  Tell(*this, GetLifeToken(), OnSetHoldingRegisterValue, RegAddr, RegValue);
}

uint8_t TModbusServer::DoGetExceptionStatus() {
  return Ask(*this, GetLifeToken(), OnGetExceptionStatus, P->FExceptionStatus);
}

}  // namespace quillon

namespace quillon {

void TCoreAccess::ProcessTransaction(TModbusServer& Server, TModbusTransaction& Transaction) {
  Server.ProcessTransaction(Transaction);
}

void TCoreAccess::CountBusFrame(TModbusServer& Server, bool Valid) { Server.CountBusFrame(Valid); }

void TCoreAccess::UpdateServerRoutes(TModbusConnection& Connection) {
  std::vector<detail::TImageRoute> routes;
  routes.reserve(Connection.P->FServerList.size());
  for (const TModbusServer* server : Connection.P->FServerList) {
    const TModbusServer::TPrivate& s = *server->P;
    std::shared_ptr<detail::TDataImageCore> image;
    if (s.FDataImage && !s.FListenOnly) image = ImageCore(*s.FDataImage);
    routes.push_back(detail::TImageRoute{s.FAddress, std::move(image), s.FWorkerCounts});
  }
  detail::TServerRoutes& table = Connection.P->Routes;
  std::lock_guard<std::mutex> lock(table.Lock);
  table.Routes.swap(routes);
}

}  // namespace quillon
