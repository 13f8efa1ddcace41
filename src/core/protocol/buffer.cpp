/*
 * Keeps bytes in a block of fixed capacity with a current position and a peak that marks the size,
 * in the order start <= position <= peak <= capacity. Puts write at the position, advance it and
 * push the peak along; gets read at the position without moving it, so a reader steps on with Seek
 * or SetPosition. Both checksums run from the start to the position, so the position decides which
 * bytes they cover.
 */
#include "quillon/buffer.h"

#include <array>
#include <cstring>

#include "quillon/messages.h"

namespace quillon {

namespace {

constexpr std::array<uint16_t, 256> BuildCRCTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    // Entry i is the CRC register after shifting the eight bits of i out, low bit first. For i = 1
    // it goes through 0xA001 and 0xF001 and ends as 0xC0C1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// Built by the compiler, so it is ready even for other translation units' static initialisers.
constexpr std::array<uint16_t, 256> CRCTable = BuildCRCTable();

}  // namespace

uint16_t ModbusCRC16(const uint8_t* Data, int32_t Count) {
  uint16_t crc = 0xFFFF;
  for (int32_t i = 0; i < Count; ++i) crc = static_cast<uint16_t>(CRCTable[(crc ^ Data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

// A negative capacity counts as 0. The storage is not cleared, so its bytes are indeterminate
// until written.
TModbusBuffer::TModbusBuffer(int32_t ACapacity)
    : FCapacity(ACapacity < 0 ? 0 : ACapacity),
      FStorage(new uint8_t[static_cast<size_t>(FCapacity > 0 ? FCapacity : 1)]),
      FCurPtr(FStorage.get()),
      FPeakPtr(FStorage.get()),
      FStartPtr(FStorage.get()) {}

void TModbusBuffer::CheckRoom(int32_t Count) const {
  // Subtracting from the capacity cannot overflow, as position + Count could for a large Count.
  if (FCapacity - GetPosition() < Count) throw EQuillonError(SNotEnoughSpaceInBuffer);
}

void TModbusBuffer::SetPosition(int32_t Value) {
  if (Value == GetPosition()) return;
  if (Value < 0 || Value > GetSize()) throw EQuillonError(SBufferPositionInvalid, {Value});
  FCurPtr = FStartPtr + Value;
}

void TModbusBuffer::SetSize(int32_t Value) {
  if (Value == GetSize()) return;
  if (Value < 0 || Value > FCapacity) throw EQuillonError(SBufferSizeInvalid, {Value});
  // Growing the size exposes whatever the storage holds; DecodeFrame fills the bytes first and
  // then sets the size.
  FPeakPtr = FStartPtr + Value;
  if (FCurPtr > FPeakPtr) FCurPtr = FPeakPtr;
}

uint8_t TModbusBuffer::GetByte() const {
  CheckRoom(1);
  return *FCurPtr;
}

uint16_t TModbusBuffer::GetWordHiLo() const {
  CheckRoom(2);
  return static_cast<uint16_t>((FCurPtr[0] << 8) | FCurPtr[1]);
}

uint16_t TModbusBuffer::GetWordLoHi() const {
  CheckRoom(2);
  return static_cast<uint16_t>(FCurPtr[0] | (FCurPtr[1] << 8));
}

void TModbusBuffer::GetBlock(void* Buffer, int32_t BlockSize) const {
  if (BlockSize <= 0) return;
  CheckRoom(BlockSize);
  std::memcpy(Buffer, FCurPtr, static_cast<size_t>(BlockSize));
}

void TModbusBuffer::PutBlock(const void* Buffer, int32_t BlockSize) {
  if (BlockSize <= 0) return;
  CheckRoom(BlockSize);
  std::memcpy(FCurPtr, Buffer, static_cast<size_t>(BlockSize));
  FCurPtr += BlockSize;
  // Overwriting earlier bytes leaves the size alone; only a write past the peak extends it.
  if (FCurPtr > FPeakPtr) FPeakPtr = FCurPtr;
}

void TModbusBuffer::PutByte(uint8_t Data) { PutBlock(&Data, 1); }

void TModbusBuffer::PutWordHiLo(uint16_t Data) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(Data >> 8), static_cast<uint8_t>(Data)};
  PutBlock(bytes, 2);
}

void TModbusBuffer::PutWordLoHi(uint16_t Data) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(Data), static_cast<uint8_t>(Data >> 8)};
  PutBlock(bytes, 2);
}

void TModbusBuffer::Seek(TSeekMode Mode) {
  switch (Mode) {
    case smBufStart: FCurPtr = FStartPtr; break;
    case smBufEnd: FCurPtr = FPeakPtr; break;
    // Relative steps are range-checked: a prior word from position 1 asks for -1 and throws.
    case smPriorByte: SetPosition(GetPosition() - 1); break;
    case smNextByte: SetPosition(GetPosition() + 1); break;
    case smPriorWord: SetPosition(GetPosition() - 2); break;
    case smNextWord: SetPosition(GetPosition() + 2); break;
  }
}

uint16_t TModbusBuffer::CRC16() const { return ModbusCRC16(FStartPtr, GetPosition()); }

uint8_t TModbusBuffer::LRC8() const {
  uint8_t sum = 0;
  for (const uint8_t* p = FStartPtr; p < FCurPtr; ++p) sum = static_cast<uint8_t>(sum + *p);
  // The two's complement makes the covered bytes and the LRC add up to 0 modulo 256: 01 03 sums to
  // 04 and gives FC.
  return static_cast<uint8_t>(-sum);
}

}  // namespace quillon
