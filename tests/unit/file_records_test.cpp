/*
 * Checks that a file record keeps its register range and values consistent, and that a record list
 * creates, finds and drops the records it holds. The parameterized cases send one start and count
 * through the constructor, AdjustRange and the list's Add, and expect the same verdict and message
 * from each. QuillonErrorOf turns a raised EQuillonError into its text, so one comparison covers
 * both acceptance and the exact refusal. After a refused change the old state is read back, since
 * it must be intact.
 */
#include "quillon/file_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "quillon/messages.h"

namespace quillon {
namespace {

// The message of the EQuillonError that Action raises, or nullopt when it raises none.
template <typename F>
std::optional<std::string> QuillonErrorOf(F&& Action) {
  // Only EQuillonError becomes a result. Another exception type leaves this function, so it cannot
  // pass for a nullopt, which means accepted.
  try {
    Action();
  } catch (const EQuillonError& E) {
    return std::string(E.what());
  }
  return std::nullopt;
}

struct RangeCase {
  uint16_t StartReg;
  int32_t RegCount;
  bool Accepted;
};
// Names the case by its values, where it would otherwise be named by its bytes, padding included.
void PrintTo(const RangeCase& C, std::ostream* Out) {
  *Out << "start " << C.StartReg << ", count " << C.RegCount << (C.Accepted ? ", accepted" : ", refused");
}

class FileRecordRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FileRecordRange, RegistersStayWithinZeroTo9999) {
  const RangeCase c = GetParam();
  const std::string rejected = "Starting register index is invalid (" + std::to_string(c.StartReg) + ")";

  // The getters are checked inside the lambda because the record exists only if its constructor
  // returns; a refused case skips them.
  const auto created = QuillonErrorOf([&] {
    TModbusFileRecord record(3, c.StartReg, c.RegCount);
    EXPECT_EQ(record.GetStartReg(), c.StartReg);
    EXPECT_EQ(record.GetRegCount(), c.RegCount);
  });
  EXPECT_EQ(created, c.Accepted ? std::nullopt : std::optional(rejected));

  // The same rule through AdjustRange; a refused range leaves the record as it was.
  TModbusFileRecord record(3, 5, 2);
  // A nonzero value at index 1 would reveal a refused AdjustRange that had already cleared or
  // resized the values.
  record.SetRegValue(1, 0xBEEF);
  const auto adjusted = QuillonErrorOf([&] { record.AdjustRange(c.StartReg, c.RegCount); });
  EXPECT_EQ(adjusted, c.Accepted ? std::nullopt : std::optional(rejected));
  if (!c.Accepted) {
    EXPECT_EQ(record.GetStartReg(), 5);
    EXPECT_EQ(record.GetRegValues(), (TRegValues{0, 0xBEEF}));
  }

  // And through the list, which then stays empty.
  TModbusFileRecordList list;
  const auto added = QuillonErrorOf([&] { list.Add(3, c.StartReg, c.RegCount); });
  EXPECT_EQ(added, c.Accepted ? std::nullopt : std::optional(rejected));
  EXPECT_EQ(list.Count(), c.Accepted ? 1 : 0);
}

// Start plus count may not exceed 10000: 9990 + 10 = 10000 passes, 9990 + 11 = 10001 does not. An
// empty range still has its start checked, so start 10000 with count 0 passes and 10001 with count
// 0 is refused.
INSTANTIATE_TEST_SUITE_P(Bounds, FileRecordRange,
                         ::testing::Values(RangeCase{9990, 10, true}, RangeCase{9990, 11, false},
                                           RangeCase{9999, 1, true}, RangeCase{9999, 2, false},
                                           RangeCase{0, 10000, true}, RangeCase{0, 10001, false},
                                           RangeCase{10000, 0, true}, RangeCase{10001, 0, false},
                                           RangeCase{65535, 0, false}, RangeCase{65535, 1, false},
                                           RangeCase{0, 0x7FFFFFFF, false}));

TEST(FileRecord, NegativeCountIsARangeErrorAndChangesNothing) {
  EXPECT_THROW(TModbusFileRecord(1, 0, -1), std::range_error);
  TModbusFileRecord record(1, 20, 3);
  EXPECT_THROW(record.SetRegCount(-1), std::range_error);
  // The new start 0 is valid by itself, so finding 20 afterwards shows that the start is not
  // stored before the count has been checked.
  EXPECT_THROW(record.AdjustRange(0, -5), std::range_error);
  EXPECT_EQ(record.GetStartReg(), 20);
  EXPECT_EQ(record.GetRegCount(), 3);
}

TEST(FileRecord, ResizingKeepsValuesAtTheirIndices) {
  TModbusFileRecord record(7, 0, 4);
  for (int32_t i = 0; i < 4; ++i) record.SetRegValue(i, static_cast<uint16_t>(0x1000 + i));

  record.SetRegCount(6);
  EXPECT_EQ(record.GetRegValues(), (TRegValues{0x1000, 0x1001, 0x1002, 0x1003, 0, 0}));

  // Values belong to indices, not to register numbers: index 0 keeps 0x1000 while its register
  // moves from 0 to 100.
  record.SetStartReg(100);
  EXPECT_EQ(record.GetStartReg(), 100);
  EXPECT_EQ(record.GetRegValues(), (TRegValues{0x1000, 0x1001, 0x1002, 0x1003, 0, 0}));

  // Values dropped by shrinking do not come back when the range grows again.
  record.SetRegCount(2);
  record.SetRegCount(4);
  EXPECT_EQ(record.GetRegValues(), (TRegValues{0x1000, 0x1001, 0, 0}));
  EXPECT_EQ(record.GetFileID(), 7);
}

TEST(FileRecord, SettersApplyTheRangeRuleToTheOtherField) {
  TModbusFileRecord record(1, 9990, 5);
  // 9996 + 5 - 1 = 10000: the start is refused because of the count it keeps.
  EXPECT_EQ(QuillonErrorOf([&] { record.SetStartReg(9996); }), "Starting register index is invalid (9996)");
  // 9990 + 11 - 1 = 10000, one past the last register. The message names the start although the
  // count was the argument.
  EXPECT_EQ(QuillonErrorOf([&] { record.SetRegCount(11); }), "Starting register index is invalid (9990)");
  EXPECT_EQ(record.GetStartReg(), 9990);
  EXPECT_EQ(record.GetRegCount(), 5);
}

TEST(FileRecord, ValueIndexOutsideTheRecordIsRefused) {
  struct Case {
    int32_t RegCount;
    int32_t Index;
    bool Valid;
  };
  // Valid indices run from 0 to the count less one, so a record of count 0 has none. The last two
  // cases are the largest and smallest int32_t.
  for (const Case& c : {Case{3, 0, true}, Case{3, 2, true}, Case{3, 3, false}, Case{3, -1, false},
                        Case{0, 0, false}, Case{1, 0x7FFFFFFF, false}, Case{1, -0x7FFFFFFF - 1, false}}) {
    SCOPED_TRACE(testing::Message() << "count " << c.RegCount << ", index " << c.Index);
    TModbusFileRecord record(1, 0, c.RegCount);
    const std::optional<std::string> expected =
        c.Valid ? std::nullopt : std::optional("Register index is invalid (" + std::to_string(c.Index) + ")");
    EXPECT_EQ(QuillonErrorOf([&] { record.SetRegValue(c.Index, 0x55AA); }), expected);
    EXPECT_EQ(QuillonErrorOf([&] { (void)record.GetRegValue(c.Index); }), expected);
    if (c.Valid) {
      EXPECT_EQ(record.GetRegValue(c.Index), 0x55AA);
    }
  }
}

TEST(FileRecordList, AddCreatesRecordsInOrder) {
  TModbusFileRecordList list;
  TRegValues values{1, 2, 3};
  TModbusFileRecord& zeros = list.Add(4, 10, 2);
  TModbusFileRecord& copied = list.Add(5, 20, values);
  values[0] = 99;  // the record holds its own copy

  ASSERT_EQ(list.Count(), 2);
  // Comparing addresses shows that Add returns the stored record itself, and that the first
  // reference still holds after the second Add.
  EXPECT_EQ(&list.GetItem(0), &zeros);
  EXPECT_EQ(&list.GetItem(1), &copied);
  EXPECT_EQ(zeros.GetFileID(), 4);
  EXPECT_EQ(zeros.GetStartReg(), 10);
  EXPECT_EQ(zeros.GetRegValues(), (TRegValues{0, 0}));
  EXPECT_EQ(copied.GetFileID(), 5);
  EXPECT_EQ(copied.GetStartReg(), 20);
  EXPECT_EQ(copied.GetRegCount(), 3);
  EXPECT_EQ(copied.GetRegValues(), (TRegValues{1, 2, 3}));
}

TEST(FileRecordList, AddFromAnEmptyArrayGivesAnEmptyRecord) {
  TModbusFileRecordList list;
  // The count comes from the array's size, here 0, and 10000 + 0 stays within the limit.
  TModbusFileRecord& record = list.Add(1, 10000, TRegValues{});
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(record.GetStartReg(), 10000);
  EXPECT_EQ(record.GetRegCount(), 0);
}

TEST(FileRecordList, AddFromValuesPastTheLastRegisterAddsNothing) {
  TModbusFileRecordList list;
  // With one record already present, a final count of 1 shows that the refused Add neither added
  // nor lost anything.
  list.Add(1, 0, 1);
  EXPECT_EQ(QuillonErrorOf([&] { list.Add(1, 9999, TRegValues{1, 2}); }),
            "Starting register index is invalid (9999)");
  EXPECT_EQ(list.Count(), 1);
}

TEST(FileRecordList, DeleteAndRemoveFreeTheRecordAndShiftTheRest) {
  TModbusFileRecordList list;
  // Each ID equals the record's first index, so it identifies the record after others shift.
  // Delete(1) leaves IDs 0, 2, 3.
  for (uint16_t id = 0; id < 4; ++id) list.Add(id, 0, 1);

  list.Delete(1);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(1).GetFileID(), 2);

  // Remove returns the index the record had: ID 3 stood at index 2.
  EXPECT_EQ(list.Remove(list.GetItem(2)), 2);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(0).GetFileID(), 0);
  EXPECT_EQ(list.GetItem(1).GetFileID(), 2);

  // A record of another list, even an equal one, is not this list's.
  TModbusFileRecordList other;
  // This record has the same ID, start and count as the list's first one, so a search by value
  // would wrongly find it.
  EXPECT_EQ(list.Remove(other.Add(0, 0, 1)), -1);
  TModbusFileRecord standalone(2, 0, 1);
  EXPECT_EQ(list.Remove(standalone), -1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(other.Count(), 1);

  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(FileRecordList, IndexOutsideTheListIsAnIndexError) {
  TModbusFileRecordList list;
  EXPECT_THROW(list.GetItem(0), std::out_of_range);
  EXPECT_THROW(list.Delete(0), std::out_of_range);
  list.Add(1, 0, 1);
  list.Add(2, 0, 1);
  // With two records, -1 and 2 lie just outside the valid 0 and 1. The const access must refuse
  // them too.
  for (int32_t index : {-1, 2}) {
    EXPECT_THROW(list.GetItem(index), std::out_of_range);
    EXPECT_THROW(std::as_const(list).GetItem(index), std::out_of_range);
    EXPECT_THROW(list.Delete(index), std::out_of_range);
  }
  EXPECT_EQ(list.Count(), 2);
}

}  // namespace
}  // namespace quillon
