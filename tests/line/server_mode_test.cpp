// The worker thread in server and monitor mode, and the fatal path, seen from the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::test;

namespace {

struct Captured {
  uint8_t Address, Command;
  TFrameData Data;
};

class MonitorMode : public ConnectionFixture {
 protected:
  std::vector<Captured> Frames;
  int Invalid = 0;
  void SetUp() override {
    Conn.OnInspectCapturedFrame = [this](TObject&, uint8_t a, uint8_t c, const TFrameData& d) {
      Frames.push_back({a, c, d});
    };
    Conn.OnInvalidFrameDiscard = [this](TObject&) { ++Invalid; };
  }
};

// A server with holding registers 0..9 holding 100 + address.
class ServerMode : public ConnectionFixture {
 protected:
  TModbusServer Server{nullptr};
  std::atomic<int> SendEvents{0};
  void SetUp() override {
    Server.SetConnection(&Conn);
    Server.OnAcceptCommand = [](TObject&, uint8_t, bool& accept) { accept = true; };
    Server.OnCanReadHoldingRegister = [](TObject&, uint16_t a, bool& allow) { allow = a < 10; };
    Server.OnGetHoldingRegisterValue = [](TObject&, uint16_t a, uint16_t& v) { v = 100 + a; };
    Server.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& s) { s = iwsAllowWrite; };
    Conn.OnBeforeFrameSendAsync = [this](TObject&) { ++SendEvents; };
    Conn.OnAfterFrameSendAsync = [this](TObject&) { ++SendEvents; };
  }
  Bytes Ask(const Bytes& Query, int TimeoutMs = 3000) { return PeerAsk(Query, TimeoutMs); }
};

}  // namespace

TEST_F(MonitorMode, ReportsFramesWithTheirParts) {
  OpenConnection(cmMonitor);
  // Each frame only once the one before has been read, so that silence separates them.
  PeerWrite(FromHex("01 03 00 00 00 01 84 0A"));
  ASSERT_TRUE(WaitFor([&] { return Frames.size() >= 1; }));
  PeerWrite(WithCRC(FromHex("01 83 02")));
  ASSERT_TRUE(WaitFor([&] { return Frames.size() >= 2; }));
  PeerWrite(WithCRC(FromHex("11 07")));  // the shortest frame: no data
  ASSERT_TRUE(WaitFor([&] { return Frames.size() >= 3; }));
  EXPECT_EQ(Frames[0].Address, 1);
  EXPECT_EQ(Frames[0].Command, 3);
  EXPECT_EQ(Frames[0].Data, FromHex("00 00 00 01"));
  EXPECT_EQ(Frames[1].Command, 0x83);
  EXPECT_EQ(Frames[1].Data, FromHex("02"));
  EXPECT_EQ(Frames[2].Address, 0x11);
  EXPECT_TRUE(Frames[2].Data.empty());
}

TEST_F(MonitorMode, AsciiFramesAndGarbage) {
  OpenConnection(cmMonitor, tmASCII);
  const int invalidBefore = Invalid;
  const std::string line = ":010300000001FB\r\n";
  PeerWrite(Bytes(line.begin(), line.end()));
  ASSERT_TRUE(WaitFor([&] { return Frames.size() == 1; }));
  EXPECT_EQ(Frames[0].Data, FromHex("00 00 00 01"));
  const std::string noise = ":01GARBAGE\r\n";
  PeerWrite(Bytes(noise.begin(), noise.end()));
  EXPECT_TRUE(WaitFor([&] { return Invalid > invalidBefore; }));
  EXPECT_EQ(Frames.size(), 1u);
}

TEST_F(MonitorMode, ClosesPromptlyDuringALongIdleRead) {
  Conn.SetReceiveTimeout(10000);
  OpenConnection(cmMonitor);
  Conn.SetReceiveTimeout(10000);
  Settle(50);
  Conn.Close();  // would take 10 s if the read were not woken
  EXPECT_FALSE(Conn.GetActive());
  EXPECT_EQ(Invalid, 0);  // the cut-short read is not reported as a bad frame
}

TEST_F(ServerMode, AnswersAndReportsIdleLine) {
  int invalid = 0;
  Conn.OnInvalidFrameDiscard = [&](TObject&) { ++invalid; };
  OpenConnection(cmServer);
  EXPECT_EQ(Ask(WithCRC(FromHex("01 03 00 02 00 02"))), WithCRC(FromHex("01 03 04 00 66 00 67")));
  EXPECT_EQ(Ask(WithCRC(FromHex("01 03 00 09 00 02"))), WithCRC(FromHex("01 83 02")));
  EXPECT_TRUE(WaitFor([&] { return invalid >= 1; }, 3000));  // an idle read ends with nothing
}

// Run as root here, which TIOCEXCL alone lets through.
TEST_F(ServerMode, SecondConnectionOnThePortIsRefusedAndTheFirstServesOn) {
  QUILLON_SKIP_UNLESS_ANSWERED(Line, TTerminalRequest::ExclusiveState);
  OpenConnection(cmServer);
  TModbusConnection second(nullptr);
  second.SetPortProperty(Line.SlavePath());
  try {
    second.Open();
    ADD_FAILURE() << "a second connection opened the port";
  } catch (const EQuillonError& e) {
    EXPECT_EQ(e.what(), "Could not open serial port: " + Line.SlavePath() + ": in use by another program");
  }
  EXPECT_FALSE(second.GetActive());
  int exclusive = 0;
  ASSERT_EQ(ioctl(Line.SlaveFd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the refused connection ended the first one's exclusive use";
  EXPECT_EQ(Ask(WithCRC(FromHex("01 03 00 02 00 01"))), WithCRC(FromHex("01 03 02 00 66")));
  Conn.Close();
  EXPECT_NO_THROW(second.Open());
}

// As when a getty or `stty sane` takes the port over: cooked input with echo. The next idle
// read puts the settings back and says so; from then on requests are answered, and the line
// hears only the replies.
TEST_F(ServerMode, TerminalSettingsChangedUnderTheServerAreRestoredAndReported) {
  int restored = 0;
  Conn.OnPortSettingsRestored = [&](TObject&) { ++restored; };
  OpenConnection(cmServer);
  Settle(20);
  EXPECT_EQ(restored, 0);
  Line.CookSlave();
  ASSERT_TRUE(WaitFor([&] { return restored > 0; }));
  for (uint8_t reg = 0; reg < 5; ++reg) {
    SCOPED_TRACE(int(reg));
    EXPECT_EQ(Ask(WithCRC(Bytes{1, 3, 0, reg, 0, 1})), WithCRC(Bytes{1, 3, 2, 0, uint8_t(100 + reg)}));
  }
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(Line.SlaveTermios().c_lflag & (ICANON | ECHO), 0u);
}

TEST_F(ServerMode, UnservedAddressStillGoesThroughAnEmptyWrite) {
  OpenConnection(cmServer);
  Settle(20);
  const int before = SendEvents;
  EXPECT_TRUE(Ask(WithCRC(FromHex("05 03 00 00 00 01")), 400).empty());
  EXPECT_TRUE(WaitFor([&] { return SendEvents >= before + 2; }));
}

TEST_F(ServerMode, BroadcastReachesEveryServerAndIsNotAnswered) {
  TModbusServer second(nullptr);
  second.SetAddress(9);
  second.SetConnection(&Conn);
  second.OnAcceptCommand = [](TObject&, uint8_t, bool& accept) { accept = true; };
  second.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& s) { s = iwsAllowWrite; };
  std::vector<std::string> writes;
  Server.OnSetHoldingRegisterValue = [&](TObject&, uint16_t a, uint16_t v) {
    writes.push_back("first " + std::to_string(a) + "=" + std::to_string(v));
  };
  second.OnSetHoldingRegisterValue = [&](TObject&, uint16_t a, uint16_t v) {
    writes.push_back("second " + std::to_string(a) + "=" + std::to_string(v));
  };
  OpenConnection(cmServer);
  EXPECT_TRUE(Ask(WithCRC(FromHex("00 06 00 04 00 2A")), 400).empty());
  EXPECT_EQ(writes, (std::vector<std::string>{"first 4=42", "second 4=42"}));
  Conn.Close();
}

TEST_F(ServerMode, ClosingWhileTheWorkerWaitsForTheMainThread) {
  OpenConnection(cmServer);
  PeerWrite(WithCRC(FromHex("01 03 00 00 00 01")));
  // Nobody pumps the main-thread queue: the worker sits in its blocking call until Close serves it.
  pollfd queued{TMainThreadQueue::Instance().GetHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1);  // the worker's call is waiting
  Conn.Close();
  EXPECT_FALSE(Conn.GetActive());
}

TEST_F(ServerMode, HandlerErrorsCloseTheConnection) {
  struct Row {
    const char* name;
    std::function<void()> arm;
    Bytes query;
  };
  auto previous = SetApplicationExceptionHandler([](std::exception_ptr) {});
  const Row rows[] = {
      {"invalid-frame handler",
       [&] { Conn.OnInvalidFrameDiscard = [](TObject&) { throw std::runtime_error("discard failed"); }; },
       FromHex("01 02 03")},
      {"can-read handler",
       [&] {
         Conn.OnInvalidFrameDiscard = nullptr;
         Server.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool&) { throw std::runtime_error("can-read failed"); };
       },
       WithCRC(FromHex("01 03 00 00 00 01"))},
      {"can-write handler",
       [&] {
         Server.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus&) {
           throw std::runtime_error("can-write failed");
         };
       },
       WithCRC(FromHex("01 06 00 00 00 07"))},
      {"accept handler",
       [&] { Server.OnAcceptCommand = [](TObject&, uint8_t, bool&) { throw std::runtime_error("accept failed"); }; },
       WithCRC(FromHex("01 03 00 00 00 01"))},
  };
  for (const auto& r : rows) {
    r.arm();
    std::string fatal;
    Conn.OnFatalThreadException = [&](TObject&, const std::exception& e) { fatal = e.what(); };
    OpenConnection(cmServer);
    PeerWrite(r.query);
    EXPECT_TRUE(WaitFor([&] { return !Conn.GetActive(); })) << r.name;
    EXPECT_NE(fatal.find("failed"), std::string::npos) << r.name;
  }
  SetApplicationExceptionHandler(previous);
}

// A request cut short, with a valid CRC of its own, is refused whole: nothing of it is taken
// from its CRC or from the request before it, which left its bytes in the buffer.
TEST_F(ServerMode, ShortRequestsAreRefusedNotServedFromLeftoverBytes) {
  std::vector<std::string> writes;
  Server.OnSetHoldingRegisterValue = [&](TObject&, uint16_t a, uint16_t v) {
    writes.push_back(std::to_string(a) + "=" + std::to_string(v));
  };
  OpenConnection(cmServer);
  EXPECT_EQ(Ask(WithCRC(FromHex("01 10 00 01 00 02 04 12 34 56 78"))), WithCRC(FromHex("01 10 00 01 00 02")));
  EXPECT_EQ(Ask(WithCRC(FromHex("01 06 00 04"))), WithCRC(FromHex("01 86 03")));
  EXPECT_EQ(Ask(WithCRC(FromHex("01 10 00 01 00 02 04 AB CD"))), WithCRC(FromHex("01 90 03")));
  EXPECT_EQ(writes, (std::vector<std::string>{"1=4660", "2=22136"}));
}
