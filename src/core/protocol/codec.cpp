#include "quillon/codec.h"

#include <cstring>

#include "frame_completion.h"
#include "quillon/messages.h"

namespace quillon {

namespace {

constexpr uint8_t Colon = ':';
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Ten gives 55 + 10 = 65, an upper-case A.
uint8_t HexDigit(unsigned Nibble) { return static_cast<uint8_t>(Nibble < 10 ? 48 + Nibble : 55 + Nibble); }

// Deliberately lenient: any character maps to a value, the LRC then judges the frame.
unsigned CharValue(uint8_t C) { return C < 'A' ? C - 48u : C - 55u; }

}  // namespace

int32_t TFrameCodec::GetMinimumFrameSize() const {
  switch (FConnectionMode) {
    case cmClient: return GetMinimumReplySize();
    case cmServer: return GetMinimumQuerySize();
    // A monitor sees queries and replies alike, so the shorter minimum applies.
    case cmMonitor: return GetMinimumQuerySize() < GetMinimumReplySize() ? GetMinimumQuerySize() : GetMinimumReplySize();
  }
  throw EQuillonError(SInternalError);
}

// The position must stand at the end of the message, since the checksum covers the bytes before it
// and the put lands there.
void TFrameCodec::EmitErrorCheck(TModbusBuffer& Buffer) const {
  if (FTransmissionMode == tmRTU)
    Buffer.PutWordLoHi(Buffer.CRC16());
  else
    Buffer.PutByte(Buffer.LRC8());
}

int32_t TFrameCodec::EncodeFrame(const TModbusBuffer& Buffer, uint8_t* Dest, int32_t DestCapacity) const {
  const int32_t n = Buffer.GetSize();
  if (n == 0) return 0;
  const uint8_t* src = Buffer.GetStartPtr();
  if (FTransmissionMode == tmRTU) {
    if (n > DestCapacity) throw EQuillonError(SFailedToEncodeFrame);
    std::memcpy(Dest, src, static_cast<size_t>(n));
    return n;
  }
  // Colon, CR and LF add three: 8 bytes make 19 characters.
  const int32_t length = 2 * n + 3;
  if (length > DestCapacity) throw EQuillonError(SFailedToEncodeFrame);
  uint8_t* out = Dest;
  *out++ = Colon;
  for (int32_t i = 0; i < n; ++i) {
    *out++ = HexDigit(src[i] >> 4);
    *out++ = HexDigit(src[i] & 0x0F);
  }
  *out++ = CR;
  *out++ = LF;
  return length;
}

int32_t TFrameCodec::RtuRequestFrameLength(const uint8_t* Data, int32_t Count) {
  return detail::RtuRequestLength(Data, Count);
}

// A malformed frame returns false, while one too large for the buffer throws. A failed error check
// also returns false, but leaves the decoded bytes in the buffer.
bool TFrameCodec::DecodeFrame(const uint8_t* Source, TModbusBuffer& Buffer, int32_t Count) const {
  Buffer.SetSize(0);
  const int32_t minimum = GetMinimumFrameSize();
  if (FTransmissionMode == tmRTU) {
    if (Count < minimum) return false;
    if (Count > Buffer.GetCapacity()) throw EQuillonError(SFailedToDecodeFrame);
    std::memcpy(Buffer.GetStartPtr(), Source, static_cast<size_t>(Count));
    Buffer.SetSize(Count);
    return VerifyErrorCheck(Buffer);
  }
  // The length test comes first, so that the indexes from the end stay inside Source. A valid
  // length, 2 * n + 3, is odd.
  if (Count < 2 * minimum + 3 || Count % 2 == 0 || Source[0] != Colon || Source[Count - 2] != CR ||
      Source[Count - 1] != LF)
    return false;
  const int32_t n = (Count - 3) / 2;
  if (n > Buffer.GetCapacity()) throw EQuillonError(SFailedToDecodeFrame);
  uint8_t* dest = Buffer.GetStartPtr();
  for (int32_t i = 0; i < n; ++i)
    dest[i] = static_cast<uint8_t>(CharValue(Source[1 + 2 * i]) * 16 | CharValue(Source[2 + 2 * i]));
  Buffer.SetSize(n);
  return VerifyErrorCheck(Buffer);
}

// Stepping back over the check bytes serves twice: the checksum stops just before them, and the
// get reads them.
bool TFrameCodec::VerifyErrorCheck(TModbusBuffer& Buffer) const {
  Buffer.Seek(smBufEnd);
  if (FTransmissionMode == tmRTU) {
    Buffer.Seek(smPriorWord);
    return Buffer.CRC16() == Buffer.GetWordLoHi();
  }
  Buffer.Seek(smPriorByte);
  return Buffer.LRC8() == Buffer.GetByte();
}

// Moves the buffer's position as a side effect, as GetFrameCommand does.
uint8_t TFrameCodec::GetFrameAddress(TModbusBuffer& Buffer) {
  Buffer.Seek(smBufStart);
  return Buffer.GetByte();
}

uint8_t TFrameCodec::GetFrameCommand(TModbusBuffer& Buffer) {
  Buffer.SetPosition(1);
  return Buffer.GetByte();
}

}  // namespace quillon
