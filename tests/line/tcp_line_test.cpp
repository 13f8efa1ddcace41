// TCP lines (tcp://HOST:PORT): port names, connecting, every mode through a serial device server
// (socat joining a pseudo-terminal to a loopback port), a far side that closes, and replies that
// arrive in pieces. Loopback only.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "hex.h"
#include "quillon/client.h"
#include "quillon/data_image.h"
#include "quillon/messages.h"
#include "quillon/server.h"
#include "serial_device.h"
#include "socat_pair.h"
#include "tcp_address.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::detail;
using namespace quillon::test;

namespace {

const std::string OpenFailed = QuillonMessage(SCouldNotOpenSerialPort);

struct TNameCase {
  const char* Name;
  const char* Host;  // nullptr: refused, Reason says why
  uint16_t Port;
  const char* Reason;
};

void PrintTo(const TNameCase& C, std::ostream* Os) { *Os << C.Name; }

const TNameCase kNames[] = {
    {"tcp://192.168.1.20:4001", "192.168.1.20", 4001, ""},
    {"tcp://[::1]:4001", "::1", 4001, ""},
    {"tcp://[fe80::1%eth0]:502", "fe80::1%eth0", 502, ""},
    {"tcp://localhost:65535", "localhost", 65535, ""},
    {"tcp://moxa-1.plant_a:1", "moxa-1.plant_a", 1, ""},
    {"tcp://", nullptr, 0, "no host and port"},
    {"tcp://host", nullptr, 0, "no port number"},
    {"tcp://host:", nullptr, 0, "no port number"},
    {"tcp://:4001", nullptr, 0, "no host"},
    {"tcp://[]:4001", nullptr, 0, "no host"},
    {"tcp://host:0", nullptr, 0, "port 0 is out of range"},
    {"tcp://host:65536", nullptr, 0, "port 65536 is out of range"},
    {"tcp://host:99999999999", nullptr, 0, "out of range"},
    {"tcp://host:40x1", nullptr, 0, "port '40x1' is not a number"},
    {"tcp://host:-1", nullptr, 0, "not a number"},
    {"tcp://::1:4001", nullptr, 0, "IPv6 address goes in brackets"},
    {"tcp://[::1:4001", nullptr, 0, "unclosed '['"},
    {"tcp://[::1]4001", nullptr, 0, "no port number"},
    {"tcp://ho st:4001", nullptr, 0, "host 'ho st' is not a valid name"},
    {"tcp://host/x:4001", nullptr, 0, "is not a valid name"},
};

class TcpPortName : public ::testing::TestWithParam<TNameCase> {};

TEST_P(TcpPortName, ParsesOrOpensWithTheReason) {
  const TNameCase& c = GetParam();
  EXPECT_TRUE(IsTcpPort(c.Name));
  if (c.Host) {
    const TTcpAddress a = ParseTcpPort(c.Name);
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
    return;
  }
  EXPECT_THROW(ParseTcpPort(c.Name), std::invalid_argument);
  TSerialDevice device;
  try {
    device.Open(c.Name);
    FAIL() << "opened";
  } catch (const EQuillonError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(OpenFailed + ": " + c.Name + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
  }
  EXPECT_FALSE(device.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, TcpPortName, ::testing::ValuesIn(kNames), [](const auto& Info) {
  return "Case" + std::to_string(Info.index);
});

TEST(TcpPortNameOther, DeviceNamesAreNoTcpLines) {
  for (const char* name : {"ttyUSB0", "/dev/ttyUSB0", "./tcp://x:1", "TCP", "tcp:/x:1"}) EXPECT_FALSE(IsTcpPort(name)) << name;
}

// A listening socket on the loopback address, as a device server whose behaviour the test
// scripts byte by byte. Every wait is bounded.
class TTcpPeer {
 public:
  TTcpPeer() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 1) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no listening socket");
    FPort = ntohs(a.sin_port);
  }
  ~TTcpPeer() {
    CloseConnection();
    ::close(FListen);
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

  bool Accept() {
    pollfd p{FListen, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    FConn = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    return FConn >= 0;
  }
  Bytes Read(size_t Count) {
    Bytes data;
    while (data.size() < Count) {
      pollfd p{FConn, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      uint8_t chunk[256];
      const ssize_t n = ::read(FConn, chunk, std::min(sizeof chunk, Count - data.size()));
      if (n <= 0) break;
      data.insert(data.end(), chunk, chunk + n);
    }
    return data;
  }
  void Write(const Bytes& Data) { ASSERT_EQ(::write(FConn, Data.data(), Data.size()), static_cast<ssize_t>(Data.size())); }
  void CloseConnection() {
    if (FConn >= 0) ::close(FConn);
    FConn = -1;
  }

 private:
  int FListen = -1;
  int FConn = -1;
  uint16_t FPort = 0;
};

TEST(TcpLine, NothingListeningIsAClearOpenFailure) {
  // A port bound but not listening refuses connections, and stays nobody else's meanwhile.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string port = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(port);
  try {
    conn.Open();
    ADD_FAILURE() << "opened";
  } catch (const EQuillonError& e) {
    EXPECT_EQ(std::string(e.what()), OpenFailed + ": " + port + ": " + std::strerror(ECONNREFUSED));
  }
  EXPECT_FALSE(conn.GetActive());
  ::close(fd);
}

TEST(TcpLine, TheDeviceServersLineIsNotOurs) {
  TTcpPeer peer;
  TSerialDevice device;
  device.Open(peer.Url());
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(device.FramesByLength());
  // Any settings are taken and nothing is ever restored; modem lines are absent as on a pty.
  TLineSettings settings;
  settings.BaudRate = 1200;
  settings.DataBits = db7;
  settings.Parity = psOdd;
  device.Configure(settings);
  EXPECT_FALSE(device.RestoreLineSettings());
  try {
    device.SetRTS(true);
    ADD_FAILURE() << "RTS set";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::inappropriate_io_control_operation);
  }
  settings.FlowControl = fcRtsToggle;
  EXPECT_THROW(device.Configure(settings), EQuillonError);
  try {
    device.SetRS485({rmRtsOnSend, 0, 0});
    ADD_FAILURE() << "RS-485 accepted";
  } catch (const EQuillonError& e) {
    EXPECT_NE(std::string(e.what()).find("RS-485 mode refused: a TCP line has no RS-485 driver"), std::string::npos)
        << e.what();
  }
  // A purge drains what the socket holds; the next read has only what came after it.
  peer.Write({1, 2, 3});
  pollfd arrived{static_cast<int>(device.GetHandle()), POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 5000), 1);
  device.Purge(true, true);
  peer.Write({4});
  device.SetTimeouts({20, 2000, 2000, 0});
  uint8_t buffer[8];
  ASSERT_EQ(device.Read(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 4);
  // The peer closing is a hang-up, as of a device that vanished.
  peer.CloseConnection();
  try {
    device.Read(buffer, sizeof buffer);
    ADD_FAILURE() << "read went on";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
  // Writing on: the first write may still go out (the peer's reset answers it), a later one
  // fails as on a vanished device, and without SIGPIPE.
  std::optional<std::error_code> writeError;
  for (int i = 0; i < 100 && !writeError; ++i) {
    try {
      device.Write(buffer, 1);
      std::this_thread::sleep_for(10ms);
    } catch (const std::system_error& e) {
      writeError = e.code();
    }
  }
  EXPECT_EQ(writeError, std::make_error_code(std::errc::io_error));
  device.Close();
  EXPECT_FALSE(device.FramesByLength());
}

// Server 1 answers from an image: holding registers 0-9 (100 + address, writable), coils 0-7
// (0-3 on, writable), input registers 0-1.
struct TImageServer {
  TModbusConnection Conn{nullptr};
  TModbusDataImage Image{nullptr};
  TModbusServer Server{nullptr};
  explicit TImageServer(const std::string& Port) {
    Image.AddRange(ditHoldingRegisters, 0, 10, true);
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

struct TClientSide {
  TModbusConnection Conn{nullptr};
  TModbusClient Client{nullptr};
  TClientRecorder Events{Client};
  explicit TClientSide(const std::string& Port) {
    Conn.SetPortProperty(Port);
    Conn.SetReceiveTimeout(2000);
    Conn.SetMinimumSilentInterval(10);
    Client.SetConnection(&Conn);
    Client.SetServerAddress(1);
  }
  // Runs the requests one after the other, and gives what each came to.
  std::vector<std::string> Run(const std::vector<std::function<void()>>& Requests) {
    for (const auto& request : Requests) {
      const size_t before = Events.Events.size();
      request();
      // Each request ends in its own event and then TransactionProcessed.
      if (!WaitFor([&] { return Events.Events.size() >= before + 2; }, 8000)) break;
    }
    std::vector<std::string> done;
    for (const auto& e : Events.Events)
      if (e.Text.rfind("TransactionProcessed", 0) != 0)
        done.push_back(e.Text + (e.Info.Reply == srNormalReply ? "" : " (reply " + std::to_string(e.Info.Reply) + ")"));
    return done;
  }
};

const std::vector<std::string> kExchanges = {
    "HoldingRegistersRead 0 3 0064 0065 0066", "SingleRegisterWrite 5 BEEF", "HoldingRegistersRead 4 2 0068 BEEF",
    "CoilsRead 0 8 11110000",                  "SingleCoilWrite 6 1",       "CoilsRead 4 4 0010",
    "InputRegistersRead 0 2 1234 ABCD",
};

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

// An application that connects by itself (without waiting, on its own event loop) hands the
// connection its socket; one it cannot open on is closed all the same.
TEST(TcpLine, OpensOnASocketTheApplicationConnected) {
  TSocatTcpLine line;
  TImageServer server(line.PtyPath());
  server.Conn.Open();
  TClientSide client(line.Url());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(line.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  client.Conn.OpenConnected(fd);
  EXPECT_EQ(RunExchanges(client), kExchanges);
  client.Conn.Close();
  server.Conn.Close();

  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  TModbusConnection refused(nullptr);
  refused.SetPortProperty("tcp://127.0.0.1:1");
  try {
    refused.OpenConnected(pipeEnds[0]);
    FAIL() << "opened on a pipe";
  } catch (const EQuillonError& e) {
    EXPECT_EQ(std::string(e.what()), OpenFailed + ": tcp://127.0.0.1:1: not a connected TCP socket");
  }
  EXPECT_FALSE(refused.GetActive());
  // The read end was closed: the write end has no reader left.
  pollfd p{pipeEnds[1], POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & POLLERR, 0);
  close(pipeEnds[1]);
}

TEST(TcpLine, AMonitorHearsTheFramesOfTheLine) {
  TSocatTcpLine line;
  TModbusConnection monitor(nullptr);
  monitor.SetConnectionMode(cmMonitor);
  monitor.SetPortProperty(line.Url());
  std::vector<std::string> heard;
  monitor.OnInspectCapturedFrame = [&](TObject&, uint8_t Address, uint8_t Command, const TFrameData& Data) {
    heard.push_back(std::to_string(Address) + " " + HexByte(Command) + " " + ToHex(Data));
  };
  monitor.Open();
  // The test is the serial line's other devices: a query and its reply, one write, back to back.
  TSerialDevice wire;
  wire.Open(line.PtyPath());
  TLineSettings settings;
  settings.Parity = psNone;
  wire.Configure(settings);
  wire.SetTimeouts({20, 2000, 2000, 0});
  const Bytes frames = WithCRC(FromHex("01 03 00 00 00 02")) + WithCRC(FromHex("01 03 04 00 0A 00 0B")) +
                       WithCRC(FromHex("02 06 00 07 12 34"));
  ASSERT_EQ(wire.Write(frames.data(), static_cast<int32_t>(frames.size())), static_cast<int32_t>(frames.size()));
  ASSERT_TRUE(WaitFor([&] { return heard.size() >= 3; }, 5000)) << heard.size();
  EXPECT_EQ(heard, (std::vector<std::string>{"1 03 00 00 00 02", "1 03 04 00 0A 00 0B", "2 06 00 07 12 34"}));
  monitor.Close();
}

TEST(TcpLine, AFarSideThatClosesIsALostLine) {
  TTcpPeer peer;
  TClientSide side(peer.Url());
  side.Client.SetReportAbandonedTransactions(true);
  std::vector<std::string> outcomes;
  side.Client.OnTransactionAbandoned = [&](TObject&, const TTransactionInfo&, uint8_t, TAbandonReason Reason) {
    outcomes.push_back(Reason == arLineLost ? "line lost" : "abandoned " + std::to_string(Reason));
  };
  std::string fatal;
  side.Conn.OnFatalThreadException = [&](TObject&, const std::exception& E) { fatal = E.what(); };
  side.Conn.Open();
  ASSERT_TRUE(peer.Accept());
  side.Client.ReadHoldingRegisters(0, 1);
  side.Client.ReadHoldingRegisters(1, 1);
  EXPECT_EQ(peer.Read(8).size(), 8u) << "the query never came";
  peer.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() >= 2 && !side.Conn.GetActive(); }, 8000)) << outcomes.size();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"line lost", "line lost"}));
  EXPECT_NE(fatal.find(std::strerror(EIO)), std::string::npos) << fatal;
  EXPECT_FALSE(side.Conn.GetActive());
}

// The point of framing by length: pauses between segments, each longer than the silent
// interval, do not end the frame; nor does early completion have to be asked for.
TEST(TcpLine, AReplyInPiecesIsOneFrame) {
  TTcpPeer peer;
  TClientSide side(peer.Url());
  ASSERT_FALSE(side.Conn.GetEarlyFrameCompletion());
  std::vector<Bytes> received;
  side.Conn.OnFrameReceive = [&](TObject&, const TFrameData& Data) { received.push_back(Data); };
  side.Conn.Open();
  ASSERT_TRUE(peer.Accept());
  side.Client.ReadHoldingRegisters(0, 3);
  ASSERT_EQ(peer.Read(8), WithCRC(FromHex("01 03 00 00 00 03")));
  const Bytes reply = WithCRC(FromHex("01 03 06 00 01 00 02 00 03"));
  for (size_t at = 0; at < reply.size(); at += 4) {
    peer.Write(Bytes(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(std::min(at + 4, reply.size()))));
    std::this_thread::sleep_for(60ms);  // the pause under test: six silent intervals
  }
  ASSERT_TRUE(WaitFor([&] { return !side.Events.Events.empty(); }, 5000));
  EXPECT_EQ(side.Events.Events.front().Text, "HoldingRegistersRead 0 3 0001 0002 0003");
  EXPECT_EQ(side.Events.Events.front().Info.Reply, srNormalReply);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], reply);
  side.Conn.Close();
}

}  // namespace
