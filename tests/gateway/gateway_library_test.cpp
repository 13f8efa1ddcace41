// The gateway library embedded in a program: its framing alone, and a gateway in front of a
// pseudo-terminal whose far end the test plays, on the loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "pty_pair.h"
#include "quillon/buffer.h"
#include "quillon/connection.h"
#include "quillon/gateway.h"
#include "quillon/main_thread.h"
#include "tcp_framing.h"

namespace quillon::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace quillon::gateway;

TEST(MbapFraming, VerdictsOnTheStartOfTheInput) {
  struct TCase {
    const char* Name;
    Bytes Input;
    TMbapVerdict Verdict;
    size_t PduSize;
  };
  const TCase cases[] = {
      {"nothing", {}, TMbapVerdict::Incomplete, 0},
      {"half a header", {0x00, 0x01, 0x00}, TMbapVerdict::Incomplete, 0},
      {"protocol id 1, judged early", {0x00, 0x01, 0x00, 0x01}, TMbapVerdict::BadProtocol, 0},
      {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, TMbapVerdict::BadLength, 0},
      {"length 1: no PDU", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, TMbapVerdict::BadLength, 0},
      {"length 255: PDU of 254", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF}, TMbapVerdict::BadLength, 0},
      {"length 65535", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}, TMbapVerdict::BadLength, 0},
      {"header, body to come", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03}, TMbapVerdict::Incomplete, 0},
      {"whole, and more after", {0x12, 0x34, 0x00, 0x00, 0x00, 0x02, 0x07, 0x11, 0xAA}, TMbapVerdict::Complete, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMbapFrame f;
    size_t used = 0;
    EXPECT_EQ(ParseMbap(c.Input.data(), c.Input.size(), f, used), c.Verdict);
    if (c.Verdict != TMbapVerdict::Complete) continue;
    EXPECT_EQ(f.TransactionId, 0x1234);
    EXPECT_EQ(f.Unit, 0x07);
    EXPECT_EQ(f.PduSize, c.PduSize);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(BuildMbap(f.TransactionId, f.Unit, f.Pdu, f.PduSize), Bytes(c.Input.begin(), c.Input.begin() + 8));
  }
}

TEST(RtuOverTcpFraming, LengthByCommandAndTheCrc) {
  const Bytes read{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  TRtuFrame f;
  size_t used = 0;
  for (size_t n = 0; n < read.size(); ++n) EXPECT_EQ(ParseRtuOverTcp(read.data(), n, f, used), TRtuVerdict::Incomplete) << n;
  ASSERT_EQ(ParseRtuOverTcp(read.data(), read.size(), f, used), TRtuVerdict::Complete);
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(f.Unit, 1);
  EXPECT_EQ(f.Pdu, (Bytes{0x03, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(BuildRtu(f.Unit, f.Pdu.data(), f.Pdu.size()), read);
  Bytes damaged = read;
  damaged[7] ^= 1;
  damaged.push_back(0x01);
  EXPECT_EQ(ParseRtuOverTcp(damaged.data(), damaged.size(), f, used), TRtuVerdict::BadCheck);
  EXPECT_EQ(used, 8u);  // the damaged frame only: its command gives its length
  const Bytes garbage(RtuFrameCapacity, 0x00);
  EXPECT_EQ(ParseRtuOverTcp(garbage.data(), garbage.size(), f, used), TRtuVerdict::BadCheck);
}

Bytes RtuReply(const Bytes& Body) {
  TModbusBuffer b(256);
  b.PutBlock(Body.data(), static_cast<int32_t>(Body.size()));
  const uint16_t crc = b.CRC16();
  Bytes out = Body;
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

sockaddr_in Loopback(uint16_t Port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ConnectLoopback(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(Port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

// Takes what has arrived on Fd, and every whole MBAP answer in it, by transaction id (low byte).
void TakeAnswers(int Fd, Bytes& In, std::map<int, Bytes>& Answers) {
  uint8_t buf[256];
  const ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) In.insert(In.end(), buf, buf + n);
  while (In.size() >= 6 && In.size() >= 6u + In[5]) {
    const size_t size = 6u + In[5];
    EXPECT_TRUE(Answers.emplace(In[1], Bytes(In.begin() + 7, In.begin() + static_cast<std::ptrdiff_t>(size))).second);
    In.erase(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(size));
  }
}

// Every request gets one answer, also those the line will never complete because the
// application closed the line under them.
TEST(GatewayLibrary, EachRequestAnsweredOnceWhenTheLineCloses) {
  TMainThreadQueue::Instance().SetMainThread();
  TPtyPair pty;
  TModbusConnection line(nullptr);
  line.SetPortProperty(pty.SlavePath());
  line.SetReceiveTimeout(5000);
  TGatewayOptions options;
  options.ListenPort = 0;
  TModbusGateway gateway(options);
  std::vector<std::string> log;
  gateway.OnLog = [&log](const std::string& Line) { log.push_back(Line); };
  gateway.AddLine("pty", line, 1, 10);
  gateway.Start();
  ASSERT_NE(gateway.GetLocalPort(), 0);

  const int fd = ConnectLoopback(gateway.GetLocalPort());
  ASSERT_GE(fd, 0);
  Bytes requests;
  for (uint8_t t = 1; t <= 3; ++t)
    requests.insert(requests.end(), {0x00, t, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));

  Bytes in;
  std::map<int, Bytes> answers;
  bool replied = false;
  for (int round = 0; round < 1000 && answers.size() < 3; ++round) {
    gateway.RunFor(std::chrono::milliseconds(10));
    pollfd p{pty.MasterFd(), POLLIN, 0};
    if (!replied && ::poll(&p, 1, 0) == 1) {
      // The first request on the line is answered, then the line is closed under the rest.
      EXPECT_EQ(pty.ReadMaster(8), RtuReply({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
      pty.WriteMaster(RtuReply({0x01, 0x03, 0x02, 0x12, 0x34}));
      replied = true;
    }
    if (replied && answers.size() == 1 && line.GetActive()) line.Close();
    TakeAnswers(fd, in, answers);
  }
  ::close(fd);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], (Bytes{0x03, 0x02, 0x12, 0x34}));
  EXPECT_EQ(answers[2], (Bytes{0x83, 0x0B}));
  EXPECT_EQ(answers[3], (Bytes{0x83, 0x0B}));
  const auto text = gateway.StatisticsText();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text[0].find("requests 3, replies 3, timeouts 2, exception 0x0B: 2"), std::string::npos) << text[0];
}

// A device server that drops connection attempts without a word (its backlog full, as a box
// that is switched off behind a router) holds no other line and no TCP client: while the
// gateway still tries it, the other line's requests are answered; its own wait for the first
// attempt and get 0x0B when it fails.
TEST(GatewayLibrary, ADeviceServerThatDropsConnectionsHoldsNothingUp) {
  TMainThreadQueue::Instance().SetMainThread();
  // A backlog of 0 holds one connection that nobody accepts; the next attempts are dropped.
  const int blackhole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound = Loopback(0);
  socklen_t size = sizeof bound;
  ASSERT_EQ(::bind(blackhole, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(blackhole, 0), 0);
  ASSERT_EQ(::getsockname(blackhole, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  const int filler = ConnectLoopback(ntohs(bound.sin_port));
  ASSERT_GE(filler, 0);

  TPtyPair pty;
  TModbusConnection near(nullptr), far(nullptr);
  near.SetPortProperty(pty.SlavePath());
  near.SetReceiveTimeout(5000);
  far.SetPortProperty("tcp://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
  TGatewayOptions options;
  options.ListenPort = 0;
  TModbusGateway gateway(options);
  std::vector<std::string> log;
  gateway.OnLog = [&log](const std::string& Line) { log.push_back(Line); };
  gateway.AddLine("far", far, 1, 1);
  gateway.AddLine("near", near, 2, 2);
  gateway.Start();
  const auto farFailed = [&log] {
    return std::any_of(log.begin(), log.end(), [](const std::string& L) { return L.rfind("line far: cannot open", 0) == 0; });
  };

  const int fd = ConnectLoopback(gateway.GetLocalPort());
  ASSERT_GE(fd, 0);
  const Bytes requests{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  Bytes in;
  std::map<int, Bytes> answers;
  bool nearAnsweredFirst = false;
  bool farFailedFirst = false;
  for (int round = 0; round < 1000 && answers.size() < 2; ++round) {
    gateway.RunFor(std::chrono::milliseconds(10));
    pollfd p{pty.MasterFd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      EXPECT_EQ(pty.ReadMaster(8), RtuReply({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
      pty.WriteMaster(RtuReply({0x02, 0x03, 0x02, 0x12, 0x34}));
    }
    const bool failed = farFailed();  // before the answers that came with this round
    TakeAnswers(fd, in, answers);
    if (answers.count(1) && !nearAnsweredFirst && !failed) nearAnsweredFirst = true;
    if (answers.count(2) && !farFailedFirst && failed) farFailedFirst = true;
  }
  EXPECT_EQ(answers[1], (Bytes{0x03, 0x02, 0x12, 0x34}));
  EXPECT_EQ(answers[2], (Bytes{0x83, 0x0B}));
  // The near line answered while the gateway was still trying the far line's server, whose
  // request waited for that attempt to fail.
  EXPECT_TRUE(nearAnsweredFirst) << ::testing::PrintToString(log);
  EXPECT_TRUE(farFailedFirst) << ::testing::PrintToString(log);
  ::close(fd);
  ::close(filler);
  ::close(blackhole);
}

}  // namespace
}  // namespace quillon::test
