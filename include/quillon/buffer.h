// TModbusBuffer: the fixed-capacity byte buffer in which every frame is built and read.
#pragma once

#include <cstdint>
#include <memory>

#include "quillon/export.h"

namespace quillon {

enum TSeekMode { smBufStart, smBufEnd, smPriorByte, smNextByte, smPriorWord, smNextWord };

// A cursor (Position) and a high-water mark (Size) over storage of a fixed Capacity;
// 0 <= Position <= Size <= Capacity always holds. Gets never move the cursor, puts do.
// Room checks are against the capacity, not the size.
class QUILLON_API TModbusBuffer {
 public:
  explicit TModbusBuffer(int32_t ACapacity);
  TModbusBuffer(const TModbusBuffer&) = delete;
  TModbusBuffer& operator=(const TModbusBuffer&) = delete;

  int32_t GetCapacity() const { return FCapacity; }
  int32_t GetPosition() const { return static_cast<int32_t>(FCurPtr - FStartPtr); }
  int32_t GetSize() const { return static_cast<int32_t>(FPeakPtr - FStartPtr); }
  void SetPosition(int32_t Value);
  void SetSize(int32_t Value);
  uint8_t* GetStartPtr() { return FStartPtr; }
  const uint8_t* GetStartPtr() const { return FStartPtr; }

  uint8_t GetByte() const;
  uint16_t GetWordHiLo() const;
  uint16_t GetWordLoHi() const;
  void GetBlock(void* Buffer, int32_t BlockSize) const;

  void PutByte(uint8_t Data);
  void PutWordHiLo(uint16_t Data);
  void PutWordLoHi(uint16_t Data);
  void PutBlock(const void* Buffer, int32_t BlockSize);

  void Seek(TSeekMode Mode);

  // Error checks over the bytes from the start up to, not including, the cursor.
  uint16_t CRC16() const;
  uint8_t LRC8() const;

 private:
  void CheckRoom(int32_t Count) const;

  int32_t FCapacity;
  std::unique_ptr<uint8_t[]> FStorage;
  uint8_t* FCurPtr;
  uint8_t* FPeakPtr;
  uint8_t* FStartPtr;
};

// The Modbus RTU CRC-16 of a byte range (initial 0xFFFF, reflected polynomial 0xA001).
QUILLON_API uint16_t ModbusCRC16(const uint8_t* Data, int32_t Count);

}  // namespace quillon
