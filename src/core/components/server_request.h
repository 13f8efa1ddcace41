// Reading a request's fields in the server's command handlers, and raising the application's
// events while a request is served.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "quillon/buffer.h"
#include "quillon/server.h"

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

// The exception that answers a refused write; nothing for an allowed one.
inline std::optional<TServerException> WriteRefusal(TItemWriteStatus Status) {
  switch (Status) {
    case iwsAllowWrite: return std::nullopt;
    case iwsIllegalValue: return seIllegalDataValue;
    default: return seIllegalDataAddress;
  }
}

// Thrown past a server that one of its own events destroyed: nothing of it may be touched any
// more, up to where its request began. Carries what that handler raised, if anything.
struct TServerGone {
  std::exception_ptr Error;
};

// Runs one of the application's handlers; Alive is the server's life token, copied before the
// call because the handler may destroy the server.
template <typename F>
void RaiseEvent(const std::shared_ptr<const bool>& Alive, F&& Handler) {
  try {
    Handler();
  } catch (...) {
    if (!*Alive) throw TServerGone{std::current_exception()};
    throw;
  }
  if (!*Alive) throw TServerGone{};
}

// Runs Work; false if it raised. A destroyed server's unwinding passes through.
template <typename F>
bool Succeeds(F&& Work) {
  try {
    Work();
    return true;
  } catch (const TServerGone&) {
    throw;
  } catch (...) {
    return false;
  }
}

}  // namespace quillon::detail
