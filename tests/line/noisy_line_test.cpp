// A short soak on a noisy line: a peer on the far end of a pseudo-terminal answers every read
// correctly, but now and then flips a bit, drops a byte, adds garbage, splits, delays or doubles
// its reply, or says nothing. Whatever comes back, every request gets exactly one outcome, and
// no normal reply carries values the peer did not send for that very request.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "quillon/client.h"

using namespace quillon;
using namespace quillon::test;

namespace {

constexpr uint32_t Seed = 20270102;
constexpr uint32_t Transactions = 1000;  // per framing
constexpr uint32_t Outstanding = 8;      // queued at a time

// The peer's register values depend on the request, so a reply to another one shows.
uint16_t ValueAt(uint16_t Register) { return static_cast<uint16_t>(Register * 40503u + 17); }

// The peer on the master end of the pseudo-terminal, on a thread of its own.
class TNoisyPeer {
 public:
  TNoisyPeer(int Fd, uint32_t Seed) : FFd(Fd), FRandom(Seed) {
    if (pipe(FStop) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    FThread = std::thread([this] { Run(); });
  }
  ~TNoisyPeer() {
    [[maybe_unused]] const ssize_t n = write(FStop[1], "x", 1);
    FThread.join();
    close(FStop[0]);
    close(FStop[1]);
  }
  TNoisyPeer(const TNoisyPeer&) = delete;
  TNoisyPeer& operator=(const TNoisyPeer&) = delete;

  uint32_t Faults() const { return FFaults.load(); }

 private:
  enum TFault {
    Clean, FlipBit, DropByte, GarbageBefore, GarbageAfter, LateGarbage, Split, Delay, Double, LateDouble, Silent,
    FaultCount
  };

  // Waits up to Us (negative: without limit) for input; false when stopped.
  bool WaitInput(long Us, bool& Readable) {
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    const timespec limit{Us / 1'000'000, Us % 1'000'000 * 1000};
    const int rc = ppoll(fds, 2, Us < 0 ? nullptr : &limit, nullptr);
    Readable = rc > 0 && (fds[0].revents & POLLIN);
    return !(rc > 0 && fds[1].revents);
  }
  // Data, Us after the last write, unless the client's next query has come meanwhile: a
  // device sends nothing once it has been overtaken, and a copy of a reply sent after the next
  // query would be an answer to it that no client can tell from the real one.
  void SendLater(const Bytes& Data, long Us) {
    bool readable = false;
    if (WaitInput(Us, readable) && !readable) Send(Data);
  }
  void Send(const Bytes& Data) {
    for (size_t done = 0; done < Data.size();) {
      const ssize_t n = write(FFd, Data.data() + done, Data.size() - done);
      if (n <= 0) return;  // the pty takes a reply's few bytes at once; nothing to wait for
      done += static_cast<size_t>(n);
    }
  }
  uint32_t Below(uint32_t N) { return std::uniform_int_distribution<uint32_t>(0, N - 1)(FRandom); }
  Bytes Garbage() {
    Bytes g(1 + Below(3));
    for (uint8_t& b : g) b = static_cast<uint8_t>(Below(256));
    if (Below(4) == 0) g = {0x00};  // the byte that passes a CRC
    return g;
  }

  void Answer(uint16_t Start, uint16_t Count) {
    Bytes reply = {0x01, 0x03, static_cast<uint8_t>(2 * Count)};
    for (uint16_t i = 0; i < Count; ++i) {
      const uint16_t v = ValueAt(static_cast<uint16_t>(Start + i));
      reply.push_back(static_cast<uint8_t>(v >> 8));
      reply.push_back(static_cast<uint8_t>(v));
    }
    reply = WithCRC(reply);
    // Half the replies clean, the rest spread over the faults.
    const auto fault = Below(2) == 0 ? Clean : static_cast<TFault>(1 + Below(FaultCount - 1));
    if (fault != Clean) ++FFaults;
    switch (fault) {
      case Clean: Send(reply); break;
      case FlipBit:
        reply[Below(static_cast<uint32_t>(reply.size()))] ^= static_cast<uint8_t>(1u << Below(8));
        Send(reply);
        break;
      case DropByte:
        reply.erase(reply.begin() + Below(static_cast<uint32_t>(reply.size())));
        Send(reply);
        break;
      case GarbageBefore: Send(Garbage() + reply); break;
      case GarbageAfter: Send(reply + Garbage()); break;
      case Split: {
        const auto at = static_cast<long>(1 + Below(static_cast<uint32_t>(reply.size() - 1)));
        Send(Bytes(reply.begin(), reply.begin() + at));
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // the pause inside the frame
        Send(Bytes(reply.begin() + at, reply.end()));
        break;
      }
      // Inside the gap that the client keeps before its next query, after its read has ended.
      case LateGarbage: Send(reply); SendLater(Garbage(), 800); break;
      case Delay: SendLater(reply, 5000); break;
      case Double: Send(reply + reply); break;
      case LateDouble: Send(reply); SendLater(reply, 800); break;
      case Silent: case FaultCount: break;
    }
  }

  void Run() {
    Bytes pending;
    for (;;) {
      bool readable = false;
      if (!WaitInput(-1, readable)) return;
      if (!readable) continue;
      uint8_t chunk[256];
      const ssize_t n = read(FFd, chunk, sizeof chunk);
      if (n <= 0) return;
      pending.insert(pending.end(), chunk, chunk + n);
      // The client's queries are clean: whole reads of holding registers, one after another.
      while (pending.size() >= 8) {
        const Bytes query(pending.begin(), pending.begin() + 8);
        if (WithCRC(Bytes(query.begin(), query.begin() + 6)) != query || query[0] != 1 || query[1] != 3) {
          pending.erase(pending.begin());
          continue;
        }
        pending.erase(pending.begin(), pending.begin() + 8);
        Answer(static_cast<uint16_t>(query[2] << 8 | query[3]), static_cast<uint16_t>(query[4] << 8 | query[5]));
      }
    }
  }

  const int FFd;
  int FStop[2] = {-1, -1};
  std::mt19937 FRandom;
  std::atomic<uint32_t> FFaults{0};
  std::thread FThread;
};

class NoisyLine : public ConnectionFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(NoisyLine, EveryRequestGetsOneOutcomeAndNoNormalReplyCarriesAnotherRequestsValues) {
  TModbusClient client(nullptr);
  client.SetServerAddress(1);
  client.SetConnection(&Conn);
  std::map<uint32_t, int> outcomes;  // by transaction id
  std::map<TServerReply, int> byKind;
  std::vector<std::string> wrong;
  client.OnHoldingRegistersRead = [&](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t Count,
                                      const TRegValues& Values) {
    ++outcomes[Info.ID];
    ++byKind[Info.Reply];
    if (Info.Reply != srNormalReply) return;
    bool right = Values.size() == Count;
    for (size_t i = 0; right && i < Values.size(); ++i) right = Values[i] == ValueAt(static_cast<uint16_t>(Start + i));
    if (!right) wrong.push_back("transaction " + std::to_string(Info.ID) + " at " + std::to_string(Start));
  };
  Conn.SetEarlyFrameCompletion(GetParam());
  Conn.SetBaudRate(br115200);
  OpenConnection();
  Conn.SetReceiveTimeout(20);
  Conn.SetMinimumSilentInterval(2);
  Conn.SetMaxRetries(2);

  TNoisyPeer peer(Line.MasterFd(), Seed + (GetParam() ? 1 : 0));
  std::vector<uint32_t> ids;
  size_t finished = 0;
  const auto countFinished = [&] {
    finished = 0;
    for (const auto& [id, n] : outcomes) finished += static_cast<size_t>(n);
  };
  for (uint32_t i = 0; i < Transactions;) {
    while (i < Transactions && ids.size() - finished < Outstanding) {
      // Neighbours read as many registers from different places: a reply to one fits the next.
      const auto start = static_cast<uint16_t>(i * 13 % 1000);
      ids.push_back(client.ReadHoldingRegisters(start, static_cast<uint16_t>(1 + i / 100 % 10)));
      ++i;
    }
    const size_t before = finished;
    ASSERT_TRUE(WaitFor([&] {
      countFinished();
      return finished > before;
    }));
  }
  const auto allFinished = [&] {
    countFinished();
    return finished >= ids.size();
  };
  ASSERT_TRUE(WaitFor(allFinished, 30000));
  Settle(100);  // nothing more may come
  for (const uint32_t id : ids) EXPECT_EQ(outcomes[id], 1) << "transaction " << id;
  EXPECT_EQ(outcomes.size(), ids.size());
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " normal replies with values not sent for them, first " << wrong.front();
  EXPECT_GT(peer.Faults(), Transactions / 3);
  EXPECT_GT(byKind[srNormalReply], static_cast<int>(Transactions / 2));
  std::string summary;
  for (const auto& [kind, n] : byKind) summary += " " + std::to_string(static_cast<int>(kind)) + ":" + std::to_string(n);
  RecordProperty("Outcomes", summary);
}

// A line that never falls silent holds a query back no longer than the send time-out.
TEST_P(NoisyLine, ALineThatNeverFallsSilentHoldsAQueryNoLongerThanTheSendTimeout) {
  TModbusClient client(nullptr);
  client.SetServerAddress(1);
  client.SetConnection(&Conn);
  std::vector<TTransactionInfo> done;
  client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo& Info, uint8_t, bool) { done.push_back(Info); };
  Conn.SetEarlyFrameCompletion(GetParam());
  Conn.SetBaudRate(br115200);
  OpenConnection();
  Conn.SetSendTimeout(100);
  Conn.SetReceiveTimeout(50);
  std::atomic<bool> stop{false};
  std::thread babble([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && std::chrono::steady_clock::now() < end) {
      [[maybe_unused]] const ssize_t n = write(Line.MasterFd(), "\x55", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a byte every 0.2 ms: never a gap
    }
  });
  ASSERT_TRUE(Line.WaitSlaveInput());
  client.ReadHoldingRegisters(0, 1);
  const Bytes query = Line.ReadMaster(8, std::chrono::seconds(5));
  stop = true;
  babble.join();
  EXPECT_EQ(query, WithCRC(FromHex("01 03 00 00 00 01")));
  EXPECT_TRUE(WaitFor([&] { return done.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Framing, NoisyLine, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "EarlyCompletion" : "SilenceFraming"; });

}  // namespace
