// TModbusTransaction: the unit of work between the main thread and the worker thread.
#pragma once

#include <cstdint>

#include "quillon/buffer.h"
#include "quillon/export.h"
#include "quillon/types.h"

namespace quillon {

class TModbusClient;

class QUILLON_API TModbusTransaction {
 public:
  // Both buffers get BufCapacity bytes; every other field starts cleared.
  explicit TModbusTransaction(uint32_t BufCapacity)
      : FQueryBuffer(static_cast<int32_t>(BufCapacity)), FReplyBuffer(static_cast<int32_t>(BufCapacity)) {}
  TModbusTransaction(const TModbusTransaction&) = delete;
  TModbusTransaction& operator=(const TModbusTransaction&) = delete;

  TModbusBuffer& GetQueryBuffer() { return FQueryBuffer; }
  TModbusBuffer& GetReplyBuffer() { return FReplyBuffer; }
  const TModbusBuffer& GetQueryBuffer() const { return FQueryBuffer; }
  const TModbusBuffer& GetReplyBuffer() const { return FReplyBuffer; }

  bool Custom = false;
  TTransactionInfo Info;
  TModbusClient* Originator = nullptr;
  uint64_t OriginatorSerial = 0;  // the originator's GetSerial(): tells it from a later client at its address
  bool Promiscuous = false;

 private:
  // Declared query first so that the reply buffer is released first.
  TModbusBuffer FQueryBuffer;
  TModbusBuffer FReplyBuffer;
};

}  // namespace quillon
