// Our server, answering from a small item map, against masters nobody here wrote:
// libmodbus's RTU client, pymodbus's serial client (RTU and ASCII) and mbpoll.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "connection_fixture.h"
#include "peer_runner.h"
#include "quillon/server.h"
#include "socat_pair.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// Items 0..19 of every kind; registers 10..19 are read-only; holding values above 1000 are refused.
class ItemMapServer {
 public:
  std::map<uint16_t, bool> Coils, Inputs;
  std::map<uint16_t, uint16_t> Holding, InputRegs;

  explicit ItemMapServer(TModbusServer& S) {
    for (uint16_t i = 0; i < 20; ++i) {
      Coils[i] = i % 2 == 0;
      Inputs[i] = i % 3 == 0;
      Holding[i] = static_cast<uint16_t>(100 + i);
      InputRegs[i] = static_cast<uint16_t>(200 + i);
    }
    S.OnAcceptCommand = [](TObject&, uint8_t, bool& a) { a = true; };
    S.OnCanReadCoil = [this](TObject&, uint16_t a, bool& ok) { ok = Coils.count(a); };
    S.OnCanReadDiscreteInput = [this](TObject&, uint16_t a, bool& ok) { ok = Inputs.count(a); };
    S.OnCanReadHoldingRegister = [this](TObject&, uint16_t a, bool& ok) { ok = Holding.count(a); };
    S.OnCanReadInputRegister = [this](TObject&, uint16_t a, bool& ok) { ok = InputRegs.count(a); };
    S.OnGetCoilValue = [this](TObject&, uint16_t a, bool& v) { v = Coils[a]; };
    S.OnGetDiscreteInputValue = [this](TObject&, uint16_t a, bool& v) { v = Inputs[a]; };
    S.OnGetHoldingRegisterValue = [this](TObject&, uint16_t a, uint16_t& v) { v = Holding[a]; };
    S.OnGetInputRegisterValue = [this](TObject&, uint16_t a, uint16_t& v) { v = InputRegs[a]; };
    S.OnCanWriteCoil = [this](TObject&, uint16_t a, bool, TItemWriteStatus& s) {
      s = Coils.count(a) ? iwsAllowWrite : iwsIllegalAddress;
    };
    S.OnCanWriteHoldingRegister = [this](TObject&, uint16_t a, uint16_t v, TItemWriteStatus& s) {
      s = !Holding.count(a) || (a >= 10 && a < 20) ? iwsIllegalAddress : v > 1000 ? iwsIllegalValue : iwsAllowWrite;
    };
    S.OnSetCoilValue = [this](TObject&, uint16_t a, bool v) { Coils[a] = v; };
    S.OnSetHoldingRegisterValue = [this](TObject&, uint16_t a, uint16_t v) { Holding[a] = v; };
  }
};

// Our server on one end of a socat pair, answering from the item map; the peer takes the other.
class ServedLine : public ::testing::Test {
 protected:
  TSocatPair Pair;
  TModbusConnection Conn{nullptr};
  TModbusServer Server{nullptr};
  ItemMapServer Items{Server};

  void Configure(bool Ascii) {
    Conn.SetConnectionMode(cmServer);
    Conn.SetPortProperty(Pair.PathB());
    Conn.SetParity(psNone);
    Conn.SetTransmissionMode(Ascii ? tmASCII : tmRTU);
    Conn.SetMinimumSilentInterval(Ascii ? 50 : 5);
    Conn.SetEarlyFrameCompletion(EarlyFrameCompletionRequested());
    Server.SetConnection(&Conn);
  }

  // Runs the peer on a thread while this (main) thread serves the requests.
  static TPeerRun Run(const std::function<TPeerRun()>& Peer) {
    TPeerRun result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = Peer();
      done = true;
    });
    WaitFor([&] { return done.load(); }, 90000);
    t.join();
    return result;
  }
};

class ServerInterop : public ServedLine, public ::testing::WithParamInterface<TPeerKind> {
 protected:
  void SetUp() override {
    Configure(GetParam() == TPeerKind::PymodbusAscii);
    Conn.Open();
  }
  void TearDown() override { Conn.Close(); }
};

}  // namespace

TEST_P(ServerInterop, MasterReadsAndWritesTheItemMap) {
  const TPeerRun run = Run([&] {
    return RunClientPeer(GetParam(), TPeerLine{Pair.PathA()},
                         "read-coils 0 5 read-di 0 4 read-hr 2 3 read-ir 18 2 "
                         "write-coil 1 1 write-coils 4 0 0 1 write-hr 5 77 write-hrs 0 7 8 "
                         "read-hr 0 6 "
                         "read-hr 19 2 write-hr 12 1 write-hr 3 5000 read-coils 25 1",
                         2000);
  });
  ASSERT_EQ(run.Lines.size(), 13u) << run.Transcript;
  const std::vector<std::string> expected = {
      "OK 1 0 1 0 1", "OK 1 0 0 1", "OK 102 103 104", "OK 218 219",
      "OK",           "OK",         "OK",             "OK",
      "OK 7 8 102 103 104 77",
      "EXC 2",  // 19 exists, 20 does not: the whole read is refused
      "EXC 2",  // read-only register
      "EXC 3",  // value out of range
      "EXC 2",  // absent coil
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.Lines[i], expected[i]) << "line " << i;
  EXPECT_TRUE(Items.Coils[1]);
  EXPECT_TRUE(Items.Coils[6]);
  EXPECT_FALSE(Items.Coils[4]);
  EXPECT_EQ(Items.Holding[5], 77);
  EXPECT_EQ(Items.Holding[12], 112);
}

// Only the libmodbus peer sends these commands.
class LibmodbusServerInterop : public ServerInterop {};

TEST_P(LibmodbusServerInterop, UnsupportedCommandsAreIllegal) {
  const TPeerRun run = Run([&] {
    return RunClientPeer(GetParam(), TPeerLine{Pair.PathA()}, "mask 0 0xF2 0x25 rw 0 1 0 5 report-id", 2000);
  });
  ASSERT_EQ(run.Lines.size(), 3u) << run.Transcript;
  for (const auto& line : run.Lines) EXPECT_EQ(line, "EXC 1");
}

// With the extended commands on, the masters' mask write, read/write, server ID, exception
// status, diagnostics and device identification requests are served.
class ExtendedServerInterop : public ServerInterop {
 protected:
  void SetUp() override {
    Server.SetExtendedCommands(true);
    Server.SetAdditionalData({0x53});
    Server.SetServerID({0x51});
    Server.SetExceptionStatus(0x05);
    Server.SetDeviceIdentification({{0, "Quillon"}, {1, "QSIM-1"}, {2, "1.0"}});
    ServerInterop::SetUp();
  }
};

TEST_P(ExtendedServerInterop, MasterUsesTheExtendedCommands) {
  const bool libmodbus = GetParam() == TPeerKind::Libmodbus;
  // pymodbus sends its mask write to address 0 whatever it is told: a broadcast, written and
  // not answered; the pause keeps its next request from running into it on the line.
  const std::string mask = libmodbus ? "mask 0 0xF2 0x25 " : "slave 0 mask 0 0xF2 0x25 sleep 100 slave 1 ";
  const std::string more = libmodbus ? "" : " status diag-echo 0xA537 diag-count 0x0E device-id 1 0";
  const TPeerRun run = Run([&] {
    return RunClientPeer(GetParam(), TPeerLine{Pair.PathA()}, mask + "read-hr 0 1 rw 0 2 0 5 report-id" + more, 2000);
  });
  // The mask write (with pymodbus, its address changes and pause) first; 100 is 0x64, and
  // (0x64 AND 0xF2) OR (0x25 AND NOT 0xF2) is 0x65.
  std::vector<std::string> expected(libmodbus ? 1 : 4, "OK");
  for (const char* line : {"OK 101", "OK 5 101", "OK 51 FF 53"}) expected.push_back(line);
  if (!libmodbus) {
    // Six requests for this server so far, the broadcast among them.
    for (const char* line : {"OK 5", "OK 42295", "OK 7", "OK 00 0 0=Quillon 1=QSIM-1 2=1.0"}) expected.push_back(line);
  }
  ASSERT_EQ(run.Lines.size(), expected.size()) << run.Transcript;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.Lines[i], expected[i]) << "line " << i;
  EXPECT_EQ(Items.Holding[0], 5);
}

INSTANTIATE_TEST_SUITE_P(Peers, ExtendedServerInterop,
                         ::testing::Values(TPeerKind::Libmodbus, TPeerKind::PymodbusRtu, TPeerKind::PymodbusAscii),
                         [](const auto& info) { return std::string(PeerKindName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Peers, LibmodbusServerInterop, ::testing::Values(TPeerKind::Libmodbus),
                         [](const auto& info) { return std::string(PeerKindName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Peers, ServerInterop,
                         ::testing::Values(TPeerKind::Libmodbus, TPeerKind::PymodbusRtu, TPeerKind::PymodbusAscii),
                         [](const auto& info) { return std::string(PeerKindName(info.param)); });

class ServerInteropMbpoll : public ServedLine {
 protected:
  void SetUp() override {
    if (!MbpollAvailable()) GTEST_SKIP() << "mbpoll is not installed";
    Configure(false);
  }

  TPeerRun Mbpoll(std::vector<std::string> Args) {
    std::vector<std::string> args{"-m", "rtu", "-a", "1", "-b", "19200", "-P", "none"};
    args.insert(args.end(), Args.begin(), Args.end());
    return Run([&] { return RunMbpoll(args); });
  }
};

TEST_F(ServerInteropMbpoll, ReadsAndWritesHoldingRegisters) {
  Conn.Open();
  const TPeerRun read = Mbpoll({"-t", "4", "-r", "1", "-c", "3", "-1", "-0", "-o", "1", Pair.PathA()});
  EXPECT_EQ(read.ExitStatus, 0) << read.Transcript;
  EXPECT_NE(read.Transcript.find("[2]: \t102"), std::string::npos) << read.Transcript;
  const TPeerRun write = Mbpoll({"-t", "4", "-r", "4", "-1", "-0", "-o", "1", Pair.PathA(), "321"});
  EXPECT_EQ(write.ExitStatus, 0) << write.Transcript;
  EXPECT_EQ(Items.Holding[4], 321);
  const TPeerRun coils = Mbpoll({"-t", "0", "-r", "0", "-c", "4", "-1", "-0", "-o", "1", Pair.PathA()});
  EXPECT_EQ(coils.ExitStatus, 0) << coils.Transcript;
  EXPECT_NE(coils.Transcript.find("[2]: \t1"), std::string::npos) << coils.Transcript;
  Conn.Close();
}

// mbpoll's report-server-ID reading takes the first byte as the ID and the next as the run
// status: the default layout, and any one-byte server ID, give it both.
TEST_F(ServerInteropMbpoll, ReportsTheServerIdAndRunIndicator) {
  Server.SetExtendedCommands(true);
  Conn.Open();
  const TPeerRun defaults = Mbpoll({"-u", "-1", "-o", "1", Pair.PathA()});
  EXPECT_EQ(defaults.ExitStatus, 0) << defaults.Transcript;
  EXPECT_NE(defaults.Transcript.find("Id    : 0x01"), std::string::npos) << defaults.Transcript;
  EXPECT_NE(defaults.Transcript.find("Status: On"), std::string::npos) << defaults.Transcript;
  Server.SetServerID({0x2A});
  const TPeerRun on = Mbpoll({"-u", "-1", "-o", "1", Pair.PathA()});
  EXPECT_EQ(on.ExitStatus, 0) << on.Transcript;
  EXPECT_NE(on.Transcript.find("Id    : 0x2A"), std::string::npos) << on.Transcript;
  EXPECT_NE(on.Transcript.find("Status: On"), std::string::npos) << on.Transcript;
  Server.SetRunIndicator(false);
  const TPeerRun off = Mbpoll({"-u", "-1", "-o", "1", Pair.PathA()});
  EXPECT_EQ(off.ExitStatus, 0) << off.Transcript;
  EXPECT_NE(off.Transcript.find("Status: Off"), std::string::npos) << off.Transcript;
  Conn.Close();
}

TEST_F(ServerInteropMbpoll, ReportServerIdIsRefusedWithTheExtendedCommandsOff) {
  Conn.Open();
  // mbpoll exits 0 here all the same; its message tells the exception.
  const TPeerRun run = Mbpoll({"-u", "-1", "-o", "1", Pair.PathA()});
  EXPECT_NE(run.Transcript.find("Illegal function"), std::string::npos) << run.Transcript;
  Conn.Close();
}
