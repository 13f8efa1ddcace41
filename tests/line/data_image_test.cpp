// A server answering from a data image on the worker: with the main thread stalled, by each
// range's write permission and limits, with remote writes told afterwards, beside servers that
// answer through their item events, and while the application changes the image.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "quillon/data_image.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::test;

namespace {

struct TWrite {
  TDataImageTable Table;
  uint16_t Start, Count;
};
struct TRefusal {
  TDataImageTable Table;
  uint16_t Addr;
  bool Write;
  uint16_t Value;
  TItemWriteStatus Status;
};

// Server 1 answers from Image: coils 0-7 writable (0-3 on), 8-15 read-only; discrete inputs
// 0-3 (1 and 3 on); holding registers 0-9 writable within 10..20 (holding 10 + address),
// 100-101 read-only (7, 8); input registers 0-1 (0x1234, 0xABCD).
class DataImageServer : public ConnectionFixture {
 protected:
  TModbusDataImage Image{nullptr};
  TModbusServer Server{nullptr};
  std::vector<TWrite> Writes;
  std::vector<TRefusal> Refusals;

  void SetUp() override {
    Image.AddRange(ditCoils, 0, 4, true, 1);
    Image.AddRange(ditCoils, 4, 4, true, 0);
    Image.AddRange(ditCoils, 8, 8, false);
    Image.AddRange(ditDiscreteInputs, 0, 4);
    Image.SetValues(ditDiscreteInputs, 0, {0, 1, 0, 1});
    Image.AddRange(ditHoldingRegisters, 0, 10, true, 10, 10, 20);
    for (uint16_t a = 0; a < 10; ++a) Image.SetValue(ditHoldingRegisters, a, static_cast<uint16_t>(10 + a));
    Image.AddRange(ditHoldingRegisters, 100, 2, false, 7);
    Image.SetValue(ditHoldingRegisters, 101, 8);
    Image.AddRange(ditInputRegisters, 0, 2);
    Image.SetValues(ditInputRegisters, 0, {0x1234, 0xABCD});
    Image.OnRemoteWrite = [this](TObject&, TDataImageTable t, uint16_t s, uint16_t c) { Writes.push_back({t, s, c}); };
    Image.OnRemoteRefusal = [this](TObject&, TDataImageTable t, uint16_t a, bool w, uint16_t v, TItemWriteStatus st) {
      Refusals.push_back({t, a, w, v, st});
    };
    Server.SetDataImage(&Image);
    Server.SetConnection(&Conn);
    OpenConnection(cmServer);
  }

  // The main thread does not serve its queue meanwhile: only the worker can answer.
  Bytes AskStalled(const Bytes& Query) {
    PeerWrite(Query);
    return PeerRead();
  }
};

TEST_F(DataImageServer, AnswersWhileTheMainThreadIsStalled) {
  // First the line stays idle past a receive timeout, which the worker reports to the main thread.
  EXPECT_TRUE(PeerRead(400).empty());
  EXPECT_EQ(ToHex(AskStalled(WithCRC(FromHex("01 03 00 00 00 03")))), ToHex(WithCRC(FromHex("01 03 06 00 0A 00 0B 00 0C"))));
  EXPECT_EQ(ToHex(AskStalled(WithCRC(FromHex("01 06 00 02 00 14")))), ToHex(WithCRC(FromHex("01 06 00 02 00 14"))));
  EXPECT_EQ(ToHex(AskStalled(WithCRC(FromHex("01 03 00 02 00 01")))), ToHex(WithCRC(FromHex("01 03 02 00 14"))));
  // Told afterwards, once the main thread runs its queue; counted as served requests.
  EXPECT_TRUE(Writes.empty());
  ASSERT_TRUE(WaitFor([&] { return Writes.size() == 1; }));
  EXPECT_EQ(Writes[0].Table, ditHoldingRegisters);
  EXPECT_EQ(Writes[0].Start, 2);
  EXPECT_EQ(Writes[0].Count, 1);
  EXPECT_EQ(Image.GetValue(ditHoldingRegisters, 2), 20);
  EXPECT_EQ(Server.GetDiagnosticCounters().ServerMessages, 3);
  EXPECT_EQ(Server.GetDiagnosticCounters().BusMessages, 3);
}

TEST_F(DataImageServer, RangesKeepTheirPermissionAndLimits) {
  struct TCase {
    const char* Query;
    const char* Reply;
  };
  const TCase cases[] = {
      {"01 01 00 00 00 10", "01 01 02 0F 00"},        // coils 0-15
      {"01 01 00 00 00 11", "01 81 02"},              // coil 16 is not in the image
      {"01 02 00 00 00 04", "01 02 01 0A"},           // discrete inputs
      {"01 04 00 00 00 02", "01 04 04 12 34 AB CD"},  // input registers
      {"01 03 00 00 00 00", "01 83 03"},              // quantity 0
      {"01 03 00 00 00 7E", "01 83 03"},              // quantity above 125, before the address
      {"01 03 FF FF 00 02", "01 83 02"},              // past address 65535
      {"01 03 00 09 00 02", "01 83 02"},              // 10 is not in the image
      {"01 03 00 64 00 02", "01 03 04 00 07 00 08"},  // the read-only range reads
      {"01 05 00 05 FF 00", "01 05 00 05 FF 00"},     // writable coil
      {"01 05 00 08 FF 00", "01 85 02"},              // read-only coil
      {"01 05 00 05 12 34", "01 85 03"},              // no coil value
      {"01 06 00 00 00 14", "01 06 00 00 00 14"},     // at the upper limit
      {"01 06 00 00 00 15", "01 86 03"},              // above it
      {"01 06 00 00 00 09", "01 86 03"},              // below the lower one
      {"01 06 00 64 00 01", "01 86 02"},              // read-only register
      {"01 06 00 32 00 0A", "01 86 02"},              // not in the image
      {"01 10 00 09 00 02 04 00 0B 00 0C", "01 90 02"},  // 10 is missing: nothing is written
      {"01 10 00 00 00 02 04 00 0B 00 1E", "01 90 03"},  // the second is above the limit
      {"01 10 00 00 00 02 03 00 0B 00", "01 90 03"},     // byte count disagrees
      {"01 0F 00 00 00 04 01 0A", "01 0F 00 00 00 04"},  // coils 0-3: off, on, off, on
      {"01 0F 00 06 00 04 01 0F", "01 8F 02"},           // 8 is read-only
      {"01 07", "01 87 01"},  // not the image's: the server's, which has no extended commands
  };
  std::atomic<bool> asking{true};
  // The main thread serves what is not the image's.
  std::thread peer([&] {
    for (const TCase& c : cases) {
      PeerWrite(WithCRC(FromHex(c.Query)));
      EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex(c.Reply)))) << c.Query;
    }
    asking = false;
  });
  WaitFor([&] { return !asking.load(); }, 30000);
  peer.join();
  Settle();
  EXPECT_EQ(Image.GetValues(ditHoldingRegisters, 8, 2), (TRegValues{18, 19}));
  EXPECT_EQ(Image.GetValues(ditHoldingRegisters, 0, 2), (TRegValues{20, 11}));
  EXPECT_EQ(Image.GetValues(ditCoils, 0, 8), (TRegValues{0, 1, 0, 1, 0, 1, 0, 0}));
  ASSERT_EQ(Writes.size(), 3u);
  EXPECT_EQ(Writes[2].Table, ditCoils);
  EXPECT_EQ(Writes[2].Count, 4);
  // The first item refused of each request, with the value asked for.
  ASSERT_EQ(Refusals.size(), 10u);
  EXPECT_FALSE(Refusals[0].Write);
  EXPECT_EQ(Refusals[0].Addr, 16);
  EXPECT_EQ(Refusals[3].Table, ditHoldingRegisters);
  EXPECT_EQ(Refusals[3].Value, 0x15);
  EXPECT_EQ(Refusals[3].Status, iwsIllegalValue);
  EXPECT_EQ(Refusals[5].Status, iwsIllegalAddress);
  EXPECT_EQ(Refusals[9].Addr, 8);
  EXPECT_EQ(Server.GetDiagnosticCounters().BusExceptionErrors, 16);
}

TEST_F(DataImageServer, ServesBesideAServerOfItemEventsAndBroadcastsWriteTheImage) {
  TModbusServer other(nullptr);
  other.SetAddress(2);
  other.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
  other.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = true; };
  other.OnGetHoldingRegisterValue = [](TObject&, uint16_t a, uint16_t& v) { v = static_cast<uint16_t>(500 + a); };
  other.SetConnection(&Conn);
  // The extended commands are the server's, on the main thread, but their items the image's.
  Server.SetExtendedCommands(true);
  Server.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
  Bytes reply, extended;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    PeerWrite(WithCRC(FromHex("02 03 00 01 00 01")));
    reply = PeerRead();
    PeerWrite(WithCRC(FromHex("00 06 00 01 00 0F")));  // broadcast: no reply
    EXPECT_TRUE(PeerRead(300).empty());
    PeerWrite(WithCRC(FromHex("01 17 00 00 00 02 00 00 00 01 02 00 0C")));
    extended = PeerRead();
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10000));
  peer.join();
  EXPECT_EQ(ToHex(reply), ToHex(WithCRC(FromHex("02 03 02 01 F5"))));
  EXPECT_EQ(ToHex(extended), ToHex(WithCRC(FromHex("01 17 04 00 0C 00 0F"))));
  ASSERT_TRUE(WaitFor([&] { return Writes.size() == 2; }));
  EXPECT_EQ(Image.GetValues(ditHoldingRegisters, 0, 2), (TRegValues{12, 15}));
  // With the main thread stalled again, the image's server still answers; the other's does not.
  EXPECT_EQ(ToHex(AskStalled(WithCRC(FromHex("01 03 00 01 00 01")))), ToHex(WithCRC(FromHex("01 03 02 00 0F"))));
  Conn.Close();
}

TEST_F(DataImageServer, TheApplicationChangesTheImageWhileAClientPolls) {
  constexpr int Polls = 40;
  std::atomic<int> answered{0};
  std::thread peer([&] {
    for (int i = 0; i < Polls; ++i) {
      PeerWrite(WithCRC(FromHex("01 03 00 00 00 02")));
      const Bytes r = PeerRead();
      // Both registers are always set together: a reply never holds half of a change.
      ASSERT_EQ(r.size(), 9u);
      EXPECT_EQ(r[3], r[5]);
      EXPECT_EQ(r[4], r[6]);
      ++answered;
    }
  });
  uint16_t v = 0;
  while (answered.load() < Polls && v < 60000) {
    ++v;
    Image.SetValues(ditHoldingRegisters, 0, {v, v});
    TMainThreadQueue::Instance().ProcessPending();
    if (v % 64 == 0) std::this_thread::yield();
  }
  peer.join();
  EXPECT_EQ(answered.load(), Polls);
}

TEST(DataImage, RefusesRangesThatOverlapOrDoNotFit) {
  TModbusDataImage image(nullptr);
  image.AddRange(ditHoldingRegisters, 10, 10);
  EXPECT_THROW(image.AddRange(ditHoldingRegisters, 19, 1), EQuillonError);
  EXPECT_THROW(image.AddRange(ditHoldingRegisters, 5, 6), EQuillonError);
  EXPECT_THROW(image.AddRange(ditHoldingRegisters, 65535, 2), EQuillonError);
  EXPECT_THROW(image.AddRange(ditHoldingRegisters, 0, 0), EQuillonError);
  image.AddRange(ditHoldingRegisters, 20, 1);
  image.AddRange(ditInputRegisters, 10, 10);  // another table
  EXPECT_TRUE(image.Contains(ditHoldingRegisters, 20));
  EXPECT_FALSE(image.Contains(ditHoldingRegisters, 21));
  EXPECT_THROW(image.GetValue(ditHoldingRegisters, 21), std::out_of_range);
  EXPECT_THROW(image.SetValues(ditHoldingRegisters, 19, {1, 2, 3}), std::out_of_range);
  EXPECT_EQ(image.GetValue(ditHoldingRegisters, 19), 0);  // nothing of a refused copy stored
}

TEST(DataImage, AServerForgetsItsImageWhenTheImageIsDestroyed) {
  TModbusServer server(nullptr);
  auto image = std::make_unique<TModbusDataImage>(nullptr);
  server.SetDataImage(image.get());
  EXPECT_EQ(server.GetDataImage(), image.get());
  image.reset();
  EXPECT_EQ(server.GetDataImage(), nullptr);
}

}  // namespace
