// Commands about the remote server itself: 0x07 Read Exception Status, 0x08 Diagnostics,
// 0x11 Report Server ID.
#include <array>
#include <stdexcept>
#include <string>

#include "client_fields.h"
#include "core_access.h"
#include "client_replies.h"
#include "quillon/client.h"
#include "transaction_builder.h"

namespace quillon {

using detail::ExpectEchoedWords;
using detail::TakeByte;
using detail::TakeWord;

namespace {

constexpr uint8_t CmdReadExceptionStatus = 0x07;
constexpr uint8_t CmdDiagnostics = 0x08;
constexpr uint8_t CmdReportServerID = 0x11;

// Query fields are read from this offset; it matches the position at which GetReplyData leaves a
// reply.
constexpr int32_t PduStart = 2;  // after the address byte and the command code
constexpr int32_t ExceptionStatusCount = 8;

// Sub-function of each action, indexed by the action's ordinal. Two actions share 0x0001 and
// are told apart by the data word.
constexpr std::array<uint16_t, 15> DiagnosticSubFunctions = {0x0000, 0x0001, 0x0001, 0x0002, 0x0004,
                                                             0x000A, 0x000B, 0x000C, 0x000D, 0x000E,
                                                             0x000F, 0x0010, 0x0011, 0x0012, 0x0014};

// Sent as the data word of daReturnQueryData; ParseDiagnostics expects the same word back.
constexpr uint16_t QueryDataEcho = 0xA537;
// Has two uses: it is the data word sent for the clearing restart, and on the way back it
// distinguishes that action from the plain restart.
constexpr uint16_t ClearEventLogData = 0xFF00;

// Gives the data word to send with an action. Those not listed send zero.
uint16_t DiagnosticDataWord(TDiagnosticAction Action) {
  switch (Action) {
    case daReturnQueryData: return QueryDataEcho;
    case daRestartCommsOptionAndClearEventLog: return ClearEventLogData;
    default: return 0x0000;
  }
}

// Actions whose reply carries back the data word of the query instead of a value.
bool DiagnosticReplyEchoes(TDiagnosticAction Action) {
  // For an action listed here the reply word is only verified; for the others it is the result
  // handed to the event.
  switch (Action) {
    case daReturnQueryData:
    case daRestartCommsOption:
    case daRestartCommsOptionAndClearEventLog:
    case daClearCountersAndDiagnosticRegister:
    case daClearOverrunCounterAndFlag: return true;
    default: return false;
  }
}

}  // namespace

// The command has no fields, so the callback writes nothing and the error check directly follows
// the command code.
uint32_t TModbusClient::ReadExceptionStatus(void* UserData) {
  CheckConnected();
  return InitTransaction(CmdReadExceptionStatus, [](TModbusBuffer&) {}, UserData);
}

uint32_t TModbusClient::Diagnostics(TDiagnosticAction Action, void* UserData) {
  CheckConnected();
  // The enumeration can carry any integer; only its fifteen values have a sub-function.
  if (Action < 0 || static_cast<size_t>(Action) >= DiagnosticSubFunctions.size())
    throw std::range_error("Diagnostic action out of range (" + std::to_string(static_cast<int>(Action)) + ")");
  const uint16_t subFunction = DiagnosticSubFunctions[static_cast<size_t>(Action)];
  const uint16_t data = DiagnosticDataWord(Action);
  return InitTransaction(CmdDiagnostics, detail::TwoWordFields(subFunction, data), UserData);
}

uint32_t TModbusClient::ReportServerID(void* UserData) {
  CheckConnected();
  return InitTransaction(CmdReportServerID, [](TModbusBuffer&) {}, UserData);
}

void TModbusClient::ParseExceptionStatus(TModbusTransaction& T) {
  TExceptionStatusValues statusValues(ExceptionStatusCount, false);
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    UnpackBits(*reply, ExceptionStatusCount, statusValues);
  });
  DoExceptionStatusRead(T.Info, statusValues);
}

void TModbusClient::ParseDiagnostics(TModbusTransaction& T) {
  TModbusBuffer& query = T.GetQueryBuffer();
  query.SetPosition(PduStart);
  const uint16_t subFunction = TakeWord(query);
  const uint16_t data = TakeWord(query);

  size_t ordinal = 0;
  while (ordinal < DiagnosticSubFunctions.size() && DiagnosticSubFunctions[ordinal] != subFunction) ++ordinal;
  if (ordinal == DiagnosticSubFunctions.size()) throw EQuillonError(SDiagnosticActionNotRecognized);
  auto action = static_cast<TDiagnosticAction>(ordinal);
  if (action == daRestartCommsOption && data == ClearEventLogData) action = daRestartCommsOptionAndClearEventLog;

  uint16_t result = 0;
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    if (DiagnosticReplyEchoes(action))
      return ExpectEchoedWords(*reply, {subFunction, data});
    ExpectEchoedWords(*reply, {subFunction});
    result = TakeWord(*reply);
  });
  DoDiagnostics(T.Info, action, result);
}

void TModbusClient::ParseServerID(TModbusTransaction& T) {
  int32_t count = 0;
  TServerIdentificationData data;
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    count = TakeByte(*reply);
    data.assign(static_cast<size_t>(count), 0);
    for (auto& byte : data) byte = TakeByte(*reply);
  });
  DoServerIdentificationReport(T.Info, count, data);
}

}  // namespace quillon
