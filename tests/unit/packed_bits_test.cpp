// The packed-bit encoding of coils and discrete inputs.
#include <gtest/gtest.h>

#include <ostream>

#include "hex.h"
#include "quillon/buffer.h"
#include "quillon/client.h"
#include "quillon/messages.h"

namespace quillon {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// Any character other than '1' becomes false, and the first character becomes element 0.
TBitValues BitsFromString(const std::string& Pattern) {
  TBitValues bits;
  for (const char c : Pattern) bits.push_back(c == '1');
  return bits;
}

// Copies from the start of the buffer up to its size, wherever the cursor stands, so it can be
// called before rewinding.
Bytes Contents(const TModbusBuffer& Buffer) {
  return Bytes(Buffer.GetStartPtr(), Buffer.GetStartPtr() + Buffer.GetSize());
}

// The count steps up just after each multiple of eight: 8 bits fit in 1 byte, 9 need 2, and 1976 =
// 247 * 8 fill 247 exactly.
TEST(PackedBitsByteCount, IsTheNumberOfBytesStartedByTheBits) {
  const struct {
    int32_t Bits, Bytes;
  } cases[] = {{0, 0}, {1, 1}, {7, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {1976, 247}, {2008, 251}};
  for (const auto& c : cases) EXPECT_EQ(PackedBitsByteCount(c.Bits), c.Bytes) << c.Bits << " bits";
}

struct PackCase {
  const char* Bits;  // element 0 first
  const char* Packed;
};
// Names the case by its bits, where it would otherwise be named by its pointers' bytes.
void PrintTo(const PackCase& C, std::ostream* Out) { *Out << '"' << C.Bits << '"'; }

class PackedBits : public ::testing::TestWithParam<PackCase> {};

// Element 0 goes to bit 0 of the first byte. For "1011000010" the first eight values set bits 0, 2
// and 3, giving 1 + 4 + 8 = 0x0D; the last two, "10", set bit 0 of the next byte, giving 0x01.
TEST_P(PackedBits, PacksLeastSignificantBitFirstAndUnpacksBack) {
  const TBitValues bits = BitsFromString(GetParam().Bits);
  TModbusBuffer buffer(256);
  PackBits(buffer, bits);
  EXPECT_EQ(ToHex(Contents(buffer)), GetParam().Packed);
  EXPECT_EQ(buffer.GetSize(), PackedBitsByteCount(static_cast<int32_t>(bits.size())));

  // Unpacking reads from the cursor, so it has to be back at the first packed byte.
  buffer.Seek(smBufStart);
  TBitValues unpacked{true, true, true};  // stale contents must not survive
  UnpackBits(buffer, static_cast<int32_t>(bits.size()), unpacked);
  EXPECT_EQ(unpacked, bits);
  EXPECT_EQ(buffer.GetPosition(), buffer.GetSize()) << "the cursor moves past every byte read";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackedBits,
    ::testing::Values(PackCase{"1011000010", "0D 01"},  // ten values: 0x0D 0x01
                      PackCase{"11111111", "FF"},       // exactly eight: one byte
                      PackCase{"000000001", "00 01"},   // nine: the second byte holds only bit 0
                      PackCase{"1", "01"}, PackCase{"0000000", "00"},
                      PackCase{"10000000" "01000000" "00100000" "0001", "01 02 04 08"},
                      PackCase{"", ""}));

// Nine bits take all of the first FF and bit 0 of the second. Its other seven set bits must not
// show up as elements, and the cursor stops before AA.
TEST(UnpackBits, IgnoresBitsBeyondTheCountAndReadsNoFurtherByte) {
  TModbusBuffer buffer(8);
  const Bytes data = FromHex("FF FF AA");
  buffer.PutBlock(data.data(), static_cast<int32_t>(data.size()));
  buffer.Seek(smBufStart);
  TBitValues bits;
  UnpackBits(buffer, 9, bits);
  EXPECT_EQ(bits, BitsFromString("111111111"));
  EXPECT_EQ(buffer.GetPosition(), 2);
}

// 0x05 has bits 0 and 2 set, so the first eight elements are 10100000. The second byte is absent,
// yet the result still has the requested 12 elements, the last four false.
TEST(UnpackBits, KeepsTheBitsReadBeforeRunningOutOfFrame) {
  TModbusBuffer buffer(1);
  buffer.PutByte(0x05);
  buffer.Seek(smBufStart);
  TBitValues bits;
  EXPECT_THROW(UnpackBits(buffer, 12, bits), EQuillonError);
  EXPECT_EQ(bits, BitsFromString("101000000000"));
}

// Nine bits need two bytes and the capacity is one.
TEST(PackBits, NeedsRoomInTheBuffer) {
  TModbusBuffer buffer(1);
  EXPECT_THROW(PackBits(buffer, TBitValues(9, true)), EQuillonError);
}

}  // namespace
}  // namespace quillon
