// The server component on an active connection: request validation, the order of the
// application's callbacks and the exact reply of every outcome.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_access.h"
#include "quillon/messages.h"
#include "server_items.h"

namespace quillon::test {
namespace {

// Each row is a request, the setup before it, the expected reply and, when given, the expected
// callback log in order. Rows are independent: the item map is replaced and every handler attached
// again before each one, so a row may clear or swap a handler without restoring it. An absent log
// means the callbacks are not compared, and a trailing false sends the request bytes without a
// CRC.
std::vector<TRequestCase> RequestCases() {
  // Coil 0 goes into bit 0 of the first byte. Coils 0, 2 and 3 are On there, giving 1 + 4 + 8 =
  // 0x0D, and coil 8 alone gives 0x01 in the second byte, so the packed data is 0D 01 in both the
  // read and the write rows.
  const std::vector<bool> tenBits = {true, false, true, true, false, false, false, false, true, false};
  std::vector<std::string> tenCoilsWritten = {"Accept 15"};
  // Two separate loops because the server asks can-write for the whole range before it sets the
  // first coil. Merging them would describe an interleaved order and let a partly refused request
  // leave earlier items changed.
  for (int i = 0; i < 10; ++i) tenCoilsWritten.push_back("CanWriteCoil " + std::to_string(i) + "=" + (tenBits[i] ? "1" : "0"));
  for (int i = 0; i < 10; ++i) tenCoilsWritten.push_back("SetCoil " + std::to_string(i) + "=" + (tenBits[i] ? "1" : "0"));

  // Requests and replies are hex while the callback log is decimal: quantity 07 D9 is 2009 and
  // register FF FF is logged as 65535. "Exception 3,2,2" reads as command 3, the numeric value of
  // the server exception, then the code byte sent in the reply. The reply's command byte is the
  // request's with the top bit set, as in 03 becoming 83.
  return {
      // Reads
      {"read coils, packed least significant bit first",
       [tenBits](TItemMap& m, TModbusServer&) { m.Coils = Items<bool>(0, tenBits); }, "11 01 00 00 00 0A", "11 01 02 0D 01",
       "Accept 1;" + Each("CanReadCoil", 0, 10) + ";" + Each("GetCoil", 0, 10)},
      {"read discrete inputs", [](TItemMap& m, TModbusServer&) { m.Inputs = Items<bool>(7, {true, true}); },
       "11 02 00 07 00 02", "11 02 01 03", std::nullopt},
      {"read coils, quantity 0", NoSetup, "11 01 00 00 00 00", "11 81 03", "Accept 1;Exception 1,3,3"},
      {"read coils, quantity 2009", NoSetup, "11 01 00 00 07 D9", "11 81 03", "Accept 1;Exception 1,3,3"},
      {"read discrete inputs past 65535", NoSetup, "11 02 FF FF 00 02", "11 82 02", "Accept 2;Exception 2,2,2"},
      {"read holding register 65535", [](TItemMap& m, TModbusServer&) { m.Holding = {{0xFFFF, 0xBEEF}}; },
       "11 03 FF FF 00 01", "11 03 02 BE EF", "Accept 3;CanReadHolding 65535;GetHolding 65535"},
      {"read holding registers past 65535: no can-read asked",
       [](TItemMap& m, TModbusServer&) { m.Holding = {{0xFFFF, 1}}; }, "11 03 FF FF 00 02", "11 83 02",
       "Accept 3;Exception 3,2,2"},
      {"read holding registers, quantity 126", NoSetup, "11 03 00 00 00 7E", "11 83 03", std::nullopt},
      {"read holding registers, quantity 125",
       [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, std::vector<uint16_t>(125, 0x0102)); },
       "11 03 00 00 00 7D", "11 03 FA" + Repeat(" 01 02", 125), std::nullopt},
      {"read input registers, third of five absent: no value fetched",
       [](TItemMap& m, TModbusServer&) { m.InputRegs = {{0, 1}, {1, 2}, {3, 4}, {4, 5}}; }, "11 04 00 00 00 05",
       "11 84 02", "Accept 4;" + Each("CanReadInputReg", 0, 3) + ";Exception 4,2,2"},
      {"a raising get-value handler: code 4, no further gets",
       [](TItemMap& m, TModbusServer&) {
         // All three registers exist, so the can-read pass completes and the failure can only come
         // from fetching. Register 0 has already been fetched when register 1 raises, yet its
         // value is dropped and the reply carries code 4 alone.
         m.Holding = Items<uint16_t>(0, {1, 2, 3});
         m.FailingGet = {1};
       },
       "11 03 00 00 00 03", "11 83 04", "Accept 3;" + Each("CanReadHolding", 0, 3) + ";GetHolding 0;GetHolding 1;Exception 3,4,4"},
      {"no get-value handlers: coils read Off",
       [](TItemMap& m, TModbusServer& s) {
         // The coils are On in the map, so a data byte of 00 can only be the server's own default
         // and not a value read from the application.
         m.Coils = Items<bool>(0, {true, true, true});
         // Only the get handler goes. The can-read handler stays attached, so the coils still
         // count as present and the request is not refused with code 2.
         s.OnGetCoilValue = nullptr;
       },
       "11 01 00 00 00 03", "11 01 01 00", std::nullopt},
      {"no get-value handlers: registers read 0",
       [](TItemMap& m, TModbusServer& s) {
         // Nonzero values for the same reason as the coils above: zeros in the reply prove that
         // the map was not consulted.
         m.Holding = Items<uint16_t>(0, {7, 7});
         s.OnGetHoldingRegisterValue = nullptr;
       },
       "11 03 00 00 00 02", "11 03 04 00 00 00 00", std::nullopt},
      {"no can-read handler: every item absent",
       [](TItemMap& m, TModbusServer& s) {
         // The register is in the map, so code 2 results from the missing can-read handler rather
         // than from a missing item.
         m.InputRegs = Items<uint16_t>(0, {7});
         s.OnCanReadInputRegister = nullptr;
       },
       "11 04 00 00 00 01", "11 84 02", std::nullopt},
      {"request too short for its fields", NoSetup, "11 03 00", "11 83 03", "Accept 3;Exception 3,3,3", false},

      // Single writes
      {"write single coil On", [](TItemMap& m, TModbusServer&) { m.Coils = {{5, false}}; }, "11 05 00 05 FF 00",
       "11 05 00 05 FF 00", "Accept 5;CanWriteCoil 5=1;SetCoil 5=1"},
      {"write single coil Off", [](TItemMap& m, TModbusServer&) { m.Coils = {{5, true}}; }, "11 05 00 05 00 00",
       "11 05 00 05 00 00", "Accept 5;CanWriteCoil 5=0;SetCoil 5=0"},
      {"write single coil, value 1234: can-write not asked", [](TItemMap& m, TModbusServer&) { m.Coils = {{5, false}}; },
       "11 05 00 05 12 34", "11 85 03", "Accept 5;Exception 5,3,3"},
      {"write single coil, absent", NoSetup, "11 05 00 05 FF 00", "11 85 02", "Accept 5;CanWriteCoil 5=1;Exception 5,2,2"},
      {"write single coil, illegal value",
       [](TItemMap& m, TModbusServer&) {
         // The coil has to exist: for an absent address CanWrite leaves the status untouched and
         // the reply would be code 2, not the code 3 expected here.
         m.Coils = {{5, false}};
         m.IllegalValue = {5};
       },
       "11 05 00 05 00 00", "11 85 03", "Accept 5;CanWriteCoil 5=0;Exception 5,3,3"},
      {"write single coil, raising set-value handler",
       [](TItemMap& m, TModbusServer&) {
         m.Coils = {{5, false}};
         // Set logs the call before it raises, so "SetCoil 5=1" appears in the expected log
         // although the coil keeps its old value.
         m.FailingSet = {5};
       },
       "11 05 00 05 FF 00", "11 85 04", "Accept 5;CanWriteCoil 5=1;SetCoil 5=1;Exception 5,4,4"},
      {"write single coil, no set-value handler: still confirmed",
       [](TItemMap& m, TModbusServer& s) {
         m.Coils = {{5, false}};
         // Permission comes from the can-write handler alone. With nobody to store the value the
         // request still succeeds and is echoed.
         s.OnSetCoilValue = nullptr;
       },
       "11 05 00 05 FF 00", "11 05 00 05 FF 00", "Accept 5;CanWriteCoil 5=1"},
      {"write single register, any value", [](TItemMap& m, TModbusServer&) { m.Holding = {{7, 0}}; },
       "11 06 00 07 12 34", "11 06 00 07 12 34", "Accept 6;CanWriteHolding 7=4660;SetHolding 7=4660"},
      {"write single register, no can-write handler: illegal address",
       [](TItemMap& m, TModbusServer& s) {
         // Register 7 exists, which pins the refusal on the cleared handler. A missing can-write
         // handler leaves the item unwritable, and that is reported as an illegal address.
         m.Holding = {{7, 0}};
         s.OnCanWriteHoldingRegister = nullptr;
       },
       "11 06 00 07 12 34", "11 86 02", "Accept 6;Exception 6,2,2"},

      // Multiple writes
      {"write multiple coils", [](TItemMap& m, TModbusServer&) { m.Coils = Items<bool>(0, std::vector<bool>(10)); },
       "11 0F 00 00 00 0A 02 0D 01", "11 0F 00 00 00 0A", Join(tenCoilsWritten)},
      // A request's fields never come from its error check or from an earlier request's bytes.
      {"write multiple coils, byte count 5 disagrees with 10 coils",
       [](TItemMap& m, TModbusServer&) { m.Coils = Items<bool>(0, std::vector<bool>(10)); },
       "11 0F 00 00 00 0A 05 0D 01", "11 8F 03", "Accept 15;Exception 15,3,3"},
      {"write multiple coils, a data byte short",
       [](TItemMap& m, TModbusServer&) { m.Coils = Items<bool>(0, std::vector<bool>(10)); },
       "11 0F 00 00 00 0A 02 0D", "11 8F 03", "Accept 15;Exception 15,3,3"},
      {"write multiple registers, a value short", [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, {0, 0}); },
       "11 10 00 00 00 02 04 00 01", "11 90 03", "Accept 16;Exception 16,3,3"},
      {"write multiple registers, no byte count", NoSetup, "11 10 00 00 00 02", "11 90 03", std::nullopt},
      {"read holding registers, quantity missing", NoSetup, "11 03 00 00", "11 83 03", std::nullopt},
      {"write single register, value cut short", [](TItemMap& m, TModbusServer&) { m.Holding = {{7, 0}}; },
       "11 06 00 07 12", "11 86 03", "Accept 6;Exception 6,3,3"},
      {"write single coil, bare command", NoSetup, "11 05", "11 85 03", std::nullopt},
      {"write multiple coils, fourth set raises: first three stay written",
       [](TItemMap& m, TModbusServer&) {
         m.Coils = Items<bool>(0, std::vector<bool>(6));
         // Data byte 3F asks for six coils On. The can-write pass approves all six, then the set
         // pass stops at coil 3; coils 4 and 5 are not attempted and there is no rollback of 0 to
         // 2.
         m.FailingSet = {3};
       },
       "11 0F 00 00 00 06 01 3F", "11 8F 04",
       "Accept 15;CanWriteCoil 0=1;CanWriteCoil 1=1;CanWriteCoil 2=1;CanWriteCoil 3=1;CanWriteCoil 4=1;"
       "CanWriteCoil 5=1;SetCoil 0=1;SetCoil 1=1;SetCoil 2=1;SetCoil 3=1;Exception 15,4,4"},
      {"write multiple coils, quantity 1977", NoSetup, "11 0F 00 00 07 B9 F7", "11 8F 03", "Accept 15;Exception 15,3,3"},
      {"write multiple coils, quantity 0", NoSetup, "11 0F 00 00 00 00 00", "11 8F 03", std::nullopt},
      {"write multiple coils past 65535", NoSetup, "11 0F FF FF 00 02 01 03", "11 8F 02", std::nullopt},
      {"write multiple coils, data missing", [](TItemMap& m, TModbusServer&) { m.Coils = Items<bool>(0, std::vector<bool>(10)); },
       "11 0F 00 00 00 0A 02 FF", "11 8F 03", "Accept 15;Exception 15,3,3", false},
      {"write multiple registers, seventh of ten illegal value: nothing written",
       [](TItemMap& m, TModbusServer&) {
         // Ten registers take 20 data bytes, the 14 in the request. Each value equals its address,
         // so a misread offset would show up in the log.
         m.Holding = Items<uint16_t>(0, std::vector<uint16_t>(10));
         // Address 6 is the seventh item. The questions stop there, so registers 7 to 9 are not
         // asked about and the set pass does not begin.
         m.IllegalValue = {6};
       },
       "11 10 00 00 00 0A 14 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09", "11 90 03",
       "Accept 16;CanWriteHolding 0=0;CanWriteHolding 1=1;CanWriteHolding 2=2;CanWriteHolding 3=3;"
       "CanWriteHolding 4=4;CanWriteHolding 5=5;CanWriteHolding 6=6;Exception 16,3,3"},
      {"write multiple registers, third absent: nothing written",
       [](TItemMap& m, TModbusServer&) { m.Holding = {{0, 0}, {1, 0}, {3, 0}}; },
       "11 10 00 00 00 04 08 00 0A 00 0B 00 0C 00 0D", "11 90 02",
       "Accept 16;CanWriteHolding 0=10;CanWriteHolding 1=11;CanWriteHolding 2=12;Exception 16,2,2"},
      {"write multiple registers", [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0xFFFE, {0, 0}); },
       "11 10 FF FE 00 02 04 12 34 AB CD", "11 10 FF FE 00 02",
       "Accept 16;CanWriteHolding 65534=4660;CanWriteHolding 65535=43981;SetHolding 65534=4660;SetHolding 65535=43981"},
      {"write multiple registers, quantity 124", NoSetup, "11 10 00 00 00 7C F8", "11 90 03", std::nullopt},
      {"write multiple registers past 65535", NoSetup, "11 10 FF FF 00 02 04 00 01 00 02", "11 90 02", std::nullopt},

      // Commands
      {"mask write register: code 1, acceptance not asked", NoSetup, "11 16 00 01 00 F2 00 25", "11 96 01",
       "Exception 22,1,1"},
      {"read/write multiple registers: code 1", NoSetup, "11 17 00 00 00 01 00 00 00 01 02 00 01", "11 97 01",
       "Exception 23,1,1"},
      {"diagnostics: code 1", NoSetup, "11 08 00 00 12 34", "11 88 01", "Exception 8,1,1"},
      {"encapsulated interface: code 1", NoSetup, "11 2B 0E 01 00", "11 AB 01", "Exception 43,1,1"},
      {"exception status: code 1", NoSetup, "11 07", "11 87 01", "Exception 7,1,1"},
      {"refused command", [](TItemMap& m, TModbusServer&) { m.Refused = {3}; }, "11 03 00 00 00 01", "11 83 01",
       "Accept 3;Exception 3,1,1"},
      {"no accept handler: unicast refused", [](TItemMap&, TModbusServer& s) { s.OnAcceptCommand = nullptr; },
       "11 06 00 01 00 02", "11 86 01", "Exception 6,1,1"},

      // Broadcasts
      {"no accept handler: broadcast ignored", [](TItemMap&, TModbusServer& s) { s.OnAcceptCommand = nullptr; },
       "00 06 00 01 00 02", "", ""},
      {"broadcast of an unknown command ignored", NoSetup, "00 16 00 01 00 F2 00 25", "", ""},
      {"broadcast write single register refused: nothing built, no event", NoSetup, "00 06 00 01 00 02", "",
       "Accept 6;CanWriteHolding 1=2"},
      {"broadcast write single coil written, nothing built", [](TItemMap& m, TModbusServer&) { m.Coils = {{1, false}}; },
       "00 05 00 01 FF 00", "", "Accept 5;CanWriteCoil 1=1;SetCoil 1=1"},
      {"broadcast write multiple coils, quantity 0: nothing built", NoSetup, "00 0F 00 00 00 00 00", "", "Accept 15"},
      {"broadcast write multiple registers written, nothing built",
       [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, {0}); }, "00 10 00 00 00 01 02 00 2A", "",
       "Accept 16;CanWriteHolding 0=42;SetHolding 0=42"},
      {"broadcast read of an absent coil builds code 2 under the server's address", NoSetup, "00 01 00 00 00 01",
       "11 81 02", "Accept 1;CanReadCoil 0;Exception 1,2,2"},
      {"broadcast read with a raising get-value handler builds nothing",
       [](TItemMap& m, TModbusServer&) {
         m.Holding = {{0, 1}};
         // The register passes can-read and fails only when fetched. For a broadcast this failure
         // yields neither a reply nor an exception event, unlike the absent coil in the row above,
         // which does build code 2.
         m.FailingGet = {0};
       },
       "00 03 00 00 00 01", "", "Accept 3;CanReadHolding 0;GetHolding 0"},
      {"broadcast read of inputs with a raising get-value handler builds nothing",
       [](TItemMap& m, TModbusServer&) {
         m.Inputs = {{0, true}};
         // The same rule for single-bit items, whose values are packed into bytes rather than
         // copied as words.
         m.FailingGet = {0};
       },
       "00 02 00 00 00 01", "", "Accept 2;CanReadInput 0;GetInput 0"},
      {"broadcast read is answered into the buffer", [](TItemMap& m, TModbusServer&) { m.Holding = {{0, 0x1234}}; },
       "00 03 00 00 00 01", "11 03 02 12 34", std::nullopt},

      // Exception replies from the application
      {"EmitExceptionReply(seServerBusy) from a get-value handler replaces the data; later gets still run",
       [](TItemMap& m, TModbusServer& s) {
         m.Holding = Items<uint16_t>(0, {1, 2, 3});
         // Replaces the handler that the map attached but still goes through the map's Get, so the
         // call is logged. Holding references is sound because a reset assigns to the fixture's
         // map in place and the server stays the same object.
         s.OnGetHoldingRegisterValue = [&m, &s](TObject&, uint16_t A, uint16_t& V) {
           m.Get("GetHolding", m.Holding, A, V);
           // The call returns normally and does not end the loop over the registers, so register 2
           // is still fetched. Its value must not overwrite the exception reply already in the
           // buffer.
           if (A == 1) s.EmitExceptionReply(seServerBusy);
         };
       },
       "11 03 00 00 00 03", "11 83 06",
       "Accept 3;" + Each("CanReadHolding", 0, 3) + ";GetHolding 0;GetHolding 1;Exception 3,6,6;GetHolding 2"},
      {"EmitExceptionReply from a set-value handler suppresses the echo; all writes still made",
       [](TItemMap& m, TModbusServer& s) {
         m.Holding = Items<uint16_t>(0, {0, 0});
         s.OnSetHoldingRegisterValue = [&m, &s](TObject&, uint16_t A, uint16_t V) {
           // The write comes before the exception reply, which puts "SetHolding 0=1" ahead of
           // "Exception 16,7,7" in the log.
           m.Set("SetHolding", m.Holding, A, V);
           // Emitted on the first of two writes, so the row shows both effects: the second write
           // still happens, and the normal confirmation does not replace code 7 at the end.
           if (A == 0) s.EmitExceptionReply(seNegativeAcknowledge);
         };
       },
       "11 10 00 00 00 02 04 00 01 00 02", "11 90 07",
       "Accept 16;CanWriteHolding 0=1;CanWriteHolding 1=2;SetHolding 0=1;Exception 16,7,7;SetHolding 1=2"},
      {"a later exception reply of the server's own checks replaces an emitted one",
       [](TItemMap& m, TModbusServer& s) {
         // Only coil 0 exists. Coil 1 therefore fails the server's own check after the handler has
         // already emitted a reply for coil 0.
         m.Coils = {{0, false}};
         s.OnCanWriteCoil = [&m, &s](TObject&, uint16_t A, bool V, TItemWriteStatus& St) {
           m.CanWrite("CanWriteCoil", m.Coils, A, V, St);
           // The status for coil 0 remains "allow", so the questions go on to coil 1. Its code 2
           // then replaces code 6 in the buffer, and the application is told of both exceptions.
           if (A == 0) s.EmitExceptionReply(seServerBusy);
         };
       },
       "11 0F 00 00 00 02 01 03", "11 8F 02",
       "Accept 15;CanWriteCoil 0=1;Exception 15,6,6;CanWriteCoil 1=1;Exception 15,2,2"},
  };
}

// All rows share one server and one connection, and only the map and its handlers are renewed
// between them. A row that changed anything else, such as the server's address, would affect the
// rows after it.
TEST_F(ServerTest, AnswersEveryRequestAsTabled) { ExpectTabledReplies(*this, RequestCases()); }

// The table compares replies and call order; here the contents of the map are compared, to show
// which items a failed request really changed.
TEST_F(ServerTest, WritesWhatTheRequestCarries) {
  Map.Coils = Items<bool>(0, std::vector<bool>(6));
  Map.FailingSet = {3};
  Process(FromHex("11 0F 00 00 00 06 01 3F"));
  // Coils 0 to 2 keep the new value because a raising set handler stops the writing without
  // undoing it.
  EXPECT_EQ(Map.Coils, Items<bool>(0, {true, true, true, false, false, false}));

  // The starting value 9 differs from the 1, 2 and 3 in the request, so any register written by
  // mistake is visible. The failing set address 3 left over from the first half lies outside
  // registers 0 to 2.
  Map.Holding = Items<uint16_t>(0, std::vector<uint16_t>(3, 9));
  // The last register is the illegal one: the first two have been approved by then and still must
  // not be written.
  Map.IllegalValue = {2};
  Process(FromHex("11 10 00 00 00 03 06 00 01 00 02 00 03"));
  EXPECT_EQ(Map.Holding, Items<uint16_t>(0, {9, 9, 9}));
}

// 2008 coils, 07 D8 in the request, fill 2008 / 8 = 251 data bytes. Address, command, byte count
// and the two CRC bytes bring the frame to 256. One coil more is refused with code 3 in the table.
TEST_F(ServerTest, ReadsTheMostCoilsIntoOneFrame) {
  std::vector<bool> values(2008);
  // A period of three does not line up with the eight bits of a byte, so neighbouring bytes differ
  // (49, then 92) and a shifted bit or byte would be noticed.
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0;
  Map.Coils = Items<bool>(0, values);
  const Bytes reply = Process(FromHex("11 01 00 00 07 D8"));
  ASSERT_EQ(reply.size(), 256u);  // the whole RTU frame capacity
  EXPECT_EQ(reply[2], 251);
  // Coil i sits at bit i % 8 of data byte i / 8, after three header bytes. Coil 9, for example, is
  // bit 1 of reply[4]. ASSERT stops at the first mismatch instead of reporting up to 2008 of them.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(((reply[3 + i / 8] >> (i % 8)) & 1) != 0, values[i]) << i;
}

TEST_F(ServerTest, RaisingCanReadCanWriteOrAcceptHandlersLeaveProcessTransactionCounted) {
  struct TCase {
    const char* Name;
    std::function<void()> Break;
    std::string Request;
  };
  const std::vector<TCase> cases = {
      {"accept", [&] { Server.OnAcceptCommand = [](TObject&, uint8_t, bool&) { throw std::runtime_error("x"); }; },
       "11 03 00 00 00 01"},
      {"can-read coil", [&] { Server.OnCanReadCoil = [](TObject&, uint16_t, bool&) { throw std::runtime_error("x"); }; },
       "11 01 00 00 00 01"},
      {"can-read input register",
       [&] { Server.OnCanReadInputRegister = [](TObject&, uint16_t, bool&) { throw std::runtime_error("x"); }; },
       "00 04 00 00 00 01"},
      {"can-write coil",
       [&] {
         Server.OnCanWriteCoil = [](TObject&, uint16_t, bool, TItemWriteStatus&) { throw std::runtime_error("x"); };
       },
       "11 0F 00 00 00 01 01 01"},
      {"can-write register",
       [&] {
         Server.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus&) {
           throw std::runtime_error("x");
         };
       },
       "11 06 00 00 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Map = TItemMap{};
    Map.Attach(Server);
    c.Break();
    const TServerDiagnosticCounters before = Server.GetDiagnosticCounters();
    auto t = MakeTransaction(FromHex(c.Request));
    EXPECT_THROW(TCoreAccess::ProcessTransaction(Server, *t), std::runtime_error);
    EXPECT_EQ(t->GetReplyBuffer().GetSize(), 0);
    // Processing is over: the active transaction was cleared on the way out, and the request
    // was counted as one that got no reply.
    EXPECT_THROW(Server.EmitExceptionReply(seServerBusy), EQuillonError);
    EXPECT_EQ(Server.GetDiagnosticCounters().ServerMessages, before.ServerMessages + 1);
    EXPECT_EQ(Server.GetDiagnosticCounters().ServerNoReplies, before.ServerNoReplies + 1);
  }
}

TEST_F(ServerTest, EmitExceptionReplyOnlyWhileProcessing) {
  try {
    Server.EmitExceptionReply(seServerBusy);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test; it
    // does not throw into the catch below.
    FAIL() << "no exception";
  } catch (const EQuillonError& e) {
    EXPECT_STREQ(e.what(), "There is no active transaction");
  }
  Map.Holding = {{0, 1}};
  // A request that completes normally. The active transaction must be cleared on this path as well
  // as when a handler raises.
  Process(FromHex("11 03 00 00 00 01"));
  EXPECT_THROW(Server.EmitExceptionReply(seServerBusy), EQuillonError);
}

TEST_F(ServerTest, ProcessTransactionNeedsAnActiveConnection) {
  auto t = MakeTransaction(FromHex("11 03 00 00 00 01"));
  auto expectRefused = [&] {
    try {
      TCoreAccess::ProcessTransaction(Server, *t);
      FAIL() << "no exception";
    } catch (const EQuillonError& e) {
      EXPECT_STREQ(e.what(), "There is no active connection");
    }
    EXPECT_EQ(t->GetReplyBuffer().GetSize(), 0);
  };
  // An open connection in the design state counts as inactive.
  Conn.SetDesigning(true);
  expectRefused();
  Conn.SetDesigning(false);
  Conn.Close();
  expectRefused();
  Server.SetConnection(nullptr);
  expectRefused();
  EXPECT_TRUE(Map.Calls.empty());
}

// A server that serves its items by overriding the notification operations, no events.
class TCountingServer : public TModbusServer {
 public:
  using TModbusServer::TModbusServer;

 protected:
  bool DoAcceptCommand(uint8_t Command) override { return Command == 0x03; }
  // Addresses 0 to 99 exist. The boundary matters for the second request in the test below, which
  // straddles it.
  bool DoCanReadHoldingRegister(uint16_t RegAddr) override { return RegAddr < 100; }
  // The product is computed as int and narrowed back to 16 bits. Registers 5 and 6 give 10 and 12,
  // the 00 0A 00 0C of the expected reply.
  uint16_t DoGetHoldingRegisterValue(uint16_t RegAddr) override { return static_cast<uint16_t>(RegAddr * 2); }
};

TEST_F(ServerTest, HandlersAskTheOverridableOperations) {
  TCountingServer counting(nullptr);
  counting.SetAddress(9);
  counting.SetConnection(&Conn);
  auto t = MakeTransaction(FromHex("09 03 00 05 00 02"));
  TCoreAccess::ProcessTransaction(counting, *t);
  EXPECT_EQ(ToHex(ReplyOf(*t)), ToHex(WithCRC(FromHex("09 03 04 00 0A 00 0C"))));
  t = MakeTransaction(FromHex("09 03 00 63 00 02"));
  TCoreAccess::ProcessTransaction(counting, *t);
  EXPECT_EQ(ToHex(ReplyOf(*t)), ToHex(WithCRC(FromHex("09 83 02"))));
}

TEST_F(ServerTest, ConnectionDispatchesToTheFirstMatchingServerOrAllForBroadcast) {
  TModbusServer first(nullptr), second(nullptr);
  std::vector<std::string> calls;
  for (auto* s : {&first, &second}) {
    s->SetAddress(5);
    s->SetConnection(&Conn);
    s->OnAcceptCommand = [&calls, s, &first](TObject&, uint8_t, bool& Accept) {
      calls.push_back(s == &first ? "first" : "second");
      Accept = true;
    };
    s->OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& St) { St = iwsAllowWrite; };
  }
  auto t = MakeTransaction(FromHex("05 06 00 01 00 02"));
  TCoreAccess::ProcessRemoteTransaction(Conn, *t);
  EXPECT_EQ(Join(calls), "first");
  EXPECT_EQ(ToHex(ReplyOf(*t)), ToHex(WithCRC(FromHex("05 06 00 01 00 02"))));

  calls.clear();
  t = MakeTransaction(FromHex("00 06 00 01 00 02"));
  TCoreAccess::ProcessRemoteTransaction(Conn, *t);
  // Server (address 0x11, registered first by the fixture) takes part too.
  EXPECT_EQ(Join(calls), "first;second");
  EXPECT_EQ(Join(Map.Calls), "Accept 6;CanWriteHolding 1=2");
}

// On the line: the worker hands a received query to the server and sends its reply, but never
// the reply to a broadcast.
TEST_F(ServerTest, AnswersOnTheLineButNeverABroadcast) {
  Map.Holding = {{0, 0x0102}, {1, 0x0304}};
  // A plain int is enough because the handlers run on the main thread, while WaitFor serves the
  // queue the worker posts to.
  int processed = 0;
  Server.OnAcceptCommand = [&](TObject&, uint8_t, bool& Accept) {
    ++processed;
    Accept = true;
  };

  PeerWrite(WithCRC(FromHex("00 06 00 01 00 07")));
  // The next frame is written only after this one has been taken up, which keeps the line silent
  // between them so that they are not read as one.
  ASSERT_TRUE(WaitFor([&] { return processed == 1; }));
  EXPECT_EQ(Map.Holding[1], 7);
  // A broadcast read leaves a normal reply in the buffer; the worker must still not send it.
  PeerWrite(WithCRC(FromHex("00 03 00 00 00 01")));
  ASSERT_TRUE(WaitFor([&] { return processed == 2; }));

  PeerWrite(WithCRC(FromHex("11 03 00 00 00 02")));
  ASSERT_TRUE(WaitFor([&] { return processed == 3; }));
  // This read would begin with an earlier reply if either broadcast had been answered. The second
  // register returns 00 07, the value broadcast at the start, in place of its initial 03 04.
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("11 03 04 01 02 00 07"))));
}

class AsciiServerTest : public ServerTest {
 protected:
  // Repeats the base steps instead of calling them, because the base SetUp would open the
  // connection in RTU mode.
  void SetUp() override {
    OpenConnection(cmServer, tmASCII);
    Server.SetAddress(ServerAddress);
    Server.SetConnection(&Conn);
    Map.Attach(Server);
  }
};

// Builds a Modbus ASCII frame: a colon, two hex digits per byte, the LRC and CR LF. For 01 03 00
// 00 00 01 the bytes sum to 05, so the LRC is FB and the text is ":010300000001FB".
std::string AsciiFrame(const Bytes& Frame) {
  uint8_t sum = 0;
  for (uint8_t b : Frame) sum = static_cast<uint8_t>(sum + b);
  std::string hex;
  // Converted one byte at a time because the digits must run together on the line without
  // separators.
  for (uint8_t b : Frame) hex += ToHex(&b, 1);
  // The LRC is the two's complement of the 8-bit sum, so adding it to the frame's bytes gives 0
  // modulo 256. Negation works on an int, hence the cast back to one byte.
  hex += ToHex(Bytes{static_cast<uint8_t>(-sum)});
  return ":" + hex + "\r\n";
}

Bytes AsBytes(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

// 2008 coils make a 255-byte frame, exactly the ASCII capacity, closed by the LRC.
TEST_F(AsciiServerTest, AnswersTheLargestReadWithAnLrc) {
  std::vector<bool> values(2008);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 5 == 1;
  Map.Coils = Items<bool>(0, values);
  bool processed = false;
  // A refused request ends the wait too, so the failure shows as a difference in the reply rather
  // than as a timeout.
  Server.OnCommandHandlerException = [&](TObject&, uint8_t, TServerException, uint8_t) { processed = true; };
  Server.OnGetCoilValue = [&](TObject&, uint16_t A, bool& V) {
    V = Map.Coils.at(A);
    // Coils are fetched in ascending order from 0, so the flag turns true only at 2007, the last
    // of the 2008.
    processed = A == 2007;
  };

  PeerWrite(AsBytes(AsciiFrame(FromHex("11 01 00 00 07 D8"))));
  ASSERT_TRUE(WaitFor([&] { return processed; }));
  // FB is the byte count, 251. With these three bytes and the LRC the frame comes to 3 + 251 + 1 =
  // 255 bytes.
  Bytes expected = FromHex("11 01 FB");
  for (size_t i = 0; i < 251; ++i) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8; ++k)
      if (values[i * 8 + k]) b = static_cast<uint8_t>(b | (1u << k));
    expected.push_back(b);
  }
  EXPECT_EQ(ToHex(PeerRead()), ToHex(AsBytes(AsciiFrame(expected))));
}

}  // namespace
}  // namespace quillon::test
