// The commands a server serves only with ExtendedCommands on: mask write (0x16), read/write
// multiple registers (0x17), read exception status (0x07) and report server ID (0x11). Their
// checks come in the order the Modbus protocol gives: the request's quantities and byte count
// (code 3), then the addresses (code 2), then the execution (code 4). Like the other handlers,
// they let the can-read and can-write operations' exceptions pass.
#include <cstdint>

#include "client_fields.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/server.h"
#include "server_private.h"
#include "server_request.h"

namespace quillon {

using detail::ItemsBeyondEnd;
using detail::ReadTwoFields;
using detail::Succeeds;
using detail::TakeWord;
using detail::WriteRefusal;

namespace {

constexpr uint8_t RunIndicatorOn = 0xFF;
constexpr uint8_t RunIndicatorOff = 0x00;

}  // namespace

// A code without a case here leaves the reply buffer untouched.
void TModbusServer::HandleExtendedCommand(TModbusTransaction& Transaction, uint8_t Command) {
  switch (Command) {
    case 0x07: HandleReadExceptionStatus(Transaction); break;
    case 0x08: HandleDiagnostics(Transaction); break;
    case 0x11: HandleReportServerID(Transaction); break;
    case 0x16: HandleMaskWriteRegister(Transaction); break;
    case 0x17: HandleReadWriteRegisters(Transaction); break;
    case 0x2B: HandleReadDeviceIdentification(Transaction); break;
    default: break;
  }
}

void TModbusServer::EmitNormalReply(TModbusTransaction& Transaction, uint8_t Command,
                                    const std::function<void(TModbusBuffer&)>& Fields) {
  TModbusBuffer& reply = Transaction.GetReplyBuffer();
  if (Transaction.Info.Address == 0 || reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(Command);
  Fields(reply);
  connection.GetCodec().EmitErrorCheck(reply);
}

// The exception counterpart of EmitNormalReply: a refused broadcast stays silent too.
void TModbusServer::RefuseUnicast(TModbusTransaction& Transaction, uint8_t Command, TServerException Exception) {
  if (Transaction.Info.Address != 0) EmitExceptionFrame(Transaction.GetReplyBuffer(), Command, Exception);
}

void TModbusServer::HandleMaskWriteRegister(TModbusTransaction& Transaction) {
  constexpr uint8_t command = 0x16;
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, command, Exception); };
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  if (PayloadSize(query) < 8) return refuse(seIllegalDataValue);
  query.SetPosition(2);
  const uint16_t address = TakeWord(query);
  const uint16_t andMask = TakeWord(query);
  const uint16_t orMask = TakeWord(query);

  // The register is read, changed and written: it must be both readable and writable.
  if (!DoCanReadHoldingRegister(address)) return refuse(seIllegalDataAddress);
  uint16_t value = 0;
  if (!Succeeds([&] { value = DoGetHoldingRegisterValue(address); })) return refuse(seServerFailure);
  value = static_cast<uint16_t>((value & andMask) | (orMask & ~andMask));
  if (const auto refusal = WriteRefusal(DoCanWriteHoldingRegister(address, value))) return refuse(*refusal);
  if (!Succeeds([&] { DoSetHoldingRegisterValue(address, value); })) return refuse(seServerFailure);

  EmitNormalReply(Transaction, command, [&](TModbusBuffer& Reply) {
    Reply.PutWordHiLo(address);
    Reply.PutWordHiLo(andMask);
    Reply.PutWordHiLo(orMask);
  });
}

void TModbusServer::HandleReadWriteRegisters(TModbusTransaction& Transaction) {
  constexpr uint8_t command = 0x17;
  constexpr int32_t valuesAt = 11;  // address, command, four words, byte count
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, command, Exception); };
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  const int32_t payload = PayloadSize(query);
  const auto readFields = ReadTwoFields(query, payload);
  if (!readFields || payload < valuesAt) return refuse(seIllegalDataValue);
  const uint16_t readStart = readFields->First;
  const uint16_t readCount = readFields->Second;
  query.SetPosition(6);
  const uint16_t writeStart = TakeWord(query);
  const uint16_t writeCount = TakeWord(query);
  const int32_t byteCount = query.GetByte();
  if (readCount == 0 || readCount > MaxReadRegisterCount || writeCount == 0 || writeCount > MaxReadWriteRegisterWriteCount ||
      byteCount != 2 * writeCount || valuesAt + byteCount > payload)
    return refuse(seIllegalDataValue);
  if (ItemsBeyondEnd(readStart, readCount) || ItemsBeyondEnd(writeStart, writeCount))
    return refuse(seIllegalDataAddress);

  TRegValues written(writeCount);
  query.SetPosition(valuesAt);
  for (uint16_t& value : written) value = TakeWord(query);
  // Every address is asked before anything is written: one refusal writes nothing.
  for (uint32_t i = 0; i < readCount; ++i)
    if (!DoCanReadHoldingRegister(static_cast<uint16_t>(readStart + i))) return refuse(seIllegalDataAddress);
  for (uint32_t i = 0; i < writeCount; ++i)
    if (const auto refusal = WriteRefusal(DoCanWriteHoldingRegister(static_cast<uint16_t>(writeStart + i), written[i])))
      return refuse(*refusal);
  // The write comes before the read, so a read over the written registers returns the new values.
  TRegValues read(readCount);
  const bool served = Succeeds([&] {
    for (uint32_t i = 0; i < writeCount; ++i) DoSetHoldingRegisterValue(static_cast<uint16_t>(writeStart + i), written[i]);
    for (uint32_t i = 0; i < readCount; ++i) read[i] = DoGetHoldingRegisterValue(static_cast<uint16_t>(readStart + i));
  });
  if (!served) return refuse(seServerFailure);

  EmitNormalReply(Transaction, command, [&](TModbusBuffer& Reply) {
    Reply.PutByte(static_cast<uint8_t>(2 * read.size()));
    for (uint16_t value : read) Reply.PutWordHiLo(value);
  });
}

void TModbusServer::HandleReadExceptionStatus(TModbusTransaction& Transaction) {
  constexpr uint8_t command = 0x07;
  uint8_t status = 0;
  if (!Succeeds([&] { status = DoGetExceptionStatus(); })) return RefuseUnicast(Transaction, command, seServerFailure);
  EmitNormalReply(Transaction, command, [&](TModbusBuffer& Reply) { Reply.PutByte(status); });
}

void TModbusServer::HandleReportServerID(TModbusTransaction& Transaction) {
  EmitNormalReply(Transaction, 0x11, [&](TModbusBuffer& Reply) {
    Reply.PutByte(static_cast<uint8_t>(P->FServerID.size() + 1 + P->FAdditionalData.size()));
    for (uint8_t byte : P->FServerID) Reply.PutByte(byte);
    Reply.PutByte(P->FRunIndicator ? RunIndicatorOn : RunIndicatorOff);
    for (uint8_t byte : P->FAdditionalData) Reply.PutByte(byte);
  });
}

}  // namespace quillon
