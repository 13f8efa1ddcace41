// Sizes and values the Modbus protocol fixes, shared by the codec's judges, the client and the
// server. The quantity limits of the bit and register commands are public (quillon/client.h).
#pragma once

#include <cstdint>

namespace quillon::detail {

// The PDU: command code and data, without the address and the error check.
inline constexpr int32_t MaxPduSize = 253;
// An RTU frame: address, PDU and CRC.
inline constexpr int32_t MaxRtuFrameSize = 1 + MaxPduSize + 2;

// A single coil write's value field.
inline constexpr uint16_t CoilOn = 0xFF00;
inline constexpr uint16_t CoilOff = 0x0000;
inline constexpr uint16_t CoilWord(bool On) { return On ? CoilOn : CoilOff; }

}  // namespace quillon::detail
