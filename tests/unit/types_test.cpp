/*
 * Checks the library's plain values and lookups without a port or connection: exception codes, the
 * initial state of a transaction, message texts and baud rates. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "quillon/messages.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

using namespace quillon;

// Codes without an entry of their own, such as 0, 9 and 255, must give seUnknown rather than an
// enumerator made from the raw number.
TEST(Types, ExceptionCodeMapping) {
  const struct {
    uint8_t code;
    TServerException expected;
  } rows[] = {{0, seUnknown}, {1, seIllegalCommand}, {2, seIllegalDataAddress}, {8, seMemoryParityError},
              {9, seUnknown}, {11, seUnknown},      {255, seUnknown}};
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& r : rows) EXPECT_EQ(ExceptionFromCode(r.code), r.expected) << int(r.code);
}

TEST(Types, TransactionBuffersAreIndependent) {
  TModbusTransaction t(255);
  EXPECT_EQ(t.GetQueryBuffer().GetCapacity(), 255);
  EXPECT_EQ(t.GetReplyBuffer().GetCapacity(), 255);
  // Writing to the query must leave the reply empty.
  t.GetQueryBuffer().PutByte(1);
  EXPECT_EQ(t.GetReplyBuffer().GetSize(), 0);
  EXPECT_FALSE(t.Custom);
  EXPECT_FALSE(t.Promiscuous);
  EXPECT_EQ(t.Originator, nullptr);
  EXPECT_EQ(t.Info.Reply, srNone);
}

TEST(Messages, TableAndFormatting) {
  EXPECT_STREQ(QuillonMessage(SConnectionMustBeActive),
               "Connection MUST be active for the requested action to be performed");
  EXPECT_STREQ(QuillonMessage(SInternalError), "Internal error");
  EXPECT_EQ(FormatQuillonMessage(SFailedToSendFrame, {8, 3}),
            "Failed to send frame. 8 bytes sent, but only 3 were actually written.");
  // 4294967295 is 2^32 - 1, too large for a signed 32-bit integer, so arguments have to keep 64
  // bits up to the formatted text.
  EXPECT_STREQ(EQuillonError(SValueMustBeBetween, {1, 4294967295LL}).what(), "Value must be between 1 and 4294967295");
  // The exception texts follow the order of TServerException.
  EXPECT_STREQ(QuillonMessage(int(SUnknownExceptionCode) + int(seServerBusy)), "Server is busy");
  EXPECT_STREQ(QuillonMessage(int(SUnknownExceptionCode) + int(seMemoryParityError)), "Memory parity error");
}

TEST(Types, BaudRates) {
  EXPECT_EQ(BaudRateValue(br110), 110u);
  EXPECT_EQ(BaudRateValue(br19200), 19200u);
  EXPECT_EQ(BaudRateValue(br256000), 256000u);
}
