// Checks the client's reply parsers share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "client_fields.h"
#include "quillon/client.h"

namespace quillon::detail {

// The first N words of a query's data (after the address and the command code); leaves the
// cursor after them. Callers name the words one by one: clang 14 lets no lambda capture the
// names of a structured binding.
template <size_t N>
std::array<uint16_t, N> TakeQueryWords(TModbusBuffer& Query) {
  Query.SetPosition(2);
  std::array<uint16_t, N> words{};
  for (uint16_t& word : words) word = TakeWord(Query);
  return words;
}

// A reply that echoes fields of its query: each of Words must come back, in order, from the
// reply's cursor on.
inline void ExpectEchoedWords(TModbusBuffer& Reply, std::initializer_list<uint16_t> Words) {
  for (const uint16_t word : Words) ExpectReply(TakeWord(Reply) == word);
}

}  // namespace quillon::detail
