// The client component: binding, its properties and stored description, the completion path
// (custom transactions, timeout accounting, raising callbacks) and exception texts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"
#include "quillon/messages.h"

namespace quillon::test {
namespace {

// Turns an exception into its text so that a test can compare it in one line. An empty result
// means nothing was thrown, or an exception with an empty text; types not derived from
// std::exception pass through.
std::string ErrorOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- binding and stored description (no line) ----------------------------------------------

TEST(ClientBinding, RegistersWithTheBoundConnectionOnly) {
  TModbusConnection first(nullptr), second(nullptr);
  TModbusClient client(nullptr);
  client.SetConnection(&first);
  // Binding again to the same connection must not add a second entry.
  client.SetConnection(&first);
  ASSERT_EQ(first.GetClientCount(), 1);
  EXPECT_EQ(first.GetClients(0), &client);
  client.SetConnection(&second);
  EXPECT_EQ(first.GetClientCount(), 0);
  EXPECT_EQ(second.GetClientCount(), 1);
  {
    TModbusClient other(nullptr);
    other.SetConnection(&second);
    EXPECT_EQ(second.GetClientCount(), 2);
  }
  EXPECT_EQ(second.GetClientCount(), 1) << "a destroyed client unregisters";
  // Unbinding with null also removes the client from the connection's list.
  client.SetConnection(nullptr);
  EXPECT_EQ(second.GetClientCount(), 0);
}

TEST(ClientBinding, ForgetsADestroyedConnection) {
  TModbusClient client(nullptr);
  auto connection = std::make_unique<TModbusConnection>(nullptr);
  client.SetConnection(connection.get());
  connection.reset();
  // The client's pointer is cleared when the connection goes, so a later request fails with the
  // ordinary error and does not use freed memory.
  EXPECT_EQ(client.GetConnection(), nullptr);
  EXPECT_EQ(ErrorOf([&] { client.ReadCoils(0, 1); }), "There is no active connection");
  // Rebinding must not touch the freed connection.
  TModbusConnection next(nullptr);
  client.SetConnection(&next);
  EXPECT_EQ(next.GetClientCount(), 1);
}

TEST(ClientStoredDescription, OmitsDefaultsAndResolvesTheConnectionByName) {
  TComponent owner(nullptr);  // declared first: the components below leave it before it goes
  TModbusConnection line(&owner);
  line.SetName("Line1");
  TModbusClient saved(&owner);
  saved.SetName("Client1");
  // Address 1, no connection and the initial timeout limit are defaults, so only the name is
  // written.
  EXPECT_EQ(saved.SaveToText(), "Name = Client1\n");

  saved.SetConnection(&line);
  saved.SetServerAddress(7);
  saved.SetMaxConsecutiveTimeouts(3);
  const std::string text = saved.SaveToText();
  EXPECT_EQ(text, "Name = Client1\nConnection = Line1\nServerAddress = 7\nMaxConsecutiveTimeouts = 3\n");

  TModbusClient loaded(&owner);
  loaded.LoadFromText(text);
  EXPECT_EQ(loaded.GetConnection(), &line);
  EXPECT_EQ(loaded.GetServerAddress(), 7);
  EXPECT_EQ(loaded.GetMaxConsecutiveTimeouts(), 3);
  // Loading registers the client just as SetConnection does, so both saved and loaded are counted.
  EXPECT_EQ(line.GetClientCount(), 2);

  TModbusClient broken(&owner);
  EXPECT_THROW(broken.LoadFromText("Connection = Nowhere\n"), std::invalid_argument);
  // 256 is one above the largest value that fits the one-byte address. A refused load leaves the
  // defaults in place, as checked below.
  EXPECT_THROW(broken.LoadFromText("ServerAddress = 256\n"), std::invalid_argument);
  EXPECT_EQ(broken.GetConnection(), nullptr);
  EXPECT_EQ(broken.GetServerAddress(), 1);
}

TEST(ClientExceptionTexts, EveryCodeHasATextAndTheApplicationMayReplaceIt) {
  TModbusClient client(nullptr);
  const char* texts[] = {"Unknown exception code", "Illegal command",      "Illegal data address",
                         "Illegal data value",     "Server failure",       "Acknowledge",
                         "Server is busy",         "Negative acknowledge", "Memory parity error"};
  // The position in the array is the code itself, so the order of the texts matters. Codes above 8
  // share the text of code 0.
  for (int code = 0; code <= 8; ++code) EXPECT_EQ(client.ExceptionCodeToStr(static_cast<uint8_t>(code)), texts[code]);
  EXPECT_EQ(client.ExceptionCodeToStr(9), "Unknown exception code");
  EXPECT_EQ(client.ExceptionCodeToStr(255), "Unknown exception code");

  std::vector<int> seen;
  // Description arrives already holding the standard text, so a handler may extend it, replace it
  // or leave it alone.
  client.OnTranslateExceptionCode = [&](TObject&, uint8_t Code, std::string& Description) {
    seen.push_back(Code);
    if (Code == 200) Description = "Gateway says no (" + Description + ")";
  };
  EXPECT_EQ(client.ExceptionCodeToStr(200), "Gateway says no (Unknown exception code)");
  EXPECT_EQ(client.ExceptionCodeToStr(2), "Illegal data address");
  // Only the two calls made after the handler was set appear here.
  EXPECT_EQ(seen, (std::vector<int>{200, 2})) << "the code is handed over as it came";
}

// ---- on an active connection ------------------------------------------------------------------

class ClientTest : public ConnectionFixture {
 protected:
  TModbusClient Client{nullptr};
  // Must stay below Client: members are built in declaration order, and the recorder is
  // constructed from the client.
  TClientRecorder Rec{Client};

  // Binds without opening, so a test can check the disconnected state first and choose when to
  // call OpenConnection.
  void SetUp() override { Client.SetConnection(&Conn); }

  // A finished transaction with a query of the given PDU (after address 1) and outcome.
  std::unique_ptr<TModbusTransaction> Finished(const std::string& QueryPdu, TServerReply Reply, uint32_t Retries,
                                               const std::string& ReplyFrame = "") {
    auto t = std::make_unique<TModbusTransaction>(256);
    // QueryPdu has no address, which is added here, while ReplyFrame must bring its own. "03 00 00
    // 00 01" becomes 01 03 00 00 00 01 plus the CRC.
    Bytes query{1};
    const Bytes pdu = FromHex(QueryPdu);
    query.insert(query.end(), pdu.begin(), pdu.end());
    FillBuffer(t->GetQueryBuffer(), WithCRC(query));
    if (!ReplyFrame.empty()) FillBuffer(t->GetReplyBuffer(), WithCRC(FromHex(ReplyFrame)));
    // The outcome is filled in by hand, so DoneTransaction can be tested with results that need no
    // traffic on the line.
    t->Info.Address = 1;
    t->Info.Retries = Retries;
    t->Info.Reply = Reply;
    return t;
  }

  // An answered request usually records two events, its own and TransactionProcessed, so tests
  // wait for 2 per request unless they replace the specific handler.
  bool WaitEvents(size_t Count) {
    return WaitFor([&] { return Rec.Events.size() >= Count; });
  }
};

TEST_F(ClientTest, ConnectedOnlyWhileTheConnectionIsActive) {
  EXPECT_EQ(ErrorOf([&] { Client.CheckConnected(); }), "There is no active connection");
  EXPECT_EQ(ErrorOf([&] { Client.CheckDisconnected(); }), "");
  auto t = Finished("03 00 00 00 01", srNone, 1);
  // The connection is checked before any callback is raised, hence the empty event list below.
  EXPECT_EQ(ErrorOf([&] { TCoreAccess::DoneTransaction(Client, *t); }), "There is no active connection");
  EXPECT_TRUE(Rec.Events.empty());

  OpenConnection();
  EXPECT_EQ(ErrorOf([&] { Client.CheckConnected(); }), "");
  EXPECT_EQ(ErrorOf([&] { Client.CheckDisconnected(); }), "Client must be disconnected");
}

// One completed transaction and the state expected after it. Retries is the number of sends, which
// is what a failure adds to the counter.
struct TimeoutStep {
  TServerReply Reply;
  uint32_t Retries;
  uint32_t CountAfter;
  bool Fires;
};
struct TimeoutCase {
  const char* Name;
  int32_t Limit;
  std::vector<TimeoutStep> Steps;
};

// The limit event fires when the count goes above the limit, and the counter then restarts. With
// limit 5, a failure of three sends gives 3, and the next gives 6, which fires and leaves 0.
// srNone, srInvalidFrame and srUnexpectedReply count as failures; the normal, exception and
// unmatched replies reset the counter.
TEST_F(ClientTest, ConsecutiveTimeoutsCountFailedSends) {
  // In the last case, 2147483647 + 4294967295 would wrap to 2147483646 in 32 bits. That lies below
  // the limit, so the event would be missed if the sum were not guarded.
  const std::vector<TimeoutCase> cases = {
      {"three sends per transaction, limit 5", 5, {{srNone, 3, 3, false}, {srNone, 3, 0, true}}},
      {"limit 0 fires after every failure", 0, {{srNone, 1, 0, true}, {srInvalidFrame, 1, 0, true}}},
      {"reaching the limit is not exceeding it", 4, {{srNone, 4, 4, false}, {srInvalidFrame, 1, 0, true}}},
      {"switched off", -1, {{srNone, 3, 0, false}, {srNone, 3, 0, false}}},
      {"any answer resets",
       10,
       {{srNone, 2, 2, false},
        {srUnmatchedReply, 1, 0, false},
        {srInvalidFrame, 4, 4, false},
        {srExceptionReply, 1, 0, false},
        {srUnexpectedReply, 1, 1, false},
        {srNormalReply, 1, 0, false}}},
      {"a huge send count does not wrap",
       2147483647,
       {{srNone, 2147483647, 2147483647, false}, {srNone, 4294967295u, 0, true}}},
  };
  OpenConnection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Client.SetMaxConsecutiveTimeouts(c.Limit);
    // A case may end with a count left over, and the next one has to start from 0.
    Client.ClearConsecutiveTimeoutCounter();
    for (const auto& step : c.Steps) {
      Rec.Events.clear();
      // This command records nothing but TransactionProcessed for every outcome in the table, so
      // the expected list differs only by the limit event.
      auto t = Finished("2B 0E 01 00", step.Reply, step.Retries);
      TCoreAccess::DoneTransaction(Client, *t);
      EXPECT_EQ(Client.GetConsecutiveTimeoutCount(), step.CountAfter);
      std::vector<std::string> expected{"TransactionProcessed 2B"};
      // Inside the callback the counter already reads 0.
      if (step.Fires) expected.push_back("ConsecutiveTimeoutLimitExceed 0");
      EXPECT_EQ(Rec.Texts(), expected);
    }
  }
}

TEST_F(ClientTest, TimeoutCounterIsClearedOnlyByItsOwnSettings) {
  OpenConnection();
  Client.SetMaxConsecutiveTimeouts(3);
  auto fail = [&] {
    auto t = Finished("2B 0E 01 00", srNone, 1);
    TCoreAccess::DoneTransaction(Client, *t);
  };
  fail();
  fail();
  // Setting the value it already has, changing the address and rebinding must all leave the two
  // counted failures alone.
  Client.SetMaxConsecutiveTimeouts(3);
  Client.SetServerAddress(9);
  TModbusConnection other(nullptr);
  Client.SetConnection(&other);
  Client.SetConnection(&Conn);
  EXPECT_EQ(Client.GetConsecutiveTimeoutCount(), 2u);
  // Any negative limit is stored as -1, meaning switched off, and switching off clears the
  // counter.
  Client.SetMaxConsecutiveTimeouts(-5);
  EXPECT_EQ(Client.GetMaxConsecutiveTimeouts(), -1);
  EXPECT_EQ(Client.GetConsecutiveTimeoutCount(), 0u);
  Client.SetMaxConsecutiveTimeouts(3);
  fail();
  Client.ClearConsecutiveTimeoutCounter();
  EXPECT_EQ(Client.GetConsecutiveTimeoutCount(), 0u);
}

TEST_F(ClientTest, RaisingEventHandlerStillGetsTheBookkeepingAndItsErrorGoesOn) {
  OpenConnection();
  Client.SetMaxConsecutiveTimeouts(1);
  // This replaces the recorder's own handler, so the read itself leaves no entry in Rec.
  Client.OnHoldingRegistersRead = [](TObject&, const TTransactionInfo&, uint16_t, uint16_t, const TRegValues&) {
    throw std::runtime_error("handler failed");
  };
  auto t = Finished("03 00 00 00 01", srNone, 1);
  // The error reaches the caller only after TransactionProcessed was raised and the timeout
  // counted. One failure against a limit of 1 does not exceed it, so no limit event appears.
  EXPECT_EQ(ErrorOf([&] { TCoreAccess::DoneTransaction(Client, *t); }), "handler failed");
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"TransactionProcessed 03"});
  EXPECT_EQ(Client.GetConsecutiveTimeoutCount(), 1u) << "the timeout was counted";
}

TEST_F(ClientTest, RaisingEventHandlerDoesNotDisturbTheNextTransaction) {
  OpenConnection();
  std::vector<std::string> reported;
  // Restores the previous handler on every way out, including a failed ASSERT, which returns
  // early. It is declared after the list that the temporary handler writes to, so it is destroyed
  // before that list.
  struct HandlerGuard {
    TExceptionHandler Previous;
    ~HandlerGuard() { SetApplicationExceptionHandler(Previous); }
  } guard{SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported.push_back(x.what());
    }
  })};
  int calls = 0;
  Client.OnHoldingRegistersRead = [&](TObject&, const TTransactionInfo&, uint16_t, uint16_t, const TRegValues& v) {
    if (++calls == 1) throw std::runtime_error("handler failed");
    EXPECT_EQ(v, TRegValues{0x2A});
  };
  const Bytes reply = WithCRC(FromHex("01 03 02 00 2A"));
  Client.ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(PeerRead().empty());
  PeerWrite(reply);
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  Client.ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(PeerRead().empty());
  PeerWrite(reply);
  // Two events stand for two requests here, since the replaced read handler records nothing.
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"TransactionProcessed 03", "TransactionProcessed 03"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"handler failed"}));
}

TEST_F(ClientTest, ServerAddressChangeDiscardsQueuedRequests) {
  OpenConnection();
  Conn.SetReceiveTimeout(3000);  // the first request holds the worker while the others queue
  Client.ReadHoldingRegisters(0, 1);
  // Once the query has been read, the first request has left the queue, which makes the count of 2
  // below exact.
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("01 03 00 00 00 01"))));
  Client.ReadHoldingRegisters(1, 1);
  Client.ReadHoldingRegisters(2, 1);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 2);
  Client.SetServerAddress(1);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 2) << "the same address discards nothing";
  Client.SetServerAddress(2);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 0);

  // The request under way is answered, but for the old address: not delivered.
  PeerWrite(WithCRC(FromHex("01 03 02 00 01")));
  Client.ReadHoldingRegisters(3, 1);
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("02 03 00 03 00 01"))));
  PeerWrite(WithCRC(FromHex("02 03 02 00 04")));
  ASSERT_TRUE(WaitEvents(2));
  // Leaves time for a late event of the discarded requests to show up before the list is compared.
  Settle(50);
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"HoldingRegistersRead 3 1 0004", "TransactionProcessed 03"}));
}

TEST_F(ClientTest, RequestToAddressZeroIsABroadcastWithoutEvents) {
  OpenConnection();
  Client.SetServerAddress(0);
  Client.WriteSingleRegister(1, 2);
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("00 06 00 01 00 02"))));
  // Changed only after the broadcast was read from the line, because a new address discards
  // requests that are still queued.
  Client.SetServerAddress(1);
  Client.WriteSingleRegister(1, 3);
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("01 06 00 01 00 03"))));
  PeerWrite(WithCRC(FromHex("01 06 00 01 00 03")));
  ASSERT_TRUE(WaitEvents(2));
  Settle(50);
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"SingleRegisterWrite 1 0003", "TransactionProcessed 06"}));
}

TEST_F(ClientTest, DestroyedClientHearsNothingOfItsRequest) {
  OpenConnection();
  auto doomed = std::make_unique<TModbusClient>(nullptr);
  int doomedEvents = 0;
  doomed->OnTransactionProcessed = [&](TObject&, const TTransactionInfo&, uint8_t, bool) { ++doomedEvents; };
  doomed->SetConnection(&Conn);
  doomed->ReadCoils(0, 1);
  // Makes sure the request is under way before its client is destroyed.
  ASSERT_FALSE(PeerRead().empty());
  doomed.reset();
  PeerWrite(WithCRC(FromHex("01 01 01 01")));
  Client.ReadCoils(0, 1);
  ASSERT_FALSE(PeerRead().empty());
  // The two replies differ on purpose: the destroyed client's coil is on and this one is off. The
  // final 0 in the recorded text shows that the right reply was delivered.
  PeerWrite(WithCRC(FromHex("01 01 01 00")));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"CoilsRead 0 1 0", "TransactionProcessed 01"}));
  EXPECT_EQ(doomedEvents, 0);
}

// ---- custom transactions ------------------------------------------------------------------

TEST_F(ClientTest, CustomTransactionHandsOverTheWholeReply) {
  OpenConnection();
  Client.SetServerAddress(0x22);
  int marker = 0;
  const uint32_t id = Client.InitCustomTransaction(0x41, {0x01, 0x02, 0x03}, false, &marker);
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("22 41 01 02 03"))));
  const Bytes reply = WithCRC(FromHex("22 41 AA BB"));
  PeerWrite(reply);
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"Custom 41", "TransactionProcessed 41 custom"}));
  // The handler sees the complete frame, with address and CRC, and not just the data bytes.
  EXPECT_EQ(ToHex(Rec.LastCustomReply), ToHex(reply));
  const TTransactionInfo& info = Rec.Events[0].Info;
  EXPECT_EQ(info.ID, id);
  EXPECT_EQ(info.UserData, &marker);
  EXPECT_EQ(info.Reply, srNormalReply);
  EXPECT_EQ(info.Address, 0x22);
}

TEST_F(ClientTest, PromiscuousCustomTransactionToAddressZeroLearnsWhoAnswered) {
  OpenConnection();
  Client.SetServerAddress(0);
  Client.InitCustomTransaction(0x11, {}, true);
  // With no data given, the query is only address, command and CRC.
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("00 11"))));
  PeerWrite(WithCRC(FromHex("07 11 02 07 FF")));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Rec.Events[0].Text, "Custom 11 promiscuous");
  EXPECT_EQ(Rec.Events[0].Info.Address, 7);
  EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
}

// Every case has the same reply from address 7 in its buffer, so only the flag and the outcome
// decide whether that address is taken. After an invalid frame or no reply, the buffer is not
// trusted and 0 stays.
TEST_F(ClientTest, CustomCompletionTakesTheRepliersAddressOnlyWhenPromiscuousAndAnswered) {
  const struct {
    bool Promiscuous;
    TServerReply Reply;
    uint8_t Address;
  } cases[] = {
      {true, srNormalReply, 7},     {true, srExceptionReply, 7}, {true, srUnmatchedReply, 7},
      {true, srInvalidFrame, 0},    {true, srNone, 0},           {false, srNormalReply, 0},
  };
  OpenConnection();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Promiscuous ? "promiscuous " : "") + std::to_string(c.Reply));
    Rec.Events.clear();
    // A standard command code: a custom transaction still skips its parser.
    auto t = Finished("03 00 00 00 01", c.Reply, 1, "07 03 02 00 05");
    t->Custom = true;
    t->Promiscuous = c.Promiscuous;
    // Overrides the address 1 set by Finished, so an untouched address can be told from the
    // replier's 7.
    t->Info.Address = 0;
    TCoreAccess::DoneTransaction(Client, *t);
    ASSERT_EQ(Rec.Events.size(), 2u);
    EXPECT_TRUE(Rec.Events[0].Text.starts_with("Custom 03"));
    EXPECT_EQ(Rec.Events[1].Text, "TransactionProcessed 03 custom");
    EXPECT_EQ(Rec.Events[0].Info.Address, c.Address);
    // Both events must show the same address, so it has to be replaced before the first of them is
    // raised.
    EXPECT_EQ(Rec.Events[1].Info.Address, c.Address);
  }
}

}  // namespace
}  // namespace quillon::test
