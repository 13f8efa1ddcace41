// The client's diagnostic and identification commands (0x07, 0x08, 0x11, 0x2B/0x0E): the frames they
// send, and how their parsers judge good, short and mismatching replies.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/messages.h"

namespace quillon::test {
namespace {

// Puts the high byte first, so 0x0123 becomes "0123"; the second cast keeps just the low eight
// bits.
std::string WordText(uint16_t Value) {
  return HexByte(static_cast<uint8_t>(Value >> 8)) + HexByte(static_cast<uint8_t>(Value));
}

// Completion outcome of one finished transaction: the command event and the final reply kind.
struct ParseCase {
  const char* Name;
  // Hex digits of the PDU without address and CRC; Finished() puts "01 " in front and appends the
  // CRC.
  const char* QueryPdu;
  // Unlike the query, this one includes the address byte, because an exception or mismatching
  // reply has to be spelled out whole. The CRC is still left out, and an empty string means
  // nothing was received.
  const char* ReplyFrame;
  // How the frame was classified before the command's parser sees it.
  TServerReply Reply;
  const char* Event;
  // What the event must report after parsing. It differs from Reply where the parser itself
  // rejects the content: srNormalReply goes in and srUnmatchedReply comes out.
  TServerReply Outcome;
};

class ClientDiagnostics : public ConnectionFixture {
 protected:
  // Created without a connection; SetUp attaches Conn.
  TModbusClient Client{nullptr};
  // Must be declared after Client: its constructor takes the reference and installs handlers on
  // it, and members are built in declaration order.
  TClientRecorder Rec{Client};

  // Adds handlers for the four commands the recorder does not cover. They write to the same Events
  // list, so command events and the recorder's TransactionProcessed stay in the order in which
  // they were raised.
  void SetUp() override {
    Client.SetConnection(&Conn);
    // Each handler below gets its own copy of this lambda, so the handlers stay valid after SetUp
    // returns; they refer only to the fixture itself.
    auto add = [this](const TTransactionInfo& Info, std::string Text) {
      Rec.Events.push_back({std::move(Text), Info});
    };
    // The action appears as its ordinal in the enumeration and the result as four hex digits:
    // action 6 with result 0x0123 reads "Diagnostics 6 0123".
    Client.OnDiagnostics = [add](TObject&, const TTransactionInfo& Info, TDiagnosticAction Action, uint16_t Result) {
      add(Info, "Diagnostics " + std::to_string(static_cast<int>(Action)) + " " + WordText(Result));
    };
    Client.OnExceptionStatusRead = [add](TObject&, const TTransactionInfo& Info, const TExceptionStatusValues& V) {
      add(Info, "ExceptionStatusRead " + BitText(V));
    };
    // The count is printed apart from the data so that a test can see whether the two agree when
    // the reply was cut short.
    Client.OnServerIdentificationReport = [add](TObject&, const TTransactionInfo& Info, int32_t Count,
                                                const TServerIdentificationData& Data) {
      add(Info, "ServerIdentificationReport " + std::to_string(Count) + " [" + ToHex(Data) + "]");
    };
    // Access code and next object are decimal, conformity is hex, and the flag becomes "more" or
    // "last": "DeviceIdentificationRead 2 82 more 3 2=D" is access 2, conformity 0x82, continue at
    // object 3, and object 2 with text "D".
    Client.OnDeviceIdentificationRead = [add](TObject&, const TTransactionInfo& Info, TDeviceIdAccess Access,
                                              uint8_t Conformity, bool More, uint8_t Next,
                                              const TDeviceIdentificationObjects& Objects) {
      std::string text = "DeviceIdentificationRead " + std::to_string(static_cast<int>(Access)) + " " +
                         HexByte(Conformity) + " " + (More ? "more " : "last ") + std::to_string(Next);
      // An object with an empty text still leaves its mark as "128=", which keeps it distinct from
      // an absent object.
      for (const auto& [id, value] : Objects) text += " " + std::to_string(id) + "=" + value;
      add(Info, text);
    };
  }

  // A finished transaction as the worker hands it over (RTU, server 1): both frames with
  // their CRC, the outcome already classified. An empty reply means nothing was received.
  std::unique_ptr<TModbusTransaction> Finished(const std::string& QueryPdu, const std::string& ReplyFrame,
                                               TServerReply Reply) {
    auto t = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Conn.GetCodec().GetFrameCapacity()));
    FillBuffer(t->GetQueryBuffer(), WithCRC(FromHex("01 " + QueryPdu)));
    if (!ReplyFrame.empty()) FillBuffer(t->GetReplyBuffer(), WithCRC(FromHex(ReplyFrame)));
    t->Info.Address = 1;
    t->Info.Retries = 1;
    t->Info.Reply = Reply;
    if (Reply == srExceptionReply) {
      t->Info.Exception = seServerFailure;
      t->Info.ExceptionCode = 4;
    }
    return t;
  }

  // Completes each case's transaction directly and checks the command event and the outcome.
  void ExpectOutcomes(const std::vector<ParseCase>& Cases) {
    for (const ParseCase& c : Cases) {
      SCOPED_TRACE(c.Name);
      Rec.Events.clear();
      auto t = Finished(c.QueryPdu, c.ReplyFrame, c.Reply);
      TCoreAccess::DoneTransaction(Client, *t);
      ASSERT_EQ(Rec.Events.size(), 2u);
      EXPECT_EQ(Rec.Events[0].Text, c.Event);
      EXPECT_EQ(Rec.Events[0].Info.Reply, c.Outcome);
      EXPECT_TRUE(Rec.Events[1].Text.starts_with("TransactionProcessed"));
    }
  }
};

// A full round trip for each action. Two of them share sub-function 0001 and differ only in the
// data word, 0000 or FF00, so the parser needs the query's data to name the action. Echoing
// actions report 0000 even where the echoed word is A537, whereas force listen only hands on the
// word it gets, here 0007.
TEST_F(ClientDiagnostics, EachActionSendsItsSubFunctionAndReadsItsReply) {
  struct Row {
    TDiagnosticAction Action;
    const char* Query;  // PDU on the line
    const char* Reply;  // PDU the server answers
    const char* Event;
  };
  // Echoing actions get their query back; the others a counter value.
  const std::vector<Row> rows = {
      {daReturnQueryData, "08 0000 A537", "08 0000 A537", "Diagnostics 0 0000"},
      {daRestartCommsOption, "08 0001 0000", "08 0001 0000", "Diagnostics 1 0000"},
      {daRestartCommsOptionAndClearEventLog, "08 0001 FF00", "08 0001 FF00", "Diagnostics 2 0000"},
      {daReturnDiagnosticRegister, "08 0002 0000", "08 0002 8001", "Diagnostics 3 8001"},
      {daForceListenOnlyMode, "08 0004 0000", "08 0004 0007", "Diagnostics 4 0007"},
      {daClearCountersAndDiagnosticRegister, "08 000A 0000", "08 000A 0000", "Diagnostics 5 0000"},
      {daReturnBusMessageCount, "08 000B 0000", "08 000B 0123", "Diagnostics 6 0123"},
      {daReturnBusCommErrorCount, "08 000C 0000", "08 000C 0002", "Diagnostics 7 0002"},
      {daReturnBusExceptionErrorCount, "08 000D 0000", "08 000D 0003", "Diagnostics 8 0003"},
      {daReturnServerMessageCount, "08 000E 0000", "08 000E FFFF", "Diagnostics 9 FFFF"},
      {daReturnServerNoReplyCount, "08 000F 0000", "08 000F 0005", "Diagnostics 10 0005"},
      {daReturnServerNegativeAcknowledgeCount, "08 0010 0000", "08 0010 0006", "Diagnostics 11 0006"},
      {daReturnServerBusyCount, "08 0011 0000", "08 0011 0100", "Diagnostics 12 0100"},
      {daReturnBusCharacterOverrunCount, "08 0012 0000", "08 0012 0001", "Diagnostics 13 0001"},
      {daClearOverrunCounterAndFlag, "08 0014 0000", "08 0014 0000", "Diagnostics 14 0000"},
  };
  OpenConnection();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Event);
    // Works only because the previous row waited for both of its events; a late
    // TransactionProcessed would otherwise be counted for this row.
    Rec.Events.clear();
    Client.Diagnostics(row.Action);
    // Compared as hex text so that a failure prints readable frames.
    EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("01 " + std::string(row.Query)))));
    PeerWrite(WithCRC(FromHex("01 " + std::string(row.Reply))));
    // Two events are awaited, the command event and TransactionProcessed, although only the first
    // is examined.
    ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
    EXPECT_EQ(Rec.Events[0].Text, row.Event);
    EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
  }
}

// The action is taken from the query, so it is right even when the reply is missing, an exception
// or about another sub-function. The result word is handed on only from an accepted reply: a reply
// of 000C to a query for 000B gives 0000, not 0123. A reply already classified as unmatched is not
// parsed again, so its word 0009 does not appear either.
TEST_F(ClientDiagnostics, DiagnosticReplyChecks) {
  const std::vector<ParseCase> cases = {
      {"query data echoed", "08 0000 A537", "01 08 0000 A537", srNormalReply, "Diagnostics 0 0000", srNormalReply},
      {"query data not echoed", "08 0000 A537", "01 08 0000 A538", srNormalReply, "Diagnostics 0 0000",
       srUnmatchedReply},
      {"restart told apart by its data word", "08 0001 0000", "01 08 0001 0000", srNormalReply,
       "Diagnostics 1 0000", srNormalReply},
      {"restart and clear log", "08 0001 FF00", "01 08 0001 FF00", srNormalReply, "Diagnostics 2 0000",
       srNormalReply},
      {"restart echo must be the query's", "08 0001 0000", "01 08 0001 FF00", srNormalReply, "Diagnostics 1 0000",
       srUnmatchedReply},
      {"clear counters must echo", "08 000A 0000", "01 08 000A 0001", srNormalReply, "Diagnostics 5 0000",
       srUnmatchedReply},
      {"clear overrun must echo", "08 0014 0000", "01 08 0014 0100", srNormalReply, "Diagnostics 14 0000",
       srUnmatchedReply},
      {"counter value", "08 000B 0000", "01 08 000B 0123", srNormalReply, "Diagnostics 6 0123", srNormalReply},
      {"other sub-function", "08 000B 0000", "01 08 000C 0123", srNormalReply, "Diagnostics 6 0000",
       srUnmatchedReply},
      {"data word cut short", "08 000B 0000", "01 08 000B 01", srNormalReply, "Diagnostics 6 0000",
       srUnmatchedReply},
      {"no data word", "08 0002 0000", "01 08 0002", srNormalReply, "Diagnostics 3 0000", srUnmatchedReply},
      {"exception reply", "08 000B 0000", "01 88 04", srExceptionReply, "Diagnostics 6 0000", srExceptionReply},
      {"no reply", "08 000E 0000", "", srNone, "Diagnostics 9 0000", srNone},
      {"unmatched stays unmatched", "08 000E 0000", "01 08 000E 0009", srUnmatchedReply, "Diagnostics 9 0000",
       srUnmatchedReply},
  };
  OpenConnection();
  ExpectOutcomes(cases);
}

TEST_F(ClientDiagnostics, UnknownSubFunctionRaisesOutOfTheCompletion) {
  OpenConnection();
  for (const char* query : {"08 0003 0000", "08 0013 0000", "08 0015 0000", "08 FFFF 0000"}) {
    SCOPED_TRACE(query);
    auto t = Finished(query, "01 08 0003 0000", srNormalReply);
    try {
      TCoreAccess::DoneTransaction(Client, *t);
      ADD_FAILURE() << "no exception";
    } catch (const EQuillonError& E) {
      EXPECT_STREQ(E.what(), "Diagnostic action was not recognized");
    }
    EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"TransactionProcessed 08"});
    Rec.Events.clear();
  }
}

// The client treats this action like any other request: with no answer it sends again and finally
// reports srNone.
TEST_F(ClientDiagnostics, ListenOnlyModeStillWaitsForAReply) {
  OpenConnection();
  // The limit counts all sends, not the repeats: 2 means the first send and one retry, and Retries
  // ends at 2.
  Conn.SetMaxRetries(2);
  Client.Diagnostics(daForceListenOnlyMode);
  const Bytes query = WithCRC(FromHex("01 08 0004 0000"));
  EXPECT_EQ(ToHex(PeerRead()), ToHex(query));
  EXPECT_EQ(ToHex(PeerRead()), ToHex(query));  // the retry
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  EXPECT_EQ(Rec.Events[0].Text, "Diagnostics 4 0000");
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNone);
  EXPECT_EQ(Rec.Events[0].Info.Retries, 2u);
}

// The text lists the status bits from the lowest upwards. 0x81 reads the same both ways, so it is
// 0x02, expected as "01000000", that pins the order down. A failed reply still yields eight bits,
// all 0.
TEST_F(ClientDiagnostics, ExceptionStatusReplyChecks) {
  const std::vector<ParseCase> cases = {
      {"outputs 0 and 7", "07", "01 07 81", srNormalReply, "ExceptionStatusRead 10000001", srNormalReply},
      {"all off", "07", "01 07 00", srNormalReply, "ExceptionStatusRead 00000000", srNormalReply},
      {"all on", "07", "01 07 FF", srNormalReply, "ExceptionStatusRead 11111111", srNormalReply},
      {"output 1 alone", "07", "01 07 02", srNormalReply, "ExceptionStatusRead 01000000", srNormalReply},
      {"no status byte", "07", "01 07", srNormalReply, "ExceptionStatusRead 00000000", srUnmatchedReply},
      {"exception reply", "07", "01 87 04", srExceptionReply, "ExceptionStatusRead 00000000", srExceptionReply},
      {"no reply", "07", "", srNone, "ExceptionStatusRead 00000000", srNone},
  };
  OpenConnection();
  ExpectOutcomes(cases);
}

// The count byte decides how much is reported. With count 5 and only 0A FF present, the list is
// filled up with three zeros; the two CRC bytes that follow in the buffer must not be taken for
// data. With count 1 and AA BB present, only AA is reported and the reply still counts as good.
TEST_F(ClientDiagnostics, ServerIdReplyChecks) {
  const std::vector<ParseCase> cases = {
      {"no identification bytes", "11", "01 11 00", srNormalReply, "ServerIdentificationReport 0 []", srNormalReply},
      {"three bytes", "11", "01 11 03 0A FF 00", srNormalReply, "ServerIdentificationReport 3 [0A FF 00]",
       srNormalReply},
      {"bytes after the counted ones are ignored", "11", "01 11 01 AA BB", srNormalReply,
       "ServerIdentificationReport 1 [AA]", srNormalReply},
      // The count is kept; the bytes that did arrive stay, the missing ones are 0.
      {"count past the frame", "11", "01 11 05 0A FF", srNormalReply, "ServerIdentificationReport 5 [0A FF 00 00 00]",
       srUnmatchedReply},
      {"no count", "11", "01 11", srNormalReply, "ServerIdentificationReport 0 []", srUnmatchedReply},
      {"exception reply", "11", "01 91 01", srExceptionReply, "ServerIdentificationReport 0 []", srExceptionReply},
      {"no reply", "11", "", srNone, "ServerIdentificationReport 0 []", srNone},
  };
  OpenConnection();
  ExpectOutcomes(cases);
}

// Texts: "AB" is 41 42, "C" is 43, "D" is 44. A reply that fails a check hands on nothing of itself.
TEST_F(ClientDiagnostics, DeviceIdentificationReplyChecks) {
  const std::vector<ParseCase> cases = {
      {"basic, whole list", "2B 0E 01 00", "01 2B 0E 01 81 00 00 02 00 02 41 42 01 01 43", srNormalReply,
       "DeviceIdentificationRead 1 81 last 0 0=AB 1=C", srNormalReply},
      {"regular, more follows from object 3", "2B 0E 02 00", "01 2B 0E 02 82 FF 03 01 02 01 44", srNormalReply,
       "DeviceIdentificationRead 2 82 more 3 2=D", srNormalReply},
      {"individual, empty text", "2B 0E 04 80", "01 2B 0E 04 83 00 00 01 80 00", srNormalReply,
       "DeviceIdentificationRead 4 83 last 0 128=", srNormalReply},
      {"other MEI type", "2B 0E 01 00", "01 2B 0D 01 81 00 00 00", srNormalReply,
       "DeviceIdentificationRead 1 00 last 0", srUnmatchedReply},
      {"other access code", "2B 0E 01 00", "01 2B 0E 02 81 00 00 00", srNormalReply,
       "DeviceIdentificationRead 1 00 last 0", srUnmatchedReply},
      {"object text cut short", "2B 0E 01 00", "01 2B 0E 01 81 00 00 01 00 05 41 42", srNormalReply,
       "DeviceIdentificationRead 1 00 last 0", srUnmatchedReply},
      {"fewer objects than counted", "2B 0E 01 00", "01 2B 0E 01 81 FF 01 02 00 01 41", srNormalReply,
       "DeviceIdentificationRead 1 00 last 0", srUnmatchedReply},
      {"header cut short", "2B 0E 01 00", "01 2B 0E 01 81", srNormalReply, "DeviceIdentificationRead 1 00 last 0",
       srUnmatchedReply},
      {"exception reply", "2B 0E 01 00", "01 AB 02", srExceptionReply, "DeviceIdentificationRead 1 00 last 0",
       srExceptionReply},
      {"no reply", "2B 0E 03 00", "", srNone, "DeviceIdentificationRead 3 00 last 0", srNone},
  };
  OpenConnection();
  ExpectOutcomes(cases);
}

// Uses server address 0x11 instead of the 1 found elsewhere, so a fixed address in a request would
// show up.
TEST_F(ClientDiagnostics, StatusAndIdentificationRequestsOnTheLine) {
  OpenConnection();
  Client.SetServerAddress(0x11);
  Client.ReadExceptionStatus();
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("11 07"))));
  PeerWrite(WithCRC(FromHex("11 07 6D")));
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  // 0x6D is 0110 1101; written from the lowest bit up this gives 10110110.
  EXPECT_EQ(Rec.Events[0].Text, "ExceptionStatusRead 10110110");

  Rec.Events.clear();
  Client.ReportServerID();
  // The first 11 is the server address, the second the command code.
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("11 11"))));
  // Count 2, then the data bytes 11 and FF. The data repeats the address value, so a parser
  // reading from the wrong offset could be mistaken for a right one at the first byte but not at
  // the second.
  PeerWrite(WithCRC(FromHex("11 11 02 11 FF")));
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  EXPECT_EQ(Rec.Events[0].Text, "ServerIdentificationReport 2 [11 FF]");
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);

  Rec.Events.clear();
  // The access code goes out as 04, followed by the object number 05.
  Client.ReadDeviceIdentification(diaIndividual, 0x05);
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("11 2B 0E 04 05"))));
  PeerWrite(WithCRC(FromHex("11 2B 0E 04 83 00 00 01 05 01 44")));
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
  EXPECT_EQ(Rec.Events[0].Text, "DeviceIdentificationRead 4 83 last 0 5=D");
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
}

// The connection is attached but not opened. Each request has to refuse at the call itself instead
// of queuing something for later.
TEST_F(ClientDiagnostics, RequestsNeedAnActiveConnection) {
  const std::vector<std::function<void()>> requests = {
      [&] { Client.ReadExceptionStatus(); },
      [&] { Client.Diagnostics(daReturnQueryData); },
      [&] { Client.ReportServerID(); },
      [&] { Client.ReadDeviceIdentification(diaBasic); },
  };
  for (const auto& request : requests) {
    try {
      request();
      ADD_FAILURE() << "no exception";
    } catch (const EQuillonError& E) {
      EXPECT_STREQ(E.what(), "There is no active connection");
    }
  }
}

// Each loop takes the values directly below and above the valid range: actions run from 0 to 14,
// access codes from 1 to 4. The connection is open, so the refusal cannot come from the connection
// check.
TEST_F(ClientDiagnostics, ActionOutsideTheEnumerationIsARangeError) {
  OpenConnection();
  for (int ordinal : {-1, 15})
    EXPECT_THROW(Client.Diagnostics(static_cast<TDiagnosticAction>(ordinal)), std::range_error);
  for (int code : {0, 5}) EXPECT_THROW(Client.ReadDeviceIdentification(static_cast<TDeviceIdAccess>(code)), std::range_error);
  // Nothing was queued: the next request takes the first identifier.
  EXPECT_EQ(Client.ReadExceptionStatus(), 0u);
}

}  // namespace
}  // namespace quillon::test
