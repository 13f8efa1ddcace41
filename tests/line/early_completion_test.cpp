// Early frame completion over a pseudo-terminal: reads end at a frame's last byte, and gaps
// inside a frame (adapters that deliver in batches) do not split it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "quillon/client.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// Longer than the line's silent interval (a few ms at 19200 baud with the minimum at 1 ms),
// well inside the grace period that bridges gaps within a frame.
constexpr auto BatchGap = std::chrono::milliseconds(15);

Bytes Ascii(const Bytes& Frame) {
  uint8_t lrc = 0;
  for (uint8_t b : Frame) lrc = static_cast<uint8_t>(lrc + b);
  lrc = static_cast<uint8_t>(-lrc);
  std::string text = ":";
  for (uint8_t b : Frame + Bytes{lrc}) {
    static const char* digits = "0123456789ABCDEF";
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  text += "\r\n";
  return Bytes(text.begin(), text.end());
}

class EarlyCompletion : public ConnectionFixture {
 protected:
  std::vector<Bytes> Received;  // one entry per read the worker ended

  void Open(TConnectionMode Mode, TTransmissionMode Transmission = tmRTU) {
    Conn.SetEarlyFrameCompletion(true);
    Conn.OnFrameReceive = [this](TObject&, const TFrameData& d) {
      if (!d.empty()) Received.push_back(d);
    };
    OpenConnection(Mode, Transmission);
    Conn.SetMinimumSilentInterval(1);
  }
  // Writes Data in Pieces parts with a gap between them, as a batching adapter delivers it.
  void WriteInPieces(const Bytes& Data, size_t Pieces) {
    const size_t step = (Data.size() + Pieces - 1) / Pieces;
    for (size_t at = 0; at < Data.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(BatchGap);
      PeerWrite(Bytes(Data.begin() + static_cast<long>(at),
                      Data.begin() + static_cast<long>(std::min(Data.size(), at + step))));
    }
  }
};

class EarlyClient : public EarlyCompletion {
 protected:
  TModbusClient Client{nullptr};
  std::vector<TTransactionInfo> Done;
  std::vector<TRegValues> Values;

  void SetUp() override {
    Client.SetConnection(&Conn);
    Client.OnHoldingRegistersRead = [this](TObject&, const TTransactionInfo& info, uint16_t, uint16_t,
                                           const TRegValues& v) {
      Done.push_back(info);
      Values.push_back(v);
    };
  }
  // Reads holding registers 0..1 and answers with Answer, written by Write.
  TTransactionInfo Exchange(const std::function<void(const Bytes& Query)>& Write) {
    Client.ReadHoldingRegisters(0, 2);
    const Bytes query = PeerRead();
    EXPECT_FALSE(query.empty());
    Write(query);
    EXPECT_TRUE(WaitFor([&] { return !Done.empty(); }));
    return Done.empty() ? TTransactionInfo{} : Done.back();
  }
};

const Bytes Reply = WithCRC(FromHex("01 03 04 00 2A 00 2B"));

TEST_F(EarlyClient, ReplyInPiecesWithGapsIsOneFrame) {
  for (TTransmissionMode mode : {tmRTU, tmASCII}) {
    SCOPED_TRACE(mode == tmRTU ? "RTU" : "ASCII");
    Done.clear();
    Received.clear();
    Open(cmClient, mode);
    const Bytes reply = mode == tmRTU ? Reply : Ascii(FromHex("01 03 04 00 2A 00 2B"));
    const TTransactionInfo info = Exchange([&](const Bytes&) { WriteInPieces(reply, 3); });
    EXPECT_EQ(info.Reply, srNormalReply);
    ASSERT_EQ(Received.size(), 1u);
    EXPECT_EQ(Received[0], reply);
    EXPECT_EQ(Values.back(), (TRegValues{42, 43}));
    Conn.Close();
  }
}

TEST_F(EarlyClient, ReadEndsAtTheFramesLastByte) {
  Open(cmClient);
  // Without a length rule the trailing bytes would join the reply and spoil it.
  const TTransactionInfo info = Exchange([&](const Bytes&) { PeerWrite(Reply + FromHex("FF 00 12")); });
  EXPECT_EQ(info.Reply, srNormalReply);
  ASSERT_FALSE(Received.empty());
  EXPECT_EQ(Received[0], Reply);
}

TEST_F(EarlyClient, OutcomesOfWhatComesBack) {
  struct Row {
    const char* Name;
    bool Echo;
    std::function<Bytes(const Bytes& Query)> Answer;
    TServerReply Expected;
    std::vector<size_t> ReadSizes;
  } rows[] = {
      // Another server's reply back to back with ours: two reads, the second from what the
      // first left over.
      {"another address first", false, [](const Bytes&) { return WithCRC(FromHex("07 03 02 00 01")) + Reply; },
       srNormalReply, {7, 9}},
      {"exception", false, [](const Bytes&) { return WithCRC(FromHex("01 83 02")); }, srExceptionReply, {5}},
      // One read of both; the echo is dropped before the frame is reported.
      {"echo then reply", true, [](const Bytes& q) { return q + Reply; }, srNormalReply, {9}},
      {"garbage", false, [](const Bytes&) { return FromHex("55 AA 55 AA 55"); }, srInvalidFrame, {5}},
      {"truncated", false, [](const Bytes&) { return FromHex("01 03 04 00 2A"); }, srInvalidFrame, {5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    Done.clear();
    Received.clear();
    Conn.SetEchoQueryBeforeReply(r.Echo);
    Open(cmClient);
    const TTransactionInfo info = Exchange([&](const Bytes& q) { PeerWrite(r.Answer(q)); });
    EXPECT_EQ(info.Reply, r.Expected);
    std::vector<size_t> sizes;
    for (const Bytes& b : Received) sizes.push_back(b.size());
    EXPECT_EQ(sizes, r.ReadSizes);
    Conn.Close();
  }
}

struct Captured {
  uint8_t Address, Command;
  TFrameData Data;
};

class EarlyMonitor : public EarlyCompletion {
 protected:
  std::vector<Captured> Frames;
  void SetUp() override {
    Conn.OnInspectCapturedFrame = [this](TObject&, uint8_t a, uint8_t c, const TFrameData& d) {
      Frames.push_back({a, c, d});
    };
  }
};

TEST_F(EarlyMonitor, SeparatesAQueryAndItsReplyWithNoGap) {
  for (TTransmissionMode mode : {tmRTU, tmASCII}) {
    SCOPED_TRACE(mode == tmRTU ? "RTU" : "ASCII");
    Frames.clear();
    Open(cmMonitor, mode);
    const Bytes query = FromHex("01 03 00 00 00 02");
    const Bytes reply = FromHex("01 03 04 00 2A 00 2B");
    PeerWrite(mode == tmRTU ? WithCRC(query) + WithCRC(reply) : Ascii(query) + Ascii(reply));
    ASSERT_TRUE(WaitFor([&] { return Frames.size() >= 2; }));
    EXPECT_EQ(Frames[0].Data, FromHex("00 00 00 02"));
    EXPECT_EQ(Frames[1].Data, FromHex("04 00 2A 00 2B"));
    Conn.Close();
  }
}

// Over the line: a reply that carries a correct CRC after its first eight bytes is one frame,
// and a query after which the line falls silent is still reported, once the silence says so.
TEST_F(EarlyMonitor, DoesNotSplitAFrameWithACorrectCrcAtTheShorterReading) {
  Open(cmMonitor);
  const Bytes reply = WithCRC(WithCRC(FromHex("01 03 14 00 0B 00")) + Bytes(15, 0x21));
  PeerWrite(reply);
  ASSERT_TRUE(WaitFor([&] { return !Frames.empty(); }));
  EXPECT_EQ(Frames[0].Command, 0x03);
  EXPECT_EQ(Frames[0].Data.size(), 21u);
  const Bytes query = WithCRC(FromHex("01 03 10 00 00 02"));  // read as a reply: 21 bytes
  PeerWrite(query);
  ASSERT_TRUE(WaitFor([&] { return Frames.size() == 2; }));
  EXPECT_EQ(Frames[1].Data, FromHex("10 00 00 02"));
  Settle(50);
  EXPECT_EQ(Frames.size(), 2u);
}

TEST_F(EarlyCompletion, ServerAnswersARequestDeliveredInPieces) {
  TModbusServer server(nullptr);
  server.SetConnection(&Conn);
  server.OnAcceptCommand = [](TObject&, uint8_t, bool& accept) { accept = true; };
  server.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& allow) { allow = true; };
  server.OnGetHoldingRegisterValue = [](TObject&, uint16_t a, uint16_t& v) { v = 100 + a; };
  Open(cmServer);
  const Bytes request = WithCRC(FromHex("01 10 00 00 00 02 04 00 01 00 02"));
  server.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& s) { s = iwsAllowWrite; };
  // The peer writes and then waits for the answer while this thread serves the server's events.
  Bytes reply;
  std::atomic<bool> answered{false};
  std::thread peer([&] {
    WriteInPieces(request, 4);
    reply = PeerRead(3000);
    answered = true;
  });
  WaitFor([&] { return answered.load(); }, 6000);
  peer.join();
  EXPECT_EQ(reply, WithCRC(FromHex("01 10 00 00 00 02")));
  ASSERT_FALSE(Received.empty());
  EXPECT_EQ(Received[0], request);
  Conn.Close();
}

}  // namespace
