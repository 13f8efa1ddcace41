// Reading a request's fields in the server's command handlers.
#pragma once

#include <cstdint>
#include <optional>

#include "quillon/buffer.h"

namespace quillon::detail {

inline constexpr uint32_t LastItemAddress = 65535;

struct TTwoFields {
  uint16_t First;
  uint16_t Second;
};

// The two words at bytes 2 and 4 of the request; leaves the cursor on byte 4. Nothing when the
// request's own bytes (Payload: all but the error check) end before them: a field must never be
// taken from the error check or from what an earlier request left in the buffer.
inline std::optional<TTwoFields> ReadTwoFields(TModbusBuffer& Query, int32_t Payload) {
  if (Payload < 6) return std::nullopt;
  Query.SetPosition(2);
  TTwoFields fields{};
  fields.First = Query.GetWordHiLo();
  Query.Seek(smNextWord);
  fields.Second = Query.GetWordHiLo();
  return fields;
}

inline bool ItemsBeyondEnd(uint16_t Start, uint32_t Quantity) {
  return static_cast<uint32_t>(Start) + Quantity - 1 > LastItemAddress;
}

}  // namespace quillon::detail
