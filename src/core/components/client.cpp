#include "quillon/client.h"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "client_fields.h"
#include "core_access.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "stored_values.h"
#include "transaction_builder.h"

namespace quillon {

namespace {

// WriteProperties leaves out values equal to these defaults, so they must agree with what a newly
// built client holds; otherwise a stored and reloaded client would end up with a different
// setting.
constexpr uint8_t DefaultServerAddress = 1;
// Negative means no limit: AccountTimeouts returns at once and counts nothing.
constexpr int32_t DefaultMaxConsecutiveTimeouts = -1;

}  // namespace

namespace {
// Atomic, so clients built on different threads still get distinct serials. Counting starts at 1,
// which keeps 0 out of use.
std::atomic<uint64_t> GNextClientSerial{1};
}  // namespace

struct TModbusClient::TPrivate {
  TModbusConnection* FConnection = nullptr;
  uint8_t FServerAddress = DefaultServerAddress;
  uint64_t FSerial = GNextClientSerial++;
  int32_t FMaxConsecutiveTimeouts = DefaultMaxConsecutiveTimeouts;
  uint32_t FConsecutiveTimeoutCount = 0;
  bool FReportAbandonedTransactions = false;
  // The last reply's data, kept for the next reply of the same size (a parser reads it before it
  // raises an event, so a nested one never finds it in use).
  std::unique_ptr<TModbusBuffer> FReplyData;
};

TModbusClient::TModbusClient(TComponent* AOwner) : TComponent(AOwner), P(std::make_unique<TPrivate>()) {}

TModbusClient::~TModbusClient() {
  // Components told of our end must still see a whole client.
  BeginDestruction();
  SetConnection(nullptr);
  // Reports of abandoned requests still queued for this client go with it.
  TMainThreadQueue::Instance().Discard(this);
}

TModbusConnection* TModbusClient::GetConnection() const { return P->FConnection; }
uint8_t TModbusClient::GetServerAddress() const { return P->FServerAddress; }
uint64_t TModbusClient::GetSerial() const { return P->FSerial; }
int32_t TModbusClient::GetMaxConsecutiveTimeouts() const { return P->FMaxConsecutiveTimeouts; }
uint32_t TModbusClient::GetConsecutiveTimeoutCount() const { return P->FConsecutiveTimeoutCount; }
void TModbusClient::ClearConsecutiveTimeoutCounter() { P->FConsecutiveTimeoutCount = 0; }
bool TModbusClient::GetReportAbandonedTransactions() const { return P->FReportAbandonedTransactions; }
void TModbusClient::SetReportAbandonedTransactions(bool Value) { P->FReportAbandonedTransactions = Value; }

void TModbusClient::SetConnection(TModbusConnection* Value) {
  if (Value == P->FConnection) return;
  if (P->FConnection) {
    // Requests still queued were this client's on that line: destroyed or moved, it no longer
    // wants them sent.
    TCoreAccess::DiscardPendingTransactions(*P->FConnection, this);
    TCoreAccess::UnregisterClient(*P->FConnection, this);
    RemoveFreeNotification(P->FConnection);
  }
  P->FConnection = Value;
  if (P->FConnection) {
    TCoreAccess::RegisterClient(*P->FConnection, this);
    FreeNotification(P->FConnection);
  }
}

void TModbusClient::SetServerAddress(uint8_t Value) {
  if (Value == P->FServerAddress) return;
  // Queued requests were meant for the old server; their completions could no longer be delivered.
  if (P->FConnection) TCoreAccess::DiscardPendingTransactions(*P->FConnection, this);
  P->FServerAddress = Value;
}

void TModbusClient::SetMaxConsecutiveTimeouts(int32_t Value) {
  if (Value < -1) Value = -1;
  if (Value == P->FMaxConsecutiveTimeouts) return;
  P->FMaxConsecutiveTimeouts = Value;
  P->FConsecutiveTimeoutCount = 0;
}

void TModbusClient::CheckConnected() const {
  if (!P->FConnection || !P->FConnection->IsOperational()) throw EQuillonError(SNoActiveConnection);
}

void TModbusClient::CheckDisconnected() const {
  if (P->FConnection && P->FConnection->IsOperational()) throw EQuillonError(SClientMustBeDisconnected);
}

void TModbusClient::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The connection is going away: it drops its registry itself, so only forget it.
  if (Operation == opRemove && AComponent != nullptr && AComponent == P->FConnection) P->FConnection = nullptr;
}

void TModbusClient::WriteProperties(TStoredProperties& Properties) const {
  TComponent::WriteProperties(Properties);
  if (P->FConnection && !P->FConnection->GetName().empty()) Properties.emplace_back("Connection", P->FConnection->GetName());
  if (P->FServerAddress != DefaultServerAddress) Properties.emplace_back("ServerAddress", std::to_string(P->FServerAddress));
  if (P->FMaxConsecutiveTimeouts != DefaultMaxConsecutiveTimeouts)
    Properties.emplace_back("MaxConsecutiveTimeouts", std::to_string(P->FMaxConsecutiveTimeouts));
  if (P->FReportAbandonedTransactions)
    Properties.emplace_back("ReportAbandonedTransactions", detail::BoolText(P->FReportAbandonedTransactions));
}

bool TModbusClient::ReadProperty(const std::string& Name, const std::string& Value) {
  if (Name == "Connection") {
    SetConnection(detail::StoredConnection(*this, Value));
    return true;
  }
  if (Name == "ServerAddress") {
    SetServerAddress(static_cast<uint8_t>(detail::IntegerValue(Value, 0, 255)));
    return true;
  }
  if (Name == "MaxConsecutiveTimeouts") {
    SetMaxConsecutiveTimeouts(static_cast<int32_t>(
        detail::IntegerValue(Value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
    return true;
  }
  if (Name == "ReportAbandonedTransactions") {
    SetReportAbandonedTransactions(detail::BoolValue(Value));
    return true;
  }
  return TComponent::ReadProperty(Name, Value);
}

uint32_t TModbusClient::InitTransaction(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields,
                                        void* UserData, bool Custom, bool Promiscuous) {
  auto transaction = detail::BuildTransaction(*P->FConnection, this, Command, Fields, UserData);
  transaction->Custom = Custom;
  transaction->Promiscuous = Promiscuous;
  const uint32_t id = transaction->Info.ID;
  TCoreAccess::EnqueueTransaction(*P->FConnection, std::move(transaction), this);
  return id;
}

// Sends a command code with caller-supplied bytes. Only the size is checked; the code and content
// are not interpreted. The Custom flag later sends the result to ParseCustom, even when the code
// equals a standard one.
uint32_t TModbusClient::InitCustomTransaction(uint8_t Command, const std::vector<uint8_t>& RequestData,
                                              bool PromiscuousMode, void* UserData) {
  CheckConnected();
  if (RequestData.size() > static_cast<size_t>(MaxCustomRequestDataSize))
    throw EQuillonError(SInvalidRequestDataSize, {static_cast<long long>(RequestData.size())});
  return InitTransaction(
      Command,
      [&](TModbusBuffer& B) { B.PutBlock(RequestData.data(), static_cast<int32_t>(RequestData.size())); },
      UserData, true, PromiscuousMode);
}

TModbusBuffer* TModbusClient::GetReplyData(const TModbusTransaction& T) const {
  const TModbusBuffer& reply = T.GetReplyBuffer();
  const int32_t checkSize = P->FConnection ? P->FConnection->GetCodec().GetErrorCheckSize() : 0;
  const int32_t dataSize = reply.GetSize() - checkSize;
  if (dataSize < 2) throw EQuillonError(SInternalError);
  // Exactly the data's size: a parser that reads past it fails.
  std::unique_ptr<TModbusBuffer>& data = P->FReplyData;
  if (!data || data->GetCapacity() != dataSize) data = std::make_unique<TModbusBuffer>(dataSize);
  data->SetSize(0);
  data->PutBlock(reply.GetStartPtr(), dataSize);
  data->SetPosition(2);
  return data.get();
}

void TModbusClient::DoneTransaction(TModbusTransaction& Transaction) {
  CheckConnected();
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  query.SetPosition(1);
  const uint8_t command = query.GetByte();
  // A handler may destroy this client: past its event nothing more is done for it. One that
  // raises still gets the bookkeeping below, and its error goes on afterwards.
  const std::shared_ptr<const bool> alive = GetLifeToken();
  std::exception_ptr error;
  try {
    ParseReply(Transaction, command);
  } catch (...) {
    error = std::current_exception();
  }
  if (*alive) {
    try {
      DoTransactionProcessed(Transaction.Info, command, Transaction.Custom);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (*alive) AccountTimeouts(Transaction.Info);
  if (error) std::rethrow_exception(error);
}

void TModbusClient::AbandonTransaction(const TModbusTransaction& Transaction, TAbandonReason Reason) {
  // A broadcast never completes anyway; a client being destroyed wants to hear nothing.
  if (!P->FReportAbandonedTransactions || IsDestroying() || (Transaction.Info.Address == 0 && !Transaction.Custom)) return;
  const TModbusBuffer& query = Transaction.GetQueryBuffer();
  const uint8_t command = query.GetSize() > 1 ? query.GetStartPtr()[1] : 0;
  TTransactionInfo info = Transaction.Info;
  info.Reply = srNone;
  // Posted, so that the call that abandoned it (a discard, a close) has returned when the
  // application hears of it, and a handler may do anything with this client or its connection.
  TMainThreadQueue::Instance().Post(this, [this, alive = GetLifeToken(), info, command, Reason] {
    if (!*alive) return;
    try {
      DoTransactionAbandoned(info, command, Reason);
    } catch (...) {
      HandleApplicationException(std::current_exception());
    }
  });
}

void TModbusClient::ParseReply(TModbusTransaction& Transaction, uint8_t Command) {
  if (Transaction.Custom) return ParseCustom(Transaction, Command);
  switch (Command) {
    case 0x01:
    case 0x02: ParseBitsRead(Transaction, Command); break;
    case 0x03:
    case 0x04: ParseRegistersRead(Transaction, Command); break;
    case 0x05: ParseSingleCoilWrite(Transaction); break;
    case 0x06: ParseSingleRegisterWrite(Transaction); break;
    case 0x07: ParseExceptionStatus(Transaction); break;
    case 0x08: ParseDiagnostics(Transaction); break;
    case 0x0F: ParseMultipleCoilsWrite(Transaction); break;
    case 0x10: ParseMultipleRegistersWrite(Transaction); break;
    case 0x11: ParseServerID(Transaction); break;
    case 0x14: ParseFileRecordRead(Transaction); break;
    case 0x15: ParseFileRecordWrite(Transaction); break;
    case 0x16: ParseMaskWrite(Transaction); break;
    case 0x17: ParseReadWriteRegisters(Transaction); break;
    case 0x2B: ParseDeviceIdentification(Transaction); break;
    default: break;
  }
}

void TModbusClient::ParseCustom(TModbusTransaction& T, uint8_t Command) {
  // In promiscuous mode the answering server's address is what the application wants to know.
  if (T.Promiscuous && T.Info.Reply >= srUnmatchedReply && T.GetReplyBuffer().GetSize() > 0)
    T.Info.Address = T.GetReplyBuffer().GetStartPtr()[0];
  DoCustomTransactionComplete(T, Command);
}

void TModbusClient::AccountTimeouts(const TTransactionInfo& Info) {
  if (P->FMaxConsecutiveTimeouts < 0) return;
  if (Info.Reply >= srUnmatchedReply) {
    P->FConsecutiveTimeoutCount = 0;
    return;
  }
  // Counts failed sends; summed wide so that a huge retry count cannot wrap below the limit.
  const uint64_t sum = static_cast<uint64_t>(P->FConsecutiveTimeoutCount) + Info.Retries;
  if (sum > static_cast<uint32_t>(P->FMaxConsecutiveTimeouts)) {
    P->FConsecutiveTimeoutCount = 0;
    DoConsecutiveTimeoutLimitExceed();
  } else {
    P->FConsecutiveTimeoutCount = static_cast<uint32_t>(sum);
  }
}

// Code 2 selects the third text and code 11 falls back to the first. The relevant message
// identifiers must therefore stay consecutive, starting at SUnknownExceptionCode. The translation
// event then receives the text by reference and may replace it.
std::string TModbusClient::ExceptionCodeToStr(uint8_t ExceptionCode) {
  // The nine texts follow the exception values in order; unknown codes take the first.
  const int offset = ExceptionCode <= 8 ? ExceptionCode : 0;
  std::string description = QuillonMessage(SUnknownExceptionCode + offset);
  DoTranslateExceptionCode(ExceptionCode, description);
  return description;
}

// Event dispatchers.

void TModbusClient::DoCoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                const TBitValues& BitValues) {
  // Like the other dispatchers, does nothing when no handler is set. The client is passed along so
  // that one handler can serve several clients.
  if (OnCoilsRead) OnCoilsRead(*this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoConsecutiveTimeoutLimitExceed() {
  if (OnConsecutiveTimeoutLimitExceed) OnConsecutiveTimeoutLimitExceed(*this);
}

void TModbusClient::DoCustomTransactionComplete(TModbusTransaction& Transaction, uint8_t Command) {
  if (OnCustomTransactionComplete) OnCustomTransactionComplete(*this, Transaction, Command);
}

void TModbusClient::DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, uint16_t Result) {
  if (OnDiagnostics) OnDiagnostics(*this, Info, Action, Result);
}

void TModbusClient::DoDiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                         const TBitValues& BitValues) {
  if (OnDiscreteInputsRead) OnDiscreteInputsRead(*this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoExceptionStatusRead(const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues) {
  if (OnExceptionStatusRead) OnExceptionStatusRead(*this, Info, StatusValues);
}

// The list is passed as non-const, so a handler can alter it; it is the parser's local list and
// ends with that call, so a handler must copy what it wants to keep.
void TModbusClient::DoFileRecordRead(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList) {
  if (OnFileRecordRead) OnFileRecordRead(*this, Info, FileRecList);
}

void TModbusClient::DoFileRecordWrite(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList) {
  if (OnFileRecordWrite) OnFileRecordWrite(*this, Info, FileRecList);
}

void TModbusClient::DoHoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                           const TRegValues& RegValues) {
  if (OnHoldingRegistersRead) OnHoldingRegistersRead(*this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoInputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                         const TRegValues& RegValues) {
  if (OnInputRegistersRead) OnInputRegistersRead(*this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoMultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                         const TBitValues& BitValues) {
  if (OnMultipleCoilsWrite) OnMultipleCoilsWrite(*this, Info, StartBit, BitCount, BitValues);
}

void TModbusClient::DoMultipleRegistersReadWrite(const TTransactionInfo& Info, uint16_t StartRegToRead,
                                                 uint16_t RegCountToRead, const TRegValues& RegValuesToRead,
                                                 uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                                 const TRegValues& RegValuesToWrite) {
  if (OnMultipleRegistersReadWrite)
    OnMultipleRegistersReadWrite(*this, Info, StartRegToRead, RegCountToRead, RegValuesToRead, StartRegToWrite,
                                 RegCountToWrite, RegValuesToWrite);
}

void TModbusClient::DoMultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                             const TRegValues& RegValues) {
  if (OnMultipleRegistersWrite) OnMultipleRegistersWrite(*this, Info, StartReg, RegCount, RegValues);
}

void TModbusClient::DoServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                                 const TServerIdentificationData& Data) {
  if (OnServerIdentificationReport) OnServerIdentificationReport(*this, Info, Count, Data);
}

void TModbusClient::DoSingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue) {
  if (OnSingleCoilWrite) OnSingleCoilWrite(*this, Info, BitAddr, BitValue);
}

void TModbusClient::DoSingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t AndMask,
                                              uint16_t OrMask) {
  if (OnSingleRegisterMaskWrite) OnSingleRegisterMaskWrite(*this, Info, RegAddr, AndMask, OrMask);
}

void TModbusClient::DoSingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t RegValue) {
  if (OnSingleRegisterWrite) OnSingleRegisterWrite(*this, Info, RegAddr, RegValue);
}

void TModbusClient::DoTransactionAbandoned(const TTransactionInfo& Info, uint8_t Command, TAbandonReason Reason) {
  if (OnTransactionAbandoned) OnTransactionAbandoned(*this, Info, Command, Reason);
}

void TModbusClient::DoTransactionProcessed(const TTransactionInfo& Info, uint8_t Command, bool Custom) {
  if (OnTransactionProcessed) OnTransactionProcessed(*this, Info, Command, Custom);
}

void TModbusClient::DoTranslateExceptionCode(uint8_t ExceptionCode, std::string& Description) {
  if (OnTranslateExceptionCode) OnTranslateExceptionCode(*this, ExceptionCode, Description);
}

}  // namespace quillon

namespace quillon {

void TCoreAccess::DoneTransaction(TModbusClient& Client, TModbusTransaction& Transaction) {
  Client.DoneTransaction(Transaction);
}

void TCoreAccess::AbandonTransaction(TModbusClient& Client, const TModbusTransaction& Transaction,
                                     TAbandonReason Reason) {
  Client.AbandonTransaction(Transaction, Reason);
}

}  // namespace quillon
