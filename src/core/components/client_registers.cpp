// Register-access commands of the client (0x03, 0x04, 0x06, 0x10, 0x16, 0x17).
#include <array>

#include "client_fields.h"
#include "core_access.h"
#include "client_replies.h"
#include "quillon/client.h"
#include "transaction_builder.h"

namespace quillon {

using detail::ExpectEchoedWords;
using detail::ExpectReply;
using detail::TakeByte;
using detail::TakeQueryWords;
using detail::TakeWord;

namespace {

// Writes the values alone, two bytes each with the high byte first. The caller must already have
// put the register count and byte count in front of them.
void PutRegisters(TModbusBuffer& Buffer, const TRegValues& Values) {
  for (const uint16_t value : Values) Buffer.PutWordHiLo(value);
}

// Reads Values.size() registers; the ones read before a failure stay.
void TakeRegisters(TModbusBuffer& Buffer, TRegValues& Values) {
  for (uint16_t& value : Values) value = TakeWord(Buffer);
}

}  // namespace

// Throws before a request is built. Count is a size_t so that a vector's size is tested in full,
// before anyone narrows it to the 16-bit count field.
void CheckRegisterRange(uint16_t Start, size_t Count, int32_t Limit) {
  if (Count < 1 || Count > static_cast<size_t>(Limit)) throw EQuillonError(SRegisterCountMustBeBetween, {Limit});
  // The last register touched must still have a 16-bit index. The sum is done in size_t so it
  // cannot wrap: Start 65530 with Count 6 ends at 65535 and passes, Count 7 ends at 65536 and
  // throws. Count is at least 1 here, so the subtraction cannot go below Start.
  if (static_cast<size_t>(Start) + Count - 1 > 65535) throw EQuillonError(SStartingRegisterIndexInvalid, {Start});
}

namespace detail {

// Field layout of command 0x10, shared by the client's write and the connection's broadcast write.
// It checks nothing itself, so callers run CheckRegisterRange first.
void PutMultipleRegistersFields(TModbusBuffer& Buffer, uint16_t StartReg, const TRegValues& RegValues) {
  Buffer.PutWordHiLo(StartReg);
  Buffer.PutWordHiLo(static_cast<uint16_t>(RegValues.size()));
  // The byte count has a single byte, which holds at most 127 registers (254). 128 registers would
  // wrap to 0, so the limit checked by the caller must stay below that.
  Buffer.PutByte(static_cast<uint8_t>(2 * RegValues.size()));
  PutRegisters(Buffer, RegValues);
}

}  // namespace detail

uint32_t TModbusClient::ReadRegisters(uint8_t Command, uint16_t StartReg, uint16_t RegCount, void* UserData) {
  CheckConnected();
  CheckRegisterRange(StartReg, RegCount, MaxReadRegisterCount);
  return InitTransaction(Command, detail::TwoWordFields(StartReg, RegCount), UserData);
}

uint32_t TModbusClient::ReadHoldingRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData) {
  return ReadRegisters(0x03, StartReg, RegCount, UserData);
}

uint32_t TModbusClient::ReadInputRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData) {
  return ReadRegisters(0x04, StartReg, RegCount, UserData);
}

uint32_t TModbusClient::WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData) {
  CheckConnected();
  return InitTransaction(0x06, detail::TwoWordFields(RegAddr, RegValue), UserData);
}

uint32_t TModbusClient::WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData) {
  CheckConnected();
  CheckRegisterRange(StartReg, RegValues.size(), MaxWriteRegisterCount);
  return InitTransaction(
      0x10, [&](TModbusBuffer& B) { detail::PutMultipleRegistersFields(B, StartReg, RegValues); }, UserData);
}

uint32_t TModbusClient::MaskWriteSingleRegister(uint16_t RegAddr, uint16_t AndMask, uint16_t OrMask,
                                                void* UserData) {
  CheckConnected();
  // Captured by value: small enough for std::function to hold without a heap block.
  return InitTransaction(
      0x16,
      [RegAddr, AndMask, OrMask](TModbusBuffer& B) {
        B.PutWordHiLo(RegAddr);
        B.PutWordHiLo(AndMask);
        B.PutWordHiLo(OrMask);
      },
      UserData);
}

uint32_t TModbusClient::ReadWriteMultipleRegisters(uint16_t StartRegToRead, uint16_t RegCountToRead,
                                                   uint16_t StartRegToWrite, const TRegValues& RegValuesToWrite,
                                                   void* UserData) {
  CheckConnected();
  CheckRegisterRange(StartRegToRead, RegCountToRead, MaxReadRegisterCount);
  CheckRegisterRange(StartRegToWrite, RegValuesToWrite.size(), MaxReadWriteRegisterWriteCount);
  return InitTransaction(
      0x17,
      [StartRegToRead, RegCountToRead, StartRegToWrite, &RegValuesToWrite](TModbusBuffer& B) {
        B.PutWordHiLo(StartRegToRead);
        B.PutWordHiLo(RegCountToRead);
        B.PutWordHiLo(StartRegToWrite);
        B.PutWordHiLo(static_cast<uint16_t>(RegValuesToWrite.size()));
        B.PutByte(static_cast<uint8_t>(2 * RegValuesToWrite.size()));
        PutRegisters(B, RegValuesToWrite);
      },
      UserData);
}

void TModbusClient::ParseRegistersRead(TModbusTransaction& T, uint8_t Command) {
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(T.GetQueryBuffer());
  const uint16_t startReg = fields[0], regCount = fields[1];
  detail::TScratchValues<TRegValues> scratch(regCount, 0);
  TRegValues& values = *scratch;
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    // An odd byte count passes: only its half is compared.
    ExpectReply(TakeByte(*reply) / 2 == regCount);
    TakeRegisters(*reply, values);
  });
  if (Command == 0x03)
    DoHoldingRegistersRead(T.Info, startReg, regCount, values);
  else
    DoInputRegistersRead(T.Info, startReg, regCount, values);
}

void TModbusClient::ParseSingleRegisterWrite(TModbusTransaction& T) {
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(T.GetQueryBuffer());
  const uint16_t regAddr = fields[0], regValue = fields[1];
  detail::ReadReplyChecked(T.Info, [&] { ExpectEchoedWords(*GetReplyData(T), {regAddr, regValue}); });
  DoSingleRegisterWrite(T.Info, regAddr, regValue);
}

void TModbusClient::ParseMultipleRegistersWrite(TModbusTransaction& T) {
  TModbusBuffer& query = T.GetQueryBuffer();
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(query);
  const uint16_t startReg = fields[0], regCount = fields[1];
  query.Seek(smNextByte);  // byte count
  TRegValues values(regCount, 0);
  TakeRegisters(query, values);
  detail::ReadReplyChecked(T.Info, [&] { ExpectEchoedWords(*GetReplyData(T), {startReg, regCount}); });
  DoMultipleRegistersWrite(T.Info, startReg, regCount, values);
}

void TModbusClient::ParseMaskWrite(TModbusTransaction& T) {
  const std::array<uint16_t, 3> fields = TakeQueryWords<3>(T.GetQueryBuffer());
  const uint16_t regAddr = fields[0], andMask = fields[1], orMask = fields[2];
  detail::ReadReplyChecked(T.Info, [&] { ExpectEchoedWords(*GetReplyData(T), {regAddr, andMask, orMask}); });
  DoSingleRegisterMaskWrite(T.Info, regAddr, andMask, orMask);
}

void TModbusClient::ParseReadWriteRegisters(TModbusTransaction& T) {
  TModbusBuffer& query = T.GetQueryBuffer();
  const std::array<uint16_t, 4> fields = TakeQueryWords<4>(query);
  const uint16_t startRead = fields[0], countRead = fields[1], startWrite = fields[2], countWrite = fields[3];
  query.Seek(smNextByte);  // byte count
  TRegValues written(countWrite, 0);
  TakeRegisters(query, written);
  TRegValues read(countRead, 0);
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    ExpectReply(TakeByte(*reply) / 2 == countRead);
    TakeRegisters(*reply, read);
  });
  DoMultipleRegistersReadWrite(T.Info, startRead, countRead, read, startWrite, countWrite, written);
}

}  // namespace quillon
