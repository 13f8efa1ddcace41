// The client's bit and register commands and the connection's broadcast writes: argument
// limits, the frames they put on the line, and how each reply parser judges a reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/messages.h"

namespace quillon::test {
namespace {

// Tests the commands from three sides: calls with arguments at and past their limits, complete
// exchanges with the test playing the server, and finished transactions handed straight to the
// client so that its reply parsers run without the line. The small builders here make values and
// frames for all three. Events collect in the fixture's recorder, which has to be cleared before
// each table row because rows share one client and one connection. Most tests open the connection
// themselves, since one of them depends on it being closed.
TBitValues Bits(size_t Count, bool Value = true) { return TBitValues(Count, Value); }
// The first character is the lowest bit index, and any character other than '1' counts as off.
// Coils are packed from the low bit up, so "1011001110" travels as CD 01: the first eight
// characters make 0xCD and the last two make 0x01.
TBitValues BitPattern(const std::string& Pattern) {
  TBitValues bits;
  for (const char c : Pattern) bits.push_back(c == '1');
  return bits;
}
// The parentheses choose the constructor that takes a count and a fill value. Every register holds
// 0x1234, because these tests are about sizes and not about values.
TRegValues Regs(size_t Count) { return TRegValues(Count, 0x1234); }
std::vector<uint8_t> Data(size_t Count) { return std::vector<uint8_t>(Count, 0x5A); }

// Joins the address and the PDU and leaves out the error check, so the caller can add a CRC or an
// LRC to the same bytes.
Bytes Frame(uint8_t Address, const std::string& PduHex) {
  Bytes frame{Address};
  const Bytes pdu = FromHex(PduHex);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// The LRC is the negated byte sum, cut to eight bits, so the whole frame then adds up to zero. For
// 01 03 00 6B 00 02 the sum is 0x71 and the LRC is 0x8F. The frame is taken by value, which leaves
// the caller's copy as it was.
Bytes WithLRC(Bytes Frame) {
  uint8_t sum = 0;
  for (const uint8_t b : Frame) sum = static_cast<uint8_t>(sum + b);
  Frame.push_back(static_cast<uint8_t>(-sum));
  return Frame;
}

// Binds a recorded client to the fixture's connection and can build finished transactions for the
// parser tests.
class ClientCommands : public ConnectionFixture {
 protected:
  TModbusClient Client{nullptr};
  // Declared after Client because it is constructed from it.
  TClientRecorder Rec{Client};

  // Binds but does not open: each test picks its own mode, and the test of the inactive connection
  // needs it closed.
  void SetUp() override { Client.SetConnection(&Conn); }

  // A finished transaction as the worker hands it over: query and reply frames with their
  // error checks, the outcome already classified.
  std::unique_ptr<TModbusTransaction> Finished(const std::string& QueryPdu, const std::string& ReplyFrame,
                                               TServerReply Reply, bool Ascii = false) {
    // The buffer size comes from the connection's codec, so tests call OpenConnection with the
    // wanted mode before they call this.
    auto t = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Conn.GetCodec().GetFrameCapacity()));
    // ASCII frames end in one LRC byte and RTU frames in two CRC bytes. The flag has to match the
    // mode the connection was opened in, because a parser needs to know where the data ends.
    const auto check = [Ascii](Bytes F) { return Ascii ? WithLRC(std::move(F)) : WithCRC(std::move(F)); };
    // Only the query gets its address from here. The reply text brings its own address byte, so a
    // row spells out the reply from the start.
    FillBuffer(t->GetQueryBuffer(), check(Frame(1, QueryPdu)));
    // An empty text leaves the reply buffer unfilled, which is the state after a timeout.
    if (!ReplyFrame.empty()) FillBuffer(t->GetReplyBuffer(), check(FromHex(ReplyFrame)));
    // An arbitrary number, chosen so that the tests can recognise this transaction in the events.
    t->Info.ID = 77;
    t->Info.Address = 1;
    t->Info.Retries = 1;
    t->Info.Reply = Reply;
    return t;
  }
};

// ---- argument checks ---------------------------------------------------------------------

struct ArgCase {
  const char* Name;
  bool Broadcast;  // a write of the connection rather than of the client
  // Takes both objects so that client calls and broadcast writes fit in one table; each row uses
  // just one of them. The result is the identifier of the new transaction.
  std::function<uint32_t(TModbusClient&, TModbusConnection&)> Call;
  const char* Error;  // "" when the request is accepted
};

// One table serves two tests: with an open connection the limits decide, and without one every row
// must fail for that reason instead.
const std::vector<ArgCase>& ArgCases() {
  using C = TModbusClient&;
  using M = TModbusConnection&;
  // The limits are what fits in a 253-byte PDU. 2008 bits are 251 data bytes plus command and byte
  // count; 1976 coils are 247 bytes plus a six-byte head. A range may end exactly at 65535, so
  // 65530 with 6 items passes and with 7 fails. Where a row breaks two rules, the expected text
  // fixes the order of the checks: count before start, and the read part before the write part.
  static const std::vector<ArgCase> cases = {
      {"ReadCoils 2008 bits", false, [](C c, M) { return c.ReadCoils(0, 2008); }, ""},
      {"ReadCoils 2009 bits", false, [](C c, M) { return c.ReadCoils(0, 2009); },
       "Discrete i/o count must be between 1 and 2008"},
      {"ReadCoils no bits", false, [](C c, M) { return c.ReadCoils(0, 0); },
       "Discrete i/o count must be between 1 and 2008"},
      {"ReadCoils count checked before start", false, [](C c, M) { return c.ReadCoils(65535, 0); },
       "Discrete i/o count must be between 1 and 2008"},
      {"ReadDiscreteInputs past 65535", false, [](C c, M) { return c.ReadDiscreteInputs(65530, 7); },
       "Starting discrete i/o index is invalid (65530)"},
      {"ReadDiscreteInputs up to 65535", false, [](C c, M) { return c.ReadDiscreteInputs(65530, 6); }, ""},
      {"ReadDiscreteInputs last bit", false, [](C c, M) { return c.ReadDiscreteInputs(65535, 1); }, ""},
      {"WriteSingleCoil any index", false, [](C c, M) { return c.WriteSingleCoil(65535, false); }, ""},
      {"WriteMultipleCoils 1976", false, [](C c, M) { return c.WriteMultipleCoils(0, Bits(1976)); }, ""},
      {"WriteMultipleCoils 1977", false, [](C c, M) { return c.WriteMultipleCoils(0, Bits(1977)); },
       "Discrete i/o count must be between 1 and 1976"},
      {"WriteMultipleCoils none", false, [](C c, M) { return c.WriteMultipleCoils(0, {}); },
       "Discrete i/o count must be between 1 and 1976"},
      {"WriteMultipleCoils past 65535", false, [](C c, M) { return c.WriteMultipleCoils(65535, Bits(2)); },
       "Starting discrete i/o index is invalid (65535)"},
      {"ReadHoldingRegisters last register", false, [](C c, M) { return c.ReadHoldingRegisters(65535, 1); }, ""},
      {"ReadHoldingRegisters past 65535", false, [](C c, M) { return c.ReadHoldingRegisters(65535, 2); },
       "Starting register index is invalid (65535)"},
      {"ReadInputRegisters none", false, [](C c, M) { return c.ReadInputRegisters(0, 0); },
       "Register count must be between 1 and 125"},
      {"ReadInputRegisters 126", false, [](C c, M) { return c.ReadInputRegisters(0, 126); },
       "Register count must be between 1 and 125"},
      {"ReadInputRegisters 125", false, [](C c, M) { return c.ReadInputRegisters(0, 125); }, ""},
      {"WriteSingleRegister any index", false, [](C c, M) { return c.WriteSingleRegister(65535, 1); }, ""},
      {"MaskWriteSingleRegister any index", false,
       [](C c, M) { return c.MaskWriteSingleRegister(65535, 0, 0xFFFF); }, ""},
      {"WriteMultipleRegisters 123", false, [](C c, M) { return c.WriteMultipleRegisters(0, Regs(123)); }, ""},
      {"WriteMultipleRegisters 124", false, [](C c, M) { return c.WriteMultipleRegisters(0, Regs(124)); },
       "Register count must be between 1 and 123"},
      {"WriteMultipleRegisters none", false, [](C c, M) { return c.WriteMultipleRegisters(0, {}); },
       "Register count must be between 1 and 123"},
      {"WriteMultipleRegisters past 65535", false,
       [](C c, M) { return c.WriteMultipleRegisters(65534, Regs(3)); }, "Starting register index is invalid (65534)"},
      {"ReadWriteMultipleRegisters 125 / 121", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(0, 125, 0, Regs(121)); }, ""},
      {"ReadWriteMultipleRegisters write 122", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(0, 125, 0, Regs(122)); },
       "Register count must be between 1 and 121"},
      {"ReadWriteMultipleRegisters read 126 checked first", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(0, 126, 0, Regs(122)); },
       "Register count must be between 1 and 125"},
      {"ReadWriteMultipleRegisters read past 65535", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(65535, 2, 0, Regs(1)); },
       "Starting register index is invalid (65535)"},
      {"ReadWriteMultipleRegisters write none", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(0, 1, 0, {}); }, "Register count must be between 1 and 121"},
      {"ReadWriteMultipleRegisters write past 65535", false,
       [](C c, M) { return c.ReadWriteMultipleRegisters(0, 1, 65534, Regs(3)); },
       "Starting register index is invalid (65534)"},
      {"Custom 252 bytes", false, [](C c, M) { return c.InitCustomTransaction(0x41, Data(252), false); }, ""},
      {"Custom 253 bytes", false, [](C c, M) { return c.InitCustomTransaction(0x41, Data(253), false); },
       "Invalid request data size (253)"},
      {"Custom no data", false, [](C c, M) { return c.InitCustomTransaction(0x00, {}, true); }, ""},
      {"Broadcast WriteSingleCoil", true, [](C, M m) { return m.WriteSingleCoil(65535, true, nullptr); }, ""},
      {"Broadcast WriteMultipleCoils 1977", true,
       [](C, M m) { return m.WriteMultipleCoils(0, Bits(1977), nullptr); },
       "Discrete i/o count must be between 1 and 1976"},
      {"Broadcast WriteMultipleCoils past 65535", true,
       [](C, M m) { return m.WriteMultipleCoils(65530, Bits(7), nullptr); },
       "Starting discrete i/o index is invalid (65530)"},
      {"Broadcast WriteMultipleCoils 1976", true,
       [](C, M m) { return m.WriteMultipleCoils(0, Bits(1976), nullptr); }, ""},
      {"Broadcast WriteSingleRegister", true, [](C, M m) { return m.WriteSingleRegister(65535, 7, nullptr); }, ""},
      {"Broadcast WriteMultipleRegisters none", true,
       [](C, M m) { return m.WriteMultipleRegisters(0, {}, nullptr); }, "Register count must be between 1 and 123"},
      {"Broadcast WriteMultipleRegisters past 65535", true,
       [](C, M m) { return m.WriteMultipleRegisters(65535, Regs(2), nullptr); },
       "Starting register index is invalid (65535)"},
      {"Broadcast WriteMultipleRegisters 123", true,
       [](C, M m) { return m.WriteMultipleRegisters(65413, Regs(123), nullptr); }, ""},
  };
  return cases;
}

// Nothing answers on the line here; only what the call itself returns or throws is judged.
TEST_F(ClientCommands, ArgumentLimitsAreCheckedBeforeAnIdentifierIsTaken) {
  OpenConnection();
  // A freshly opened connection is expected to number its requests from 0.
  uint32_t next = 0;
  for (const auto& c : ArgCases()) {
    SCOPED_TRACE(c.Name);
    // Looks at the first character and not at the pointer: an empty text means the request must be
    // accepted.
    if (*c.Error) {
      try {
        c.Call(Client, Conn);
        // Reached only if the call did not throw. It records a failure and lets the loop go on, so
        // one wrong row does not hide the others.
        ADD_FAILURE() << "accepted";
      } catch (const EQuillonError& e) {
        EXPECT_STREQ(e.what(), c.Error);
      }
    } else {
      // Identifiers run on without gaps: a refused request took none.
      EXPECT_EQ(c.Call(Client, Conn), next++);
    }
  }
}

// Even rows with bad arguments must report the connection here, which shows that the connection is
// checked before counts and indexes.
TEST_F(ClientCommands, WithoutAnActiveConnectionNothingIsCheckedFurther) {
  // A client with no connection at all, next to the fixture's client, whose connection exists but
  // is closed. Both have to give the same message.
  TModbusClient unbound(nullptr);
  for (const auto& c : ArgCases()) {
    SCOPED_TRACE(c.Name);
    // Broadcasts are called on the connection itself and so have a message of their own.
    const char* expected = c.Broadcast ? "Connection MUST be active for the requested action to be performed"
                                       : "There is no active connection";
    for (TModbusClient* client : {&Client, &unbound}) {
      try {
        c.Call(*client, Conn);
        ADD_FAILURE() << "accepted";
      } catch (const EQuillonError& e) {
        EXPECT_STREQ(e.what(), expected);
      }
      // A broadcast row ignores the client, so a second round would only repeat the first.
      if (c.Broadcast) break;
    }
  }
}

// ---- requests on the line, answered ---------------------------------------------------

struct RoundTrip {
  const char* Name;
  // The pointer is the caller's user data, which has to come back unchanged in the event.
  std::function<uint32_t(TModbusClient&, void*)> Call;
  const char* Query;  // PDU after the address byte
  const char* Reply;  // PDU after the address byte
  // Indexes and counts are in decimal, registers in hex, and bits as a string that starts at the
  // first index.
  const char* Event;
};

// One exchange per row: the call, the exact query on the line, the answer, then both events with
// their transaction details.
TEST_F(ClientCommands, EachCommandSendsItsQueryAndReportsTheAnswer) {
  // In the first row, 19 coils from index 19 come back as CD 6B 05. Read from the low bit up,
  // these give 10110011, 11010110 and 101; the five high bits of the last byte are padding and
  // must not appear in the event.
  const std::vector<RoundTrip> rows = {
      {"ReadCoils", [](TModbusClient& c, void* u) { return c.ReadCoils(19, 19, u); }, "01 00 13 00 13",
       "01 03 CD 6B 05", "CoilsRead 19 19 1011001111010110101"},
      {"ReadDiscreteInputs", [](TModbusClient& c, void* u) { return c.ReadDiscreteInputs(196, 22, u); },
       "02 00 C4 00 16", "02 03 AC DB 35", "DiscreteInputsRead 196 22 0011010111011011101011"},
      {"ReadHoldingRegisters", [](TModbusClient& c, void* u) { return c.ReadHoldingRegisters(107, 3, u); },
       "03 00 6B 00 03", "03 06 02 2B 00 00 00 64", "HoldingRegistersRead 107 3 022B 0000 0064"},
      {"ReadInputRegisters", [](TModbusClient& c, void* u) { return c.ReadInputRegisters(8, 1, u); },
       "04 00 08 00 01", "04 02 00 0A", "InputRegistersRead 8 1 000A"},
      {"WriteSingleCoil on", [](TModbusClient& c, void* u) { return c.WriteSingleCoil(5, true, u); },
       "05 00 05 FF 00", "05 00 05 FF 00", "SingleCoilWrite 5 1"},
      {"WriteSingleCoil off", [](TModbusClient& c, void* u) { return c.WriteSingleCoil(172, false, u); },
       "05 00 AC 00 00", "05 00 AC 00 00", "SingleCoilWrite 172 0"},
      {"WriteSingleRegister", [](TModbusClient& c, void* u) { return c.WriteSingleRegister(1, 3, u); },
       "06 00 01 00 03", "06 00 01 00 03", "SingleRegisterWrite 1 0003"},
      {"WriteMultipleCoils",
       [](TModbusClient& c, void* u) { return c.WriteMultipleCoils(19, BitPattern("1011001110"), u); },
       "0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A", "MultipleCoilsWrite 19 10 1011001110"},
      {"WriteMultipleRegisters",
       [](TModbusClient& c, void* u) { return c.WriteMultipleRegisters(1, {0x000A, 0x0102}, u); },
       "10 00 01 00 02 04 00 0A 01 02", "10 00 01 00 02", "MultipleRegistersWrite 1 2 000A 0102"},
      {"MaskWriteSingleRegister",
       [](TModbusClient& c, void* u) { return c.MaskWriteSingleRegister(4, 0x00F2, 0x0025, u); },
       "16 00 04 00 F2 00 25", "16 00 04 00 F2 00 25", "SingleRegisterMaskWrite 4 00F2 0025"},
      {"ReadWriteMultipleRegisters",
       [](TModbusClient& c, void* u) { return c.ReadWriteMultipleRegisters(3, 6, 14, {0x00FF, 0x00FF, 0x00FF}, u); },
       "17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", "17 0C 00 FE 0A CD 00 01 00 03 00 0D 00 FF",
       "MultipleRegistersReadWrite 3 6 00FE 0ACD 0001 0003 000D 00FF / 14 3 00FF 00FF 00FF"},
  };
  OpenConnection();
  // Different from the address 1 used in the other tests, so a frame with a fixed address would
  // not pass.
  constexpr uint8_t server = 0x11;
  // Set before the first request, because a change of address discards requests that are still
  // pending.
  Client.SetServerAddress(server);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    Rec.Events.clear();
    // Its address is the user data for this row. It lives until the end of the loop body, so it is
    // still there when the events have been checked.
    int marker = 0;
    const uint32_t id = row.Call(Client, &marker);
    EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(Frame(server, row.Query))));
    PeerWrite(WithCRC(Frame(server, row.Reply)));
    ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
    // The first byte of the PDU is the command code, and the processed event names just that. The
    // temporary from FromHex lives to the end of this statement, so the pointer into it stays
    // valid.
    const std::string processed = "TransactionProcessed " + ToHex(FromHex(row.Query).data(), 1);
    // Compares the order too: the command's own event comes first and the processed event last.
    EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{row.Event, processed}));
    const TTransactionInfo& info = Rec.Events[0].Info;
    EXPECT_EQ(info.Reply, srNormalReply);
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(info.Address, server);
    EXPECT_EQ(info.UserData, &marker);
    // A request answered after its first sending counts as one try, not zero.
    EXPECT_EQ(info.Retries, 1u);
  }
}

TEST_F(ClientCommands, LargestRequestsFillTheFrame) {
  struct Row {
    const char* Name;
    std::function<uint32_t(TModbusClient&)> Call;
    // The PDU plus one address byte and two CRC bytes: 1976 coils give 253 + 3 = 256, and 123
    // registers give 252 + 3 = 255, since one more register would need two bytes.
    size_t FrameSize;
  };
  const std::vector<Row> rows = {
      // 1976 coils: a 253-byte PDU, the most a frame holds.
      {"WriteMultipleCoils", [](TModbusClient& c) { return c.WriteMultipleCoils(0, Bits(1976)); }, 256},
      {"WriteMultipleRegisters", [](TModbusClient& c) { return c.WriteMultipleRegisters(0, Regs(123)); }, 255},
      {"ReadWriteMultipleRegisters",
       [](TModbusClient& c) { return c.ReadWriteMultipleRegisters(0, 125, 0, Regs(121)); }, 255},
      {"Custom", [](TModbusClient& c) { return c.InitCustomTransaction(0x64, Data(252), false); }, 256},
  };
  OpenConnection();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    Rec.Events.clear();
    row.Call(Client);
    const Bytes frame = PeerRead();
    // Has to stop the test on a mismatch, because the lines below index into the frame and cut two
    // bytes from its end.
    ASSERT_EQ(frame.size(), row.FrameSize);
    // Computes the CRC again over everything but the last two bytes, which checks the end of a
    // long frame without spelling it out.
    EXPECT_EQ(frame, WithCRC(Bytes(frame.begin(), frame.end() - 2)));
    // An exception reply ends the transaction without waiting for the timeout.
    PeerWrite(WithCRC({1, static_cast<uint8_t>(frame[1] | 0x80), 0x04}));
    // Waits for the processed event and not for a fixed number of events, because a command the
    // client has no parser for may raise that one alone. The check for an empty list has to come
    // before back().
    ASSERT_TRUE(WaitFor([&] { return !Rec.Events.empty() && Rec.Events.back().Text.starts_with("TransactionProcessed"); }));
    // The first event already carries the exception outcome, whether it is the command's own or
    // the processed one.
    EXPECT_EQ(Rec.Events.front().Info.Reply, srExceptionReply);
  }
}

TEST_F(ClientCommands, CustomRequestFillsAnAsciiFrameToo) {
  OpenConnection(cmClient, tmASCII);
  Client.InitCustomTransaction(0x64, Data(252), false);
  const Bytes line = PeerRead();
  // The 3 stands for the colon at the start and the CR LF at the end, which are single characters,
  // while each of the 255 bytes takes two.
  EXPECT_EQ(line.size(), 2u * 255 + 3);  // address, command, 252 data bytes, LRC as hex text
  // The limit on the data is the same as in RTU mode; the longer text form does not change it.
  EXPECT_THROW(Client.InitCustomTransaction(0x64, Data(253), false), EQuillonError);
}

// Starts with one answered read by the client, so the list holds two known events and any event
// from a broadcast would show as a third.
TEST_F(ClientCommands, BroadcastWritesGoOutWithAddressZeroAndRaiseNoEvent) {
  struct Row {
    const char* Name;
    std::function<uint32_t(TModbusConnection&, void*)> Call;
    const char* Query;
  };
  const std::vector<Row> rows = {
      {"WriteSingleCoil", [](TModbusConnection& m, void* u) { return m.WriteSingleCoil(5, true, u); },
       "05 00 05 FF 00"},
      {"WriteSingleCoil off", [](TModbusConnection& m, void* u) { return m.WriteSingleCoil(6, false, u); },
       "05 00 06 00 00"},
      {"WriteMultipleCoils",
       [](TModbusConnection& m, void* u) { return m.WriteMultipleCoils(19, BitPattern("1011001110"), u); },
       "0F 00 13 00 0A 02 CD 01"},
      {"WriteSingleRegister", [](TModbusConnection& m, void* u) { return m.WriteSingleRegister(1, 0xABCD, u); },
       "06 00 01 AB CD"},
      {"WriteMultipleRegisters",
       [](TModbusConnection& m, void* u) { return m.WriteMultipleRegisters(1, {0x000A, 0x0102}, u); },
       "10 00 01 00 02 04 00 0A 01 02"},
  };
  OpenConnection();
  Client.ReadCoils(0, 1);  // the client and the connection share one identifier counter
  ASSERT_FALSE(PeerRead().empty());
  // Answers the read with one data byte, so that the client's request is finished and out of the
  // way before the broadcasts start.
  PeerWrite(WithCRC(FromHex("01 01 01 01")));
  ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() == 2; }));
  // The client's read took identifier 0.
  uint32_t next = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Call(Conn, nullptr), next++);
    // No reply is written for any row. The next broadcast must still reach the line, so the
    // connection may not hold the queue for an answer.
    EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(Frame(0, row.Query))));
  }
  // Gives a stray event time to arrive; without the pause the count below could pass too early.
  Settle(100);
  EXPECT_EQ(Rec.Events.size(), 2u);
  // The broadcasts must have ended on their own, since nothing was sent back that could have
  // completed them.
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 0);
}

// ---- reply parsers -------------------------------------------------------------------------

struct ParseCase {
  const char* Name;
  const char* Query;  // PDU after the address byte 1
  const char* Reply;  // the whole frame without its error check; "" for none
  // The outcome as classified before the parser runs. Only srNormalReply gets its data examined;
  // in the rows with other outcomes the value comes out as it went in.
  TServerReply In;
  const char* Event;  // "" when the command has no event
  // The outcome after parsing. A reply that does not fit its query turns from srNormalReply into
  // srUnmatchedReply.
  TServerReply Out;
};

// Indexes, counts and written values in an event come from the query, so they are reported even
// when the reply is bad or absent. Read values come from the reply. A byte count that does not fit
// leaves them all zero, while data cut short keeps what arrived: CD alone for ten coils gives
// 10110011 and then 00. A register byte count of 5 still means two registers and passes; 6 would
// mean three and fails.
const ParseCase ParseCases[] = {
    // Bits
    {"coils read", "01 00 13 00 0A", "01 01 02 CD 01", srNormalReply, "CoilsRead 19 10 1011001110", srNormalReply},
    {"coils byte count one too many", "01 00 13 00 0A", "01 01 03 CD 01 00", srNormalReply,
     "CoilsRead 19 10 0000000000", srUnmatchedReply},
    {"coils byte count one short", "01 00 13 00 0A", "01 01 01 CD", srNormalReply, "CoilsRead 19 10 0000000000",
     srUnmatchedReply},
    {"coils data cut short", "01 00 13 00 0A", "01 01 02 CD", srNormalReply, "CoilsRead 19 10 1011001100",
     srUnmatchedReply},
    {"coils no reply", "01 00 13 00 0A", "", srNone, "CoilsRead 19 10 0000000000", srNone},
    {"discrete inputs read", "02 00 00 00 09", "01 02 02 FF 01", srNormalReply, "DiscreteInputsRead 0 9 111111111",
     srNormalReply},
    {"discrete inputs bits beyond the count ignored", "02 00 00 00 03", "01 02 01 FD", srNormalReply,
     "DiscreteInputsRead 0 3 101", srNormalReply},
    {"single coil confirmed", "05 00 05 FF 00", "01 05 00 05 FF 00", srNormalReply, "SingleCoilWrite 5 1",
     srNormalReply},
    {"single coil echo differs", "05 00 05 FF 00", "01 05 00 05 00 00", srNormalReply, "SingleCoilWrite 5 1",
     srUnmatchedReply},
    {"single coil index differs", "05 00 05 FF 00", "01 05 00 06 FF 00", srNormalReply, "SingleCoilWrite 5 1",
     srUnmatchedReply},
    {"single coil only FF00 is on", "05 00 05 00 FF", "01 05 00 05 00 FF", srNormalReply, "SingleCoilWrite 5 0",
     srNormalReply},
    {"multiple coils confirmed", "0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A", srNormalReply,
     "MultipleCoilsWrite 19 10 1011001110", srNormalReply},
    {"multiple coils count differs", "0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 09", srNormalReply,
     "MultipleCoilsWrite 19 10 1011001110", srUnmatchedReply},
    {"multiple coils exception", "0F 00 13 00 0A 02 CD 01", "01 8F 02", srExceptionReply,
     "MultipleCoilsWrite 19 10 1011001110", srExceptionReply},
    // Registers
    {"holding registers read", "03 00 6B 00 02", "01 03 04 00 01 00 02", srNormalReply,
     "HoldingRegistersRead 107 2 0001 0002", srNormalReply},
    {"odd byte count passes", "03 00 6B 00 02", "01 03 05 00 01 00 02 00", srNormalReply,
     "HoldingRegistersRead 107 2 0001 0002", srNormalReply},
    {"byte count too large", "03 00 6B 00 02", "01 03 06 00 01 00 02 00 03", srNormalReply,
     "HoldingRegistersRead 107 2 0000 0000", srUnmatchedReply},
    {"register data cut short", "03 00 6B 00 02", "01 03 04 00 01 00", srNormalReply,
     "HoldingRegistersRead 107 2 0001 0000", srUnmatchedReply},
    {"reply without data", "03 00 6B 00 02", "01 03", srNormalReply, "HoldingRegistersRead 107 2 0000 0000",
     srUnmatchedReply},
    {"exception reply not read", "03 00 6B 00 02", "01 83 02", srExceptionReply,
     "HoldingRegistersRead 107 2 0000 0000", srExceptionReply},
    {"invalid frame not read", "03 00 6B 00 02", "01 03 04 00 01 00 02", srInvalidFrame,
     "HoldingRegistersRead 107 2 0000 0000", srInvalidFrame},
    {"input registers read", "04 00 08 00 01", "01 04 02 00 0A", srNormalReply, "InputRegistersRead 8 1 000A",
     srNormalReply},
    {"single register confirmed", "06 00 01 00 03", "01 06 00 01 00 03", srNormalReply,
     "SingleRegisterWrite 1 0003", srNormalReply},
    {"single register echo differs", "06 00 01 00 03", "01 06 00 01 00 04", srNormalReply,
     "SingleRegisterWrite 1 0003", srUnmatchedReply},
    {"multiple registers confirmed", "10 00 01 00 02 04 00 0A 01 02", "01 10 00 01 00 02", srNormalReply,
     "MultipleRegistersWrite 1 2 000A 0102", srNormalReply},
    {"multiple registers start differs", "10 00 01 00 02 04 00 0A 01 02", "01 10 00 02 00 02", srNormalReply,
     "MultipleRegistersWrite 1 2 000A 0102", srUnmatchedReply},
    {"multiple registers no reply", "10 00 01 00 02 04 00 0A 01 02", "", srNone,
     "MultipleRegistersWrite 1 2 000A 0102", srNone},
    {"mask write confirmed", "16 00 04 00 F2 00 25", "01 16 00 04 00 F2 00 25", srNormalReply,
     "SingleRegisterMaskWrite 4 00F2 0025", srNormalReply},
    {"mask write OR mask differs", "16 00 04 00 F2 00 25", "01 16 00 04 00 F2 00 24", srNormalReply,
     "SingleRegisterMaskWrite 4 00F2 0025", srUnmatchedReply},
    {"read/write confirmed", "17 00 03 00 02 00 0E 00 01 02 00 FF", "01 17 04 00 FE 0A CD", srNormalReply,
     "MultipleRegistersReadWrite 3 2 00FE 0ACD / 14 1 00FF", srNormalReply},
    {"read/write byte count differs", "17 00 03 00 02 00 0E 00 01 02 00 FF", "01 17 02 00 FE", srNormalReply,
     "MultipleRegistersReadWrite 3 2 0000 0000 / 14 1 00FF", srUnmatchedReply},
    // Not a command of the client: nothing to parse, only the processed event.
    {"unknown command", "41 0E 01 00", "01 41 0E 01", srNormalReply, "", srNormalReply},
};

// Calls the client's completion step directly, so a row can present replies, such as truncated
// ones, without having to get them past the line.
TEST_F(ClientCommands, ReplyParsersJudgeTheReply) {
  OpenConnection();
  for (const auto& c : ParseCases) {
    SCOPED_TRACE(c.Name);
    Rec.Events.clear();
    auto t = Finished(c.Query, c.Reply, c.In);
    // The events are raised during this call, which is why nothing waits before the comparison.
    TCoreAccess::DoneTransaction(Client, *t);
    std::vector<std::string> expected;
    // A command without a parser adds nothing here, and the processed event then has to stand
    // alone.
    if (*c.Event) expected.push_back(c.Event);
    expected.push_back("TransactionProcessed " + ToHex(FromHex(c.Query).data(), 1));
    EXPECT_EQ(Rec.Texts(), expected);
    // The parser writes its verdict back into the transaction itself, not only into the events.
    EXPECT_EQ(t->Info.Reply, c.Out);
    for (const auto& e : Rec.Events) {
      // Both events must show the final verdict, so the reply has to be judged before the first of
      // them is raised.
      EXPECT_EQ(e.Info.Reply, c.Out);
      EXPECT_EQ(e.Info.ID, 77u);
    }
  }
}

// Shows that parsers take the length of the error check from the mode. If two bytes were cut off,
// the first reply would lose its last data byte and be called unmatched. If none were, the LRC
// 0xF7 of the second reply would pass for its missing byte, and the register would read 00F7.
TEST_F(ClientCommands, AsciiRepliesEndWithAOneByteCheck) {
  OpenConnection(cmClient, tmASCII);
  const struct {
    const char* Reply;
    const char* Event;
    TServerReply Out;
  } cases[] = {
      {"01 03 04 00 01 00 02", "HoldingRegistersRead 107 2 0001 0002", srNormalReply},
      {"01 03 04 00 01 00", "HoldingRegistersRead 107 2 0001 0000", srUnmatchedReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    Rec.Events.clear();
    // The query is the same for both rows, two registers from 107; only the reply changes. The
    // last argument asks for LRC endings, to match the mode opened above.
    auto t = Finished("03 00 6B 00 02", c.Reply, srNormalReply, true);
    TCoreAccess::DoneTransaction(Client, *t);
    // Stops the test when events are missing, because the next line takes the first one by index.
    ASSERT_EQ(Rec.Events.size(), 2u);
    EXPECT_EQ(Rec.Events[0].Text, c.Event);
    EXPECT_EQ(t->Info.Reply, c.Out);
  }
}

}  // namespace
}  // namespace quillon::test
