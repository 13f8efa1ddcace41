// The item record of ServerItems.dat: its byte layout, reading one record and reading a whole
// file's worth, which both programs load their maps with.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_item.h"

using namespace quillon::items;

namespace {

std::string Hex(const std::string& Bytes) {
  std::string Text;
  char Digits[4];
  for (const unsigned char B : Bytes) {
    std::snprintf(Digits, sizeof Digits, "%02X ", B);
    Text += Digits;
  }
  if (!Text.empty()) Text.pop_back();
  return Text;
}

std::string Stored(const TServerItem& Item) {
  std::ostringstream Out;
  WriteServerItem(Item, Out);
  return Out.str();
}

// A record with an arbitrary kind byte, as another writer might have left it.
std::string Stored(uint16_t Addr, uint8_t Kind, uint16_t Value) {
  TServerItem Item{};
  Item.Addr = Addr;
  Item.Kind = static_cast<TItemKind>(Kind);
  Item.Value = Value;
  return Stored(Item);
}

}  // namespace

TEST(ServerItemRecord, IsTenLittleEndianBytesAndReadsBack) {
  const auto Item = NewServerItem(0x1234, ikHoldingRegister, 0xABCD, 7, 0xFFFE, true);
  const std::string Written = Stored(*Item);
  EXPECT_EQ(Hex(Written), "34 12 02 CD AB 07 00 FE FF 01");
  std::istringstream In(Written);
  TServerItem Back{};
  ReadServerItem(Back, In);
  EXPECT_EQ(EncodeServerItem(Back), EncodeServerItem(*Item));
  EXPECT_TRUE(Back.IsWriteable());
  // A new record is zero-filled but for its fields: a read-only bit.
  EXPECT_EQ(Hex(Stored(*NewServerItem(5, ikCoil, 1, 0, 0, false))), "05 00 00 01 00 00 00 00 00 00");
}

TEST(ServerItemRecord, ReadNeedsTenBytesAndTakesOddBytesAsStored) {
  std::istringstream Short(std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00", 9));
  TServerItem Item{};
  EXPECT_THROW(ReadServerItem(Item, Short), std::runtime_error);
  // A bit is On only when the low byte of its value is not 0; any non-zero byte is writeable.
  std::istringstream Odd(std::string("\x05\x00\x00\x00\x01\x00\x00\x00\x00\x07", 10));
  ReadServerItem(Item, Odd);
  EXPECT_EQ(Item.Addr, 5);
  EXPECT_EQ(Item.Value, 0x100);
  EXPECT_FALSE(Item.IsOn());
  EXPECT_TRUE(Item.IsWriteable());
}

struct TReadCase {
  const char* Name;
  std::string File;
  std::vector<uint16_t> Addresses;  // of the items read, in order
  size_t Skipped;
};

void PrintTo(const TReadCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ReadServerItemsTest : public ::testing::TestWithParam<TReadCase> {};

TEST_P(ReadServerItemsTest, KeepsWholeRecordsOfTheFourKindsInOrder) {
  std::istringstream In(GetParam().File);
  size_t Skipped = 99;
  const std::vector<TServerItem> Items = ReadServerItems(In, &Skipped);
  std::vector<uint16_t> Addresses;
  for (const TServerItem& Item : Items) {
    EXPECT_TRUE(IsValidItemKind(Item.Kind));
    Addresses.push_back(Item.Addr);
  }
  EXPECT_EQ(Addresses, GetParam().Addresses);
  EXPECT_EQ(Skipped, GetParam().Skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadServerItemsTest,
    ::testing::Values(
        TReadCase{"Empty", "", {}, 0},
        TReadCase{"ShorterThanARecord", std::string(9, '\x02'), {}, 0},
        // 25 bytes: two records, the last 5 bytes ignored.
        TReadCase{"TwentyFiveBytes", Stored(1, 2, 5) + Stored(1, 1, 0) + std::string(5, '\x09'), {1, 1}, 0},
        TReadCase{"AllFourKindsAndDuplicatesAsStored",
                  Stored(4, 3, 0) + Stored(3, 2, 0) + Stored(2, 1, 0) + Stored(1, 0, 0) + Stored(1, 0, 1),
                  {4, 3, 2, 1, 1}, 0},
        // Kinds 4 and 255 are skipped; the records around them stay.
        TReadCase{"UnknownKindsSkipped", Stored(10, 0, 1) + Stored(11, 4, 0) + Stored(12, 3, 7) + Stored(13, 255, 0),
                  {10, 12}, 2},
        TReadCase{"OnlyUnknownKinds", Stored(1, 4, 0) + Stored(2, 0x80, 0), {}, 2},
        // A partial record is ignored whatever its kind byte says.
        TReadCase{"PartialRecordNotCounted", Stored(6, 1, 1) + Stored(7, 9, 0).substr(0, 5), {6}, 0}),
    [](const ::testing::TestParamInfo<TReadCase>& Info) { return std::string(Info.param.Name); });

TEST(ServerItemRecord, ReadingAFailingStreamRaises) {
  std::istringstream In(Stored(1, 0, 0));
  In.setstate(std::ios::badbit);
  EXPECT_THROW(ReadServerItems(In), std::runtime_error);
}

TEST(ServerItemRecord, KindTexts) {
  const struct {
    TItemKind Kind;
    const char* Caption;
    const char* LogText;
  } Cases[] = {
      {ikCoil, "Coil", "coil"},
      {ikDiscreteInput, "Discrete Input", "discrete input"},
      {ikHoldingRegister, "Holding Register", "holding register"},
      {ikInputRegister, "Input Register", "input register"},
  };
  for (const auto& C : Cases) {
    EXPECT_TRUE(IsValidItemKind(C.Kind));
    EXPECT_STREQ(ItemKindCaption(C.Kind), C.Caption);
    EXPECT_STREQ(ItemKindLogText(C.Kind), C.LogText);
  }
  EXPECT_FALSE(IsValidItemKind(static_cast<TItemKind>(4)));
}
