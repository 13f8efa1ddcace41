// The command handlers of TModbusServer. Every failure is answered to the remote client as an
// exception reply; the handlers never raise on their own. Exceptions of the can-read and
// can-write operations are deliberately not caught: they end the request (and the worker).
#include <cstdint>
#include <optional>

#include "client_fields.h"
#include "core_access.h"
#include "protocol_limits.h"
#include "quillon/client.h"
#include "quillon/messages.h"
#include "quillon/server.h"
#include "server_private.h"
#include "server_request.h"

namespace quillon {

using detail::CoilOff;
using detail::CoilOn;
using detail::ItemsBeyondEnd;
using detail::ReadTwoFields;
using detail::Succeeds;
using detail::WriteRefusal;

namespace {


// From the start of the quantity field over it and the byte count, to the first value.
void SkipToWriteData(TModbusBuffer& Query) {
  // Relies on ReadTwoFields having left the position at offset 4. Two bytes of quantity and one of
  // byte count lead to offset 7, where the values begin.
  Query.Seek(smNextWord);
  Query.Seek(smNextByte);
}

// A multiple write's byte count agrees with its quantity, and its values end within the
// request's own bytes.
bool WriteDataComplete(TModbusBuffer& Query, int32_t Payload, int32_t ExpectedBytes) {
  // The byte count sits at offset 6, so a shorter payload does not contain it.
  if (Payload < 7) return false;
  Query.SetPosition(6);
  const int32_t count = Query.GetByte();
  // Ten coils expect 2 data bytes, so the payload must be at least 9 long. Bytes beyond the
  // announced data are tolerated. The position has been moved by now, and the caller has to set it
  // again before reading values.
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

  detail::TScratchValues<std::vector<TValue>> scratch(quantity, TValue{});
  std::vector<TValue>& values = *scratch;
  const bool read = Succeeds([&] {
    for (uint32_t i = 0; i < quantity; ++i) values[i] = GetValue(static_cast<uint16_t>(start + i));
  });
  if (!read) return RefuseUnicast(Transaction, Command, seServerFailure);

  if (reply.GetSize() != 0) return;
  TModbusConnection& connection = BoundConnection();
  TCoreAccess::EmitHeader(*this, reply);
  reply.PutByte(Command);
  PutValues(reply, values);
  connection.GetCodec().EmitErrorCheck(reply);
}

void TModbusServer::HandleReadBits(TModbusTransaction& Transaction, bool Coils) {
  HandleReadItems<bool>(
      Transaction, Coils ? 0x01 : 0x02, MaxReadBitCount,
      [&](uint16_t a) { return Coils ? DoCanReadCoil(a) : DoCanReadDiscreteInput(a); },
      [&](uint16_t a) { return Coils ? DoGetCoilValue(a) : DoGetDiscreteInputValue(a); },
      [](TModbusBuffer& reply, const TBitValues& values) {
        reply.PutByte(static_cast<uint8_t>(PackedBitsByteCount(static_cast<int32_t>(values.size()))));
        PackBits(reply, values);
      });
}

void TModbusServer::HandleReadRegisters(TModbusTransaction& Transaction, bool Holding) {
  HandleReadItems<uint16_t>(
      Transaction, Holding ? 0x03 : 0x04, MaxReadRegisterCount,
      [&](uint16_t a) { return Holding ? DoCanReadHoldingRegister(a) : DoCanReadInputRegister(a); },
      [&](uint16_t a) { return Holding ? DoGetHoldingRegisterValue(a) : DoGetInputRegisterValue(a); },
      [](TModbusBuffer& reply, const TRegValues& values) {
        reply.PutByte(static_cast<uint8_t>(2 * values.size()));
        for (uint16_t value : values) reply.PutWordHiLo(value);
      });
}

// The single writes, 0x05 and 0x06: one item, its value in the request, echoed in the reply.
void TModbusServer::HandleWriteSingle(TModbusTransaction& Transaction, bool Coil) {
  const uint8_t command = Coil ? 0x05 : 0x06;
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, command, Exception); };

  TModbusBuffer& query = Transaction.GetQueryBuffer();
  const auto fields = ReadTwoFields(query, PayloadSize(query));
  if (!fields) return refuse(seIllegalDataValue);
  const uint16_t address = fields->First;
  const uint16_t value = fields->Second;
  if (Coil && value != CoilOff && value != CoilOn) return refuse(seIllegalDataValue);
  const bool on = value == CoilOn;

  const auto refusal = WriteRefusal(Coil ? DoCanWriteCoil(address, on) : DoCanWriteHoldingRegister(address, value));
  if (refusal) return refuse(*refusal);
  const bool written = Succeeds([&] {
    if (Coil)
      DoSetCoilValue(address, on);
    else
      DoSetHoldingRegisterValue(address, value);
  });
  if (!written) return refuse(seServerFailure);

  EmitNormalReply(Transaction, command, [&](TModbusBuffer& Reply) {
    Reply.PutWordHiLo(address);
    Reply.PutWordHiLo(value);
  });
}

// The course the two multiple writes share: the request's fields and their limits, the values
// (TakeValues reads them from the query), the application's word on every item before any is
// written, then the writes.
template <typename TValues, typename TTakeValues, typename TCanWrite, typename TSetValue>
void TModbusServer::HandleWriteItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity,
                                     uint32_t BytesPerItem, TTakeValues TakeValues, TCanWrite CanWrite,
                                     TSetValue SetValue) {
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, Command, Exception); };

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

  detail::TScratchValues<TValues> scratch(0, typename TValues::value_type{});
  TValues& values = *scratch;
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
  for (uint32_t i = 0; i < quantity; ++i)
    if (const auto refusal = WriteRefusal(CanWrite(static_cast<uint16_t>(start + i), values[i]))) return refuse(*refusal);
  const bool written = Succeeds([&] {
    for (uint32_t i = 0; i < quantity; ++i) SetValue(static_cast<uint16_t>(start + i), values[i]);
  });
  if (!written) return refuse(seServerFailure);

  EmitNormalReply(Transaction, Command, [&](TModbusBuffer& Reply) {
    Reply.PutWordHiLo(start);
    Reply.PutWordHiLo(quantity);
  });
}

void TModbusServer::HandleWriteMultipleCoils(TModbusTransaction& Transaction) {
  HandleWriteItems<TBitValues>(
      Transaction, 0x0F, MaxWriteBitCount, 0,
      [](TModbusBuffer& query, uint16_t quantity, TBitValues& values) { UnpackBits(query, quantity, values); },
      [&](uint16_t a, bool v) { return DoCanWriteCoil(a, v); }, [&](uint16_t a, bool v) { DoSetCoilValue(a, v); });
}

void TModbusServer::HandleWriteMultipleRegisters(TModbusTransaction& Transaction) {
  HandleWriteItems<TRegValues>(
      Transaction, 0x10, MaxWriteRegisterCount, 2,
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
