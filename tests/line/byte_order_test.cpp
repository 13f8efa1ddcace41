// Byte order of every multi-byte field on the wire. Modbus sends words high byte first and its
// CRC low byte first; a field built from the machine's own byte order would still pass on a
// little-endian machine, so each field here has two different bytes and each frame is spelled
// out with its CRC, not computed by the library under test. On s390x (big-endian) a slip shows.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "client_events.h"
#include "connection_fixture.h"
#include "quillon/client.h"
#include "quillon/codec.h"
#include "quillon/file_records.h"
#include "quillon/server.h"

namespace quillon::test {
namespace {

// Checks byte order in three steps: the codec alone on fixed frames, then the client and then the
// server over the test line, with the test playing the other end. The client and server tests go
// row by row through a table of literal frames, so a swapped field shows as a wrong frame or a
// wrong decoded value. Client results gather in the recorder's event list and register writes on
// the server in a list of strings; each row empties its list before it starts.
const char* HostByteOrder() {
  if constexpr (std::endian::native == std::endian::big) return "big-endian";
  return "little-endian";
}

// Each frame passes through both directions: the codec has to append the listed CRC to the body,
// accept the frame as it stands, and refuse it once the two CRC bytes trade places.
TEST(ByteOrder, CrcGoesLowByteFirstAndIsCheckedThatWay) {
  // Puts the host's byte order into the test report, so a result can be matched to the kind of
  // machine that produced it.
  RecordProperty("host_byte_order", HostByteOrder());
  const char* const frames[] = {"01 03 00 00 00 0A C5 CD", "01 03 12 34 00 02 80 BD", "01 17 02 D3 E4 E0 CF"};
  TFrameCodec codec(tmRTU);
  for (const char* text : frames) {
    SCOPED_TRACE(text);
    const Bytes frame = FromHex(text);
    // The body is the frame without its two CRC bytes, which is what the CRC is computed over.
    const Bytes body(frame.begin(), frame.end() - 2);
    TModbusBuffer built(256);
    built.PutBlock(body.data(), static_cast<int32_t>(body.size()));
    codec.EmitErrorCheck(built);
    EXPECT_EQ(ToHex(built.GetStartPtr(), static_cast<size_t>(built.GetSize())), ToHex(frame));
    // The shift binds tighter than the OR, so the last byte becomes the high half: C5 CD at the
    // end of the first frame stands for the value 0xCDC5.
    EXPECT_EQ(ModbusCRC16(body.data(), static_cast<int32_t>(body.size())), frame[frame.size() - 2] | frame.back() << 8);

    TModbusBuffer read(256);
    ASSERT_TRUE(codec.DecodeFrame(frame.data(), read, static_cast<int32_t>(frame.size())));
    EXPECT_TRUE(codec.VerifyErrorCheck(read));
    Bytes swapped = frame;
    // The swap proves something only because the two CRC bytes differ in each listed frame, as in
    // C5 CD, 80 BD and E0 CF.
    std::swap(swapped[swapped.size() - 2], swapped.back());
    TModbusBuffer wrong(256);
    // Refusal at either stage counts. The check runs only after a successful decode, so it is not
    // asked about a buffer that decoding gave up on.
    const bool accepted = codec.DecodeFrame(swapped.data(), wrong, static_cast<int32_t>(swapped.size())) &&
                          codec.VerifyErrorCheck(wrong);
    EXPECT_FALSE(accepted) << "a CRC high byte first was accepted";
  }
}

// ---- the client: request fields written, reply fields read ------------------------------

struct ClientRow {
  const char* Field;
  std::function<void(TModbusClient&)> Call;
  const char* Query;  // whole frames, CRC included
  const char* Reply;
  // Addresses and counts are in decimal, register values in hex: 0x1234 appears as 4660, and would
  // appear as 13330 if its bytes were swapped.
  const char* Event;
};

class ByteOrderClient : public ConnectionFixture {
 protected:
  TModbusClient Client{nullptr};
  // Built from Client, so it has to be declared after it.
  TClientRecorder Rec{Client};
  void SetUp() override {
    Client.SetConnection(&Conn);
    Client.SetServerAddress(1);
    // This handler and the two below append to the recorder's own list, so diagnostics and file
    // records can be compared in the same way as the other rows. RegText puts a space before each
    // value, which is why the names have none at the end.
    Client.OnDiagnostics = [this](TObject&, const TTransactionInfo& Info, TDiagnosticAction, uint16_t Result) {
      Rec.Events.push_back({"Diagnostics" + RegText({Result}), Info});
    };
    Client.OnFileRecordRead = [this](TObject&, const TTransactionInfo& Info, TModbusFileRecordList& List) {
      std::string text = "FileRecordRead";
      for (int32_t i = 0; i < List.Count(); ++i) {
        // File number and start register are printed in decimal before the data, so 01 02 and 12
        // 34 become 258 and 4660.
        const TModbusFileRecord& r = List.GetItem(i);
        text += " " + std::to_string(r.GetFileID()) + " " + std::to_string(r.GetStartReg()) + RegText(r.GetRegValues());
      }
      Rec.Events.push_back({text, Info});
    };
    Client.OnFileRecordWrite = [this](TObject&, const TTransactionInfo& Info, TModbusFileRecordList& List) {
      Rec.Events.push_back({"FileRecordWrite " + std::to_string(List.Count()), Info});
    };
  }
};

TEST_F(ByteOrderClient, RequestFieldsGoHighByteFirstAndReplyValuesAreReadSo) {
  const std::vector<ClientRow> rows = {
      {"start address, count; register values",
       [](TModbusClient& c) { c.ReadHoldingRegisters(0x1234, 2); }, "01 03 12 34 00 02 80 BD",
       "01 03 04 A1 B2 C3 D4 29 47", "HoldingRegistersRead 4660 2 A1B2 C3D4"},
      {"input register value", [](TModbusClient& c) { c.ReadInputRegisters(0x0506, 1); },
       "01 04 05 06 00 01 D1 07", "01 04 02 E5 F6 73 E6", "InputRegistersRead 1286 1 E5F6"},
      {"single register address and value", [](TModbusClient& c) { c.WriteSingleRegister(0x0102, 0xA1B2); },
       "01 06 01 02 A1 B2 D0 13", "01 06 01 02 A1 B2 D0 13", "SingleRegisterWrite 258 A1B2"},
      {"multiple registers: start, count, values",
       [](TModbusClient& c) { c.WriteMultipleRegisters(0x0304, {0xA1B2, 0xC3D4}); },
       "01 10 03 04 00 02 04 A1 B2 C3 D4 35 D8", "01 10 03 04 00 02 00 4D", "MultipleRegistersWrite 772 2 A1B2 C3D4"},
      {"mask write: address, AND and OR masks",
       [](TModbusClient& c) { c.MaskWriteSingleRegister(0x0506, 0xF0E1, 0x1D2C); }, "01 16 05 06 F0 E1 1D 2C 15 E8",
       "01 16 05 06 F0 E1 1D 2C 15 E8", "SingleRegisterMaskWrite 1286 F0E1 1D2C"},
      {"read/write: both starts and counts, both value lists",
       [](TModbusClient& c) { c.ReadWriteMultipleRegisters(0x0708, 1, 0x090A, {0xB1C2}); },
       "01 17 07 08 00 01 09 0A 00 01 02 B1 C2 A3 5B", "01 17 02 D3 E4 E0 CF",
       "MultipleRegistersReadWrite 1800 1 D3E4 / 2314 1 B1C2"},
      {"single coil address and its FF00", [](TModbusClient& c) { c.WriteSingleCoil(0x0B0C, true); },
       "01 05 0B 0C FF 00 4E 1D", "01 05 0B 0C FF 00 4E 1D", "SingleCoilWrite 2828 1"},
      {"multiple coils: start and count",
       [](TModbusClient& c) { c.WriteMultipleCoils(0x0D0E, {true, false, true, true, false, false, true, true, true, false}); },
       "01 0F 0D 0E 00 0A 02 CD 01 AD 86", "01 0F 0D 0E 00 0A B6 A3", "MultipleCoilsWrite 3342 10 1011001110"},
      {"diagnostics sub-function and result", [](TModbusClient& c) { c.Diagnostics(daReturnBusMessageCount); },
       "01 08 00 0B 00 00 91 C9", "01 08 00 0B 12 34 9C BE", "Diagnostics 1234"},
      {"file record read: file number, record number, length; record data",
       [](TModbusClient& c) {
         TModbusFileRecordList list;
         // The length 2 counts registers. On the wire it is 00 02, and the reply carries four data
         // bytes for it.
         list.Add(0x0102, 0x1234, 2);
         c.ReadFileRecord(list);
       },
       "01 14 07 06 01 02 12 34 00 02 44 42", "01 14 06 05 06 A1 B2 C3 D4 3A BE", "FileRecordRead 258 4660 A1B2 C3D4"},
      {"file record write: file number, record number, length, record data",
       [](TModbusClient& c) {
         TModbusFileRecordList list;
         // No length is given here: it follows from the one value in the list and goes out as 00
         // 01.
         list.Add(0x0102, 0x1234, TRegValues{0xA1B2});
         c.WriteFileRecord(list);
       },
       "01 15 09 06 01 02 12 34 00 01 A1 B2 DF DD", "01 15 09 06 01 02 12 34 00 01 A1 B2 DF DD", "FileRecordWrite 1"},
  };
  OpenConnection();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Field);
    Rec.Events.clear();
    row.Call(Client);
    // Both sides pass through ToHex so that a mismatch prints as readable bytes in one format.
    // Reading the query first also makes sure the reply is not written before the request is out.
    EXPECT_EQ(ToHex(PeerRead()), ToHex(FromHex(row.Query)));
    PeerWrite(FromHex(row.Reply));
    // Two events end a row: the command's own and the processed event after it. Waiting for both
    // keeps a late one from landing in the next row, and the assertion protects the index below.
    ASSERT_TRUE(WaitFor([&] { return Rec.Events.size() >= 2; }));
    EXPECT_EQ(Rec.Events[0].Text, row.Event);
    EXPECT_EQ(Rec.Events[0].Info.Reply, srNormalReply);
  }
}

// ---- the server: request fields read, reply fields written ------------------------------

class ByteOrderServer : public ConnectionFixture {
 protected:
  TModbusServer Server{nullptr};
  std::vector<std::string> Written;
  void SetUp() override {
    Server.SetConnection(&Conn);
    Server.OnAcceptCommand = [](TObject&, uint8_t, bool& accept) { accept = true; };
    Server.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& allow) { allow = true; };
    // The value depends on the address, so a misread address shows in the reply: 0x0102 gives
    // 0xA2B4 and 0x0103 gives 0xA2B5, while a swapped 0x0201 would give 0xA3B3.
    Server.OnGetHoldingRegisterValue = [](TObject&, uint16_t a, uint16_t& v) { v = static_cast<uint16_t>(0xA1B2 + a); };
    Server.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& s) { s = iwsAllowWrite; };
    // Keeps each write as a decimal address and a hex value, such as "258 A1B2", in the order of
    // the calls.
    Server.OnSetHoldingRegisterValue = [this](TObject&, uint16_t a, uint16_t v) {
      Written.push_back(std::to_string(a) + RegText({v}));
    };
  }
};

TEST_F(ByteOrderServer, RequestFieldsAreReadHighByteFirstAndValuesWrittenSo) {
  const struct {
    const char* Field;
    const char* Query;
    const char* Reply;
    // Stays empty for the read row, which must not cause a write. For several registers the order
    // counts: 772 comes before 773.
    std::vector<std::string> Written;
  } rows[] = {
      {"start and count read; values written", "01 03 01 02 00 02 64 37", "01 03 04 A2 B4 A2 B5 21 7A", {}},
      {"single register address and value read", "01 06 01 02 A1 B2 D0 13", "01 06 01 02 A1 B2 D0 13",
       {"258 A1B2"}},
      {"multiple registers: start, count and values read", "01 10 03 04 00 02 04 A1 B2 C3 D4 35 D8",
       "01 10 03 04 00 02 00 4D", {"772 A1B2", "773 C3D4"}},
  };
  OpenConnection(cmServer);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Field);
    Written.clear();
    EXPECT_EQ(ToHex(PeerAsk(FromHex(row.Query))), ToHex(FromHex(row.Reply)));
    // Leaves time for write handlers to run after the reply has arrived, and for an unwanted write
    // to show up.
    Settle();
    EXPECT_EQ(Written, row.Written);
  }
}

}  // namespace
}  // namespace quillon::test
