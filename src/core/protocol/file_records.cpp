/*
 * Holds file records, each a file number with a run of consecutive registers, and the list that
 * owns them. Every change to a record's start or count goes through AdjustRange, which checks the
 * whole range before it stores anything. The list keeps each record in its own heap allocation, so
 * a reference it hands out survives growth of the list and ends when that record is deleted or the
 * list is cleared.
 */
#include "quillon/file_records.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "quillon/messages.h"

namespace quillon {

TModbusFileRecord::TModbusFileRecord(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount) : FFileID(AFileID) {
  AdjustRange(AStartReg, ARegCount);
}

void TModbusFileRecord::SetStartReg(uint16_t Value) {
  if (Value != FStartReg) AdjustRange(Value, GetRegCount());
}

void TModbusFileRecord::SetRegCount(int32_t Value) {
  if (Value != GetRegCount()) AdjustRange(FStartReg, Value);
}

void TModbusFileRecord::AdjustRange(uint16_t AStartReg, int32_t ARegCount) {
  // Widened so that no start and count can wrap around into an accepted range.
  if (int64_t{AStartReg} + ARegCount - 1 > MaxRegisterNumber)
    throw EQuillonError(SStartingRegisterIndexInvalid, {AStartReg});
  if (ARegCount < 0) throw std::range_error("Register count must not be negative (" + std::to_string(ARegCount) + ")");
  // Values stay at their index, not at their register number: moving the start from 10 to 20 makes
  // the value of register 10 that of register 20. Added registers are zero. Resizing precedes the
  // new start, so a failed allocation leaves the record as it was.
  FRegValues.resize(static_cast<size_t>(ARegCount), 0);
  FStartReg = AStartReg;
}

void TModbusFileRecord::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= GetRegCount()) throw EQuillonError(SRegisterIndexInvalid, {Index});
}

uint16_t TModbusFileRecord::GetRegValue(int32_t Index) const {
  CheckIndex(Index);
  return FRegValues[static_cast<size_t>(Index)];
}

void TModbusFileRecord::SetRegValue(int32_t Index, uint16_t Value) {
  CheckIndex(Index);
  FRegValues[static_cast<size_t>(Index)] = Value;
}

TModbusFileRecord& TModbusFileRecordList::Append(std::unique_ptr<TModbusFileRecord> Record) {
  FItems.push_back(std::move(Record));  // on failure the record is freed with the argument
  return *FItems.back();
}

TModbusFileRecord& TModbusFileRecordList::Add(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount) {
  return Append(std::make_unique<TModbusFileRecord>(AFileID, AStartReg, ARegCount));
}

TModbusFileRecord& TModbusFileRecordList::Add(uint16_t AFileID, uint16_t AStartReg, const TRegValues& ARegValues) {
  // Any array longer than the register space fails the range check; keep its count from wrapping.
  const int32_t count = ARegValues.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                            ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(ARegValues.size());
  // An impossible range throws here, before a value is copied. The record joins the list only once
  // filled, so a failure leaves the list unchanged.
  auto record = std::make_unique<TModbusFileRecord>(AFileID, AStartReg, count);
  for (int32_t i = 0; i < count; ++i) record->SetRegValue(i, ARegValues[static_cast<size_t>(i)]);
  return Append(std::move(record));
}

void TModbusFileRecordList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

// Frees the record and moves later ones down by one index.
void TModbusFileRecordList::Delete(int32_t Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

int32_t TModbusFileRecordList::Remove(const TModbusFileRecord& FileRecord) {
  for (int32_t i = 0; i < Count(); ++i) {
    // Compares addresses, not contents: an equal record elsewhere is not found and gives -1. After
    // a match the caller's reference dangles, since Delete frees the record.
    if (FItems[static_cast<size_t>(i)].get() == &FileRecord) {
      Delete(i);
      return i;
    }
  }
  return -1;
}

void TModbusFileRecordList::Clear() { FItems.clear(); }

TModbusFileRecord& TModbusFileRecordList::GetItem(int32_t Index) {
  CheckIndex(Index);
  return *FItems[static_cast<size_t>(Index)];
}

const TModbusFileRecord& TModbusFileRecordList::GetItem(int32_t Index) const {
  CheckIndex(Index);
  return *FItems[static_cast<size_t>(Index)];
}

}  // namespace quillon
