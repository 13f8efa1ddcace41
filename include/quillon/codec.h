// The RTU and ASCII frame codec: buffer contents to line bytes and back. Pure: no port,
// no thread. A connection holds the one of its modes (TModbusConnection::GetCodec).
#pragma once

#include <cstdint>

#include "quillon/buffer.h"
#include "quillon/export.h"
#include "quillon/types.h"

namespace quillon {

class QUILLON_API TFrameCodec {
 public:
  TFrameCodec(TTransmissionMode Mode = tmRTU, TConnectionMode ConnMode = cmClient)
      : FTransmissionMode(Mode), FConnectionMode(ConnMode) {}

  TTransmissionMode GetTransmissionMode() const { return FTransmissionMode; }
  TConnectionMode GetConnectionMode() const { return FConnectionMode; }
  void SetTransmissionMode(TTransmissionMode Value) { FTransmissionMode = Value; }
  void SetConnectionMode(TConnectionMode Value) { FConnectionMode = Value; }

  // Sizes in bytes of buffer contents (GetInterimBufferSize: characters on the line).
  int32_t GetHeaderSize() const { return 1; }
  int32_t GetErrorCheckSize() const { return FTransmissionMode == tmRTU ? 2 : 1; }
  int32_t GetFrameCapacity() const { return FTransmissionMode == tmRTU ? 256 : 255; }
  int32_t GetInterimBufferSize() const { return FTransmissionMode == tmRTU ? 256 : 2 * 255 + 3; }
  int32_t GetMinimumReplySize() const { return FTransmissionMode == tmRTU ? 5 : 4; }
  int32_t GetMinimumQuerySize() const { return FTransmissionMode == tmRTU ? 4 : 3; }
  int32_t GetMinimumFrameSize() const;

  // Appends the CRC-16 (low byte first) or the LRC-8 of the bytes before the cursor.
  void EmitErrorCheck(TModbusBuffer& Buffer) const;
  // Line form of Buffer's Size bytes into Dest; the count written.
  int32_t EncodeFrame(const TModbusBuffer& Buffer, uint8_t* Dest, int32_t DestCapacity) const;
  // The length of the RTU request at the start of Data, from its command code (for a reader
  // that has no silence to go by, such as RTU carried over TCP): the length, 0 while the byte
  // that gives it has not come, -1 for a command without a known length.
  static int32_t RtuRequestFrameLength(const uint8_t* Data, int32_t Count);
  // True when the first Count bytes of Source are a valid frame, then held by Buffer.
  bool DecodeFrame(const uint8_t* Source, TModbusBuffer& Buffer, int32_t Count) const;
  // Whether the last check bytes are right; leaves the cursor on the first of them.
  bool VerifyErrorCheck(TModbusBuffer& Buffer) const;

  static uint8_t GetFrameAddress(TModbusBuffer& Buffer);
  static uint8_t GetFrameCommand(TModbusBuffer& Buffer);

 private:
  TTransmissionMode FTransmissionMode;
  TConnectionMode FConnectionMode;
};

}  // namespace quillon
