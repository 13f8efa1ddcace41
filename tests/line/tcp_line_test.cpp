// TCP lines (tcp://HOST:PORT): port names, connecting, a far side that closes, and replies that
// arrive in pieces, against a device server scripted by the test. Loopback only; built for
// Windows too (tcp_line_socat_test.cpp has the tests through socat).
#ifdef _WIN32
#include <winsock2.h>

#include "windows_error.h"
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hex.h"
#include "quillon/client.h"
#include "quillon/messages.h"
#include "serial_device.h"
#include "tcp_address.h"
#include "tcp_client_side.h"
#include "tcp_peer.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::detail;
using namespace quillon::test;

namespace {

const std::string OpenFailed = QuillonMessage(SCouldNotOpenSerialPort);
// What the system says of a connection refused.
#ifdef _WIN32
const std::string Refused = WindowsErrorText(WSAECONNREFUSED);
#else
const std::string Refused = std::strerror(ECONNREFUSED);
#endif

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

TEST(TcpLine, NothingListeningIsAClearOpenFailure) {
  const TLoopbackPort refusing(false);
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(refusing.Url());
  try {
    conn.Open();
    ADD_FAILURE() << "opened";
  } catch (const EQuillonError& e) {
    EXPECT_EQ(std::string(e.what()), OpenFailed + ": " + refusing.Url() + ": " + Refused);
  }
  EXPECT_FALSE(conn.GetActive());
}

TEST(TcpLine, TheDeviceServersLineIsNotOurs) {
  TTcpPeer peer;
  TSerialDevice device;
  device.Open(peer.Url());
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(device.FramesByLength());
  device.SetQueueSizes(4096, 4096);  // the system's to size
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
  // A read without a time limit ends on Cancel.
  device.SetTimeouts({20, 0, 2000, 0});
  uint8_t buffer[8];
  auto reader = std::async(std::launch::async, [&] { return device.Read(buffer, sizeof buffer); });
  device.Cancel();
  EXPECT_EQ(reader.get(), 0);
  device.ResetCancel();
  // A purge drains what the socket holds; the next read has only what came after it.
  peer.Write({1, 2, 3});
  ASSERT_TRUE(SocketReadable(device.GetHandle(), 5000));
  device.Purge(true, true);
  peer.Write({4});
  device.SetTimeouts({20, 2000, 2000, 0});
  ASSERT_EQ(device.Read(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 4);
  const uint8_t query[] = {5, 6};
  ASSERT_EQ(device.Write(query, 2), 2);
  EXPECT_EQ(peer.Read(2), (Bytes{5, 6}));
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
// An application that connects by itself (without waiting, on its own event loop) hands the
// connection its socket; one it cannot open on is refused, and closed all the same.
TEST(TcpLine, OpensOnASocketTheApplicationConnected) {
  TTcpPeer peer;
  TClientSide side(peer.Url());
  const TPortHandle socket = peer.Dial();
  ASSERT_NE(socket, NoPortHandle);
  side.Conn.OpenConnected(socket);
  ASSERT_TRUE(peer.Accept());
  side.Client.ReadHoldingRegisters(0, 1);
  ASSERT_EQ(peer.Read(8), WithCRC(FromHex("01 03 00 00 00 01")));
  peer.Write(WithCRC(FromHex("01 03 02 12 34")));
  ASSERT_TRUE(WaitFor([&] { return !side.Events.Events.empty(); }, 5000));
  EXPECT_EQ(side.Events.Events.front().Text, "HoldingRegistersRead 0 1 1234");
  side.Conn.Close();
  // The peer sees the connection's end: the socket was the connection's to close.
  EXPECT_EQ(peer.Read(1), Bytes{});

  TModbusConnection refused(nullptr);
  refused.SetPortProperty("tcp://127.0.0.1:1");
  const auto expectRefused = [&](TPortHandle Handle) {
    try {
      refused.OpenConnected(Handle);
      ADD_FAILURE() << "opened";
    } catch (const EQuillonError& e) {
      EXPECT_EQ(std::string(e.what()), OpenFailed + ": tcp://127.0.0.1:1: not a connected TCP socket");
    }
    EXPECT_FALSE(refused.GetActive());
  };
  expectRefused(NoPortHandle);
#ifndef _WIN32
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  expectRefused(pipeEnds[0]);
  // The read end was closed: the write end has no reader left.
  pollfd p{pipeEnds[1], POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & POLLERR, 0);
  close(pipeEnds[1]);
#endif
}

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
