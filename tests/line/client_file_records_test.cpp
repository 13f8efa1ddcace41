// The client's file record commands (0x14, 0x15): size limits, the frames they send, and how
// the completion rebuilds the list from the query and judges the reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/file_records.h"
#include "quillon/messages.h"

namespace quillon::test {
namespace {

// "4 1 2: 0DFE 0020 | 3 9 2: 33CD 0040": file, start and count of each record, then its values.
std::string ListText(const TModbusFileRecordList& List) {
  std::string text;
  for (int32_t i = 0; i < List.Count(); ++i) {
    const TModbusFileRecord& r = List.GetItem(i);
    // RegText starts each value with a space, so a record without registers ends at its colon, as
    // in "9 9999 0:".
    text += (i ? " | " : "") + std::to_string(r.GetFileID()) + " " + std::to_string(r.GetStartReg()) + " " +
            std::to_string(r.GetRegCount()) + ":" + RegText(r.GetRegValues());
  }
  return text;
}

// A list of records in file 1, one per count, starting at register 0, values 0x1234.
std::unique_ptr<TModbusFileRecordList> ListOf(const std::vector<int32_t>& Counts) {
  auto list = std::make_unique<TModbusFileRecordList>();
  // A count of 0 adds a record that has no values but still takes up its place in the request.
  for (const int32_t count : Counts) list->Add(1, 0, TRegValues(static_cast<size_t>(count), 0x1234));
  return list;
}

// Repeat(35, 1) stands for 35 records of one register each.
std::vector<int32_t> Repeat(int32_t Times, int32_t Count) {
  return std::vector<int32_t>(static_cast<size_t>(Times), Count);
}

// Holds no query: all cases of a table share the one passed to ExpectOutcomes.
struct ParseCase {
  const char* Name;
  const char* ReplyFrame;  // without CRC; empty: nothing received
  TServerReply Reply;
  const char* Event;
  TServerReply Outcome;
};

class ClientFileRecords : public ConnectionFixture {
 protected:
  TModbusClient Client{nullptr};
  TClientRecorder Rec{Client};

  void SetUp() override {
    Client.SetConnection(&Conn);
    auto add = [this](const TTransactionInfo& Info, std::string Text) {
      Rec.Events.push_back({std::move(Text), Info});
    };
    // The list is turned into text inside the callback, so nothing refers to it once the callback
    // has returned.
    Client.OnFileRecordRead = [add](TObject&, const TTransactionInfo& Info, TModbusFileRecordList& List) {
      add(Info, "FileRecordRead " + ListText(List));
    };
    Client.OnFileRecordWrite = [add](TObject&, const TTransactionInfo& Info, TModbusFileRecordList& List) {
      add(Info, "FileRecordWrite " + ListText(List));
    };
  }

  std::unique_ptr<TModbusTransaction> Finished(const std::string& QueryPdu, const std::string& ReplyFrame,
                                               TServerReply Reply) {
    auto t = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Conn.GetCodec().GetFrameCapacity()));
    FillBuffer(t->GetQueryBuffer(), WithCRC(FromHex("01 " + QueryPdu)));
    if (!ReplyFrame.empty()) FillBuffer(t->GetReplyBuffer(), WithCRC(FromHex(ReplyFrame)));
    t->Info.Address = 1;
    t->Info.Retries = 1;
    t->Info.Reply = Reply;
    return t;
  }

  void ExpectOutcomes(const std::string& QueryPdu, const std::vector<ParseCase>& Cases) {
    for (const ParseCase& c : Cases) {
      SCOPED_TRACE(c.Name);
      Rec.Events.clear();
      auto t = Finished(QueryPdu, c.ReplyFrame, c.Reply);
      TCoreAccess::DoneTransaction(Client, *t);
      ASSERT_EQ(Rec.Events.size(), 2u);
      EXPECT_EQ(Rec.Events[0].Text, c.Event);
      EXPECT_EQ(Rec.Events[0].Info.Reply, c.Outcome);
      EXPECT_TRUE(Rec.Events[1].Text.starts_with("TransactionProcessed"));
    }
  }
};

// A read request takes 2 + 7 bytes per record: 35 records give 247, 36 would give 254. Its reply
// takes 2 + 2 per record + 2 per register: 124 registers in one record give 252, 125 would give
// 254. A write takes 2 + 7 per record + 2 per register: 122 registers give 253, and two records
// with 119 would give 254. Requests and replies must both stay within 253, so a read can be
// refused for its reply alone.
TEST_F(ClientFileRecords, SizeLimitsOfBothCommands) {
  struct Row {
    const char* Name;
    bool Write;
    std::vector<int32_t> Counts;
    int32_t PduSize;  // 0: refused
  };
  const std::vector<Row> rows = {
      {"read, empty list", false, {}, 0},
      {"read, 35 sub-requests", false, Repeat(35, 1), 247},  // reply PDU 142
      {"read, 36 sub-requests", false, Repeat(36, 1), 0},
      {"read, reply of 124 registers", false, {124}, 9},  // reply PDU 252
      {"read, reply of 125 registers", false, {125}, 0},
      {"read, two records, 123 registers", false, {61, 62}, 16},  // reply PDU 252
      {"read, two records, 124 registers", false, {62, 62}, 0},
      {"write, empty list", true, {}, 0},
      {"write, 122 registers", true, {122}, 253},
      {"write, 123 registers", true, {123}, 0},
      {"write, two records, 118 registers", true, {59, 59}, 252},
      {"write, two records, 119 registers", true, {59, 60}, 0},
      {"write, 35 empty records", true, Repeat(35, 0), 247},
      {"write, 36 empty records", true, Repeat(36, 0), 0},
  };
  OpenConnection();
  uint32_t nextID = 0;  // a refused request takes no identifier
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto list = ListOf(row.Counts);
    const auto request = [&] { return row.Write ? Client.WriteFileRecord(*list) : Client.ReadFileRecord(*list); };
    if (row.PduSize == 0) {
      try {
        request();
        ADD_FAILURE() << "accepted";
      } catch (const EQuillonError& E) {
        EXPECT_STREQ(E.what(), "File record list is empty or invalid");
      }
      continue;
    }
    // Compares and advances together: accepted requests are numbered without gaps from 0.
    EXPECT_EQ(request(), nextID++);
    const Bytes frame = PeerRead();
    // One address byte and two CRC bytes surround the PDU. Fatal, because the following checks
    // index the frame.
    ASSERT_EQ(frame.size(), static_cast<size_t>(1 + row.PduSize + 2));
    EXPECT_EQ(frame[1], row.Write ? 0x15 : 0x14);
    EXPECT_EQ(frame[2], row.PduSize - 2);  // byte count or request data length
    // Recomputes the CRC over everything but the last two bytes and compares the whole frame.
    EXPECT_EQ(ToHex(frame), ToHex(WithCRC(Bytes(frame.begin(), frame.end() - 2))));
    // An exception reply ends the transaction at once.
    Rec.Events.clear();
    // The command code with its top bit set marks an exception: 0x14 becomes 0x94 and 0x15 becomes
    // 0x95.
    PeerWrite(WithCRC({1, static_cast<uint8_t>(frame[1] | 0x80), 4}));
    // The transaction must be over before the next row puts a request on the line.
    ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
    EXPECT_EQ(Rec.Events[0].Info.Reply, srExceptionReply);
  }
}

// Takes the write limit of 122 registers to ASCII framing, where each byte needs two characters: 1
// + 2 * 255 + 2 = 513.
TEST_F(ClientFileRecords, LargestWriteFillsAnAsciiFrame) {
  OpenConnection(cmClient, tmASCII);
  const auto list = ListOf({122});
  Client.WriteFileRecord(*list);
  const Bytes line = PeerRead();
  // ':' + address, 253 PDU bytes and the LRC as hex pairs + CR LF.
  ASSERT_EQ(line.size(), 1u + 2 * 255 + 2);
  // Address 01, command 15 and length FB, which is 251: the PDU of 253 without the command and
  // length bytes.
  EXPECT_EQ(std::string(line.begin(), line.begin() + 7), ":0115FB");
}

TEST_F(ClientFileRecords, ReadRoundTripOutlivesTheCallersList) {
  OpenConnection();
  auto list = std::make_unique<TModbusFileRecordList>();
  list->Add(4, 1, 2);
  list->Add(3, 9, 2);
  Client.ReadFileRecord(*list);
  list.reset();  // the query is complete; the completion rebuilds its own list

  // Length 0E is 14, two sub-requests of seven bytes. In the reply below, 0C is 12: two groups of
  // a length byte, the type byte and four bytes of data, where each length 05 covers the type and
  // the data.
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("01 14 0E 06 0004 0001 0002 06 0003 0009 0002"))));
  PeerWrite(WithCRC(FromHex("01 14 0C 05 06 0DFE 0020 05 06 33CD 0040")));
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  EXPECT_EQ(Rec.Events[0].Text, "FileRecordRead 4 1 2: 0DFE 0020 | 3 9 2: 33CD 0040");
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
}

TEST_F(ClientFileRecords, WriteRoundTripEchoesTheRequest) {
  OpenConnection();
  TModbusFileRecordList list;
  list.Add(4, 7, TRegValues{0x06AF, 0x04BE, 0x100D});
  // A record without registers is allowed in a write and takes seven bytes. 9999 appears as 270F
  // on the line.
  list.Add(9, 9999, TRegValues{});
  Client.WriteFileRecord(list);
  list.GetItem(0).SetRegValue(0, 0);  // changes after the call do not reach the request

  // Length 14 hex is 20: seven bytes and three values for the first record, seven bytes for the
  // empty second one.
  const Bytes query = WithCRC(FromHex("01 15 14 06 0004 0007 0003 06AF 04BE 100D 06 0009 270F 0000"));
  EXPECT_EQ(ToHex(PeerRead()), ToHex(query));
  PeerWrite(query);
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  EXPECT_EQ(Rec.Events[0].Text, "FileRecordWrite 4 7 3: 06AF 04BE 100D | 9 9999 0:");
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
}

// The file numbers, starts and counts in the event come from the query, so a failed reply gives
// the same records with zeros for whatever was not read. A wrong total length is found before the
// first value, a fault in the second group after the first is stored. In "last value missing" the
// place of 0040 becomes 0000; the CRC behind the data is not read as a value.
TEST_F(ClientFileRecords, ReadReplyChecks) {
  const char* const query = "14 0E 06 0004 0001 0002 06 0003 0009 0002";
  const char* const zeros = "FileRecordRead 4 1 2: 0000 0000 | 3 9 2: 0000 0000";
  const std::vector<ParseCase> cases = {
      {"good", "01 14 0C 05 06 0DFE 0020 05 06 33CD 0040", srNormalReply,
       "FileRecordRead 4 1 2: 0DFE 0020 | 3 9 2: 33CD 0040", srNormalReply},
      {"data length off by one", "01 14 0B 05 06 0DFE 0020 05 06 33CD 0040", srNormalReply, zeros,
       srUnmatchedReply},
      {"second file response length wrong", "01 14 0C 05 06 0DFE 0020 03 06 33CD 0040", srNormalReply,
       "FileRecordRead 4 1 2: 0DFE 0020 | 3 9 2: 0000 0000", srUnmatchedReply},
      {"reference type not 6", "01 14 0C 05 07 0DFE 0020 05 06 33CD 0040", srNormalReply, zeros, srUnmatchedReply},
      // Values read before the reply ran out stay.
      {"last value missing", "01 14 0C 05 06 0DFE 0020 05 06 33CD", srNormalReply,
       "FileRecordRead 4 1 2: 0DFE 0020 | 3 9 2: 33CD 0000", srUnmatchedReply},
      {"only the data length", "01 14 0C", srNormalReply, zeros, srUnmatchedReply},
      {"exception reply", "01 94 02", srExceptionReply, zeros, srExceptionReply},
      {"no reply", "", srNone, zeros, srNone},
  };
  OpenConnection();
  ExpectOutcomes(query, cases);
  // With no registers the group is just its length 01 and the type 06, so the total is 2.
  ExpectOutcomes("14 07 06 0001 0005 0000",
                 {{"record of no registers", "01 14 02 01 06", srNormalReply, "FileRecordRead 1 5 0:", srNormalReply}});
}

// The list in the event is rebuilt from the query, which is why the text is the same in all cases
// and only the outcome changes.
TEST_F(ClientFileRecords, WriteReplyMustBeAnExactCopy) {
  const char* const query = "15 0D 06 0004 0007 0003 06AF 04BE 100D";
  const char* const written = "FileRecordWrite 4 7 3: 06AF 04BE 100D";
  const std::vector<ParseCase> cases = {
      {"exact copy", "01 15 0D 06 0004 0007 0003 06AF 04BE 100D", srNormalReply, written, srNormalReply},
      {"one value differs", "01 15 0D 06 0004 0007 0003 06AF 04BE 100E", srNormalReply, written, srUnmatchedReply},
      {"one byte longer", "01 15 0D 06 0004 0007 0003 06AF 04BE 100D 00", srNormalReply, written,
       srUnmatchedReply},
      {"one byte shorter", "01 15 0D 06 0004 0007 0003 06AF 04BE 10", srNormalReply, written, srUnmatchedReply},
      {"exception reply", "01 95 04", srExceptionReply, written, srExceptionReply},
      {"no reply", "", srNone, written, srNone},
  };
  OpenConnection();
  ExpectOutcomes(query, cases);
  // Sub-requests are read until the request data length is used up, empty records included.
  const char* const twoRecords = "15 12 06 0001 0002 0000 06 0002 0003 0002 AAAA BBBB";
  ExpectOutcomes(twoRecords, {{"two records", "", srNone, "FileRecordWrite 1 2 0: | 2 3 2: AAAA BBBB", srNone}});
}

TEST_F(ClientFileRecords, RaisingCallbackStillFreesTheEventList) {
  OpenConnection();
  Client.OnFileRecordRead = [](TObject&, const TTransactionInfo&, TModbusFileRecordList& List) {
    List.Add(1, 0, 100);  // more to free than the completion made
    throw std::runtime_error("handler failed");
  };
  auto t = Finished("14 07 06 0001 0000 0002", "01 14 06 05 06 0001 0002", srNormalReply);
  EXPECT_THROW(TCoreAccess::DoneTransaction(Client, *t), std::runtime_error);
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"TransactionProcessed 14"});
}

TEST_F(ClientFileRecords, RequestsNeedAnActiveConnection) {
  // The connection is checked before the list, so an empty list gets the same answer.
  for (const auto& list : {ListOf({1}), ListOf({})}) {
    for (const bool write : {false, true}) {
      try {
        write ? Client.WriteFileRecord(*list) : Client.ReadFileRecord(*list);
        ADD_FAILURE() << "no exception";
      } catch (const EQuillonError& E) {
        EXPECT_STREQ(E.what(), "There is no active connection");
      }
    }
  }
}

}  // namespace
}  // namespace quillon::test
