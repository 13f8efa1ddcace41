/*
 * Pins down how TModbusBuffer keeps its cursor, its size and its capacity apart. Puts move the
 * cursor and extend the size, gets leave the cursor alone, and the CRC and LRC cover just the
 * bytes before the cursor, so many tests seek before they read or check. Refused calls are
 * compared by their exact message through ErrorOf, often followed by a check that the state did
 * not change.
 */
#include "quillon/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quillon/messages.h"

using namespace quillon;

namespace {

void PutBytes(TModbusBuffer& b, std::initializer_list<uint8_t> bytes) {
  for (uint8_t v : bytes) b.PutByte(v);
}

// Hands the message back as a value, so one EXPECT_EQ covers both a wrong text and a missing
// error. An exception of another type passes through and fails the test.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const EQuillonError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(Buffer, NewBufferIsEmptyWithNeutralChecks) {
  TModbusBuffer b(256);
  EXPECT_EQ(b.GetCapacity(), 256);
  EXPECT_EQ(b.GetPosition(), 0);
  EXPECT_EQ(b.GetSize(), 0);
  // With no bytes fed in, the results are the starting values of the two checks.
  EXPECT_EQ(b.CRC16(), 0xFFFF);
  EXPECT_EQ(b.LRC8(), 0);
}

TEST(Buffer, ChecksOverBytesBeforeCursor) {
  TModbusBuffer b(256);
  PutBytes(b, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  EXPECT_EQ(b.GetPosition(), 6);
  EXPECT_EQ(b.GetSize(), 6);
  EXPECT_EQ(b.CRC16(), 0x0A84);
  // The bytes add up to 0x05, and the LRC is the two's complement of the sum: 0x100 - 0x05 = 0xFB.
  EXPECT_EQ(b.LRC8(), 0xFB);

  // The CRC is computed as the argument, before the put moves the cursor, so it covers the six
  // message bytes and not itself.
  b.PutWordLoHi(b.CRC16());
  EXPECT_EQ(b.GetStartPtr()[6], 0x84);
  EXPECT_EQ(b.GetStartPtr()[7], 0x0A);

  TModbusBuffer s(16);
  s.PutBlock("123456789", 9);
  // 0x4B37 is the published check value of the Modbus CRC for the text "123456789".
  EXPECT_EQ(s.CRC16(), 0x4B37);
}

TEST(Buffer, WordByteOrders) {
  TModbusBuffer hi(4), lo(4);
  hi.PutWordHiLo(0x1234);
  lo.PutWordLoHi(0x1234);
  EXPECT_EQ(hi.GetStartPtr()[0], 0x12);
  EXPECT_EQ(hi.GetStartPtr()[1], 0x34);
  EXPECT_EQ(lo.GetStartPtr()[0], 0x34);
  EXPECT_EQ(lo.GetStartPtr()[1], 0x12);
  hi.Seek(smBufStart);
  lo.Seek(smBufStart);
  EXPECT_EQ(hi.GetWordHiLo(), 0x1234);
  // Both reads of lo see the same bytes 34 12, since the first get did not move the cursor.
  EXPECT_EQ(lo.GetWordHiLo(), 0x3412);
  EXPECT_EQ(lo.GetWordLoHi(), 0x1234);
}

TEST(Buffer, GetsDoNotMoveTheCursor) {
  TModbusBuffer b(4);
  PutBytes(b, {0xAA, 0xBB});
  b.Seek(smBufStart);
  EXPECT_EQ(b.GetByte(), 0xAA);
  EXPECT_EQ(b.GetByte(), 0xAA);
  b.Seek(smNextByte);
  EXPECT_EQ(b.GetByte(), 0xBB);
  uint8_t block[2] = {};
  b.Seek(smBufStart);
  b.GetBlock(block, 2);
  EXPECT_EQ(block[1], 0xBB);
  EXPECT_EQ(b.GetPosition(), 0);
}

TEST(Buffer, RoomCheckIsAgainstCapacityNotSize) {
  TModbusBuffer b(8);
  PutBytes(b, {1, 2, 3, 4, 5, 6});
  // Two bytes from position 6 fit the capacity of 8, so the get is allowed although the size is
  // only 6. Seek is stricter: its limit is the size, and 7 is past it.
  EXPECT_NO_THROW(b.GetWordHiLo());
  EXPECT_EQ(ErrorOf([&] { b.Seek(smNextByte); }), "Buffer position is invalid (7)");
  EXPECT_EQ(b.GetPosition(), 6);

  TModbusBuffer full(2);
  PutBytes(full, {1, 2});
  EXPECT_EQ(ErrorOf([&] { full.PutByte(3); }),
            "There is not enough space in the buffer to perform the requested action");
  EXPECT_EQ(full.GetSize(), 2);
  EXPECT_EQ(ErrorOf([&] { full.GetByte(); }),
            "There is not enough space in the buffer to perform the requested action");
  full.Seek(smBufStart);
  full.Seek(smNextByte);
  // One byte is left after position 1 and a word needs two; the put is refused whole, with the
  // cursor still at 1.
  EXPECT_THROW(full.PutWordHiLo(1), EQuillonError);
  EXPECT_EQ(full.GetPosition(), 1);
}

TEST(Buffer, SizeAndPositionSetters) {
  TModbusBuffer b(8);
  PutBytes(b, {1, 2, 3, 4, 5});
  // The cursor stood at 5, beyond the new size, and is pulled back to 3.
  b.SetSize(3);
  EXPECT_EQ(b.GetPosition(), 3);
  EXPECT_EQ(ErrorOf([&] { b.SetSize(9); }), "Buffer size is invalid (9)");
  EXPECT_EQ(ErrorOf([&] { b.SetSize(-1); }), "Buffer size is invalid (-1)");
  EXPECT_EQ(ErrorOf([&] { b.SetPosition(4); }), "Buffer position is invalid (4)");
  EXPECT_EQ(ErrorOf([&] { b.SetPosition(-1); }), "Buffer position is invalid (-1)");
  // Growing the size again exposes the old bytes: the storage is not touched.
  b.SetSize(5);
  b.SetPosition(4);
  EXPECT_EQ(b.GetByte(), 5);
}

TEST(Buffer, SeekModes) {
  TModbusBuffer b(8);
  PutBytes(b, {0x01, 0x03, 0x00, 0x99, 0x98});
  b.Seek(smBufEnd);
  // Stepping back from 5 to 3 takes 99 98 out of the check, so the CRC equals that of a buffer
  // holding the first three bytes alone.
  b.Seek(smPriorWord);
  EXPECT_EQ(b.GetPosition(), 3);
  TModbusBuffer c(8);
  PutBytes(c, {0x01, 0x03, 0x00});
  EXPECT_EQ(b.CRC16(), c.CRC16());
  b.Seek(smPriorByte);
  EXPECT_EQ(b.GetPosition(), 2);
  b.Seek(smNextWord);
  EXPECT_EQ(b.GetPosition(), 4);
  b.Seek(smBufStart);
  EXPECT_EQ(b.GetPosition(), 0);
  EXPECT_EQ(ErrorOf([&] { b.Seek(smPriorByte); }), "Buffer position is invalid (-1)");
}

TEST(Buffer, EmptyAndNegativeBlocksDoNothing) {
  TModbusBuffer b(2);
  // The buffer is full, so a block of even one byte would be refused; sizes of zero or less must
  // pass without reaching that error.
  PutBytes(b, {1, 2});
  uint8_t dummy = 0;
  for (int size : {0, -1, -100}) {
    EXPECT_NO_THROW(b.PutBlock(&dummy, size));
    EXPECT_NO_THROW(b.GetBlock(&dummy, size));
  }
  EXPECT_EQ(b.GetSize(), 2);
  EXPECT_EQ(b.GetPosition(), 2);
}
