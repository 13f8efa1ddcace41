// The worker thread in client mode, seen from the other end of the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_fixture.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// The CRC bytes 84 0A are written out here, low byte first, so checks against this query do not
// depend on WithCRC. The rest is address 1, command 3, start 0, quantity 1.
const Bytes ReadOneQuery = FromHex("01 03 00 00 00 01 84 0A");
// Byte count 2, then 0x002A, which the tests expect back as the single register value 42.
const Bytes ReadOneReply = WithCRC(FromHex("01 03 02 00 2A"));

// Each handler appends to shared lists that the tests index by completion order. PeerRead does not
// run the main thread's queue, so a completion shows up here only after a wait that does, such as
// WaitDone.
class ClientMode : public ConnectionFixture {
 protected:
  TModbusClient Client{nullptr};
  std::vector<TTransactionInfo> Done;
  // Filled by register reads only. A custom transaction adds to Done but not here, so equal
  // indexes match only while a test makes no custom transactions.
  std::vector<TRegValues> Values;
  std::vector<std::string> Events;

  void SetUp() override {
    Client.SetConnection(&Conn);
    Client.OnHoldingRegistersRead = [this](TObject&, const TTransactionInfo& info, uint16_t, uint16_t,
                                           const TRegValues& v) {
      Done.push_back(info);
      Values.push_back(v);
      Events.push_back("done");
    };
    Client.OnCustomTransactionComplete = [this](TObject&, TModbusTransaction& t, uint8_t) {
      Done.push_back(t.Info);
      Events.push_back("custom");
    };
  }
  // Counts everything since Done was last cleared, and is also satisfied by more than n
  // completions.
  bool WaitDone(size_t n, int ms = 5000) {
    return WaitFor([&] { return Done.size() >= n; }, ms);
  }
};

}  // namespace

// The retry limit is the total number of sends, not the extra ones: with 3, the peer sees three
// identical queries and Retries ends at 3.
TEST_F(ClientMode, SilentServerGetsEveryAttempt) {
  OpenConnection();
  Conn.SetMaxRetries(3);
  Client.ReadHoldingRegisters(0, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PeerRead(), ReadOneQuery) << "attempt " << i;
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Done[0].Reply, srNone);
  EXPECT_EQ(Done[0].Retries, 3u);
  // A failed read still delivers a list of the requested length, filled with zero.
  EXPECT_EQ(Values[0], TRegValues{0});
  EXPECT_TRUE(PeerRead(400).empty());  // no fourth send
}

TEST_F(ClientMode, CorruptReplyIsRetried) {
  OpenConnection();
  Conn.SetMaxRetries(3);
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  Bytes bad = ReadOneReply;
  // Inverting the last CRC byte guarantees a mismatch while address, command and length stay
  // plausible, so the CRC check alone rejects the frame.
  bad.back() ^= 0xFF;
  PeerWrite(bad);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  PeerWrite(ReadOneReply);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Done[0].Reply, srNormalReply);
  // Two sends were used: the one answered badly and the one answered well.
  EXPECT_EQ(Done[0].Retries, 2u);
  EXPECT_EQ(Values[0], TRegValues{42});
}

// Each row feeds one raw reply to the same query. All but the last carry a valid CRC for their
// main part, so length, byte count and command decide the outcome. For example, byte count 4 with
// only 00 2A behind it is an invalid frame.
TEST_F(ClientMode, ReplyClassification) {
  struct Row {
    const char* name;
    Bytes reply;
    TServerReply expected;
    TServerException exception;
    // The raw code survives even when it has no named exception: 0x0B gives seUnknown but is still
    // reported as 11. Outcomes other than an exception reply expect 0.
    uint8_t code;
  };
  const Row rows[] = {
      {"exception", WithCRC(FromHex("01 83 02")), srExceptionReply, seIllegalDataAddress, 2},
      {"unknown exception code", WithCRC(FromHex("01 83 0B")), srExceptionReply, seUnknown, 11},
      {"0x83 longer than an exception reply", WithCRC(FromHex("01 83 02 00 2A")), srInvalidFrame, seUnknown, 0},
      // CRC(frame + CRC low byte) is 00 and the high byte: one trailing 0x00 passes the check.
      {"a trailing 0x00 after the CRC", WithCRC(FromHex("01 03 02 00 2A")) + Bytes{0}, srInvalidFrame, seUnknown, 0},
      {"an exception reply and a trailing 0x00", WithCRC(FromHex("01 83 02")) + Bytes{0}, srInvalidFrame, seUnknown,
       0},
      {"byte count beyond the data", WithCRC(FromHex("01 03 04 00 2A")), srInvalidFrame, seUnknown, 0},
      {"byte count short of the data", WithCRC(FromHex("01 03 02 00 2A 00 2B")), srInvalidFrame, seUnknown, 0},
      {"other command", WithCRC(FromHex("01 04 02 00 2A")), srUnmatchedReply, seUnknown, 0},
      {"too short", FromHex("01 03 02"), srInvalidFrame, seUnknown, 0},
  };
  OpenConnection();
  for (const auto& r : rows) {
    // Without this, WaitDone(1) would return at once on the previous row's result and Done[0]
    // would be stale.
    Done.clear();
    Client.ReadHoldingRegisters(0, 1);
    EXPECT_EQ(PeerRead(), ReadOneQuery) << r.name;
    PeerWrite(r.reply);
    ASSERT_TRUE(WaitDone(1)) << r.name;
    EXPECT_EQ(Done[0].Reply, r.expected) << r.name;
    EXPECT_EQ(Done[0].Exception, r.exception) << r.name;
    EXPECT_EQ(Done[0].ExceptionCode, r.code) << r.name;
    EXPECT_EQ(Done[0].Retries, 1u) << r.name;
  }
}

TEST_F(ClientMode, OtherServersRepliesAreSkippedWithoutResending) {
  OpenConnection();
  // Two sends are allowed so that a wrong resend would be visible: Retries would then read 2
  // instead of 1.
  Conn.SetMaxRetries(2);
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  PeerWrite(WithCRC(FromHex("02 03 02 00 07")));
  Settle(200);  // a separate frame on the line
  PeerWrite(ReadOneReply);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Done[0].Reply, srNormalReply);
  EXPECT_EQ(Done[0].Retries, 1u);
  EXPECT_EQ(Values[0], TRegValues{42});
}

// Address 0 normally means a broadcast that expects no answer. The promiscuous flag makes the
// worker wait for a reply, accept it from address 7 and report that address in place of 0.
TEST_F(ClientMode, PromiscuousCustomTransactionTakesAnyAddress) {
  OpenConnection();
  Client.SetServerAddress(0);
  Client.InitCustomTransaction(0x03, FromHex("00 00 00 01"), true);
  EXPECT_EQ(PeerRead(), WithCRC(FromHex("00 03 00 00 00 01")));
  PeerWrite(WithCRC(FromHex("07 03 02 00 2A")));
  ASSERT_TRUE(WaitDone(1));
  // Command 3 is a standard read, yet the result arrives through the custom event and not through
  // OnHoldingRegistersRead.
  EXPECT_EQ(Events[0], "custom");
  EXPECT_EQ(Done[0].Reply, srNormalReply);
  EXPECT_EQ(Done[0].Address, 7);
}

TEST_F(ClientMode, EchoedQueryIsStripped) {
  OpenConnection();
  Conn.SetEchoQueryBeforeReply(true);
  // Echo alone, then the reply in a read of its own.
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  PeerWrite(ReadOneQuery);
  // The pause makes the worker receive the echo by itself, so it must go on waiting for the reply
  // after stripping it.
  Settle(60);
  PeerWrite(ReadOneReply);
  // Echo and reply in one read.
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  Bytes both = ReadOneQuery;
  both.insert(both.end(), ReadOneReply.begin(), ReadOneReply.end());
  PeerWrite(both);
  // No echo at all.
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  PeerWrite(ReadOneReply);
  // No wait is needed between the three requests: each PeerRead returns the next query only after
  // the worker has finished the transaction before it.
  ASSERT_TRUE(WaitDone(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Done[i].Reply, srNormalReply) << i;
    EXPECT_EQ(Values[i], TRegValues{42}) << i;
  }
}

TEST_F(ClientMode, QueueIsServedInOrderAndEventsComeInPostingOrder) {
  OpenConnection();
  Conn.OnFrameSend = [this](TObject&, const TFrameData& d) { Events.push_back("send " + ToHex(d)); };
  Conn.OnFrameReceive = [this](TObject&, const TFrameData& d) { Events.push_back("recv " + ToHex(d)); };
  std::vector<uint32_t> ids;
  for (uint16_t start : {0, 1, 2}) ids.push_back(Client.ReadHoldingRegisters(start, 1));
  const int32_t pending = Conn.CountPendingTransactions(nullptr);  // one may already be under way
  EXPECT_TRUE(pending == 2 || pending == 3) << pending;
  for (uint16_t start : {0, 1, 2}) {
    const Bytes query = PeerRead();
    // Stops the test before query[3] could be read out of range. Bytes 2 and 3 hold the start
    // address, so byte 3 is its low half.
    ASSERT_EQ(query.size(), 8u);
    EXPECT_EQ(query[3], start);
    PeerWrite(WithCRC(FromHex("01 03 02 00") + Bytes{static_cast<uint8_t>(start)}));
  }
  ASSERT_TRUE(WaitDone(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Done[i].ID, ids[i]);
    EXPECT_EQ(Values[i], TRegValues{static_cast<uint16_t>(i)});
    // Every transaction contributes three entries in a row. For i = 1 these are Events[3] for the
    // send, Events[4] for the receive and Events[5] for the completion.
    EXPECT_EQ(Events[3 * i].substr(0, 4), "send");
    EXPECT_EQ(Events[3 * i + 1].substr(0, 4), "recv");
    EXPECT_EQ(Events[3 * i + 2], "done");
  }
}

TEST_F(ClientMode, BroadcastIsWrittenOnceAndNeverReported) {
  OpenConnection();
  int processed = 0;
  Client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo&, uint8_t, bool) { ++processed; };
  Client.OnSingleRegisterWrite = [&](TObject&, const TTransactionInfo&, uint16_t, uint16_t) { ++processed; };
  Conn.SetTurnaroundDelay(100);  // keeps the two frames apart on the line
  Client.SetServerAddress(0);
  Client.WriteSingleRegister(5, 0x1234);
  // Queued on the connection itself with no client, to show that such a request to address 0 is
  // also written once and then dropped from the queue.
  Conn.WriteSingleCoil(3, true, nullptr);
  EXPECT_EQ(PeerRead(), WithCRC(FromHex("00 06 00 05 12 34")));
  EXPECT_EQ(PeerRead(), WithCRC(FromHex("00 05 00 03 FF 00")));
  // Gives a wrongly posted event time to be delivered before the counter is checked.
  Settle(200);
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 0);
}

TEST_F(ClientMode, ClosingDuringATransactionReportsNothing) {
  OpenConnection();
  Conn.SetReceiveTimeout(10000);
  Conn.SetMaxRetries(5);
  Client.ReadHoldingRegisters(0, 1);
  Client.ReadHoldingRegisters(1, 1);
  // Reading the query proves that the first transaction is under way, while the second is still
  // queued. Closing must silence both.
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  Conn.Close();  // must not wait out the receive timeout
  EXPECT_FALSE(Conn.GetActive());
  Settle(100);
  EXPECT_TRUE(Done.empty());
}

TEST_F(ClientMode, ChangingTheServerAddressDropsQueuedAndUnderWayRequests) {
  OpenConnection();
  Client.ReadHoldingRegisters(0, 1);
  Client.ReadHoldingRegisters(1, 1);
  Client.ReadHoldingRegisters(2, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);  // the first is under way
  Client.SetServerAddress(1);           // same address: nothing discarded
  // Three were requested and one has left the queue, so two are counted.
  EXPECT_EQ(Conn.CountPendingTransactions(&Client), 2);
  Client.SetServerAddress(2);
  EXPECT_EQ(Conn.CountPendingTransactions(nullptr), 0);
  PeerWrite(ReadOneReply);
  Settle(200);
  EXPECT_TRUE(Done.empty());  // completed on the line, but for another address
  EXPECT_TRUE(PeerRead(400).empty());
}

TEST_F(ClientMode, AFailingFrameHandlerDoesNotStopLaterNotifications) {
  OpenConnection();
  int reported = 0;
  auto previous = SetApplicationExceptionHandler([&](std::exception_ptr) { ++reported; });
  Conn.OnFrameReceive = [](TObject&, const TFrameData&) { throw std::runtime_error("handler failed"); };
  Client.ReadHoldingRegisters(0, 1);
  PeerRead();
  PeerWrite(ReadOneReply);
  const bool done = WaitDone(1);
  // Restored before any assertion that can leave the test, because the handler refers to the local
  // counter.
  SetApplicationExceptionHandler(previous);
  ASSERT_TRUE(done);
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(Conn.GetActive());
}

TEST_F(ClientMode, WorkerErrorClosesTheConnectionThroughTheFatalEvent) {
  // A worker-thread event is taken as it is when the port opens.
  Conn.OnPreprocessIncomingFrame = [](TObject&, uint8_t*, int32_t, int32_t&) {
    throw std::runtime_error("preprocessing failed");
  };
  OpenConnection();
  std::string fatal;
  int afterClose = 0;
  // Throwing here checks that a failing fatal handler does not keep the connection from closing.
  Conn.OnFatalThreadException = [&](TObject&, const std::exception& e) {
    fatal = e.what();
    throw std::runtime_error("the handler fails too");
  };
  Conn.OnAfterClose = [&](TObject&) { ++afterClose; };
  auto previous = SetApplicationExceptionHandler([](std::exception_ptr) {});
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  const bool closed = WaitFor([&] { return !Conn.GetActive(); });
  SetApplicationExceptionHandler(previous);
  ASSERT_TRUE(closed);
  EXPECT_EQ(fatal, "preprocessing failed");
  EXPECT_EQ(afterClose, 1);
  EXPECT_TRUE(Done.empty());

  // It can be opened again.
  Conn.OnPreprocessIncomingFrame = nullptr;
  Conn.Open();
  Client.ReadHoldingRegisters(0, 1);
  EXPECT_EQ(PeerRead(), ReadOneQuery);
  PeerWrite(ReadOneReply);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Done[0].Reply, srNormalReply);
}
