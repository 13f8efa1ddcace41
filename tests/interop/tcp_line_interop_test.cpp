// Our client on a TCP line (tcp://) against pymodbus's RTU-over-TCP server, as against a serial
// device server with a pymodbus device behind it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../line/client_events.h"
#include "connection_fixture.h"
#include "peer_runner.h"
#include "quillon/client.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// Sends requests over TCP to a pymodbus server and checks the event the client records, the write
// the peer reports and the values later reads return. The peer starts first because its port goes
// into the connection's address. Requests run one at a time through ask, and their order matters:
// the last two reads see earlier writes.
TEST(TcpLineInterop, PymodbusRtuOverTcpServesOurClient) {
  TPeerLine line;
  line.OverTcp = true;
  TServerPeer peer(TPeerKind::PymodbusRtu, line);
  ASSERT_GT(peer.TcpPort(), 0) << peer.Transcript();
  TModbusConnection conn(nullptr);
  TModbusClient client(nullptr);
  TClientRecorder recorder(client);
  conn.SetPortProperty("tcp://127.0.0.1:" + std::to_string(peer.TcpPort()));
  conn.SetReceiveTimeout(2000);
  client.SetConnection(&conn);
  conn.Open();
  const auto ask = [&](const std::function<void()>& Request) -> std::string {
    const size_t before = recorder.Events.size();
    Request();
    // Waiting for both new events, though only the first is read, keeps a late second one from
    // being taken for the next request's.
    if (!WaitFor([&] { return recorder.Events.size() >= before + 2; }, 10000)) return "<none>";
    const TRecordedEvent& e = recorder.Events[before];
    return e.Info.Reply == srNormalReply ? e.Text : "outcome " + std::to_string(e.Info.Reply);
  };
  // Coil i is on when i % 3 == 0; registers 1000 + i, 2000 + i.
  EXPECT_EQ(ask([&] { client.ReadHoldingRegisters(5, 3); }), "HoldingRegistersRead 5 3 03ED 03EE 03EF");
  // 2000 + 98 = 2098, which is 0832 in hex.
  EXPECT_EQ(ask([&] { client.ReadInputRegisters(98, 2); }), "InputRegistersRead 98 2 0832 0833");
  EXPECT_EQ(ask([&] { client.ReadCoils(0, 10); }), "CoilsRead 0 10 1001001001");
  EXPECT_EQ(ask([&] { client.WriteSingleRegister(7, 0xBEEF); }), "SingleRegisterWrite 7 BEEF");
  EXPECT_EQ(peer.NextWrite(), "WROTE hr 7 1 48879");
  EXPECT_EQ(ask([&] { client.WriteMultipleRegisters(20, {1, 2, 3}); }), "MultipleRegistersWrite 20 3 0001 0002 0003");
  EXPECT_EQ(peer.NextWrite(), "WROTE hr 20 3 1 2 3");
  EXPECT_EQ(ask([&] { client.WriteSingleCoil(1, true); }), "SingleCoilWrite 1 1");
  EXPECT_EQ(peer.NextWrite(), "WROTE coils 1 1 1");
  // Coil 1 was off in the first read (100...) and the write turned it on, hence 110.
  EXPECT_EQ(ask([&] { client.ReadCoils(0, 3); }), "CoilsRead 0 3 110");
  EXPECT_EQ(ask([&] { client.ReadHoldingRegisters(20, 3); }), "HoldingRegistersRead 20 3 0001 0002 0003");
  conn.Close();
}

}  // namespace
