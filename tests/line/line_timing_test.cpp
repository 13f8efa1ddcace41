// Timing on a line that behaves like one: the paced line gives every character its time on the
// wire and logs when it started and when it arrived, so these tests can see that a write lasts
// until its bytes have left, that frames keep the inter-frame gap, and that the modem lines are
// switched around the bytes actually on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_fixture.h"
#include "fake_modem_lines.h"
#include "paced_line.h"
#include "raw_end.h"
#include "quillon/client.h"
#include "quillon/server.h"
#include "serial_device.h"

using namespace std::chrono_literals;
using namespace quillon;
using namespace quillon::test;
using quillon::paced::TLineCharacter;
using quillon::paced::TLineEnd;
using quillon::paced::TPacedLine;
using quillon::paced::TPacedLineOptions;
using Clock = std::chrono::steady_clock;

namespace {

TBaudRate RateOf(uint32_t Baud) {
  switch (Baud) {
    case 9600: return br9600;
    case 19200: return br19200;
    default: return br115200;
  }
}

// A silence floor of 1 ms leaves the line's own character timing in charge. Tests that measure
// something else end frames only after 20 ms of silence: a scheduling stall of the test machine
// (up to ~14 ms seen) can then not split a frame that was whole on the wire.
constexpr uint32_t WireSilence = 1;
constexpr uint32_t StallProofSilence = 20;

// 8E1: 11 bits a character, as the paced line counts them too.
void ConfigureLine(TModbusConnection& C, const TPacedLine& Line, bool AtA, uint32_t Baud, bool Early,
                   uint32_t SilenceMs) {
  C.SetPortProperty(AtA ? Line.PathA() : Line.PathB());
  C.SetBaudRate(RateOf(Baud));
  C.SetParity(psEven);
  C.SetEarlyFrameCompletion(Early);
  C.SetMinimumSilentInterval(SilenceMs);
}

// The gap the connection must keep before a transmission: 3.5 characters, 1.75 ms above 19200.
Clock::duration RequiredGap(uint32_t Baud) {
  if (Baud > 19200) return 1750us;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3.5 * 11 / Baud));
}

// A server answering holding registers 0..199 from memory.
struct TRegisterServer {
  TModbusConnection Conn{nullptr};
  TModbusServer Server{nullptr};
  std::vector<uint16_t> Registers = std::vector<uint16_t>(200, 7);

  TRegisterServer(const TPacedLine& Line, uint32_t Baud, bool Early, uint32_t SilenceMs = WireSilence) {
    ConfigureLine(Conn, Line, false, Baud, Early, SilenceMs);
    Conn.SetConnectionMode(cmServer);
    Server.SetAddress(1);
    Server.SetConnection(&Conn);
    Server.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
    Server.OnCanReadHoldingRegister = [this](TObject&, uint16_t A, bool& Allow) { Allow = A < Registers.size(); };
    Server.OnGetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t& V) { V = Registers[A]; };
    Server.OnCanWriteHoldingRegister = [this](TObject&, uint16_t A, uint16_t, TItemWriteStatus& S) {
      S = A < Registers.size() ? iwsAllowWrite : iwsIllegalAddress;
    };
    Server.OnSetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t V) { Registers[A] = V; };
    Conn.Open();
  }
};

// A client on end A that records its completions.
struct TRecordingClient {
  TModbusConnection Conn{nullptr};
  TModbusClient Client{nullptr};
  std::vector<TTransactionInfo> Done;

  TRecordingClient(const TPacedLine& Line, uint32_t Baud, bool Early, uint32_t SilenceMs = WireSilence) {
    ConfigureLine(Conn, Line, true, Baud, Early, SilenceMs);
    Client.SetServerAddress(1);
    Client.SetConnection(&Conn);
    Client.OnTransactionProcessed = [this](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
      Done.push_back(Info);
    };
  }
};

struct TFrameSpan {
  TLineEnd From;
  size_t Count;
  Clock::time_point FirstStart;
  Clock::time_point LastDue;        // when the last character's last bit was sent
  Clock::time_point LastDelivered;  // when the far end could have read it
};

// Frames as they stood on the wire: a new one at every change of direction or silence of more
// than one and a half characters.
std::vector<TFrameSpan> Frames(const std::vector<TLineCharacter>& Log, Clock::duration Character) {
  std::vector<TFrameSpan> frames;
  for (const TLineCharacter& c : Log) {
    if (frames.empty() || frames.back().From != c.From || c.Start - frames.back().LastDue > Character * 3 / 2)
      frames.push_back({c.From, 0, c.Start, {}, {}});
    frames.back().Count += 1;
    frames.back().LastDue = c.Start + Character;
    frames.back().LastDelivered = c.Delivered;
  }
  return frames;
}

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Read Holding Registers of one register at Start, from Address, and a reply carrying Value.
Bytes ReadOne(uint8_t Address, uint16_t Start) {
  return WithCRC({Address, 0x03, static_cast<uint8_t>(Start >> 8), static_cast<uint8_t>(Start), 0x00, 0x01});
}
Bytes OneRegisterReply(uint16_t Value) {
  return WithCRC({0x01, 0x03, 0x02, static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value)});
}

// Every character from one end started at least the gap after the last character from the other
// end had arrived.
void ExpectGapBeforeEachTurn(const std::vector<TLineCharacter>& Log, TLineEnd Sender, Clock::duration Gap) {
  const TLineCharacter* lastHeard = nullptr;
  for (const TLineCharacter& c : Log) {
    if (c.From != Sender) {
      lastHeard = &c;
    } else if (lastHeard) {
      EXPECT_GE(c.Start - lastHeard->Delivered, Gap)
          << "sent " << Ms(c.Start - lastHeard->Delivered) << " ms after the other end's last byte";
      lastHeard = nullptr;
    }
  }
}

class PacedLineTiming : public ::testing::TestWithParam<bool> {
 protected:
  bool Early() const { return GetParam(); }
};

// The query takes 292 ms to send at 9600 baud: the receive time-out counts from its end.
TEST_P(PacedLineTiming, LongWriteSucceedsWithAReceiveTimeoutShorterThanItsTransmission) {
  TPacedLine line({9600, 11});
  TRegisterServer server(line, 9600, Early(), StallProofSilence);
  TRecordingClient client(line, 9600, Early(), StallProofSilence);
  client.Conn.SetReceiveTimeout(100);
  client.Conn.Open();
  client.Client.WriteMultipleRegisters(0, TRegValues(123, 0x1234));
  ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }, 10000));
  EXPECT_EQ(client.Done[0].Reply, srNormalReply);
  EXPECT_EQ(client.Done[0].Retries, 1u);
  EXPECT_EQ(server.Registers[122], 0x1234);
}

TEST_P(PacedLineTiming, RetryStartsOnlyAfterThePreviousAttemptHasLeftAndAGap) {
  TPacedLine line({9600, 11});  // nobody on end B answers
  TRecordingClient client(line, 9600, Early());
  client.Conn.SetReceiveTimeout(20);
  client.Conn.SetMaxRetries(2);
  client.Conn.Open();
  client.Client.WriteMultipleRegisters(0, TRegValues(123, 0x5555));
  ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }, 10000));
  EXPECT_EQ(client.Done[0].Reply, srNone);
  EXPECT_EQ(client.Done[0].Retries, 2u);
  const auto frames = Frames(line.Log(), line.CharacterTime());
  ASSERT_EQ(frames.size(), 2u) << "the two attempts ran together on the wire";
  EXPECT_EQ(frames[0].Count, 255u);
  EXPECT_EQ(frames[1].Count, 255u);
  EXPECT_GE(frames[1].FirstStart - frames[0].LastDue, RequiredGap(9600));
}

// A write returns as soon as the driver holds nothing, but what must follow the frame's last
// byte waits for it: measured from the send event, which comes before the write.
// The silence framing frames end on is not what is measured here: frames end after a silence a
// scheduling stall cannot fake.
TEST_P(PacedLineTiming, WhatMustFollowTheLastByteWaitsForIt) {
  const TRegValues values(20, 1);  // a 49-byte query: 56 ms at 9600 baud
  std::mutex lock;
  std::vector<Clock::time_point> before, after, done;
  const auto stamp = [&](std::vector<Clock::time_point>& Into) {
    std::lock_guard<std::mutex> guard(lock);
    Into.push_back(Clock::now());
  };
  const auto first = [&](std::vector<Clock::time_point>& Of) {
    std::lock_guard<std::mutex> guard(lock);
    return Of.empty() ? Clock::time_point{} : Of.front();
  };
  {
    SCOPED_TRACE("the after-send event");
    TPacedLine line({9600, 11});
    TRegisterServer server(line, 9600, Early(), StallProofSilence);
    TRecordingClient client(line, 9600, Early(), StallProofSilence);
    client.Conn.OnBeforeFrameSendAsync = [&](TObject&) { stamp(before); };
    client.Conn.OnAfterFrameSendAsync = [&](TObject&) { stamp(after); };
    client.Conn.Open();
    client.Client.WriteMultipleRegisters(0, values);
    ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }, 10000));
    EXPECT_EQ(client.Done[0].Reply, srNormalReply);
    EXPECT_GE(first(after) - first(before), line.CharacterTime() * 49);
  }
  before.clear();
  {
    SCOPED_TRACE("the receive time-out of a query nobody answers");
    TPacedLine line({9600, 11});
    TRecordingClient client(line, 9600, Early(), StallProofSilence);
    client.Conn.SetReceiveTimeout(30);
    client.Conn.OnBeforeFrameSendAsync = [&](TObject&) { stamp(before); };
    client.Client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
      stamp(done);
      client.Done.push_back(Info);
    };
    client.Conn.Open();
    client.Client.WriteMultipleRegisters(0, values);
    ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }, 10000));
    EXPECT_EQ(client.Done[0].Reply, srNone);
    EXPECT_GE(first(done) - first(before), line.CharacterTime() * 49 + 30ms);
  }
  {
    SCOPED_TRACE("a broadcast's turnaround");
    TPacedLine line({9600, 11});
    TRecordingClient client(line, 9600, Early(), StallProofSilence);
    client.Client.SetServerAddress(0);
    client.Conn.SetTurnaroundDelay(30);
    client.Conn.Open();
    client.Client.WriteMultipleRegisters(0, values);
    client.Client.WriteMultipleRegisters(0, values);
    ASSERT_TRUE(line.WaitForCharacters(98, 10000ms));
    const auto frames = Frames(line.Log(), line.CharacterTime());
    ASSERT_EQ(frames.size(), 2u);
    // The pacer takes each frame a few microseconds after it was written, so its due times
    // run late by that lag, which varies a little from frame to frame.
    constexpr auto PacerLagJitter = 500us;
    EXPECT_GE(frames[1].FirstStart - frames[0].LastDue, 30ms - PacerLagJitter);
  }
}

// Between a reply and the next query, and between a request and its reply, the line is silent
// for at least the gap; the log's times can only make a measured gap longer than the real one.
// The silence here is the wire's own, so a scheduling stall of the test machine may split a
// frame at its receiver: the retries absorb that, and every gap, a retry's too, is checked.
TEST_P(PacedLineTiming, EveryTransmissionKeepsTheInterFrameGap) {
  for (const uint32_t baud : {19200u, 115200u}) {
    SCOPED_TRACE("baud " + std::to_string(baud));
    TPacedLine line({baud, 11});
    TRegisterServer server(line, baud, Early());
    TRecordingClient client(line, baud, Early());
    client.Conn.SetMaxRetries(3);
    client.Conn.Open();
    for (int i = 0; i < 4; ++i) client.Client.ReadHoldingRegisters(0, 10);
    ASSERT_TRUE(WaitFor([&] { return client.Done.size() == 4; }, 10000));
    for (const auto& info : client.Done) EXPECT_EQ(info.Reply, srNormalReply);
    const auto frames = Frames(line.Log(), line.CharacterTime());
    ASSERT_GE(frames.size(), 8u);
    for (size_t i = 1; i < frames.size(); ++i)
      EXPECT_GE(frames[i].FirstStart - frames[i - 1].LastDelivered, RequiredGap(baud))
          << "frame " << i << " came " << Ms(frames[i].FirstStart - frames[i - 1].LastDelivered) << " ms after the last";
  }
}

// An application's send event that waits (here: until released) holds up only its own line:
// the completion before it and another line's server are delivered meanwhile.
TEST_P(PacedLineTiming, AWaitingSendEventStallsNeitherThePreviousCompletionNorAnotherLine) {
  TPacedLine lineA({115200, 11});
  TPacedLine lineB({115200, 11});
  TRegisterServer serverA(lineA, 115200, Early());
  TRegisterServer serverB(lineB, 115200, Early());
  TRecordingClient clientA(lineA, 115200, Early());
  TRecordingClient clientB(lineB, 115200, Early());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sends{0};
  std::atomic<bool> waiting{false};
  clientA.Conn.OnBeforeFrameSendAsync = [&](TObject&) {
    if (++sends == 2) {
      waiting = true;
      released.wait_for(10s);
      waiting = false;
    }
  };
  clientA.Conn.Open();
  clientB.Conn.Open();
  clientA.Client.ReadHoldingRegisters(0, 2);
  clientA.Client.ReadHoldingRegisters(2, 2);
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  EXPECT_TRUE(WaitFor([&] { return clientA.Done.size() == 1; })) << "the previous completion waited for the send event";
  clientB.Client.ReadHoldingRegisters(0, 2);
  EXPECT_TRUE(WaitFor([&] { return clientB.Done.size() == 1; })) << "the other line waited for the send event";
  EXPECT_TRUE(waiting.load());
  release.set_value();
  EXPECT_TRUE(WaitFor([&] { return clientA.Done.size() == 2; }));
}

// A two-wire line echoes every byte to its sender: the server must not take its own reply for a
// request. Here an exception reply would otherwise be answered with another, forever.
TEST_P(PacedLineTiming, AServerOnAnEchoingLineDoesNotAnswerItsOwnReplies) {
  TPacedLineOptions options{115200, 11};
  options.Echo = true;
  TPacedLine line(options);
  TRegisterServer server(line, 115200, Early(), StallProofSilence);
  server.Conn.Close();
  server.Conn.SetEchoQueryBeforeReply(true);
  server.Conn.Open();
  TRecordingClient client(line, 115200, Early(), StallProofSilence);
  client.Conn.SetEchoQueryBeforeReply(true);
  client.Conn.Open();
  client.Client.ReadHoldingRegisters(500, 1);  // absent: an exception reply
  ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }));
  EXPECT_EQ(client.Done[0].Reply, srExceptionReply);
  client.Client.ReadHoldingRegisters(0, 1);
  ASSERT_TRUE(WaitFor([&] { return client.Done.size() == 2; }));
  EXPECT_EQ(client.Done[1].Reply, srNormalReply);
  Settle(200);  // time for a storm to show
  const auto frames = Frames(line.Log(), line.CharacterTime());
  ASSERT_EQ(frames.size(), 4u) << "the server answered its own reply";
  EXPECT_EQ(frames[1].From, TLineEnd::B);
  EXPECT_EQ(frames[3].From, TLineEnd::B);
}

// A noise byte that arrives while the gap before the next query is waited out restarts the
// wait and is discarded: the next answer is read alone, after a gap counted from the noise.
TEST_P(PacedLineTiming, NoiseDuringTheGapRestartsItAndIsDiscarded) {
  TPacedLine line({115200, 11});
  TRecordingClient client(line, 115200, Early());
  client.Conn.Open();
  TRawEnd peer(line.PathB());
  for (const auto pause : {300us, 800us, 1500us}) {
    SCOPED_TRACE("noise " + std::to_string(pause.count()) + " us after the reply");
    client.Done.clear();
    line.ClearLog();
    client.Client.ReadHoldingRegisters(0, 1);
    client.Client.ReadHoldingRegisters(1, 1);
    ASSERT_EQ(peer.Read(8), ReadOne(1, 0));
    line.InjectPause(TLineEnd::B, 7, pause);
    peer.Write(OneRegisterReply(100) + Bytes{0x5A});
    ASSERT_EQ(peer.Read(8), ReadOne(1, 1));
    peer.Write(OneRegisterReply(101));
    ASSERT_TRUE(WaitFor([&] { return client.Done.size() == 2; }));
    // Under silence framing a noise byte inside the silent interval belongs to the reply.
    if (Early() || pause > 1000us) {
      EXPECT_EQ(client.Done[0].Reply, srNormalReply);
    }
    EXPECT_EQ(client.Done[1].Reply, srNormalReply);
    ExpectGapBeforeEachTurn(line.Log(), TLineEnd::A, RequiredGap(115200));
  }
}

// A master's frame that follows its request closer than the gap holds the server's answer
// back until the gap after it.
TEST_P(PacedLineTiming, AServerTransmitsOnlyAfterTheGapFollowingTheMastersLastByte) {
  TPacedLine line({115200, 11});
  TRegisterServer server(line, 115200, Early());
  TRawEnd master(line.PathA());
  for (const auto pause : {200us, 1000us}) {
    SCOPED_TRACE("next frame " + std::to_string(pause.count()) + " us after the request");
    line.ClearLog();
    line.InjectPause(TLineEnd::A, 8, pause);
    master.Write(ReadOne(1, 0) + ReadOne(2, 0));
    // Whether a reply comes at all is the server's business; when one does, it keeps the gap.
    WaitFor([&] { return line.Log().size() >= 16 + 7; }, 300);
    ExpectGapBeforeEachTurn(line.Log(), TLineEnd::B, RequiredGap(115200));
    master.Read(64, 50ms);
  }
}

// The main thread stalls while the server builds its first reply. That reply has gone stale
// when newer bytes came in meanwhile, or when it is older than three receive timeouts: it is not
// sent, and counted. The master's next read gets its own register's value.
TEST_P(PacedLineTiming, AServerDoesNotSendAReplyThatWentStaleWhileTheMainThreadStalled) {
  const struct {
    const char* Name;
    uint32_t ServerReceiveTimeout;  // the age limit is three of these
    std::vector<uint16_t> Reads;    // registers the master reads during the stall
  } cases[] = {
      {"overtaken by the master's next request", 200, {6, 15}},
      {"older than the age limit", 50, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPacedLine line({115200, 11});
    TRegisterServer server(line, 115200, Early());
    for (size_t i = 0; i < server.Registers.size(); ++i) server.Registers[i] = static_cast<uint16_t>(1000 + i);
    server.Conn.SetReceiveTimeout(c.ServerReceiveTimeout);
    bool stalled = false;
    server.Server.OnGetHoldingRegisterValue = [&](TObject&, uint16_t A, uint16_t& V) {
      if (!std::exchange(stalled, true)) std::this_thread::sleep_for(400ms);  // the stall itself
      V = server.Registers[A];
    };
    TRecordingClient client(line, 115200, Early());
    client.Conn.SetReceiveTimeout(100);
    std::vector<std::pair<uint16_t, uint16_t>> values;  // register, value of each normal reply
    client.Client.OnHoldingRegistersRead = [&](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t,
                                               const TRegValues& V) {
      if (Info.Reply == srNormalReply && !V.empty()) values.emplace_back(Start, V[0]);
    };
    client.Conn.Open();
    for (const uint16_t r : c.Reads) client.Client.ReadHoldingRegisters(r, 1);
    ASSERT_TRUE(WaitFor([&] { return client.Done.size() == c.Reads.size(); }));
    // The server's idle reads end within its receive time-out and wake this wait.
    EXPECT_TRUE(WaitFor([&] { return server.Conn.GetStaleReplyCount() == 1; }));
    client.Client.ReadHoldingRegisters(15, 1);
    ASSERT_TRUE(WaitFor([&] { return client.Done.size() == c.Reads.size() + 1; }));
    for (size_t i = 0; i < c.Reads.size(); ++i) EXPECT_EQ(client.Done[i].Reply, srNone) << "read " << i;
    EXPECT_EQ(client.Done.back().Reply, srNormalReply);
    EXPECT_EQ(values, (std::vector<std::pair<uint16_t, uint16_t>>{{15, 1015}}));
    const auto frames = Frames(line.Log(), line.CharacterTime());
    ASSERT_EQ(frames.size(), c.Reads.size() + 2) << "a stale reply went on the line";
    EXPECT_EQ(frames.back().From, TLineEnd::B);
    EXPECT_EQ(server.Conn.GetStaleReplyCount(), 1u);
  }
}

// A request cut off on the wire, then after a silence a whole one: the cut-off bytes are an
// invalid frame of their own, and the whole request is answered.
TEST_P(PacedLineTiming, AWholeRequestAfterACutOffOneIsServed) {
  TPacedLine line({115200, 11});
  TRegisterServer server(line, 115200, Early());
  for (size_t i = 0; i < server.Registers.size(); ++i) server.Registers[i] = static_cast<uint16_t>(1000 + i);
  int invalid = 0;
  server.Conn.OnInvalidFrameDiscard = [&](TObject&) { ++invalid; };
  int sent = 0;
  server.Conn.OnFrameSend = [&](TObject&, const TFrameData&) { ++sent; };
  TRawEnd master(line.PathA());
  const struct {
    size_t Kept;  // bytes of the cut-off request that went on the wire
    std::chrono::microseconds Silence;
  } cases[] = {{3, 5000us}, {6, 5000us}, {6, 2500us}, {7, 20000us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Kept) + " bytes, then " + std::to_string(c.Silence.count()) + " us of silence");
    // A scheduling stall longer than the silence joins the two at the receiver, which then
    // rightly sees one bad frame: such a round is tried again, a server that never serves the
    // whole request still fails.
    bool served = false;
    for (int round = 0; round < 3 && !served; ++round) {
      invalid = 0;
      sent = 0;
      Bytes cut = ReadOne(1, 3);
      cut.resize(c.Kept);
      // Framed by silence, the silence is not what is tested: one a scheduling stall cannot hide.
      line.InjectPause(TLineEnd::A, c.Kept,
                       Early() ? c.Silence : std::max<std::chrono::microseconds>(c.Silence, 20000us));
      master.Write(cut + ReadOne(1, 4));
      ASSERT_TRUE(WaitFor([&] { return invalid > 0; }));
      served = WaitFor([&] { return sent > 0; }, 1000);
      Settle(20);
      if (!served) continue;
      EXPECT_EQ(master.Read(7), OneRegisterReply(1004));
      EXPECT_EQ(invalid, 1);
    }
    EXPECT_TRUE(served) << "the whole request was never answered";
  }
}

INSTANTIATE_TEST_SUITE_P(Framing, PacedLineTiming, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "EarlyCompletion" : "SilenceFraming"; });

// ---- modem lines: a pseudo-terminal has none, so these go through the device's seam -------

class SeamModemLines : public ::testing::Test {
 protected:
  TFakeLinesInstalled Fake;
  std::shared_ptr<TFakeModemLines> Lines = Fake.Lines;
  TPacedLine Line{{9600, 11}};
};

TEST_F(SeamModemLines, RtsToggleRisesBeforeTheFirstByteAndDropsAfterTheLastHasLeft) {
  TRecordingClient client(Line, 9600, false);
  client.Conn.SetFlowControl(fcRtsToggle);
  client.Conn.SetReceiveTimeout(50);
  Clock::time_point afterSend{};
  client.Conn.OnAfterFrameSendAsync = [&](TObject&) { afterSend = Clock::now(); };
  client.Conn.Open();
  const size_t before = Lines->Changes().size();
  client.Client.WriteMultipleRegisters(0, TRegValues(20, 1));  // 49 bytes, 56 ms at 9600
  ASSERT_TRUE(WaitFor([&] { return !client.Done.empty(); }));
  const auto changes = Lines->Changes();
  ASSERT_EQ(changes.size(), before + 2);
  const auto& on = changes[before];
  const auto& off = changes[before + 1];
  EXPECT_EQ(on.Line, 'R');
  EXPECT_TRUE(on.On);
  EXPECT_EQ(off.Line, 'R');
  EXPECT_FALSE(off.On);
  const auto log = Line.Log();
  ASSERT_EQ(log.size(), 49u);
  EXPECT_LE(on.At, log.front().Start);
  EXPECT_GE(off.At - on.At, Line.CharacterTime() * 49) << "RTS dropped while the frame was still on the wire";
  EXPECT_GE(afterSend, off.At);
}

TEST_F(SeamModemLines, StalledOutputEndsInAFailedSendAfterTheSendTimeout) {
  TRecordingClient client(Line, 9600, false);
  client.Conn.SetSendTimeout(100);
  std::string fatal;
  client.Conn.OnFatalThreadException = [&](TObject&, const std::exception& E) { fatal = E.what(); };
  client.Conn.Open();
  Lines->Pending = 4;  // as a UART held off by CTS: the last bytes never leave
  client.Client.ReadHoldingRegisters(0, 2);
  ASSERT_TRUE(WaitFor([&] { return !fatal.empty(); }));
  EXPECT_EQ(fatal, "Failed to send frame. 8 bytes sent, but only 4 were actually written.");
  EXPECT_TRUE(WaitFor([&] { return !client.Conn.GetActive(); }));
}

TEST_F(SeamModemLines, DsrHandshakeHoldsTheQueryUntilDsrIsOn) {
  TRecordingClient client(Line, 9600, false);
  client.Conn.SetFlowControl(fcDtrDsr);
  client.Conn.SetSendTimeout(0);
  client.Conn.SetReceiveTimeout(30);
  Lines->Dsr = false;
  client.Conn.Open();
  client.Client.ReadHoldingRegisters(0, 2);
  EXPECT_FALSE(Line.WaitForCharacters(1, 100ms)) << "sent without DSR";
  const auto dsrOn = Clock::now();
  Lines->Dsr = true;
  ASSERT_TRUE(Line.WaitForCharacters(8, 5000ms));
  EXPECT_GE(Line.Log().front().Start, dsrOn);
  EXPECT_TRUE(WaitFor([&] { return !client.Done.empty(); }));
}

}  // namespace
