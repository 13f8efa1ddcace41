// The item-map rules without a line: what each request is answered with, the log line of each
// refusal, and the server's events wired to a map.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "item_map_serving.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::items;

namespace {

// Tests the item-map rules at three levels: the functions that judge a request and word its
// refusal, the server events that ServeItemMap wires to a map, and a data image filled from a list
// of items. No connection is involved; the tests call the server's event handlers directly, as if
// a request had arrived. The handlers answer through reference arguments, and they reach the
// items, the log and the list of changes through the callbacks of a TItemMapHost, which TServedMap
// supplies.
struct TWriteCase {
  const char* Name;
  TItemKind Kind;
  std::optional<TServerItem> Item;  // none: the map has no such item
  uint16_t Value;
  TItemWriteStatus Status;
  const char* Text;  // "" for an allowed write
};

// Makes GoogleTest print the case's name when it fails.
std::ostream& operator<<(std::ostream& Out, const TWriteCase& Case) { return Out << Case.Name; }

class ItemWrite : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(ItemWrite, StatusAndLogLine) {
  const TWriteCase& C = GetParam();
  // A null pointer stands for an item the map does not have, the same answer a host's Find gives.
  const TServerItem* Item = C.Item ? &*C.Item : nullptr;
  // The coil check takes no value, since a coil has no range to break; a register is also checked
  // against its minimum and maximum.
  const TItemWriteStatus Status =
      C.Kind == ikCoil ? CoilWriteStatus(Item) : HoldingRegisterWriteStatus(Item, C.Value);
  EXPECT_EQ(Status, C.Status);
  // The address is fixed at 7, so the items and expected texts of the table must use 7 too.
  EXPECT_EQ(WriteRefusalText(C.Kind, 7, C.Value, Status), C.Text);
}

// The item's fields are address, kind, value, minimum, maximum and writeable flag. Both bounds are
// inclusive: with 10 to 20, a write of 20 passes and 9 is refused. The range is applied to the
// value being written, so RegisterAtItsBounds passes although the item currently holds 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemWrite,
    ::testing::Values(
        TWriteCase{"CoilWriteable", ikCoil, TServerItem{7, ikCoil, 0, 0, 65535, 1}, 1, iwsAllowWrite, ""},
        TWriteCase{"CoilAbsent", ikCoil, std::nullopt, 1, iwsIllegalAddress,
                   "[Write Request Error] No writeable coil found at local server address 7."},
        TWriteCase{"CoilReadOnly", ikCoil, TServerItem{7, ikCoil, 0, 0, 65535, 0}, 0, iwsIllegalAddress,
                   "[Write Request Error] No writeable coil found at local server address 7."},
        TWriteCase{"RegisterAtItsBounds", ikHoldingRegister, TServerItem{7, ikHoldingRegister, 5, 10, 20, 1}, 20,
                   iwsAllowWrite, ""},
        TWriteCase{"RegisterBelowMin", ikHoldingRegister, TServerItem{7, ikHoldingRegister, 15, 10, 20, 1}, 9,
                   iwsIllegalValue, "[Write Request Error] Illegal value (9) for holding register at local server address 7."},
        TWriteCase{"RegisterAboveMax", ikHoldingRegister, TServerItem{7, ikHoldingRegister, 15, 10, 20, 1}, 65535,
                   iwsIllegalValue,
                   "[Write Request Error] Illegal value (65535) for holding register at local server address 7."},
        // A read-only item is refused by its address, whatever the value.
        TWriteCase{"RegisterReadOnly", ikHoldingRegister, TServerItem{7, ikHoldingRegister, 15, 10, 20, 0}, 99,
                   iwsIllegalAddress, "[Write Request Error] No writeable holding register found at local server address 7."},
        TWriteCase{"RegisterAbsent", ikHoldingRegister, std::nullopt, 1, iwsIllegalAddress,
                   "[Write Request Error] No writeable holding register found at local server address 7."}),
    [](const ::testing::TestParamInfo<TWriteCase>& Info) { return std::string(Info.param.Name); });

TEST(ItemRead, RefusalLinesNameTheKindAndAddress) {
  EXPECT_EQ(ReadRefusalText(ikCoil, 0), "[Read Request Error] No coil found at local server address 0.");
  EXPECT_EQ(ReadRefusalText(ikDiscreteInput, 65535),
            "[Read Request Error] No discrete input found at local server address 65535.");
  EXPECT_EQ(ReadRefusalText(ikInputRegister, 12), "[Read Request Error] No input register found at local server address 12.");
}

TEST(ItemCommands, OnlyTheItemCommandsUnlessExtended) {
  std::vector<int> Accepted;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int Command = 0; Command < 256; ++Command)
    if (AcceptsItemCommand(static_cast<uint8_t>(Command))) Accepted.push_back(Command);
  EXPECT_EQ(Accepted, (std::vector<int>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F, 0x10}));

  // Command 0x08 is not among the item commands, so its answer follows the flag, while 0x03 is
  // accepted in both passes.
  for (const bool Extended : {false, true}) {
    TModbusServer Server(nullptr);
    TItemMapHost Host;
    // No items are needed here, as accepting a command does not depend on the map.
    Host.Find = [](TItemKind, uint16_t) { return nullptr; };
    Host.ExtendedCommands = Extended;
    ServeItemMap(Server, std::move(Host));
    EXPECT_EQ(Server.GetExtendedCommands(), Extended);
    bool Accept = false;
    Server.OnAcceptCommand(Server, 0x08, Accept);
    EXPECT_EQ(Accept, Extended);
    Server.OnAcceptCommand(Server, 0x03, Accept);
    EXPECT_TRUE(Accept);
  }
}

// A map of a few items behind the server's events, as the programs wire it.
struct TServedMap {
  // Keyed by kind and address together, so items of different kinds can share an address.
  std::map<std::pair<int, uint16_t>, TServerItem> Items;
  std::vector<std::string> Log;
  std::vector<TServerItem> Changed;

  // The callbacks capture this, so the map must outlive the server that uses them and must not be
  // moved meanwhile.
  TItemMapHost Host() {
    TItemMapHost H;
    // Returns a pointer to the stored item itself, which is how a set through the server changes
    // the map. std::map keeps its elements in place, so adding others does not invalidate it.
    H.Find = [this](TItemKind Kind, uint16_t Addr) -> TServerItem* {
      const auto It = Items.find({Kind, Addr});
      return It == Items.end() ? nullptr : &It->second;
    };
    H.OnRefused = [this](const TItemRefusal& R) { Log.push_back(R.Text); };
    H.OnChanged = [this](const TServerItem& Item) { Changed.push_back(Item); };
    return H;
  }
  void Add(const TServerItem& Item) { Items[{Item.Kind, Item.Addr}] = Item; }
};

TEST(ServeItemMap, AnswersReadsAndWritesFromTheMap) {
  TServedMap Map;
  Map.Add({1, ikCoil, 1, 0, 65535, 1});
  Map.Add({2, ikDiscreteInput, 1, 0, 65535, 0});
  Map.Add({3, ikHoldingRegister, 40, 0, 100, 1});
  Map.Add({4, ikInputRegister, 1234, 0, 65535, 0});
  TModbusServer Server(nullptr);
  ServeItemMap(Server, Map.Host());

  bool Allow = false, Bit = false;
  uint16_t Word = 0;
  Server.OnCanReadCoil(Server, 1, Allow);
  EXPECT_TRUE(Allow);
  Server.OnGetCoilValue(Server, 1, Bit);
  EXPECT_TRUE(Bit);
  Server.OnCanReadDiscreteInput(Server, 2, Allow);
  EXPECT_TRUE(Allow);
  Server.OnCanReadInputRegister(Server, 4, Allow);
  EXPECT_TRUE(Allow);
  Server.OnGetInputRegisterValue(Server, 4, Word);
  EXPECT_EQ(Word, 1234);
  // The kinds are apart: a holding register at 4 is no input register at 4.
  Server.OnCanReadHoldingRegister(Server, 4, Allow);
  // Allow is still true from the input register check, so the handler has to clear it and not
  // merely leave it alone.
  EXPECT_FALSE(Allow);

  TItemWriteStatus Status = iwsAllowWrite;
  // 101 is one above the item's maximum of 100. The check alone refuses and logs; it does not
  // touch the value.
  Server.OnCanWriteHoldingRegister(Server, 3, 101, Status);
  EXPECT_EQ(Status, iwsIllegalValue);
  Server.OnCanWriteHoldingRegister(Server, 3, 77, Status);
  EXPECT_EQ(Status, iwsAllowWrite);
  Server.OnSetHoldingRegisterValue(Server, 3, 77);
  Server.OnSetCoilValue(Server, 1, false);
  // A set of an item the map does not have changes nothing.
  Server.OnSetCoilValue(Server, 9, true);

  EXPECT_EQ(Map.Items.at({ikHoldingRegister, 3}).Value, 77);
  EXPECT_EQ(Map.Items.at({ikCoil, 1}).Value, 0);
  // Two sets reached existing items and were reported in call order; the set of the absent coil 9
  // was not reported.
  ASSERT_EQ(Map.Changed.size(), 2u);
  EXPECT_EQ(Map.Changed[0].Addr, 3);
  EXPECT_EQ(Map.Changed[1].Addr, 1);
  // Reads and writes that were allowed leave no line, and neither does the set of coil 9, since
  // refusals are logged by the checks.
  EXPECT_EQ(Map.Log, (std::vector<std::string>{
                         "[Read Request Error] No holding register found at local server address 4.",
                         "[Write Request Error] Illegal value (101) for holding register at local server address 3.",
                     }));
}

TEST(ServeItemMap, ARefusalHandlerMayDestroyTheServer) {
  TServedMap Map;
  // Held by pointer so that the handler can destroy it in the middle of a call.
  auto Server = std::make_unique<TModbusServer>(nullptr);
  TItemMapHost Host = Map.Host();
  // The text is logged before the reset, because destroying the server also destroys this handler
  // and its captures.
  Host.OnRefused = [&Server, &Map](const TItemRefusal& R) {
    Map.Log.push_back(R.Text);
    Server.reset();
  };
  ServeItemMap(*Server, std::move(Host));
  // The handler itself goes with the server while it runs.
  TItemWriteStatus Status = iwsAllowWrite;
  // The map is empty, so coil 5 is refused and the handler runs inside this call. After it returns
  // the server is gone, and code on the way back must not use it or its handlers.
  Server->OnCanWriteCoil(*Server, 5, true, Status);
  EXPECT_EQ(Server, nullptr);
  // Status is a local of the test, so it outlives the server and still has to receive the refusal.
  EXPECT_EQ(Status, iwsIllegalAddress);
  EXPECT_EQ(Map.Log.size(), 1u);
}

}  // namespace

// Here the values are looked up in the image, not through the events. The items come from the
// list, while Map stays empty and just provides the host's callbacks.
TEST(ServeItemMapFromImage, FillsTheImageWithEachItemsRangeAndPermission) {
  const std::vector<TServerItem> Items = {
      {1, ikCoil, 1, 0, 65535, 1}, {2, ikDiscreteInput, 1, 0, 65535, 0}, {3, ikHoldingRegister, 40, 0, 100, 1},
      {4, ikInputRegister, 1234, 0, 65535, 0}, {5, ikHoldingRegister, 200, 10, 20, 0}};
  TModbusServer Server(nullptr);
  TModbusDataImage Image(nullptr);
  TServedMap Map;
  ServeItemMapFromImage(Server, Image, Items, Map.Host());
  EXPECT_EQ(Server.GetDataImage(), &Image);
  EXPECT_EQ(Image.GetValue(ditCoils, 1), 1);
  EXPECT_EQ(Image.GetValue(ditDiscreteInputs, 2), 1);
  EXPECT_EQ(Image.GetValue(ditHoldingRegisters, 3), 40);
  EXPECT_EQ(Image.GetValue(ditInputRegisters, 4), 1234);
  // A value outside the item's range is kept: the range binds remote writes only.
  EXPECT_EQ(Image.GetValue(ditHoldingRegisters, 5), 200);
  // Address 4 is an input register and address 2 a discrete input, so neither may show up in the
  // table of another kind.
  EXPECT_FALSE(Image.Contains(ditHoldingRegisters, 4));
  EXPECT_FALSE(Image.Contains(ditCoils, 2));
}
