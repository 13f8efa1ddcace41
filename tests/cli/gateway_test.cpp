// `quillon gateway` in front of `quillon sim` lines: real masters over Modbus TCP on the
// loopback address (mbpoll, pymodbus), routing, the exceptions of a gateway, many pipelining
// clients, a line lost and back, and hostile input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillon_cli.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kReplyBoundMs = 10000;

// A started gateway and the port it listens on.
struct TGatewayRun {
  std::unique_ptr<TChildProcess> Process;
  int Port = 0;
  int RtuPort = 0;  // when it takes RTU over TCP
  // It ends cleanly too: a sanitizer's report would change its status.
  ~TGatewayRun() {
    if (Process) {
      EXPECT_EQ(Process->Stop(5000), 0) << Process->Transcript();
    }
  }
};

void StartGateway(TGatewayRun& G, std::vector<std::string> Args, bool Rtu = false) {
  std::vector<std::string> argv{QUILLON_CLI, "gateway", "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  G.Process = std::make_unique<TChildProcess>(argv, TChildOptions{.MergeStderr = true});
  const auto line = G.Process->WaitForLineContaining("Gateway listening on 127.0.0.1:", 30000);
  ASSERT_TRUE(line) << G.Process->Transcript();
  G.Port = std::stoi(line->substr(line->rfind(':') + 1));
  if (!Rtu) return;
  const auto rtu = G.Process->WaitForLineContaining("RTU over TCP listening on 127.0.0.1:", 30000);
  ASSERT_TRUE(rtu) << G.Process->Transcript();
  G.RtuPort = std::stoi(rtu->substr(rtu->rfind(':') + 1));
}

// A Modbus TCP client on a plain socket; every wait bounded.
class TTcp {
 public:
  explicit TTcp(int Port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TTcp() { ::close(FFd); }
  TTcp(const TTcp&) = delete;
  TTcp& operator=(const TTcp&) = delete;
  bool Connected() const { return FConnected; }
  int Fd() const { return FFd; }

  void Send(const Bytes& B) { ASSERT_EQ(::send(FFd, B.data(), B.size(), MSG_NOSIGNAL), static_cast<ssize_t>(B.size())); }

  // The next whole MBAP frame, or nothing when none came within TimeoutMs or the peer closed.
  std::optional<Bytes> Frame(int TimeoutMs = kReplyBoundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      if (FIn.size() >= 6) {
        const size_t total = 6 + (static_cast<size_t>(FIn[4]) << 8 | FIn[5]);
        if (FIn.size() >= total) {
          Bytes f(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(total));
          FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(total));
          return f;
        }
      }
      if (!Fill(end)) return std::nullopt;
    }
  }

  // True when the gateway closed the connection within TimeoutMs (input before it is dropped).
  bool ClosedByPeer(int TimeoutMs = kReplyBoundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Fill(end)) FIn.clear();
    return FEof;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point End) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
    if (left.count() <= 0 || FEof) return false;
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[1024];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) {
      FEof = true;
      return false;
    }
    FIn.insert(FIn.end(), buf, buf + n);
    return true;
  }

  int FFd = -1;
  bool FConnected = false;
  bool FEof = false;
  Bytes FIn;
};

Bytes Mbap(uint16_t Tid, uint8_t Unit, const Bytes& Pdu) {
  Bytes f{static_cast<uint8_t>(Tid >> 8), static_cast<uint8_t>(Tid), 0, 0, static_cast<uint8_t>((Pdu.size() + 1) >> 8),
          static_cast<uint8_t>(Pdu.size() + 1), Unit};
  f.insert(f.end(), Pdu.begin(), Pdu.end());
  return f;
}

Bytes ReadHolding(uint16_t Start, uint16_t Count) {
  return {0x03, static_cast<uint8_t>(Start >> 8), static_cast<uint8_t>(Start), static_cast<uint8_t>(Count >> 8),
          static_cast<uint8_t>(Count)};
}

uint16_t Tid(const Bytes& F) { return static_cast<uint16_t>(F[0] << 8 | F[1]); }
Bytes Pdu(const Bytes& F) { return Bytes(F.begin() + 7, F.end()); }

// One request and its answer's PDU (empty when none came).
Bytes Ask(TTcp& C, uint8_t Unit, const Bytes& Request, uint16_t T = 1) {
  C.Send(Mbap(T, Unit, Request));
  const auto f = C.Frame();
  if (!f) return {};
  EXPECT_EQ(Tid(*f), T);
  EXPECT_EQ((*f)[6], Unit);
  return Pdu(*f);
}

std::string Ini(const std::vector<std::pair<std::string, std::string>>& Lines) {
  std::string s;
  for (const auto& [a, b] : Lines) s += b.empty() ? a + "\n" : a + " = " + b + "\n";
  return s;
}

// Two simulated lines: unit 1 on an RTU line, unit 2 on an ASCII line, behind one gateway
// configured from a file; units 3-5 are routed to a line where nobody answers them, and unit 6
// is answered by the gateway itself from the demonstration map.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = Dir.Write(
        "gateway.ini", Ini({{"[gateway]", ""},
                            {"max-pending", "32"},
                            {"rtu-port", "0"},
                            {"[line rtu]", ""},
                            {"port", RtuSim.Link()},
                            {"units", "1-1"},
                            {"timeout", "300"},
                            {"[line ascii]", ""},
                            {"port", AsciiSim.Link()},
                            {"units", "2-2"},
                            {"mode", "ascii"},
                            {"[line empty]", ""},
                            {"port", EmptySim.Link()},
                            {"units", "3-5"},
                            {"timeout", "200"},
                            {"[map local]", ""},
                            {"unit", "6"}}));
    StartGateway(Gateway, {"--config", config}, true);
  }

  TScratchDir Dir;
  TSim RtuSim;
  TSim AsciiSim{{"--address", "2", "--mode", "ascii"}};
  TSim EmptySim{{"--address", "9"}};
  TGatewayRun Gateway;
};

TEST_F(GatewayTest, RoutesByUnitAndAnswersForWhatTheLinesCannot) {
  TTcp c(Gateway.Port);
  ASSERT_TRUE(c.Connected());
  const Bytes values{0x03, 0x0A, 0x00, 0x00, 0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x01, 0x90};
  EXPECT_EQ(Ask(c, 1, ReadHolding(0, 5)), values);
  EXPECT_EQ(Ask(c, 2, ReadHolding(0, 5)), values);
  EXPECT_EQ(Ask(c, 6, ReadHolding(0, 5)), values);
  EXPECT_EQ(Ask(c, 6, ReadHolding(0x0B, 1)), (Bytes{0x03, 0x02, 0x10, 0x92}));  // 4242
  EXPECT_EQ(Ask(c, 6, ReadHolding(0x7000, 1)), (Bytes{0x83, 0x02}));  // no such item in the map
  EXPECT_EQ(Ask(c, 7, ReadHolding(0, 1)), (Bytes{0x83, 0x0A}));  // no line: path unavailable
  EXPECT_EQ(Ask(c, 4, ReadHolding(0, 1)), (Bytes{0x83, 0x0B}));  // nobody answers: target failed
  EXPECT_EQ(Ask(c, 1, {0x03, 0x00, 0x00, 0x00, 0x00}), (Bytes{0x83, 0x03}));  // the device's own exception
  EXPECT_EQ(Ask(c, 1, {0x55}), (Bytes{0xD5, 0x01}));
  // A broadcast is carried and not answered; the write it made is read back.
  c.Send(Mbap(9, 0, {0x06, 0x00, 0x01, 0x04, 0xD2}));
  EXPECT_EQ(Ask(c, 1, ReadHolding(1, 1), 10), (Bytes{0x03, 0x02, 0x04, 0xD2}));
  EXPECT_EQ(Ask(c, 2, ReadHolding(1, 1), 11), (Bytes{0x03, 0x02, 0x04, 0xD2}));
}

TEST_F(GatewayTest, RealMastersReadAndWriteThroughIt) {
  const std::string port = std::to_string(Gateway.Port);
  for (const std::string unit : {"1", "2"}) {
    SCOPED_TRACE("unit " + unit);
    TChildProcess mbpoll({"mbpoll", "-m", "tcp", "-p", port, "-a", unit, "-t", "4", "-r", "1", "-c", "3", "-1",
                          "127.0.0.1"});
    const auto out = mbpoll.ReadAllLines(30000);
    EXPECT_EQ(mbpoll.Wait(30000), 0) << mbpoll.Transcript();
    for (const std::string want : {"[1]: \t0", "[2]: \t100", "[3]: \t200"})
      EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << mbpoll.Transcript();
  }
  // pymodbus's TCP client: every function the line's map serves, values checked.
  const std::string script = R"(
import sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=5)
assert c.connect()
for unit in (1, 2):
    r = c.read_holding_registers(0, 3, slave=unit); print(unit, 'holding', r.registers)
    r = c.read_input_registers(0, 2, slave=unit); print(unit, 'input', r.registers)
    r = c.read_coils(0, 4, slave=unit); print(unit, 'coils', r.bits[:4])
    r = c.read_discrete_inputs(1, 2, slave=unit); print(unit, 'discrete', r.bits[:2])
    c.write_register(2, 777, slave=unit); print(unit, 'after write', c.read_holding_registers(2, 1, slave=unit).registers)
    c.write_registers(3, [5, 6], slave=unit); print(unit, 'after writes', c.read_holding_registers(3, 2, slave=unit).registers)
    c.write_coil(1, True, slave=unit); print(unit, 'after coil', c.read_coils(1, 1, slave=unit).bits[:1])
    c.write_coils(2, [False, True], slave=unit); print(unit, 'after coils', c.read_coils(2, 2, slave=unit).bits[:2])
    r = c.read_holding_registers(0, 1, slave=7); print(unit, 'unrouted', r.exception_code)
c.close()
)";
  TChildProcess py({QUILLON_PEER_PYTHON, "-c", script, port});
  const auto out = py.ReadAllLines(60000);
  EXPECT_EQ(py.Wait(60000), 0) << py.Transcript();
  std::vector<std::string> want;
  for (const std::string unit : {"1", "2"}) {
    want.insert(want.end(), {unit + " holding [0, 100, 200]", unit + " input [230, 50]",
                             unit + " coils [True, False, True, False]", unit + " discrete [True, False]",
                             unit + " after write [777]", unit + " after writes [5, 6]", unit + " after coil [True]",
                             unit + " after coils [False, True]", unit + " unrouted 10"});
  }
  EXPECT_EQ(out, want) << py.Transcript();
  // libmodbus's TCP master, on the RTU line and on the ASCII line.
  for (const std::string unit : {"1", "2"}) {
    SCOPED_TRACE("libmodbus, unit " + unit);
    TChildProcess client({QUILLON_LIBMODBUS_TCP_CLIENT, port, unit});
    const auto lines = client.ReadAllLines(60000);
    EXPECT_EQ(client.Wait(60000), 0) << client.Transcript();
    // 777 and 5, 6 from pymodbus's writes above; 4321 & 0x00FF | 0x0100 = 0x01E1.
    EXPECT_EQ(lines, (std::vector<std::string>{"holding 0 100 777", "input 230 50", "coils 1 1 0 1",
                                               "discrete 1 0", "holding after writes 4321 11 12",
                                               "coils after writes 1 0 1", "holding after mask 481",
                                               "read-write 0 100"}))
        << client.Transcript();
  }
}

// RTU frames over TCP, routed like MBAP requests: a known frame, pymodbus's RTU-over-TCP client,
// and a damaged frame dropped as a serial server drops it.
TEST_F(GatewayTest, RtuOverTcp) {
  TTcp raw(Gateway.RtuPort);
  ASSERT_TRUE(raw.Connected());
  auto answer = [&raw](size_t Size) {
    Bytes got;
    pollfd p{raw.Fd(), POLLIN, 0};
    while (got.size() < Size && ::poll(&p, 1, kReplyBoundMs) == 1) {
      uint8_t b[256];
      const ssize_t n = ::recv(raw.Fd(), b, sizeof b, 0);
      if (n <= 0) break;
      got.insert(got.end(), b, b + n);
    }
    return got;
  };
  raw.Send({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B});  // two holding registers at 0, unit 1
  EXPECT_EQ(answer(9), (Bytes{0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x64, 0xFB, 0xD8}));
  raw.Send({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0C});  // bad CRC: no answer; then a good one
  raw.Send({0x07, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x6C});  // unit 7: no line
  const Bytes unrouted = answer(5);
  ASSERT_EQ(unrouted.size(), 5u);
  EXPECT_EQ(Bytes(unrouted.begin(), unrouted.begin() + 3), (Bytes{0x07, 0x83, 0x0A}));
  const std::string script = R"(
import sys
from pymodbus.client import ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer
c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), framer=ModbusRtuFramer, timeout=5)
assert c.connect()
for unit in (1, 2, 6):
    print(unit, c.read_holding_registers(0, 3, slave=unit).registers)
c.write_register(4, 99, slave=2); print(c.read_holding_registers(4, 1, slave=2).registers)
c.close()
)";
  TChildProcess py({QUILLON_PEER_PYTHON, "-c", script, std::to_string(Gateway.RtuPort)});
  const auto out = py.ReadAllLines(60000);
  EXPECT_EQ(py.Wait(60000), 0) << py.Transcript();
  EXPECT_EQ(out, (std::vector<std::string>{"1 [0, 100, 200]", "2 [0, 100, 200]", "6 [0, 100, 200]", "[99]"}))
      << py.Transcript();
}

// 64 clients, each with 8 requests outstanding at once over the two lines: every answer right,
// matched to its transaction id, none lost or doubled, and every client served.
TEST_F(GatewayTest, SixtyFourPipeliningClients) {
  constexpr int kClients = 64, kEach = 8;
  std::vector<std::unique_ptr<TTcp>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TTcp>(Gateway.Port));
    ASSERT_TRUE(clients.back()->Connected());
  }
  auto unitOf = [](int C, int K) { return static_cast<uint8_t>(1 + (C + K) % 2); };
  for (int c = 0; c < kClients; ++c) {
    Bytes burst;
    for (int k = 0; k < kEach; ++k) {
      const Bytes f = Mbap(static_cast<uint16_t>(1000 + k), unitOf(c, k), ReadHolding(static_cast<uint16_t>(k % 5), 1));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    clients[c]->Send(burst);
  }
  for (int c = 0; c < kClients; ++c) {
    std::set<uint16_t> seen;
    for (int k = 0; k < kEach; ++k) {
      const auto f = clients[c]->Frame(60000);
      ASSERT_TRUE(f) << "client " << c << " got " << k << " answers";
      const int tid = Tid(*f) - 1000;
      ASSERT_TRUE(tid >= 0 && tid < kEach) << tid;
      EXPECT_TRUE(seen.insert(static_cast<uint16_t>(tid)).second) << "doubled " << tid;
      EXPECT_EQ((*f)[6], unitOf(c, tid));
      const uint16_t value = static_cast<uint16_t>(100 * (tid % 5));
      EXPECT_EQ(Pdu(*f), (Bytes{0x03, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}));
    }
    EXPECT_FALSE(clients[c]->Frame(0));
  }
}

// A line whose device goes away under load: every request outstanding is answered 0x0B, and the
// line is reopened once a device is back at the same path.
TEST(GatewayLineTest, LineLostUnderLoadAndBack) {
  TScratchDir dir;
  const std::string link = dir.File("line");
  auto sim = StartQuillon({"sim", "--link", link, "--pace", "--baud", "9600"});
  TGatewayRun g;
  StartGateway(g, {"--line", link, "--units", "1-1", "-b", "9600", "--max-pending", "64"});
  TTcp c(g.Port);
  ASSERT_TRUE(c.Connected());
  ASSERT_EQ(Ask(c, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
  constexpr int kOutstanding = 40;
  Bytes burst;
  for (int k = 0; k < kOutstanding; ++k) {
    const Bytes f = Mbap(static_cast<uint16_t>(100 + k), 1, ReadHolding(0, 10));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  c.Send(burst);
  ASSERT_TRUE(c.Frame());  // the line is busy with them
  EXPECT_EQ(sim->Stop(5000), 0);
  std::set<uint16_t> answered;
  int failed = 0;
  for (int k = 1; k < kOutstanding; ++k) {
    const auto f = c.Frame(30000);
    ASSERT_TRUE(f) << k << " answers of " << kOutstanding;
    EXPECT_TRUE(answered.insert(Tid(*f)).second);
    if (Pdu(*f) == Bytes{0x83, 0x0B}) ++failed;
  }
  EXPECT_GT(failed, 0);
  EXPECT_FALSE(c.Frame(0));
  // Back: a new device at the path; the gateway's bounded back-off finds it.
  sim = StartQuillon({"sim", "--link", link, "--pace", "--baud", "9600"});
  bool back = false;
  for (int attempt = 0; attempt < 100 && !back; ++attempt) {
    const Bytes pdu = Ask(c, 1, ReadHolding(0, 1), static_cast<uint16_t>(500 + attempt));
    back = pdu == Bytes{0x03, 0x02, 0x00, 0x00};
    if (!back) {
      ASSERT_EQ(pdu, (Bytes{0x83, 0x0B}));
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 100);  // the back-off is the gateway's: ask again a little later
    }
  }
  EXPECT_TRUE(back) << g.Process->Transcript();
  EXPECT_EQ(sim->Stop(5000), 0);
}

// A line behind a serial device server (socat joining `quillon serve`'s pty to a TCP port): the
// gateway routes to it, answers 0x0B while the device server is gone, and connects again, with
// its back-off, once one listens at the same port.
TEST(GatewayLineTest, ALineBehindASerialDeviceServer) {
  auto server = std::make_unique<TSocatTcpLine>();
  const int port = server->Port();
  auto serve = StartQuillon({"serve", "--port", server->PtyPath()});
  TGatewayRun g;
  StartGateway(g, {"--line", server->Url(), "--units", "1-1", "--timeout", "300"});
  TTcp c(g.Port);
  ASSERT_TRUE(c.Connected());
  const Bytes values{0x03, 0x06, 0x00, 0x00, 0x00, 0x64, 0x00, 0xC8};
  EXPECT_EQ(Ask(c, 1, ReadHolding(0, 3)), values) << g.Process->Transcript();
  server.reset();
  serve->Stop(5000);
  EXPECT_EQ(Ask(c, 1, ReadHolding(0, 3), 2), (Bytes{0x83, 0x0B}));
  server = std::make_unique<TSocatTcpLine>(port);
  serve = StartQuillon({"serve", "--port", server->PtyPath()});
  bool back = false;
  for (int attempt = 0; attempt < 100 && !back; ++attempt) {
    const Bytes pdu = Ask(c, 1, ReadHolding(0, 3), static_cast<uint16_t>(500 + attempt));
    back = pdu == values;
    if (!back) {
      ASSERT_EQ(pdu, (Bytes{0x83, 0x0B}));
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 100);  // the back-off is the gateway's: ask again a little later
    }
  }
  EXPECT_TRUE(back) << g.Process->Transcript();
  EXPECT_NE(g.Process->Transcript().find("line line1: reopened"), std::string::npos) << g.Process->Transcript();
}

// Hostile input, one case a row, each on a connection of its own.
TEST(GatewayHostileTest, BadInputIsRefusedOrClosed) {
  TSim sim;
  TGatewayRun g;
  StartGateway(g, {"--line", sim.Link(), "--units", "1-1", "--request-timeout", "300", "--idle-timeout", "1000",
                   "--max-pending", "4", "--read-only"});
  struct TRow {
    const char* Name;
    Bytes Input;
  };
  const TRow closing[] = {
      {"nothing at all: idle", {}},
      {"half a header, then silence", {0x00, 0x01, 0x00}},
      {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"length 65535", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x03}},
      {"length 1: a unit and no PDU", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}},
      {"protocol id 1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01}},
      {"a body that never ends", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03}},
      {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
  };
  for (const TRow& r : closing) {
    SCOPED_TRACE(r.Name);
    TTcp c(g.Port);
    ASSERT_TRUE(c.Connected());
    c.Send(r.Input);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Read-only: every write command refused with exception 1, reads still served.
  const Bytes writes[] = {{0x05, 0x00, 0x00, 0xFF, 0x00},
                          {0x06, 0x00, 0x00, 0x00, 0x01},
                          {0x0F, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01},
                          {0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01},
                          {0x15, 0x00},
                          {0x16, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00},
                          {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}};
  TTcp c(g.Port);
  for (const Bytes& w : writes) {
    SCOPED_TRACE(static_cast<int>(w[0]));
    EXPECT_EQ(Ask(c, 1, w), (Bytes{static_cast<uint8_t>(w[0] | 0x80), 0x01}));
  }
  EXPECT_EQ(Ask(c, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
  // A flood from one client: each of 100 requests answered once, those over the bound with 6.
  Bytes flood;
  for (int k = 0; k < 100; ++k) {
    const Bytes f = Mbap(static_cast<uint16_t>(k), 1, ReadHolding(0, 1));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  c.Send(flood);
  std::set<uint16_t> seen;
  int busy = 0;
  for (int k = 0; k < 100; ++k) {
    const auto f = c.Frame();
    ASSERT_TRUE(f) << k;
    EXPECT_TRUE(seen.insert(Tid(*f)).second);
    if (Pdu(*f) == Bytes{0x83, 0x06}) ++busy;
  }
  EXPECT_GT(busy, 0);
  EXPECT_FALSE(c.Frame(0));
}

// The counters on SIGUSR1, one JSON object a line per line and per client; the gateway goes on.
TEST(GatewayCountersTest, PrintedOnSignalAsJson) {
  TSim sim;
  TGatewayRun g;
  g.Process = std::make_unique<TChildProcess>(
      std::vector<std::string>{QUILLON_CLI, "gateway", "--json", "--listen", "127.0.0.1:0", "--line", sim.Link(),
                               "--units", "1-1"},
      TChildOptions{.MergeStderr = true});
  const auto listening = g.Process->WaitForLineContaining(R"("event":"listening")", 30000);
  ASSERT_TRUE(listening) << g.Process->Transcript();
  const size_t at = listening->find(R"("port":)");
  ASSERT_NE(at, std::string::npos);
  g.Port = std::stoi(listening->substr(at + 7));
  TTcp c(g.Port);
  EXPECT_EQ(Ask(c, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
  EXPECT_EQ(Ask(c, 9, ReadHolding(0, 1)), (Bytes{0x83, 0x0A}));
  g.Process->Signal(SIGUSR1);
  const auto line = g.Process->WaitForLine(R"({"line":"line1","up":true,"queue":0,"requests":1,"replies":1,)", 10000);
  EXPECT_TRUE(line) << g.Process->Transcript();
  const auto client = g.Process->WaitForLine(R"({"client":"127.0.0.1","requests":2,"replies":2,"timeouts":0,"exceptions":{"10":1},)", 10000);
  EXPECT_TRUE(client) << g.Process->Transcript();
  EXPECT_EQ(Ask(c, 1, ReadHolding(1, 1)), (Bytes{0x03, 0x02, 0x00, 0x64}));
}

TEST(GatewayHostileTest, ConnectionsOverTheBoundAreClosed) {
  TSim sim;
  TGatewayRun g;
  StartGateway(g, {"--line", sim.Link(), "--units", "1-1", "--max-connections", "2"});
  TTcp a(g.Port), b(g.Port);
  // Both admitted: each is answered.
  EXPECT_EQ(Ask(a, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
  EXPECT_EQ(Ask(b, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
  TTcp third(g.Port);
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(Ask(a, 1, ReadHolding(1, 1)), (Bytes{0x03, 0x02, 0x00, 0x64}));
}

TEST(GatewayHostileTest, ClientsOutsideTheAllowedNetworksAreClosed) {
  TSim sim;
  TGatewayRun g;
  StartGateway(g, {"--line", sim.Link(), "--allow", "10.0.0.0/8"});
  {
    TTcp c(g.Port);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  EXPECT_EQ(g.Process->Stop(5000), 0);  // the line is one gateway's at a time
  g.Process.reset();
  TGatewayRun open;
  StartGateway(open, {"--line", sim.Link(), "--allow", "127.0.0.0/8"});
  TTcp d(open.Port);
  EXPECT_EQ(Ask(d, 1, ReadHolding(0, 1)), (Bytes{0x03, 0x02, 0x00, 0x00}));
}

}  // namespace
}  // namespace quillon::test
