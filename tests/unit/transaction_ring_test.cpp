// The worker's transaction queue keeps order across its wrap-around and its growth.
#include "transaction_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace quillon;
using namespace quillon::detail;

namespace {

std::unique_ptr<TModbusTransaction> Numbered(int N) {
  auto t = std::make_unique<TModbusTransaction>(16u);
  t->Info.Address = static_cast<uint8_t>(N);
  return t;
}

std::vector<int> Drain(TTransactionRing& Ring) {
  std::vector<int> order;
  while (auto t = Ring.pop_front()) order.push_back(t->Info.Address);
  return order;
}

}  // namespace

TEST(TransactionRing, KeepsOrderWhenItGrowsWhileWrappedAround) {
  TTransactionRing ring;
  int next = 0, expected = 0;
  // Three in, two out, over and over: the head walks round the ring as it grows.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 3; ++i) ring.push_back(Numbered(next++));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ring.pop_front()->Info.Address, expected++ % 256);
  }
  EXPECT_EQ(ring.size(), 40u);
  for (const int n : Drain(ring)) EXPECT_EQ(n, expected++ % 256);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.pop_front(), nullptr);
}

TEST(TransactionRing, TakesSomeOutInOrderAndKeepsTheRestInOrder) {
  TTransactionRing ring;
  for (int i = 0; i < 5; ++i) ring.push_back(Numbered(i));
  ring.pop_front();
  ring.pop_front();
  for (int i = 5; i < 11; ++i) ring.push_back(Numbered(i));  // wraps round the first storage
  std::deque<std::unique_ptr<TModbusTransaction>> taken;
  ring.TakeIf(taken, [](const TModbusTransaction& T) { return T.Info.Address % 2 == 0; });
  std::vector<int> even;
  for (const auto& t : taken) even.push_back(t->Info.Address);
  EXPECT_EQ(even, (std::vector<int>{2, 4, 6, 8, 10}));
  int count = 0;
  ring.ForEach([&](const TModbusTransaction&) { ++count; });
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Drain(ring), (std::vector<int>{3, 5, 7, 9}));
}
