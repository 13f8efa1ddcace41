// The command handlers of TModbusServer. Every failure is answered to the remote client as an
// exception reply; the handlers never raise on their own. Exceptions of the can-read and
// can-write operations are deliberately not caught: they end the request (and the worker).
#include <cstdint>
#include <optional>

#include "core_access.h"
#include "quillon/client.h"
#include "quillon/messages.h"
#include "quillon/server.h"
#include "server_request.h"

namespace quillon {

using detail::ItemsBeyondEnd;
using detail::ReadTwoFields;

namespace {

constexpr uint32_t MaxReadBits = 2008;
constexpr uint32_t MaxReadRegisters = 125;
constexpr uint32_t MaxWriteBits = 1976;
constexpr uint32_t MaxWriteRegisters = 123;
constexpr uint16_t CoilOn = 0xFF00;
constexpr uint16_t CoilOff = 0x0000;

// From the start of the quantity field over it and the byte count, to the first value.
void SkipToWriteData(TModbusBuffer& Query) {
  Query.Seek(smNextWord);
  Query.Seek(smNextByte);
}

// A multiple write's byte count agrees with its quantity, and its values end within the
// request's own bytes.
bool WriteDataComplete(TModbusBuffer& Query, int32_t Payload, int32_t ExpectedBytes) {
  if (Payload < 7) return false;
  Query.SetPosition(6);
  const int32_t count = Query.GetByte();
  return count == ExpectedBytes && 7 + count <= Payload;
}

}  // namespace

// The course the four read commands share: the request's fields and their limits, the
// application's word on every item, then every value; PutValues writes them into the reply.
template <typename TValue, typename TCanRead, typename TGetValue, typename TPutValues>
void TModbusServer::HandleReadItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity,
                                    TCanRead CanRead, TGetValue GetValue, TPutValues PutValues) {
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  TModbusBuffer& reply = Transaction.GetReplyBuffer();

  const auto fields = ReadTwoFields(query, PayloadSize(query));
  if (!fields) return EmitExceptionFrame(reply, Command, seIllegalDataValue);
  const uint16_t start = fields->First;
  const uint16_t quantity = fields->Second;
  if (quantity == 0 || quantity > MaxQuantity) return EmitExceptionFrame(reply, Command, seIllegalDataValue);
  if (ItemsBeyondEnd(start, quantity)) return EmitExceptionFrame(reply, Command, seIllegalDataAddress);

  for (uint32_t i = 0; i < quantity; ++i)
    if (!CanRead(static_cast<uint16_t>(start + i))) return EmitExceptionFrame(reply, Command, seIllegalDataAddress);

  std::vector<TValue> values(quantity);
  bool failed = false;
  try {
    for (uint32_t i = 0; i < quantity; ++i) values[i] = GetValue(static_cast<uint16_t>(start + i));
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (Transaction.Info.Address != 0) EmitExceptionFrame(reply, Command, seServerFailure);
    return;
  }

  if (reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(Command);
  PutValues(reply, values);
  connection.GetCodec().EmitErrorCheck(reply);
}

void TModbusServer::HandleReadBits(TModbusTransaction& Transaction, bool Coils) {
  HandleReadItems<bool>(
      Transaction, Coils ? 0x01 : 0x02, MaxReadBits,
      [&](uint16_t a) { return Coils ? DoCanReadCoil(a) : DoCanReadDiscreteInput(a); },
      [&](uint16_t a) { return Coils ? DoGetCoilValue(a) : DoGetDiscreteInputValue(a); },
      [](TModbusBuffer& reply, const TBitValues& values) {
        reply.PutByte(static_cast<uint8_t>(PackedBitsByteCount(static_cast<int32_t>(values.size()))));
        PackBits(reply, values);
      });
}

void TModbusServer::HandleReadRegisters(TModbusTransaction& Transaction, bool Holding) {
  HandleReadItems<uint16_t>(
      Transaction, Holding ? 0x03 : 0x04, MaxReadRegisters,
      [&](uint16_t a) { return Holding ? DoCanReadHoldingRegister(a) : DoCanReadInputRegister(a); },
      [&](uint16_t a) { return Holding ? DoGetHoldingRegisterValue(a) : DoGetInputRegisterValue(a); },
      [](TModbusBuffer& reply, const TRegValues& values) {
        reply.PutByte(static_cast<uint8_t>(2 * values.size()));
        for (uint16_t value : values) reply.PutWordHiLo(value);
      });
}

void TModbusServer::HandleWriteSingleCoil(TModbusTransaction& Transaction) {
  constexpr uint8_t command = 0x05;
  TModbusBuffer& reply = Transaction.GetReplyBuffer();
  const bool unicast = Transaction.Info.Address != 0;
  // Broadcasts are never answered, so their failures build nothing either.
  auto refuse = [&](TServerException Exception) {
    if (unicast) EmitExceptionFrame(reply, command, Exception);
  };

  const auto fields = ReadTwoFields(Transaction.GetQueryBuffer(), PayloadSize(Transaction.GetQueryBuffer()));
  if (!fields) return refuse(seIllegalDataValue);
  const uint16_t address = fields->First;
  const uint16_t value = fields->Second;
  if (value != CoilOff && value != CoilOn) return refuse(seIllegalDataValue);

  switch (DoCanWriteCoil(address, value == CoilOn)) {
    case iwsAllowWrite: break;
    case iwsIllegalValue: return refuse(seIllegalDataValue);
    default: return refuse(seIllegalDataAddress);
  }
  bool failed = false;
  try {
    DoSetCoilValue(address, value == CoilOn);
  } catch (...) {
    failed = true;
  }
  if (failed) return refuse(seServerFailure);

  if (!unicast || reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(command);
  reply.PutWordHiLo(address);
  reply.PutWordHiLo(value);
  connection.GetCodec().EmitErrorCheck(reply);
}

void TModbusServer::HandleWriteSingleRegister(TModbusTransaction& Transaction) {
  constexpr uint8_t command = 0x06;
  TModbusBuffer& reply = Transaction.GetReplyBuffer();
  const bool unicast = Transaction.Info.Address != 0;
  auto refuse = [&](TServerException Exception) {
    if (unicast) EmitExceptionFrame(reply, command, Exception);
  };

  const auto fields = ReadTwoFields(Transaction.GetQueryBuffer(), PayloadSize(Transaction.GetQueryBuffer()));
  if (!fields) return refuse(seIllegalDataValue);
  const uint16_t address = fields->First;
  const uint16_t value = fields->Second;

  switch (DoCanWriteHoldingRegister(address, value)) {
    case iwsAllowWrite: break;
    case iwsIllegalValue: return refuse(seIllegalDataValue);
    default: return refuse(seIllegalDataAddress);
  }
  bool failed = false;
  try {
    DoSetHoldingRegisterValue(address, value);
  } catch (...) {
    failed = true;
  }
  if (failed) return refuse(seServerFailure);

  if (!unicast || reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(command);
  reply.PutWordHiLo(address);
  reply.PutWordHiLo(value);
  connection.GetCodec().EmitErrorCheck(reply);
}

// The course the two multiple writes share: the request's fields and their limits, the values
// (TakeValues reads them from the query), the application's word on every item before any is
// written, then the writes.
template <typename TValues, typename TTakeValues, typename TCanWrite, typename TSetValue>
void TModbusServer::HandleWriteItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity,
                                     uint32_t BytesPerItem, TTakeValues TakeValues, TCanWrite CanWrite,
                                     TSetValue SetValue) {
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  TModbusBuffer& reply = Transaction.GetReplyBuffer();
  const bool unicast = Transaction.Info.Address != 0;
  auto refuse = [&](TServerException Exception) {
    if (unicast) EmitExceptionFrame(reply, Command, Exception);
  };

  const int32_t payload = PayloadSize(query);
  const auto fields = ReadTwoFields(query, payload);
  if (!fields) return refuse(seIllegalDataValue);
  const uint16_t start = fields->First;
  const uint16_t quantity = fields->Second;
  if (quantity == 0 || quantity > MaxQuantity) return refuse(seIllegalDataValue);
  // Bits: one byte for every eight; registers: two bytes each.
  const auto expectedBytes = static_cast<int32_t>(BytesPerItem == 0 ? (quantity + 7) / 8 : quantity * BytesPerItem);
  if (!WriteDataComplete(query, payload, expectedBytes)) return refuse(seIllegalDataValue);
  if (ItemsBeyondEnd(start, quantity)) return refuse(seIllegalDataAddress);

  TValues values;
  bool readable = true;
  try {
    ReadTwoFields(query, payload);
    SkipToWriteData(query);
    TakeValues(query, quantity, values);
  } catch (const EQuillonError&) {
    readable = false;
  }
  if (!readable) return refuse(seIllegalDataValue);

  // Every item is asked before any is written: one refusal writes nothing.
  for (uint32_t i = 0; i < quantity; ++i) {
    switch (CanWrite(static_cast<uint16_t>(start + i), values[i])) {
      case iwsAllowWrite: break;
      case iwsIllegalValue: return refuse(seIllegalDataValue);
      default: return refuse(seIllegalDataAddress);
    }
  }
  bool failed = false;
  try {
    for (uint32_t i = 0; i < quantity; ++i) SetValue(static_cast<uint16_t>(start + i), values[i]);
  } catch (...) {
    failed = true;
  }
  if (failed) return refuse(seServerFailure);

  if (!unicast || reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(Command);
  reply.PutWordHiLo(start);
  reply.PutWordHiLo(quantity);
  connection.GetCodec().EmitErrorCheck(reply);
}

void TModbusServer::HandleWriteMultipleCoils(TModbusTransaction& Transaction) {
  HandleWriteItems<TBitValues>(
      Transaction, 0x0F, MaxWriteBits, 0,
      [](TModbusBuffer& query, uint16_t quantity, TBitValues& values) { UnpackBits(query, quantity, values); },
      [&](uint16_t a, bool v) { return DoCanWriteCoil(a, v); }, [&](uint16_t a, bool v) { DoSetCoilValue(a, v); });
}

void TModbusServer::HandleWriteMultipleRegisters(TModbusTransaction& Transaction) {
  HandleWriteItems<TRegValues>(
      Transaction, 0x10, MaxWriteRegisters, 2,
      [](TModbusBuffer& query, uint16_t quantity, TRegValues& values) {
        values.resize(quantity);
        for (uint16_t& value : values) {
          value = query.GetWordHiLo();
          query.Seek(smNextWord);
        }
      },
      [&](uint16_t a, uint16_t v) { return DoCanWriteHoldingRegister(a, v); },
      [&](uint16_t a, uint16_t v) { DoSetHoldingRegisterValue(a, v); });
}

}  // namespace quillon
