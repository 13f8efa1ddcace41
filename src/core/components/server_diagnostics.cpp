// Diagnostics (0x08) as a server serves it with ExtendedCommands on: the echo, the restart of
// communications and listen-only mode, and the counters the Modbus protocol defines. Other
// sub-functions (the event log, ASCII delimiter and the like) are answered with code 1.
#include <cstdint>

#include "client_fields.h"
#include "quillon/client.h"
#include "quillon/server.h"
#include "server_private.h"

namespace quillon {

using detail::TakeWord;

namespace {

constexpr uint8_t CmdDiagnostics = 0x08;
constexpr uint16_t SubReturnQueryData = 0x0000;
constexpr uint16_t SubRestartComms = 0x0001;
constexpr uint16_t SubReturnDiagnosticRegister = 0x0002;
constexpr uint16_t SubForceListenOnly = 0x0004;
constexpr uint16_t SubClearCounters = 0x000A;
constexpr uint16_t SubClearOverrunCounter = 0x0014;
constexpr uint16_t ClearEventLogData = 0xFF00;
constexpr int32_t DataAt = 4;  // address, command, sub-function

// The counter a "return count" sub-function (0x0B to 0x12) asks for.
const uint16_t* Counter(const TServerDiagnosticCounters& C, uint16_t SubFunction) {
  switch (SubFunction) {
    case 0x000B: return &C.BusMessages;
    case 0x000C: return &C.BusCommErrors;
    case 0x000D: return &C.BusExceptionErrors;
    case 0x000E: return &C.ServerMessages;
    case 0x000F: return &C.ServerNoReplies;
    case 0x0010: return &C.ServerNaks;
    case 0x0011: return &C.ServerBusy;
    case 0x0012: return &C.BusCharacterOverruns;
    default: return nullptr;
  }
}

}  // namespace

void TModbusServer::HandleDiagnostics(TModbusTransaction& Transaction) {
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, CmdDiagnostics, Exception); };
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  const int32_t payload = PayloadSize(query);
  if (payload < DataAt + 2) return refuse(seIllegalDataValue);
  query.SetPosition(2);
  const uint16_t subFunction = TakeWord(query);
  const uint16_t data = TakeWord(query);
  const auto answer = [&](uint16_t Value) {
    EmitNormalReply(Transaction, CmdDiagnostics, [&](TModbusBuffer& Reply) {
      Reply.PutWordHiLo(subFunction);
      Reply.PutWordHiLo(Value);
    });
  };

  if (subFunction == SubReturnQueryData) {
    // Any amount of data, echoed as it came.
    const uint8_t* bytes = query.GetStartPtr();
    return EmitNormalReply(Transaction, CmdDiagnostics, [&](TModbusBuffer& Reply) {
      Reply.PutBlock(bytes + 2, payload - 2);
    });
  }
  const uint16_t* counter = Counter(P->FCounters, subFunction);
  const bool known = counter || subFunction == SubRestartComms || subFunction == SubReturnDiagnosticRegister ||
                     subFunction == SubForceListenOnly || subFunction == SubClearCounters ||
                     subFunction == SubClearOverrunCounter;
  if (!known) return refuse(seIllegalCommand);
  // Every one of these takes the data word 0000 but the restart, which may also ask (FF00) to
  // clear the event log, which this server does not keep.
  if (data != 0x0000 && !(subFunction == SubRestartComms && data == ClearEventLogData))
    return refuse(seIllegalDataValue);

  switch (subFunction) {
    case SubRestartComms:
      // The reply goes out before the restart, as the protocol says.
      answer(data);
      P->FCounters = TServerDiagnosticCounters{};
      return;
    case SubReturnDiagnosticRegister: return answer(0);  // no fault to report
    case SubForceListenOnly:
      P->FListenOnly = true;
      ServerRouteChanged(P->FConnection);
      return;  // no reply, by definition
    case SubClearCounters:
      P->FCounters = TServerDiagnosticCounters{};
      return answer(data);
    case SubClearOverrunCounter:
      P->FCounters.BusCharacterOverruns = 0;
      return answer(data);
    default: return answer(*counter);
  }
}

void TModbusServer::HandleListenOnly(TModbusTransaction& Transaction, uint8_t Command) {
  ++P->FCounters.ServerNoReplies;
  // Only a restart of communications is acted upon, and even that is not answered.
  if (Command != CmdDiagnostics || !P->FExtendedCommands || !DoAcceptCommand(Command)) return;
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  if (PayloadSize(query) < DataAt + 2) return;
  query.SetPosition(2);
  if (TakeWord(query) != SubRestartComms) return;
  const uint16_t data = TakeWord(query);
  if (data != 0x0000 && data != ClearEventLogData) return;
  P->FListenOnly = false;
  ServerRouteChanged(P->FConnection);
  P->FCounters = TServerDiagnosticCounters{};
}

}  // namespace quillon
