// Diagnostics, identification and file records against pymodbus's serial server.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../line/client_events.h"
#include "connection_fixture.h"
#include "peer_runner.h"
#include "quillon/client.h"
#include "quillon/file_records.h"
#include "socat_pair.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// Joins a pymodbus server and our client over one pseudo-terminal pair. Tests send requests
// through Ask and pick up the decoded data in handlers they install on Client themselves.
class DiagnosticsInterop : public ::testing::TestWithParam<TPeerKind> {
 protected:
  // Members are destroyed in reverse order, so the client, the connection and the peer process are
  // gone before the pair they use. Keep Pair first.
  TSocatPair Pair;
  std::unique_ptr<TServerPeer> Peer;
  TModbusConnection Conn{nullptr};
  TModbusClient Client{nullptr};
  std::vector<std::string> Events;
  std::vector<TTransactionInfo> Infos;

  void SetUp() override {
    // The constructor returns only once the server has reported that it is ready, so no request
    // can reach the line too early.
    Peer = std::make_unique<TServerPeer>(GetParam(), TPeerLine{Pair.PathA()});
    Conn.SetPortProperty(Pair.PathB());
    Conn.SetParity(psNone);
    // Must agree with the framer that the peer is started with for the same parameter.
    Conn.SetTransmissionMode(GetParam() == TPeerKind::PymodbusAscii ? tmASCII : tmRTU);
    Conn.SetMinimumSilentInterval(GetParam() == TPeerKind::PymodbusAscii ? 50 : 10);
    Conn.SetReceiveTimeout(2000);
    Conn.SetEarlyFrameCompletion(EarlyFrameCompletionRequested());
    Client.SetConnection(&Conn);
    // Ask relies on this handler: one more entry in Infos means that the transaction has ended.
    Client.OnTransactionProcessed = [this](TObject&, const TTransactionInfo& info, uint8_t, bool) {
      Infos.push_back(info);
    };
    Conn.Open();
  }
  void TearDown() override { Conn.Close(); }

  // Notes how many transactions have ended, issues the request and waits for one more. On a
  // timeout the test is marked as failed but goes on with a default-constructed result.
  TTransactionInfo Ask(const std::function<void()>& Request) {
    const size_t before = Infos.size();
    Request();
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(WaitFor([&] { return Infos.size() > before; }, 10000));
    return Infos.size() > before ? Infos.back() : TTransactionInfo{};
  }
};

}  // namespace

TEST_P(DiagnosticsInterop, ExceptionStatusDiagnosticsAndServerID) {
  TExceptionStatusValues status;
  Client.OnExceptionStatusRead = [&](TObject&, const TTransactionInfo&, const TExceptionStatusValues& v) { status = v; };
  EXPECT_EQ(Ask([&] { Client.ReadExceptionStatus(); }).Reply, srNormalReply);
  // The reply carries a single status byte, which makes eight values.
  EXPECT_EQ(status.size(), 8u);

  // Starts with a value other than the first action asked for, so the first comparison cannot pass
  // unless the handler ran. When the loop reaches this same action, the variable holds the one
  // before it.
  TDiagnosticAction action = daClearOverrunCounterAndFlag;
  uint16_t result = 0xFFFF;
  Client.OnDiagnostics = [&](TObject&, const TTransactionInfo&, TDiagnosticAction a, uint16_t r) {
    action = a;
    result = r;
  };
  // Every action here must be answered. Force Listen Only Mode is not among them, as the Modbus
  // standard gives it no response and Ask would wait in vain.
  const TDiagnosticAction answered[] = {daReturnQueryData,
                                        daRestartCommsOption,
                                        daReturnDiagnosticRegister,
                                        daClearCountersAndDiagnosticRegister,
                                        daReturnBusMessageCount,
                                        daReturnBusCommErrorCount,
                                        daReturnBusExceptionErrorCount,
                                        daReturnServerMessageCount,
                                        daReturnServerNoReplyCount,
                                        daReturnServerNegativeAcknowledgeCount,
                                        daReturnServerBusyCount,
                                        daReturnBusCharacterOverrunCount,
                                        daClearOverrunCounterAndFlag};
  for (TDiagnosticAction a : answered) {
    const TTransactionInfo info = Ask([&] { Client.Diagnostics(a); });
    EXPECT_EQ(info.Reply, srNormalReply) << "action " << a;
    // Checks that the reply was reported under the action that was requested.
    EXPECT_EQ(action, a);
  }
  // pymodbus keeps no counters (every count reads 0), so only the shape of the answer is checked.

  TServerIdentificationData id;
  // No list has size -1, so the final comparison also fails when the handler was never called.
  int32_t count = -1;
  Client.OnServerIdentificationReport = [&](TObject&, const TTransactionInfo&, int32_t n,
                                            const TServerIdentificationData& d) {
    count = n;
    id = d;
  };
  EXPECT_EQ(Ask([&] { Client.ReportServerID(); }).Reply, srNormalReply);
  EXPECT_EQ(count, static_cast<int32_t>(id.size()));
}

// Writes records to two files in one request, then reads back from the first of them.
TEST_P(DiagnosticsInterop, FileRecords) {
  TModbusFileRecordList write;
  write.Add(4, 1, TRegValues{0x0102, 0x0304});
  write.Add(3, 9, TRegValues{0xAAAA});
  const TTransactionInfo w = Ask([&] { Client.WriteFileRecord(write); });
  TModbusFileRecordList read;
  read.Add(4, 1, 2);
  std::vector<std::string> records;
  Client.OnFileRecordRead = [&](TObject&, const TTransactionInfo&, TModbusFileRecordList& list) {
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TModbusFileRecord& r = list.GetItem(i);
      // The text starts with file and register, so the record written first would begin with
      // "4:1".
      records.push_back(std::to_string(r.GetFileID()) + ":" + std::to_string(r.GetStartReg()) + RegText(r.GetRegValues()));
    }
  };
  const TTransactionInfo r = Ask([&] { Client.ReadFileRecord(read); });
  // pymodbus 3.0 answers both commands but keeps no files: whatever it says must be a
  // well-formed outcome, never a transport failure.
  EXPECT_GT(w.Reply, srUnexpectedReply);
  // This compares positions in the reply enumeration; reordering its values changes what the test
  // accepts.
  EXPECT_GT(r.Reply, srUnexpectedReply);
  // Several outcomes pass, so the actual ones are kept in the test report.
  RecordProperty("write_outcome", w.Reply);
  RecordProperty("read_outcome", r.Reply);
  // Records can be expected only after a normal reply; one was requested, so one must come back.
  if (r.Reply == srNormalReply) {
    ASSERT_EQ(records.size(), 1u);
  }
}

// The generator puts the peer's name in the test name, as in
// Pymodbus/DiagnosticsInterop.FileRecords/PymodbusAscii.
INSTANTIATE_TEST_SUITE_P(Pymodbus, DiagnosticsInterop,
                         ::testing::Values(TPeerKind::PymodbusRtu, TPeerKind::PymodbusAscii),
                         [](const auto& info) { return std::string(PeerKindName(info.param)); });
