// Bit-access commands of the client (0x01, 0x02, 0x05, 0x0F) and the packed-bit encoding.
#include <array>

#include "client_fields.h"
#include "core_access.h"
#include "client_replies.h"
#include "protocol_limits.h"
#include "quillon/client.h"
#include "transaction_builder.h"

namespace quillon {

using detail::ExpectEchoedWords;
using detail::CoilOn;
using detail::ExpectReply;
using detail::TakeByte;
using detail::TakeQueryWords;
using detail::TakeWord;

// Rounds up to whole bytes: 8 bits need 1 byte, 10 bits need 2, and zero or negative counts need
// none. Testing the remainder instead of adding 7 first avoids overflow near the top of int32_t.
int32_t PackedBitsByteCount(int32_t BitCount) {
  if (BitCount <= 0) return 0;
  return BitCount / 8 + (BitCount % 8 != 0 ? 1 : 0);
}

// Places the first value in the lowest bit of the first byte. The ten values 1,0,1,1,0,0,1,1,1,0
// become 0xCD and 0x01.
void PackBits(TModbusBuffer& Buffer, const TBitValues& Values) {
  uint8_t current = 0;
  size_t placed = 0;
  for (const bool value : Values) {
    if (value) current = static_cast<uint8_t>(current | (1u << (placed % 8)));
    if (++placed % 8 == 0) {
      Buffer.PutByte(current);
      current = 0;
    }
  }
  // Writes a last, partly filled byte with its unused high bits zero. Nothing is written for an
  // empty list or after an exact multiple of eight.
  if (placed % 8 != 0) Buffer.PutByte(current);
}

// The inverse of PackBits. Values is resized to Count first and loses its old content; a negative
// Count leaves it empty. Ten elements take two bytes, read at i = 0 and i = 8.
void UnpackBits(TModbusBuffer& Buffer, int32_t Count, TBitValues& Values) {
  Values.assign(static_cast<size_t>(Count > 0 ? Count : 0), false);
  uint8_t current = 0;
  for (int32_t i = 0; i < Count; ++i) {
    // A byte is read only when an element needs it, so no byte past the last one is touched.
    if (i % 8 == 0) current = TakeByte(Buffer);
    Values[static_cast<size_t>(i)] = (current & (1u << (i % 8))) != 0;
  }
}

// Count stays a size_t so that an oversized list is rejected rather than truncated into range.
void CheckDiscreteRange(uint16_t Start, size_t Count, int32_t Limit) {
  if (Count < 1 || Count > static_cast<size_t>(Limit)) throw EQuillonError(SDiscreteCountMustBeBetween, {Limit});
  // The last index must fit in 16 bits: start 65535 with count 1 passes, with count 2 it gives
  // 65536 and raises. The count test comes first, so Count - 1 cannot wrap below zero.
  if (static_cast<size_t>(Start) + Count - 1 > 65535) throw EQuillonError(SStartingDiscreteIndexInvalid, {Start});
}

namespace detail {

// Writes start, count, byte count and packed bits. No range is checked here: the caller must keep
// the list to 2040 values or fewer, or the byte count would not fit its single byte.
void PutMultipleCoilsFields(TModbusBuffer& Buffer, uint16_t StartBit, const TBitValues& BitValues) {
  const auto count = static_cast<int32_t>(BitValues.size());
  Buffer.PutWordHiLo(StartBit);
  Buffer.PutWordHiLo(static_cast<uint16_t>(count));
  Buffer.PutByte(static_cast<uint8_t>(PackedBitsByteCount(count)));
  PackBits(Buffer, BitValues);
}

}  // namespace detail

uint32_t TModbusClient::ReadBits(uint8_t Command, uint16_t StartBit, uint16_t BitCount, void* UserData) {
  CheckConnected();
  CheckDiscreteRange(StartBit, BitCount, MaxReadBitCount);
  return InitTransaction(Command, detail::TwoWordFields(StartBit, BitCount), UserData);
}

uint32_t TModbusClient::ReadCoils(uint16_t StartBit, uint16_t BitCount, void* UserData) {
  return ReadBits(0x01, StartBit, BitCount, UserData);
}

uint32_t TModbusClient::ReadDiscreteInputs(uint16_t StartBit, uint16_t BitCount, void* UserData) {
  return ReadBits(0x02, StartBit, BitCount, UserData);
}

uint32_t TModbusClient::WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData) {
  CheckConnected();
  return InitTransaction(0x05, detail::TwoWordFields(BitAddr, detail::CoilWord(BitValue)), UserData);
}

uint32_t TModbusClient::WriteMultipleCoils(uint16_t StartBit, const TBitValues& BitValues, void* UserData) {
  CheckConnected();
  CheckDiscreteRange(StartBit, BitValues.size(), MaxWriteBitCount);
  return InitTransaction(
      0x0F, [&](TModbusBuffer& B) { detail::PutMultipleCoilsFields(B, StartBit, BitValues); }, UserData);
}

void TModbusClient::ParseBitsRead(TModbusTransaction& T, uint8_t Command) {
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(T.GetQueryBuffer());
  const uint16_t startBit = fields[0], bitCount = fields[1];
  detail::TScratchValues<TBitValues> scratch(bitCount, false);
  TBitValues& values = *scratch;
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    ExpectReply(TakeByte(*reply) == PackedBitsByteCount(bitCount));
    UnpackBits(*reply, bitCount, values);
  });
  if (Command == 0x01)
    DoCoilsRead(T.Info, startBit, bitCount, values);
  else
    DoDiscreteInputsRead(T.Info, startBit, bitCount, values);
}

void TModbusClient::ParseSingleCoilWrite(TModbusTransaction& T) {
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(T.GetQueryBuffer());
  const uint16_t bitAddr = fields[0], valueWord = fields[1];
  detail::ReadReplyChecked(T.Info, [&] { ExpectEchoedWords(*GetReplyData(T), {bitAddr, valueWord}); });
  DoSingleCoilWrite(T.Info, bitAddr, valueWord == CoilOn);
}

void TModbusClient::ParseMultipleCoilsWrite(TModbusTransaction& T) {
  TModbusBuffer& query = T.GetQueryBuffer();
  const std::array<uint16_t, 2> fields = TakeQueryWords<2>(query);
  const uint16_t startBit = fields[0], bitCount = fields[1];
  query.Seek(smNextByte);  // byte count
  TBitValues values;
  UnpackBits(query, bitCount, values);
  detail::ReadReplyChecked(T.Info, [&] { ExpectEchoedWords(*GetReplyData(T), {startBit, bitCount}); });
  DoMultipleCoilsWrite(T.Info, startBit, bitCount, values);
}

}  // namespace quillon
