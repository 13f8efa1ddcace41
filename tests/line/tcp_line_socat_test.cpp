// TCP lines through socat as the serial device server, joining a pseudo-terminal to a loopback
// port: client and server on either end, and a monitor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "quillon/data_image.h"
#include "quillon/server.h"
#include "serial_device.h"
#include "socat_pair.h"
#include "tcp_client_side.h"

using namespace quillon;
using namespace quillon::detail;
using namespace quillon::test;

namespace {

// Server 1 answers from an image: holding registers 0-9 (100 + address, writable), coils 0-7
// (0-3 on, writable), input registers 0-1.
struct TImageServer {
  // Conn and Image come before Server, which is given pointers to both: members are destroyed in
  // reverse order, so Server goes first.
  TModbusConnection Conn{nullptr};
  TModbusDataImage Image{nullptr};
  TModbusServer Server{nullptr};
  // Sets everything up but leaves the port closed; the test calls Conn.Open() itself.
  explicit TImageServer(const std::string& Port) {
    Image.AddRange(ditHoldingRegisters, 0, 10, true);
    // Register 4 holds 104, for example, which a client reads as 0068.
    for (uint16_t a = 0; a < 10; ++a) Image.SetValue(ditHoldingRegisters, a, static_cast<uint16_t>(100 + a));
    Image.AddRange(ditCoils, 0, 4, true, 1);
    Image.AddRange(ditCoils, 4, 4, true, 0);
    Image.AddRange(ditInputRegisters, 0, 2);
    Image.SetValues(ditInputRegisters, 0, {0x1234, 0xABCD});
    Server.SetAddress(1);
    Server.SetDataImage(&Image);
    Server.SetConnection(&Conn);
    Conn.SetConnectionMode(cmServer);
    Conn.SetPortProperty(Port);
    Conn.SetMinimumSilentInterval(10);
  }
};

// What RunExchanges must yield, entry by entry in the order of its requests. Later entries depend
// on earlier writes: register 5 reads BEEF only after the write, and coils 4-7 turn from 0000 to
// 0010 once coil 6 is set.
const std::vector<std::string> kExchanges = {
    "HoldingRegistersRead 0 3 0064 0065 0066", "SingleRegisterWrite 5 BEEF", "HoldingRegistersRead 4 2 0068 BEEF",
    "CoilsRead 0 8 11110000",                  "SingleCoilWrite 6 1",       "CoilsRead 4 4 0010",
    "InputRegistersRead 0 2 1234 ABCD",
};

// The writes change the server's image, so a second run against the same server would not give
// kExchanges again.
std::vector<std::string> RunExchanges(TClientSide& Side) {
  TModbusClient& c = Side.Client;
  return Side.Run({
      [&] { c.ReadHoldingRegisters(0, 3); },
      [&] { c.WriteSingleRegister(5, 0xBEEF); },
      [&] { c.ReadHoldingRegisters(4, 2); },
      [&] { c.ReadCoils(0, 8); },
      [&] { c.WriteSingleCoil(6, true); },
      [&] { c.ReadCoils(4, 4); },
      [&] { c.ReadInputRegisters(0, 2); },
  });
}

// Which end of the device server each side sits on.
class TcpLineThroughDeviceServer : public ::testing::TestWithParam<bool> {};

// True puts the client on the TCP end and the server on the pseudo-terminal, false the reverse;
// the expected exchanges are the same.
TEST_P(TcpLineThroughDeviceServer, ClientAndServerAgree) {
  const bool clientOnTcp = GetParam();
  TSocatTcpLine line;
  TImageServer server(clientOnTcp ? line.PtyPath() : line.Url());
  TClientSide client(clientOnTcp ? line.Url() : line.PtyPath());
  server.Conn.Open();
  client.Conn.Open();
  EXPECT_EQ(RunExchanges(client), kExchanges);
  client.Conn.Close();
  server.Conn.Close();
}

INSTANTIATE_TEST_SUITE_P(Ends, TcpLineThroughDeviceServer, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "ClientOnTcp" : "ServerOnTcp"; });

TEST(TcpLine, AMonitorHearsTheFramesOfTheLine) {
  TSocatTcpLine line;
  TModbusConnection monitor(nullptr);
  monitor.SetConnectionMode(cmMonitor);
  monitor.SetPortProperty(line.Url());
  std::vector<std::string> heard;
  // Address is shown in decimal, the command and data in hex. Data is the payload alone, without
  // address, command or CRC.
  monitor.OnInspectCapturedFrame = [&](TObject&, uint8_t Address, uint8_t Command, const TFrameData& Data) {
    heard.push_back(std::to_string(Address) + " " + HexByte(Command) + " " + ToHex(Data));
  };
  // Listening starts before the test writes anything, so the first frame cannot be missed.
  monitor.Open();
  // The test is the serial line's other devices: a query and its reply, one write, back to back.
  TSerialDevice wire;
  wire.Open(line.PtyPath());
  TLineSettings settings;
  settings.Parity = psNone;
  wire.Configure(settings);
  wire.SetTimeouts({20, 2000, 2000, 0});
  // The 8, 9 and 8 bytes go out as one block of 25 with no silence in between, so pauses cannot
  // tell the monitor where a frame ends. The last frame is for another server, address 2, and must
  // be reported too.
  const Bytes frames = WithCRC(FromHex("01 03 00 00 00 02")) + WithCRC(FromHex("01 03 04 00 0A 00 0B")) +
                       WithCRC(FromHex("02 06 00 07 12 34"));
  ASSERT_EQ(wire.Write(frames.data(), static_cast<int32_t>(frames.size())), static_cast<int32_t>(frames.size()));
  ASSERT_TRUE(WaitFor([&] { return heard.size() >= 3; }, 5000)) << heard.size();
  EXPECT_EQ(heard, (std::vector<std::string>{"1 03 00 00 00 02", "1 03 04 00 0A 00 0B", "2 06 00 07 12 34"}));
  monitor.Close();
}

}  // namespace
