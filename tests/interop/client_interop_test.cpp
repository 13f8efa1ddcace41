// Our client against servers nobody here wrote: libmodbus's RTU server and pymodbus's serial
// server in RTU and ASCII, each on its own end of a socat-joined pseudo-terminal pair.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../line/client_events.h"
#include "connection_fixture.h"
#include "peer_runner.h"
#include "quillon/client.h"
#include "socat_pair.h"

using namespace quillon;
using namespace quillon::test;

namespace {

class ClientInterop : public ::testing::TestWithParam<TPeerKind> {
 protected:
  TSocatPair Pair;
  std::unique_ptr<TServerPeer> Peer;
  TModbusConnection Conn{nullptr};
  TModbusClient Client{nullptr};
  TClientRecorder Recorder{Client};

  void SetUp() override {
    Peer = std::make_unique<TServerPeer>(GetParam(), TPeerLine{Pair.PathA()});
    Conn.SetPortProperty(Pair.PathB());
    Conn.SetParity(psNone);
    Conn.SetTransmissionMode(GetParam() == TPeerKind::PymodbusAscii ? tmASCII : tmRTU);
    Conn.SetMinimumSilentInterval(GetParam() == TPeerKind::PymodbusAscii ? 50 : 10);
    Conn.SetReceiveTimeout(2000);
    Conn.SetEarlyFrameCompletion(EarlyFrameCompletionRequested());
    Client.SetConnection(&Conn);
    Conn.Open();
  }
  void TearDown() override { Conn.Close(); }

  // Issues one request and waits for its event; the event's text, or "<none>".
  std::string Ask(const std::function<void()>& Request) {
    const size_t before = Recorder.Events.size();
    Request();
    // The command's event, then OnTransactionProcessed.
    if (!WaitFor([&] { return Recorder.Events.size() >= before + 2; }, 10000)) return "<none>";
    const TRecordedEvent& e = Recorder.Events[before];
    if (e.Info.Reply == srExceptionReply) return "exception " + std::to_string(e.Info.ExceptionCode);
    if (e.Info.Reply != srNormalReply) return "outcome " + std::to_string(e.Info.Reply);
    return e.Text;
  }
};

}  // namespace

TEST_P(ClientInterop, BitAndRegisterCommands) {
  // Coil i is on when i % 3 == 0; discrete input i when i % 4 == 1; registers 1000 + i, 2000 + i.
  EXPECT_EQ(Ask([&] { Client.ReadCoils(0, 10); }), "CoilsRead 0 10 1001001001");
  EXPECT_EQ(Ask([&] { Client.ReadDiscreteInputs(1, 9); }), "DiscreteInputsRead 1 9 100010001");
  EXPECT_EQ(Ask([&] { Client.ReadHoldingRegisters(5, 3); }), "HoldingRegistersRead 5 3 03ED 03EE 03EF");
  EXPECT_EQ(Ask([&] { Client.ReadInputRegisters(98, 2); }), "InputRegistersRead 98 2 0832 0833");
  EXPECT_EQ(Ask([&] { Client.WriteSingleCoil(1, true); }), "SingleCoilWrite 1 1");
  EXPECT_EQ(Ask([&] { Client.WriteMultipleCoils(10, {true, true, false, true}); }),
            "MultipleCoilsWrite 10 4 1101");
  EXPECT_EQ(Ask([&] { Client.WriteSingleRegister(7, 0xBEEF); }), "SingleRegisterWrite 7 BEEF");
  EXPECT_EQ(Ask([&] { Client.WriteMultipleRegisters(20, {1, 2, 3}); }), "MultipleRegistersWrite 20 3 0001 0002 0003");
  EXPECT_EQ(Ask([&] { Client.ReadCoils(0, 14); }), "CoilsRead 0 14 11010010011101");
  EXPECT_EQ(Ask([&] { Client.ReadHoldingRegisters(7, 1); }), "HoldingRegistersRead 7 1 BEEF");
  // Absent items: exception 2 (illegal data address).
  EXPECT_EQ(Ask([&] { Client.ReadHoldingRegisters(99, 2); }), "exception 2");
  EXPECT_EQ(Ask([&] { Client.ReadCoils(100, 1); }), "exception 2");

  const auto map = Peer->Dump();
  ASSERT_TRUE(map.has_value()) << Peer->Transcript();
  EXPECT_EQ(map->HoldingRegisters[7], 0xBEEF);
  EXPECT_EQ(map->HoldingRegisters[21], 2);
  EXPECT_EQ(map->Coils[13], 1);
}

TEST_P(ClientInterop, MaskAndReadWriteRegisters) {
  // 1003 = 0x03EB; (0x03EB AND 0x00F2) OR (0x0025 AND NOT 0x00F2) = 0x00E2 | 0x0005 = 0x00E7
  const std::string mask = Ask([&] { Client.MaskWriteSingleRegister(3, 0x00F2, 0x0025); });
  if (mask == "exception 1") GTEST_SKIP() << "the peer does not serve mask write";
  EXPECT_EQ(mask, "SingleRegisterMaskWrite 3 00F2 0025");
  EXPECT_EQ(Ask([&] { Client.ReadHoldingRegisters(3, 1); }), "HoldingRegistersRead 3 1 00E7");
  const std::string rw = Ask([&] { Client.ReadWriteMultipleRegisters(30, 2, 31, {0x1111, 0x2222}); });
  // The write happens before the read.
  EXPECT_NE(rw.find("0406 1111"), std::string::npos) << rw;
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientInterop,
                         ::testing::Values(TPeerKind::Libmodbus, TPeerKind::PymodbusRtu, TPeerKind::PymodbusAscii),
                         [](const auto& info) { return std::string(PeerKindName(info.param)); });
