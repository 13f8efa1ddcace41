// Reading and writing the fields of a client's frames: shared by the client's parsers and the
// connection's broadcast writes.
#pragma once

#include <cstdint>

#include "quillon/buffer.h"
#include "quillon/messages.h"
#include "quillon/transaction.h"
#include "quillon/types.h"
#include "scratch_values.h"

namespace quillon::detail {
// PDU fields after the command code of 0x0F and 0x10 (checks already made).
void PutMultipleCoilsFields(TModbusBuffer& Buffer, uint16_t StartBit, const TBitValues& BitValues);
void PutMultipleRegistersFields(TModbusBuffer& Buffer, uint16_t StartReg, const TRegValues& RegValues);

// Reading a frame field by field: read at the cursor, then move it on past the field.
inline uint8_t TakeByte(TModbusBuffer& Buffer) {
  const uint8_t value = Buffer.GetByte();
  Buffer.Seek(smNextByte);
  return value;
}
inline uint16_t TakeWord(TModbusBuffer& Buffer) {
  const uint16_t value = Buffer.GetWordHiLo();
  Buffer.Seek(smNextWord);
  return value;
}
// A reply check: a failed one makes the reply unmatched (see ReadReplyChecked).
inline void ExpectReply(bool Condition) {
  if (!Condition) throw EQuillonError(SInternalError);
}

// Runs the reply-reading part of a parser: an EQuillonError raised inside turns a normal reply
// into srUnmatchedReply; other exceptions pass on. Only runs Read for srNormalReply.
template <typename F>
void ReadReplyChecked(TTransactionInfo& Info, F&& Read) {
  if (Info.Reply != srNormalReply) return;
  try {
    Read();
  } catch (const EQuillonError&) {
    Info.Reply = srUnmatchedReply;
  }
}

}  // namespace quillon::detail
