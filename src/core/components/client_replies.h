// Checks the client's reply parsers share.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "quillon/client.h"

namespace quillon::detail {

// A reply that echoes fields of its query: each of Words must come back, in order, from the
// reply's cursor on.
inline void ExpectEchoedWords(TModbusBuffer& Reply, std::initializer_list<uint16_t> Words) {
  for (const uint16_t word : Words) ExpectReply(TakeWord(Reply) == word);
}

}  // namespace quillon::detail
