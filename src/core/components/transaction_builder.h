// Building a request: the one way both the client and the connection's broadcast writes make
// the transaction they queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quillon/client.h"
#include "protocol_limits.h"
#include "quillon/connection.h"

namespace quillon::detail {

// Header (Client's server address, 0 for none: a broadcast), Command, Fields and error check,
// with the connection's next identifier; nothing is queued yet.
std::unique_ptr<TModbusTransaction> BuildTransaction(TModbusConnection& Connection, const TModbusClient* Client,
                                                     uint8_t Command,
                                                     const std::function<void(TModbusBuffer&)>& Fields,
                                                     void* UserData);

// Fields of two words, as most requests carry after the command code.
inline std::function<void(TModbusBuffer&)> TwoWordFields(uint16_t First, uint16_t Second) {
  return [First, Second](TModbusBuffer& Buffer) {
    Buffer.PutWordHiLo(First);
    Buffer.PutWordHiLo(Second);
  };
}

}  // namespace quillon::detail
