// File record commands: 0x14 Read File Record and 0x15 Write File Record, each carrying a
// whole list of ranges in one transaction.
#include <cstring>

#include "client_fields.h"
#include "quillon/client.h"
#include "protocol_limits.h"
#include "quillon/file_records.h"

namespace quillon {

using detail::ExpectReply;
using detail::MaxPduSize;
using detail::TakeByte;
using detail::TakeWord;

namespace {

constexpr uint8_t CmdReadFileRecord = 0x14;
constexpr uint8_t CmdWriteFileRecord = 0x15;

constexpr int32_t PduStart = 2;  // after the address byte and the command code
constexpr uint8_t FileReferenceType = 6;
constexpr int32_t SubRequestHeaderSize = 7;  // reference type, file number, record number, record length
constexpr int32_t SubResponseHeaderSize = 2;  // file response length, reference type

// Sums in 64 bits: a record holds at most 10000 registers, but a list may hold any number.
int64_t ReadResponseDataLength(const TModbusFileRecordList& List) {
  int64_t length = 0;
  for (int32_t i = 0; i < List.Count(); ++i)
    length += SubResponseHeaderSize + 2 * int64_t{List.GetItem(i).GetRegCount()};
  return length;
}

int64_t WriteRequestDataLength(const TModbusFileRecordList& List) {
  int64_t length = 0;
  for (int32_t i = 0; i < List.Count(); ++i)
    length += SubRequestHeaderSize + 2 * int64_t{List.GetItem(i).GetRegCount()};
  return length;
}

// One sub-request header: reference type, file number, record number, record length.
void PutSubRequestHeader(TModbusBuffer& Buffer, const TModbusFileRecord& Record) {
  Buffer.PutByte(FileReferenceType);
  Buffer.PutWordHiLo(Record.GetFileID());
  Buffer.PutWordHiLo(Record.GetStartReg());
  Buffer.PutWordHiLo(static_cast<uint16_t>(Record.GetRegCount()));
}

// Reads one sub-request header (reference type skipped) and adds its record to List.
TModbusFileRecord& AddRecordFromQuery(TModbusBuffer& Query, TModbusFileRecordList& List) {
  TakeByte(Query);
  const uint16_t fileID = TakeWord(Query);
  const uint16_t startReg = TakeWord(Query);
  const uint16_t regCount = TakeWord(Query);
  return List.Add(fileID, startReg, regCount);
}

}  // namespace

uint32_t TModbusClient::ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
  CheckConnected();
  const int64_t count = FileRecList.Count();
  if (count == 0 || PduStart + SubRequestHeaderSize * count > MaxPduSize ||
      PduStart + ReadResponseDataLength(FileRecList) > MaxPduSize)
    throw EQuillonError(SFileRecordListInvalid);
  return InitTransaction(
      CmdReadFileRecord,
      [&](TModbusBuffer& Buffer) {
        Buffer.PutByte(static_cast<uint8_t>(SubRequestHeaderSize * count));
        for (int32_t i = 0; i < FileRecList.Count(); ++i) {
          const TModbusFileRecord& record = FileRecList.GetItem(i);
          PutSubRequestHeader(Buffer, record);
        }
      },
      UserData);
}

uint32_t TModbusClient::WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
  CheckConnected();
  const int64_t length = WriteRequestDataLength(FileRecList);
  if (FileRecList.Count() == 0 || length + PduStart > MaxPduSize) throw EQuillonError(SFileRecordListInvalid);
  return InitTransaction(
      CmdWriteFileRecord,
      [&](TModbusBuffer& Buffer) {
        Buffer.PutByte(static_cast<uint8_t>(length));
        for (int32_t i = 0; i < FileRecList.Count(); ++i) {
          const TModbusFileRecord& record = FileRecList.GetItem(i);
          PutSubRequestHeader(Buffer, record);
          for (uint16_t value : record.GetRegValues()) Buffer.PutWordHiLo(value);
        }
      },
      UserData);
}

void TModbusClient::ParseFileRecordRead(TModbusTransaction& T) {
  // The event's list is rebuilt from the query: the caller's list may be long gone.
  TModbusFileRecordList list;
  TModbusBuffer& query = T.GetQueryBuffer();
  query.SetPosition(PduStart);
  const int32_t subRequests = TakeByte(query) / SubRequestHeaderSize;
  for (int32_t k = 0; k < subRequests; ++k) AddRecordFromQuery(query, list);
  const int64_t expectedLength = ReadResponseDataLength(list);

  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    ExpectReply(TakeByte(*reply) == expectedLength);
    for (int32_t k = 0; k < list.Count(); ++k) {
      TModbusFileRecord& record = list.GetItem(k);
      ExpectReply(TakeByte(*reply) == 2 * record.GetRegCount() + 1);
      ExpectReply(TakeByte(*reply) == FileReferenceType);
      for (int32_t i = 0; i < record.GetRegCount(); ++i) record.SetRegValue(i, TakeWord(*reply));
    }
  });
  DoFileRecordRead(T.Info, list);
}

void TModbusClient::ParseFileRecordWrite(TModbusTransaction& T) {
  TModbusFileRecordList list;
  TModbusBuffer& query = T.GetQueryBuffer();
  query.SetPosition(PduStart);
  const int32_t length = TakeByte(query);
  const int32_t end = query.GetPosition() + length;
  while (query.GetPosition() < end) {
    TModbusFileRecord& record = AddRecordFromQuery(query, list);
    for (int32_t i = 0; i < record.GetRegCount(); ++i) record.SetRegValue(i, TakeWord(query));
  }

  detail::ReadReplyChecked(T.Info, [&] {
    // The normal response is the request sent back, error check included.
    const TModbusBuffer& reply = T.GetReplyBuffer();
    ExpectReply(reply.GetSize() == query.GetSize() &&
                std::memcmp(reply.GetStartPtr(), query.GetStartPtr(), static_cast<size_t>(query.GetSize())) == 0);
  });
  DoFileRecordWrite(T.Info, list);
}

}  // namespace quillon
