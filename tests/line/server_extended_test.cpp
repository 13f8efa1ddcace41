// The commands a server serves with ExtendedCommands on: mask write, read/write multiple
// registers, exception status, server ID, diagnostics and device identification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_access.h"
#include "quillon/messages.h"
#include "server_items.h"

namespace quillon::test {
namespace {

// Checks a Modbus server's replies, and the calls it makes to the application, for the functions
// that SetUp switches on. Three tables list request, reply and expected calls, and one test each
// runs them through ExpectTabledReplies. The remaining tests cover what a single exchange cannot
// show: state that lasts between requests, such as listen-only mode and the counters, and lists
// split over several replies. Requests enter by three routes: Process, Dispatch through the
// connection's handling, or PeerWrite as bytes on the line, which must carry their own CRC.
// Server, Conn and Map come from the base fixture and are shared by the steps of a test.
class ExtendedServerTest : public ServerTest {
 public:
  void SetUp() override {
    ServerTest::SetUp();
    // Needs the server that the base SetUp prepares, so it comes second. The commands are off in a
    // new server, and without this call the tabled requests would be answered with exception 1.
    Server.SetExtendedCommands(true);
  }

  // A request through the connection's dispatch, as the worker hands it over; the reply buffer.
  Bytes Dispatch(const std::string& Frame) {
    // The frame text holds address, function and data but no CRC, while the replies are compared
    // with one appended.
    auto t = MakeTransaction(FromHex(Frame));
    TCoreAccess::ProcessRemoteTransaction(Conn, *t);
    return ReplyOf(*t);
  }
};

// Turns text into the hex form of the expected replies, so "V" becomes 56. Going through the
// iterator pair keeps the exact length, with no terminator added.
std::string Hex(const std::string& Text) { return ToHex(Bytes(Text.begin(), Text.end())); }

// One-character values keep the expected lists short: each object takes three bytes in a reply,
// its id, the length 1 and the character.
const TDeviceIdentificationObjects ThreeObjects = {{0, "V"}, {1, "P"}, {2, "R"}};

// The first case traces the mask formula: 0x12 AND 0xF2 is 0x12, 0x25 AND NOT 0xF2 is 0x05, and
// together they give 0x17, the 23 in the call list. The call lists are in decimal and also fix the
// order: the address is asked about, the old value read, the new value offered, and only then
// stored. The normal reply echoes the request and does not show the computed value.
std::vector<TRequestCase> MaskAndReadWriteCases() {
  // Registers 0 to 3 hold 1 to 4, so a reply shows which ones were read. In the first read/write
  // case 0xAAAA and 0xBBBB go to registers 1 and 2, and the read of all four then returns 1,
  // 0xAAAA, 0xBBBB, 4. A read done before the write would return 1, 2, 3, 4.
  const auto fourRegisters = [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, {1, 2, 3, 4}); };
  // A case holds its name, the setup, the request, the expected reply and the expected calls;
  // std::nullopt stands where no call list is given. The quantity limits are tested on both sides:
  // 125 registers can be read (250 bytes, FA) and 126 cannot, 121 can be written (242 bytes, F2)
  // and 122 cannot. A bad quantity gives exception 3 even when the address is out of range as
  // well, and a range running past 65535 gives exception 2.
  return {
      {"mask write: (current AND and) OR (or AND NOT and)", [](TItemMap& m, TModbusServer&) { m.Holding = {{1, 0x12}}; },
       "11 16 00 01 00 F2 00 25", "11 16 00 01 00 F2 00 25",
       "Accept 22;CanReadHolding 1;GetHolding 1;CanWriteHolding 1=23;SetHolding 1=23"},
      {"mask write of all ones keeps the register", [](TItemMap& m, TModbusServer&) { m.Holding = {{1, 0xBEEF}}; },
       "11 16 00 01 FF FF 12 34", "11 16 00 01 FF FF 12 34", std::nullopt},
      {"mask write of and 0 sets the or mask", [](TItemMap& m, TModbusServer&) { m.Holding = {{1, 0xBEEF}}; },
       "11 16 00 01 00 00 12 34", "11 16 00 01 00 00 12 34",
       "Accept 22;CanReadHolding 1;GetHolding 1;CanWriteHolding 1=4660;SetHolding 1=4660"},
      {"mask write, absent register", NoSetup, "11 16 00 01 00 F2 00 25", "11 96 02",
       "Accept 22;CanReadHolding 1;Exception 22,2,2"},
      {"mask write, new value refused",
       [](TItemMap& m, TModbusServer&) {
         // The register exists, so the read succeeds and only the write is refused. From 0 the
         // masks give 0 OR (0x25 AND 0x0D) = 5, the value offered in the expected calls.
         m.Holding = {{1, 0}};
         // Holds addresses, not values: register 1 refuses the 5 offered to it. The refusal
         // becomes exception 3, where an absent register gives 2.
         m.IllegalValue = {1};
       },
       "11 16 00 01 00 F2 00 25", "11 96 03", "Accept 22;CanReadHolding 1;GetHolding 1;CanWriteHolding 1=5;Exception 22,3,3"},
      {"mask write, raising get", [](TItemMap& m, TModbusServer&) { m.Holding = {{1, 0}};
         // An error raised while the application supplies the old value is reported as exception
         // 4, unlike a refusal, which gives 2 or 3.
         m.FailingGet = {1}; },
       "11 16 00 01 00 F2 00 25", "11 96 04", std::nullopt},
      {"mask write, or mask missing", NoSetup, "11 16 00 01 00 F2", "11 96 03", "Accept 22;Exception 22,3,3"},
      {"mask write refused by OnAcceptCommand", [](TItemMap& m, TModbusServer&) { m.Refused = {0x16}; },
       "11 16 00 01 00 F2 00 25", "11 96 01", "Accept 22;Exception 22,1,1"},
      {"broadcast mask write: written, nothing built", [](TItemMap& m, TModbusServer&) { m.Holding = {{1, 0}}; },
       "00 16 00 01 00 00 00 07", "", "Accept 22;CanReadHolding 1;GetHolding 1;CanWriteHolding 1=7;SetHolding 1=7"},

      {"read/write: the write comes first, every address asked before", fourRegisters,
       "11 17 00 00 00 04 00 01 00 02 04 AA AA BB BB", "11 17 08 00 01 AA AA BB BB 00 04",
       "Accept 23;" + Each("CanReadHolding", 0, 4) +
           ";CanWriteHolding 1=43690;CanWriteHolding 2=48059;SetHolding 1=43690;SetHolding 2=48059;" +
           Each("GetHolding", 0, 4)},
      {"read/write, read quantity 0", fourRegisters, "11 17 00 00 00 00 00 01 00 01 02 00 01", "11 97 03", std::nullopt},
      {"read/write, read quantity 126", fourRegisters, "11 17 00 00 00 7E 00 01 00 01 02 00 01", "11 97 03",
       std::nullopt},
      {"read/write, read quantity 125",
       [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, std::vector<uint16_t>(125, 0x0102)); },
       "11 17 00 00 00 7D 00 00 00 01 02 01 02", "11 17 FA" + Repeat(" 01 02", 125), std::nullopt},
      {"read/write, write quantity 0", fourRegisters, "11 17 00 00 00 01 00 01 00 00 00", "11 97 03", std::nullopt},
      {"read/write, write quantity 122", fourRegisters, "11 17 00 00 00 01 00 00 00 7A F4 00 00",
       "11 97 03", "Accept 23;Exception 23,3,3"},
      {"read/write, write quantity 121",
       [](TItemMap& m, TModbusServer&) { m.Holding = Items<uint16_t>(0, std::vector<uint16_t>(121, 0)); },
       "11 17 00 00 00 01 00 00 00 79 F2" + Repeat(" 00 07", 121), "11 17 02 00 07", std::nullopt},
      {"read/write, byte count disagrees with the write quantity", fourRegisters,
       "11 17 00 00 00 01 00 01 00 02 03 00 01 00", "11 97 03", "Accept 23;Exception 23,3,3"},
      {"read/write, a value short", fourRegisters, "11 17 00 00 00 01 00 01 00 02 04 00 01", "11 97 03",
       "Accept 23;Exception 23,3,3"},
      {"read/write, quantity checked before address", NoSetup, "11 17 FF FF 00 00 00 01 00 01 02 00 01", "11 97 03",
       std::nullopt},
      {"read/write, read past 65535", NoSetup, "11 17 FF FF 00 02 00 01 00 01 02 00 01", "11 97 02",
       "Accept 23;Exception 23,2,2"},
      {"read/write, write past 65535", NoSetup, "11 17 00 00 00 01 FF FF 00 02 04 00 01 00 02", "11 97 02",
       std::nullopt},
      {"read/write, read range partly absent: nothing written",
       [](TItemMap& m, TModbusServer&) { m.Holding = {{0, 0}, {1, 0}, {3, 0}}; },
       "11 17 00 00 00 04 00 00 00 01 02 00 09", "11 97 02", "Accept 23;" + Each("CanReadHolding", 0, 3) + ";Exception 23,2,2"},
      {"read/write, write range partly absent: nothing written", [](TItemMap& m, TModbusServer&) { m.Holding = {{0, 0}}; },
       "11 17 00 00 00 01 00 00 00 02 04 00 01 00 02", "11 97 02",
       "Accept 23;CanReadHolding 0;CanWriteHolding 0=1;CanWriteHolding 1=2;Exception 23,2,2"},
      {"read/write, refused write value: nothing written",
       [](TItemMap& m, TModbusServer&) {
         // The request writes registers 1 and 2 and only the second is refused. The expected calls
         // hold no SetHolding, so register 1 keeps its value although it was allowed.
         m.Holding = Items<uint16_t>(0, {0, 0, 0});
         m.IllegalValue = {2};
       },
       "11 17 00 00 00 01 00 01 00 02 04 00 01 00 02", "11 97 03",
       "Accept 23;CanReadHolding 0;CanWriteHolding 1=1;CanWriteHolding 2=2;Exception 23,3,3"},
      {"read/write, raising set", [](TItemMap& m, TModbusServer&) { m.Holding = {{0, 0}};
         // Here both the address and the value pass the checks and the store itself raises, which
         // gives exception 4.
         m.FailingSet = {0}; },
       "11 17 00 00 00 01 00 00 00 01 02 00 01", "11 97 04", std::nullopt},
  };
}

// The fifth byte of a device identification reply is the conformity level, and it follows from the
// objects that are set, not from the access code asked for: 81 with objects 0 to 2 alone, 83 once
// object 0x80 exists. The regular case shows the difference, since it reports 83 but lists only up
// to object 4. An unknown start object begins the list again at 0 for stream access, but gives
// exception 2 for individual access.
std::vector<TRequestCase> IdentificationCases() {
  // Builds a case's setup from an object list. The inner lambda captures the list by value because
  // it runs after this call has returned, when the parameter is gone.
  const auto objects = [](TDeviceIdentificationObjects O) {
    return [O](TItemMap&, TModbusServer& s) { s.SetDeviceIdentification(O); };
  };
  // The object count followed by id, length and text of each: 03, then 00 01 56 for "V", 01 01 50
  // for "P" and 02 01 52 for "R".
  const std::string threeObjects = "03 00 01 56 01 01 50 02 01 52";
  return {
      {"exception status, default", NoSetup, "11 07", "11 07 00", "Accept 7"},
      {"exception status from the property", [](TItemMap&, TModbusServer& s) { s.SetExceptionStatus(0x81); }, "11 07",
       "11 07 81", std::nullopt},
      {"exception status from the event",
       [](TItemMap&, TModbusServer& s) { s.OnGetExceptionStatus = [](TObject&, uint8_t& St) { St |= 0x5A; }; }, "11 07",
       "11 07 5A", std::nullopt},
      {"exception status, raising event",
       [](TItemMap&, TModbusServer& s) {
         // The exception type has no Modbus code of its own, and the server still has to answer,
         // with exception 4.
         s.OnGetExceptionStatus = [](TObject&, uint8_t&) { throw std::runtime_error("x"); };
       },
       "11 07", "11 87 04", std::nullopt},
      {"server ID, default", NoSetup, "11 11", "11 11 09 01 FF " + Hex("Quillon"), "Accept 17"},
      {"server ID of two bytes, no additional data, run indicator off",
       [](TItemMap&, TModbusServer& s) {
         // With the additional data gone the reply holds three bytes: the ID 42 43 and the run
         // indicator, which is 00 when off and FF when on.
         s.SetAdditionalData({});
         s.SetServerID({0x42, 0x43});
         s.SetRunIndicator(false);
       },
       "11 11", "11 11 03 42 43 00", std::nullopt},
      {"no server ID, additional data only",
       [](TItemMap&, TModbusServer& s) {
         // An empty ID is accepted, and the run indicator then comes first, so the count is 2: FF
         // and 44.
         s.SetServerID({});
         s.SetAdditionalData({0x44});
       },
       "11 11", "11 11 02 FF 44", std::nullopt},
      {"server ID of 250 bytes",
       [](TItemMap&, TModbusServer& s) {
         // Must come before the ID is set. The two properties share 250 bytes, so an ID of 250
         // would be refused while the 7 bytes of "Quillon" are still there. The reply's count is
         // FB, 251, because the run indicator is added.
         s.SetAdditionalData({});
         s.SetServerID(Bytes(250, 0x33));
       },
       "11 11", "11 11 FB" + Repeat(" 33", 250) + " FF", std::nullopt},
      {"server ID and additional data of 250 bytes together",
       [](TItemMap&, TModbusServer& s) { s.SetAdditionalData(Bytes(249, 0x34)); }, "11 11",
       "11 11 FB 01 FF" + Repeat(" 34", 249), std::nullopt},
      {"server ID refused by OnAcceptCommand", [](TItemMap& m, TModbusServer&) { m.Refused = {0x11}; }, "11 11",
       "11 91 01", std::nullopt},

      {"device id, basic", objects(ThreeObjects), "11 2B 0E 01 00", "11 2B 0E 01 81 00 00 " + threeObjects,
       "Accept 43"},
      {"device id, basic from an unknown object restarts at 0", objects(ThreeObjects), "11 2B 0E 01 50",
       "11 2B 0E 01 81 00 00 " + threeObjects, std::nullopt},
      {"device id, basic from object 1", objects(ThreeObjects), "11 2B 0E 01 01",
       "11 2B 0E 01 81 00 00 02 01 01 50 02 01 52", std::nullopt},
      {"device id, regular", objects({{0, "V"}, {1, "P"}, {2, "R"}, {4, "N"}, {0x80, "X"}}), "11 2B 0E 02 00",
       "11 2B 0E 02 83 00 00 04 00 01 56 01 01 50 02 01 52 04 01 4E", std::nullopt},
      {"device id, extended", objects({{0, "V"}, {1, "P"}, {2, "R"}, {0x80, "X"}}), "11 2B 0E 03 00",
       "11 2B 0E 03 83 00 00 04 00 01 56 01 01 50 02 01 52 80 01 58", std::nullopt},
      {"device id, individual", objects(ThreeObjects), "11 2B 0E 04 01", "11 2B 0E 04 81 00 00 01 01 01 50",
       std::nullopt},
      {"device id, individual, no such object", objects(ThreeObjects), "11 2B 0E 04 05", "11 AB 02",
       "Accept 43;Exception 43,2,2"},
      {"device id, access code 5", objects(ThreeObjects), "11 2B 0E 05 00", "11 AB 03", std::nullopt},
      {"device id, access code 0", objects(ThreeObjects), "11 2B 0E 00 00", "11 AB 03", std::nullopt},
      {"device id, object id missing", objects(ThreeObjects), "11 2B 0E 01", "11 AB 03", std::nullopt},
      {"another encapsulated interface", objects(ThreeObjects), "11 2B 0D 01 00", "11 AB 01", std::nullopt},
      {"device id refused by OnAcceptCommand", [](TItemMap& m, TModbusServer&) { m.Refused = {0x2B}; },
       "11 2B 0E 01 00", "11 AB 01", std::nullopt},
  };
}

// Sub-function 0 returns its data unchanged at any length of the cases, while the others check
// their data word. Restart takes 0000 or FF00, and a count or clear request takes 0000. A wrong or
// missing word gives exception 3, and a sub-function that is not served gives 1.
std::vector<TRequestCase> DiagnosticsCases() {
  return {
      {"return query data", NoSetup, "11 08 00 00 A5 37", "11 08 00 00 A5 37", "Accept 8"},
      {"return query data of any length", NoSetup, "11 08 00 00 01 02 03 04", "11 08 00 00 01 02 03 04", std::nullopt},
      {"restart communications", NoSetup, "11 08 00 01 00 00", "11 08 00 01 00 00", std::nullopt},
      {"restart communications, clear the event log", NoSetup, "11 08 00 01 FF 00", "11 08 00 01 FF 00", std::nullopt},
      {"restart communications, other data", NoSetup, "11 08 00 01 12 34", "11 88 03", std::nullopt},
      {"diagnostic register", NoSetup, "11 08 00 02 00 00", "11 08 00 02 00 00", std::nullopt},
      {"clear counters", NoSetup, "11 08 00 0A 00 00", "11 08 00 0A 00 00", std::nullopt},
      {"overrun count", NoSetup, "11 08 00 12 00 00", "11 08 00 12 00 00", std::nullopt},
      {"clear overrun counter", NoSetup, "11 08 00 14 00 00", "11 08 00 14 00 00", std::nullopt},
      {"a count with a data word", NoSetup, "11 08 00 0B 00 01", "11 88 03", std::nullopt},
      {"change ASCII delimiter: not served", NoSetup, "11 08 00 03 0A 00", "11 88 01", "Accept 8;Exception 8,1,1"},
      {"sub-function 0x15: not served", NoSetup, "11 08 00 15 00 00", "11 88 01", std::nullopt},
      {"data word missing", NoSetup, "11 08 00 00", "11 88 03", std::nullopt},
      {"broadcast: nothing built", NoSetup, "00 08 00 00 A5 37", "", std::nullopt},
  };
}

TEST_F(ExtendedServerTest, AnswersMaskAndReadWriteAsTabled) { ExpectTabledReplies(*this, MaskAndReadWriteCases()); }

TEST_F(ExtendedServerTest, AnswersIdentificationAsTabled) {
  // The lambda puts the server's properties back, because the cases change the one Server of the
  // fixture and a leftover value would show in a later reply.
  ExpectTabledReplies(*this, IdentificationCases(), [this] {
    // The properties the cases change, back to their defaults.
    const TModbusServer defaults(nullptr);
    Server.SetExceptionStatus(defaults.GetExceptionStatus());
    // Emptied before the ID is restored, so that the shared 250-byte limit cannot refuse the ID
    // whatever length of data a case left. The default data goes back in only after the ID has its
    // default length again.
    Server.SetAdditionalData({});
    Server.SetServerID(defaults.GetServerID());
    Server.SetAdditionalData(defaults.GetAdditionalData());
    Server.SetRunIndicator(defaults.GetRunIndicator());
    Server.OnGetExceptionStatus = nullptr;
  });
}

TEST_F(ExtendedServerTest, AnswersDiagnosticsAsTabled) { ExpectTabledReplies(*this, DiagnosticsCases()); }

// The first request offers 1, 2 and 3 to registers 0 to 2, of which only the last is refused, and
// all three must keep their 9. A server that stored each value right after checking it would leave
// 1 and 2 behind.
TEST_F(ExtendedServerTest, ReadWriteWritesOnlyWhenEveryAddressIsAllowed) {
  Map.Holding = Items<uint16_t>(0, {9, 9, 9});
  Map.IllegalValue = {2};
  Process(FromHex("11 17 00 00 00 03 00 00 00 03 06 00 01 00 02 00 03"));
  EXPECT_EQ(Map.Holding, Items<uint16_t>(0, {9, 9, 9}));
  Map.IllegalValue.clear();
  // With the refusal lifted the same server accepts a write of 5 to register 1, and the read in
  // the same request already shows it: 9, 5, 9.
  EXPECT_EQ(ToHex(Process(FromHex("11 17 00 00 00 03 00 01 00 01 02 00 05"))),
            ToHex(WithCRC(FromHex("11 17 06 00 09 00 05 00 09"))));
}

// A client fetches a long list by asking again from the object id named in the last reply. Six
// objects of 100 characters need three replies of two.
TEST_F(ExtendedServerTest, SplitsALongObjectListWithMoreFollows) {
  TDeviceIdentificationObjects objects;
  for (uint8_t id = 0; id < 6; ++id) objects[id] = std::string(100, static_cast<char>('a' + id));
  Server.SetDeviceIdentification(objects);
  // From is the object id asked for and First the first one expected back. Head holds the two
  // bytes after the conformity level: FF or 00 for whether more follows, then the id to ask for
  // next, 00 when the list is done.
  const auto part = [&](uint8_t From, const std::string& Head, uint8_t First) {
    std::string reply = "11 2B 0E 02 82 " + Head + " 02";
    // An object costs two bytes more than its text, for id and length. Two take 204 bytes and a
    // third would make 306, so a reply ends at a whole object and none is cut.
    for (uint8_t id = First; id < First + 2; ++id)
      reply += " " + ToHex(Bytes{id, 100}) + " " + Hex(objects[id]);
    EXPECT_EQ(ToHex(Process(FromHex("11 2B 0E 02 " + ToHex(Bytes{From})))), ToHex(WithCRC(FromHex(reply))));
  };
  // Two objects of 102 bytes fit the 246 a reply has for them.
  part(0, "FF 02", 0);
  // Starts at the id that the previous reply named, as a client would.
  part(2, "FF 04", 2);
  part(4, "00 00", 4);
}

TEST_F(ExtendedServerTest, OffByDefaultAndRefusedWithoutAskingTheApplication) {
  // A separate server is needed to see the default, because SetUp has already switched the
  // commands on in Server.
  const TModbusServer defaults(nullptr);
  EXPECT_FALSE(defaults.GetExtendedCommands());
  Server.SetExtendedCommands(false);
  // One request for each of four functions, all of them well formed, so that the switch is the
  // only reason left to refuse them.
  for (const char* request : {"11 07", "11 11", "11 08 00 00 A5 37", "11 2B 0E 01 00"}) {
    ResetMap();
    const Bytes query = FromHex(request);
    // An exception reply is the function code with its top bit set and then the code, so 07 comes
    // back as 87 01.
    EXPECT_EQ(ToHex(Process(query)), ToHex(WithCRC(Bytes{0x11, static_cast<uint8_t>(query[1] | 0x80), 0x01})));
    // No "Accept" entry comes first: the application hears of the exception but is not asked
    // whether it would take the command.
    EXPECT_EQ(Join(Map.Calls), "Exception " + std::to_string(query[1]) + ",1,1");
  }
}

// Sub-function 4 silences the server, which still takes in requests but neither acts on them nor
// answers, until sub-function 1 restarts it.
TEST_F(ExtendedServerTest, ListenOnlyModeAnswersNothingUntilARestart) {
  Map.Holding = {{0, 7}};
  EXPECT_EQ(ToHex(Process(FromHex("11 08 00 04 00 00"))), "");
  EXPECT_TRUE(Server.GetListenOnly());
  // Drops the calls made while entering the mode, so that the later check sees only those made
  // while silent.
  Map.Calls.clear();
  EXPECT_EQ(ToHex(Process(FromHex("11 03 00 00 00 01"))), "");
  EXPECT_EQ(ToHex(Process(FromHex("11 06 00 00 00 05"))), "");
  EXPECT_EQ(ToHex(Process(FromHex("11 08 00 00 A5 37"))), "");
  // The write of 5 had no effect, so the register still holds 7. Silence alone would not prove
  // that.
  EXPECT_EQ(Map.Holding.at(0), 7);
  EXPECT_EQ(Join(Map.Calls), "Accept 8");  // the echo's acceptance: only a restart acts
  // The request that entered the mode counts too, since it got no reply either: 1 + 3 = 4.
  EXPECT_EQ(Server.GetDiagnosticCounters().ServerNoReplies, 4);
  // The restart itself is not answered either, and clears the counters.
  EXPECT_EQ(ToHex(Process(FromHex("11 08 00 01 00 00"))), "");
  EXPECT_FALSE(Server.GetListenOnly());
  EXPECT_EQ(Server.GetDiagnosticCounters().ServerNoReplies, 0);
  EXPECT_EQ(ToHex(Process(FromHex("11 03 00 00 00 01"))), ToHex(WithCRC(FromHex("11 03 02 00 07"))));
  // Turning the commands off leaves listen-only mode too.
  Process(FromHex("11 08 00 04 00 00"));
  // The mode was entered again just before. Without this way out the server would stay silent with
  // the commands off, when a restart request is no longer served.
  Server.SetExtendedCommands(false);
  EXPECT_FALSE(Server.GetListenOnly());
}

// Drives five requests through the counters, each with a different outcome, and then reads the
// counters back with diagnostic queries, which are themselves counted.
TEST_F(ExtendedServerTest, KeepsTheCountersOfTheLine) {
  // Only register 0 exists. Reads of it get past the address check to the value handlers set
  // below, while register 5 fails at the check.
  Map.Holding = {{0, 1}};
  Dispatch("22 03 00 00 00 01");  // another server's request
  Dispatch("00 06 00 00 00 01");  // a broadcast: no reply
  Dispatch("11 03 00 05 00 01");  // absent: an exception reply
  Server.OnGetHoldingRegisterValue = [this](TObject&, uint16_t, uint16_t&) { Server.EmitExceptionReply(seServerBusy); };
  Dispatch("11 03 00 00 00 01");
  Server.OnGetHoldingRegisterValue = [this](TObject&, uint16_t, uint16_t&) {
    Server.EmitExceptionReply(seNegativeAcknowledge);
  };
  Dispatch("11 03 00 00 00 01");
  // Each query counts itself as a bus and a server message.
  const std::vector<std::pair<const char*, int>> counts = {{"0B", 6}, {"0C", 0}, {"0D", 3}, {"0E", 8},
                                                           {"0F", 1}, {"10", 1}, {"11", 1}, {"12", 0}};
  for (const auto& [sub, count] : counts) {
    SCOPED_TRACE(sub);
    const std::string query = std::string("11 08 00 ") + sub;
    // A counter comes back as a 16-bit word in place of the query's data. These counts fit in the
    // low byte, so the high byte is 0.
    EXPECT_EQ(ToHex(Dispatch(query + " 00 00")), ToHex(WithCRC(FromHex(query + " " + ToHex(Bytes{0, uint8_t(count)})))));
  }
  Dispatch("11 08 00 0A 00 00");
  // The clear leaves no trace of itself, so the only bus message counted is the query that asks.
  EXPECT_EQ(ToHex(Dispatch("11 08 00 0B 00 00")), ToHex(WithCRC(FromHex("11 08 00 0B 00 01"))));
}

TEST_F(ExtendedServerTest, CountsFramesDiscardedOnTheLine) {
  bool discarded = false;
  Conn.OnInvalidFrameDiscard = [&](TObject&) { discarded = true; };
  Bytes bad = WithCRC(FromHex("11 03 00 00 00 01"));
  // Flips all bits of the last CRC byte, so the check is certain to fail.
  bad.back() ^= 0xFF;
  PeerWrite(bad);
  // The next frame is sent only after this one has been thrown away. Sent at once, its bytes could
  // be read as a continuation of the bad frame.
  ASSERT_TRUE(WaitFor([&] { return discarded; }));
  PeerWrite(WithCRC(FromHex("11 08 00 0C 00 00")));
  // The request is processed on this (main) thread.
  ASSERT_TRUE(WaitFor([&] { return Server.GetDiagnosticCounters().ServerMessages > 0; }));
  EXPECT_EQ(Server.GetDiagnosticCounters().BusMessages, 2);  // the discarded frame counts too
  EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex("11 08 00 0C 00 01"))));
}

// A read that ends at the receive time-out with nothing is idle time, not a frame: it is still
// reported as a discard, but the bus counters count frames only.
TEST_F(ExtendedServerTest, IdleReadsAreNoBusMessagesNorErrors) {
  int discards = 0;
  Conn.OnInvalidFrameDiscard = [&](TObject&) { ++discards; };
  Conn.SetReceiveTimeout(20);
  // Several idle reads must pass first. A count of 0 taken before any had ended would prove
  // nothing.
  ASSERT_TRUE(WaitFor([&] { return discards >= 3; }));
  EXPECT_EQ(Server.GetDiagnosticCounters().BusMessages, 0);
  EXPECT_EQ(Server.GetDiagnosticCounters().BusCommErrors, 0);
  Bytes bad = WithCRC(FromHex("11 03 00 00 00 01"));
  bad.back() ^= 0xFF;
  PeerWrite(bad);
  // Waits on the counter and not on the discard event, because idle reads keep raising that event
  // and would end the wait too early.
  ASSERT_TRUE(WaitFor([&] { return Server.GetDiagnosticCounters().BusMessages == 1; }));
  // Each request is processed on this (main) thread before its reply can be read.
  const std::pair<const char*, const char*> asked[] = {{"11 08 00 0C 00 00", "11 08 00 0C 00 01"},
                                                       {"11 08 00 0B 00 00", "11 08 00 0B 00 03"}};
  for (const auto& [query, reply] : asked) {
    // Taken before sending, so the wait ends on this request and not on the one served in the
    // previous round.
    const auto served = Server.GetDiagnosticCounters().ServerMessages;
    PeerWrite(WithCRC(FromHex(query)));
    ASSERT_TRUE(WaitFor([&] { return Server.GetDiagnosticCounters().ServerMessages > served; }));
    EXPECT_EQ(ToHex(PeerRead()), ToHex(WithCRC(FromHex(reply))));
  }
}

// A request with bytes after its end passes its CRC by chance (one 0x00 always does): it is an
// invalid frame, counted and not answered.
TEST_F(ExtendedServerTest, ARequestWithATrailingByteIsAnInvalidFrame) {
  int discards = 0;
  Conn.OnInvalidFrameDiscard = [&](TObject&) { ++discards; };
  Map.Holding = {{0, 7}, {1, 8}};
  // A read, a single write and a multiple write. The writes would leave 9 in register 1 and 5 in
  // register 0 if they were carried out.
  const char* requests[] = {"11 03 00 00 00 01", "11 06 00 01 00 09", "11 10 00 00 00 01 02 00 05"};
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const int before = discards;
    // The CRC computed over a frame together with its own CRC is 0, and a further zero byte leaves
    // it at 0. The CRC check therefore cannot reject this frame, and only its length can.
    PeerWrite(WithCRC(FromHex(request)) + Bytes{0});
    ASSERT_TRUE(WaitFor([&] { return discards > before; }));
    EXPECT_TRUE(PeerRead(100).empty());
  }
  EXPECT_EQ(Map.Holding[0], 7);
  EXPECT_EQ(Map.Holding[1], 8);
  EXPECT_EQ(Server.GetDiagnosticCounters().BusCommErrors, 3);
  EXPECT_EQ(Server.GetDiagnosticCounters().ServerMessages, 0);
}

TEST_F(ExtendedServerTest, RefusesPropertiesTheFrameCannotCarry) {
  // One byte over the 250 that server ID and additional data may take together, so it would not
  // fit even with no additional data.
  EXPECT_THROW(Server.SetServerID(Bytes(251, 0)), EQuillonError);
  // The additional data ("Quillon") leaves the server ID 243 bytes, and the other way round.
  EXPECT_THROW(Server.SetServerID(Bytes(244, 0)), EQuillonError);
  // Exactly fills the limit, 243 + 7 = 250, which is why the 8 bytes of additional data tried next
  // are refused.
  Server.SetServerID(Bytes(243, 0));
  EXPECT_THROW(Server.SetAdditionalData(Bytes(8, 0)), EQuillonError);
  // An object needs two bytes for id and length beside its text, so 245 characters take 247 of the
  // 246 bytes available and 244 just fit.
  EXPECT_THROW(Server.SetDeviceIdentification({{0, std::string(245, 'x')}}), EQuillonError);
  Server.SetDeviceIdentification({{0, std::string(244, 'x')}});
  // The largest serial frame: 8 bytes up to and including the object count, 246 for the object and
  // 2 for the CRC make 256.
  EXPECT_EQ(Process(FromHex("11 2B 0E 04 00")).size(), 256u);
}

}  // namespace
}  // namespace quillon::test
