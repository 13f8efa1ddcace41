// The gateway's two framings of requests on TCP, pure: bytes in, a verdict out. MBAP (Modbus
// TCP) and raw RTU frames over TCP. Shared by the gateway's sessions and its fuzz target.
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

// RTU over TCP has no header: a request ends by the length its function code gives or, for a
// code without a known length, where the input holds a frame with a good CRC.
inline constexpr size_t RtuFrameCapacity = 256;

struct TRtuFrame {
  uint8_t Unit = 0;
  std::vector<uint8_t> Pdu;
};

enum class TRtuVerdict {
  Incomplete,  // more bytes wanted
  Complete,    // Frame and Consumed are set
  BadCheck,    // a frame with a wrong CRC: drop Consumed bytes
  NoFrame,     // RtuFrameCapacity bytes and no frame in them
};

TRtuVerdict ParseRtuOverTcp(const uint8_t* Data, size_t Size, TRtuFrame& Frame, size_t& Consumed);

// An answer as an RTU frame: Unit, Pdu and the CRC.
std::vector<uint8_t> BuildRtu(uint8_t Unit, const uint8_t* Pdu, size_t PduSize);

}  // namespace quillon::gateway
