// File records of Modbus commands 0x14 and 0x15: one contiguous range of registers in one
// file, and an owning list of such ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quillon/export.h"
#include "quillon/types.h"

namespace quillon {

// Registers of a file are numbered 0 to 9999; a record never reaches past the last one.
class QUILLON_API TModbusFileRecord {
 public:
  static constexpr int32_t MaxRegisterNumber = 9999;

  // EQuillonError "Starting register index is invalid (%d)" when the range reaches past
  // register 9999; std::range_error for a negative count.
  TModbusFileRecord(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount);

  uint16_t GetFileID() const { return FFileID; }
  void SetFileID(uint16_t Value) { FFileID = Value; }
  uint16_t GetStartReg() const { return FStartReg; }
  void SetStartReg(uint16_t Value);
  int32_t GetRegCount() const { return static_cast<int32_t>(FRegValues.size()); }
  void SetRegCount(int32_t Value);

  // Moves and resizes the range. Values keep their indices (moving the start does not shift
  // them); values added by growing are 0. On error nothing changes.
  void AdjustRange(uint16_t AStartReg, int32_t ARegCount);

  // EQuillonError "Register index is invalid (%d)" for an index outside 0 to RegCount - 1.
  uint16_t GetRegValue(int32_t Index) const;
  void SetRegValue(int32_t Index, uint16_t Value);
  const TRegValues& GetRegValues() const { return FRegValues; }

 private:
  void CheckIndex(int32_t Index) const;

  uint16_t FFileID = 0;
  uint16_t FStartReg = 0;
  TRegValues FRegValues;
};

// An ordered list that owns its records: Add creates them, Delete, Remove, Clear and the
// destructor free them. References to records stay valid until the record is freed.
class QUILLON_API TModbusFileRecordList {
 public:
  TModbusFileRecordList() = default;
  TModbusFileRecordList(const TModbusFileRecordList&) = delete;
  TModbusFileRecordList& operator=(const TModbusFileRecordList&) = delete;
  TModbusFileRecordList(TModbusFileRecordList&&) = default;
  TModbusFileRecordList& operator=(TModbusFileRecordList&&) = default;
  ~TModbusFileRecordList() { Clear(); }

  // A record of ARegCount zero values. On error (see TModbusFileRecord) the list is unchanged.
  TModbusFileRecord& Add(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount);
  // A record holding a copy of ARegValues. An empty array gives a record of zero registers,
  // as Add(AFileID, AStartReg, 0) does. On error the list is unchanged.
  TModbusFileRecord& Add(uint16_t AFileID, uint16_t AStartReg, const TRegValues& ARegValues);

  // std::out_of_range for an index outside 0 to Count - 1.
  void Delete(int32_t Index);
  // The former index of the record, which is then freed; -1 (and no change) if it is not in the list.
  int32_t Remove(const TModbusFileRecord& FileRecord);
  void Clear();

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // std::out_of_range for an index outside 0 to Count - 1.
  TModbusFileRecord& GetItem(int32_t Index);
  const TModbusFileRecord& GetItem(int32_t Index) const;

 private:
  TModbusFileRecord& Append(std::unique_ptr<TModbusFileRecord> Record);
  void CheckIndex(int32_t Index) const;

  std::vector<std::unique_ptr<TModbusFileRecord>> FItems;
};

}  // namespace quillon
