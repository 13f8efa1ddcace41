// MBAP framing of Modbus TCP, pure: bytes in, a verdict out. Shared by the gateway's sessions
// and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon::gateway {

inline constexpr size_t MbapHeaderSize = 7;  // transaction id, protocol id, length, unit
inline constexpr size_t MaxPduSize = 253;

struct TMbapFrame {
  uint16_t TransactionId = 0;
  uint8_t Unit = 0;
  const uint8_t* Pdu = nullptr;  // function code and data, inside the input
  size_t PduSize = 0;
};

enum class TMbapVerdict {
  Incomplete,   // more bytes wanted
  Complete,     // Frame and Consumed are set
  BadProtocol,  // protocol id other than 0
  BadLength,    // a PDU of 0 or more than 253 bytes
};

// Looks at the start of Data: a whole frame, not yet one, or input that cannot be Modbus TCP.
TMbapVerdict ParseMbap(const uint8_t* Data, size_t Size, TMbapFrame& Frame, size_t& Consumed);

// The frame of an answer: header with TransactionId and Unit, then Pdu.
std::vector<uint8_t> BuildMbap(uint16_t TransactionId, uint8_t Unit, const uint8_t* Pdu, size_t PduSize);

}  // namespace quillon::gateway
