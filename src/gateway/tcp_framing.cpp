#include "tcp_framing.h"

#include <algorithm>

#include "quillon/buffer.h"
#include "quillon/codec.h"

namespace quillon::gateway {

TMbapVerdict ParseMbap(const uint8_t* Data, size_t Size, TMbapFrame& Frame, size_t& Consumed) {
  // The protocol id and length are judged as soon as they are in, so that garbage is refused
  // before a client can make the gateway wait for a body that will never come.
  if (Size >= 4 && (Data[2] != 0 || Data[3] != 0)) return TMbapVerdict::BadProtocol;
  if (Size < 6) return TMbapVerdict::Incomplete;
  const size_t length = static_cast<size_t>(Data[4]) << 8 | Data[5];  // unit and PDU
  if (length < 2 || length > MaxPduSize + 1) return TMbapVerdict::BadLength;
  if (Size < 6 + length) return TMbapVerdict::Incomplete;
  Frame.TransactionId = static_cast<uint16_t>(Data[0] << 8 | Data[1]);
  Frame.Unit = Data[6];
  Frame.Pdu = Data + MbapHeaderSize;
  Frame.PduSize = length - 1;
  Consumed = 6 + length;
  return TMbapVerdict::Complete;
}

std::vector<uint8_t> BuildMbap(uint16_t TransactionId, uint8_t Unit, const uint8_t* Pdu, size_t PduSize) {
  std::vector<uint8_t> out(MbapHeaderSize + PduSize);
  const size_t length = PduSize + 1;
  out[0] = static_cast<uint8_t>(TransactionId >> 8);
  out[1] = static_cast<uint8_t>(TransactionId);
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length);
  out[6] = Unit;
  for (size_t i = 0; i < PduSize; ++i) out[MbapHeaderSize + i] = Pdu[i];
  return out;
}

TRtuVerdict ParseRtuOverTcp(const uint8_t* Data, size_t Size, TRtuFrame& Frame, size_t& Consumed) {
  const TFrameCodec codec(tmRTU, cmServer);
  const auto count = static_cast<int32_t>(std::min(Size, RtuFrameCapacity));
  int32_t length = TFrameCodec::RtuRequestFrameLength(Data, count);
  const bool known = length >= 0;
  if (!known) length = count >= codec.GetMinimumQuerySize() ? count : 0;
  if (length == 0 || length > count)
    return Size >= RtuFrameCapacity ? TRtuVerdict::NoFrame : TRtuVerdict::Incomplete;
  TModbusBuffer frame(static_cast<int32_t>(RtuFrameCapacity));
  if (!codec.DecodeFrame(Data, frame, length)) {
    if (!known && Size < RtuFrameCapacity) return TRtuVerdict::Incomplete;  // may end further on
    // Where a damaged frame ended is known only by its command's length; otherwise all of it goes.
    Consumed = known ? static_cast<size_t>(length) : Size;
    return TRtuVerdict::BadCheck;
  }
  Frame.Unit = Data[0];
  Frame.Pdu.assign(Data + 1, Data + length - 2);
  Consumed = static_cast<size_t>(length);
  return TRtuVerdict::Complete;
}

std::vector<uint8_t> BuildRtu(uint8_t Unit, const uint8_t* Pdu, size_t PduSize) {
  const TFrameCodec codec(tmRTU, cmServer);
  TModbusBuffer b(static_cast<int32_t>(RtuFrameCapacity));
  b.PutByte(Unit);
  b.PutBlock(Pdu, static_cast<int32_t>(PduSize));
  codec.EmitErrorCheck(b);
  return std::vector<uint8_t>(b.GetStartPtr(), b.GetStartPtr() + b.GetSize());
}

}  // namespace quillon::gateway
