// The worker's queue of transactions: a ring that keeps its storage, so that queueing a request
// allocates nothing once the queue has been as deep as it gets (a deque frees and allocates a
// block every few dozen requests). Guarded by its owner's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "quillon/transaction.h"

namespace quillon::detail {

class TTransactionRing {
 public:
  using TItem = std::unique_ptr<TModbusTransaction>;

  bool empty() const { return FCount == 0; }
  size_t size() const { return FCount; }

  void push_back(TItem Item) {
    if (FCount == FSlots.size()) Grow();
    FSlots[(FHead + FCount) % FSlots.size()] = std::move(Item);
    ++FCount;
  }
  // The oldest, taken out; nullptr when empty.
  TItem pop_front() {
    if (FCount == 0) return nullptr;
    TItem item = std::move(FSlots[FHead]);
    FHead = (FHead + 1) % FSlots.size();
    --FCount;
    return item;
  }
  // Oldest first.
  template <typename F>
  void ForEach(F&& Visit) const {
    for (size_t i = 0; i < FCount; ++i) Visit(*FSlots[(FHead + i) % FSlots.size()]);
  }
  // Moves those that Match selects to Out (oldest first), keeping the others in their order.
  template <typename Container, typename F>
  void TakeIf(Container& Out, F&& Match) {
    size_t kept = 0;
    for (size_t i = 0; i < FCount; ++i) {
      TItem& item = FSlots[(FHead + i) % FSlots.size()];
      if (Match(*item))
        Out.push_back(std::move(item));
      else
        FSlots[(FHead + kept++) % FSlots.size()] = std::move(item);
    }
    FCount = kept;
  }

 private:
  void Grow() {
    std::vector<TItem> bigger(std::max<size_t>(8, FSlots.size() * 2));
    for (size_t i = 0; i < FCount; ++i) bigger[i] = std::move(FSlots[(FHead + i) % FSlots.size()]);
    FSlots = std::move(bigger);
    FHead = 0;
  }

  std::vector<TItem> FSlots;
  size_t FHead = 0;
  size_t FCount = 0;
};

}  // namespace quillon::detail
