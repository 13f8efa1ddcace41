/*
 * Connects a Modbus server to a map of items in one of two ways. ServeItemMap sets the server's
 * events so that each request looks its item up through the host; ServeItemMapFromImage copies the
 * items into a data image once and gives the server that image. In both, the handlers share one
 * host object, refusals are worded here and passed to OnRefused, and a remote write ends in
 * Changed, which stores the value in the item and then calls OnChanged.
 */
#include "item_map_serving.h"

#include <memory>
#include <utility>

namespace quillon::items {

bool AcceptsItemCommand(uint8_t Command) {
  return (Command >= 0x01 && Command <= 0x06) || Command == 0x0F || Command == 0x10;
}

TItemWriteStatus CoilWriteStatus(const TServerItem* Item) {
  return Item && Item->IsWriteable() ? iwsAllowWrite : iwsIllegalAddress;
}

// The address is judged before the value, so a read-only register gives iwsIllegalAddress whatever
// is written. With a range of 10 to 20, both ends are allowed and 21 gives iwsIllegalValue.
TItemWriteStatus HoldingRegisterWriteStatus(const TServerItem* Item, uint16_t Value) {
  if (!Item || !Item->IsWriteable()) return iwsIllegalAddress;
  if (Value < Item->MinValue || Value > Item->MaxValue) return iwsIllegalValue;
  return iwsAllowWrite;
}

std::string ReadRefusalText(TItemKind Kind, uint16_t Addr) {
  return std::string("[Read Request Error] No ") + ItemKindLogText(Kind) + " found at local server address " +
         std::to_string(Addr) + ".";
}

std::string WriteRefusalText(TItemKind Kind, uint16_t Addr, uint16_t Value, TItemWriteStatus Status) {
  const std::string KindText = ItemKindLogText(Kind);
  const std::string Where = " at local server address " + std::to_string(Addr) + ".";
  if (Status == iwsIllegalAddress) return "[Write Request Error] No writeable " + KindText + " found" + Where;
  if (Status == iwsIllegalValue)
    return "[Write Request Error] Illegal value (" + std::to_string(Value) + ") for " + KindText + Where;
  return "";
}

namespace {

using THost = std::shared_ptr<const TItemMapHost>;

// Each handler holds the host through its own copy, so a handler that destroys the server (and
// with it the event that called it) keeps what it is still using.
void Refuse(const THost& Host, bool Write, TItemKind Kind, uint16_t Addr, uint16_t Value, std::string Text) {
  if (Host->OnRefused) Host->OnRefused(TItemRefusal{Write, Kind, Addr, Value, std::move(Text)});
}

TCanReadRegisterEvent CanRead(THost Host, TItemKind Kind) {
  return [Host, Kind](TObject&, uint16_t Addr, bool& Allow) {
    const THost Keep = Host;
    Allow = Keep->Find(Kind, Addr) != nullptr;
    if (!Allow) Refuse(Keep, false, Kind, Addr, 0, ReadRefusalText(Kind, Addr));
  };
}

void Refused(const THost& Host, TItemKind Kind, uint16_t Addr, uint16_t Value, TItemWriteStatus Status) {
  if (Status != iwsAllowWrite) Refuse(Host, true, Kind, Addr, Value, WriteRefusalText(Kind, Addr, Value, Status));
}

TGetDiscreteBitValueEvent GetBit(THost Host, TItemKind Kind) {
  return [Host, Kind](TObject&, uint16_t Addr, bool& Value) {
    // An address without an item leaves Value as the server passed it. Nothing of the closure is
    // used after Find, so no copy of the host is held here.
    if (const TServerItem* Item = Host->Find(Kind, Addr)) Value = Item->IsOn();
  };
}

TGetRegisterValueEvent GetRegister(THost Host, TItemKind Kind) {
  return [Host, Kind](TObject&, uint16_t Addr, uint16_t& Value) {
    if (const TServerItem* Item = Host->Find(Kind, Addr)) Value = Item->Value;
  };
}

// The item has its new value before OnChanged sees it. No range or access check is made here; the
// write statuses above and the image's ranges are there for that.
void Changed(const THost& Host, TServerItem* Item, uint16_t Value) {
  if (!Item) return;
  Item->Value = Value;
  if (Host->OnChanged) Host->OnChanged(*Item);
}

void AcceptCommands(TModbusServer& Server, bool ExtendedCommands) {
  if (ExtendedCommands) {
    Server.SetExtendedCommands(true);
    Server.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = true; };
  } else {
    Server.OnAcceptCommand = [](TObject&, uint8_t Command, bool& Accept) { Accept = AcceptsItemCommand(Command); };
  }
}

// The kinds and the image's tables are the same four, in the same order.
static_assert(ditCoils == static_cast<int>(ikCoil) && ditDiscreteInputs == static_cast<int>(ikDiscreteInput) &&
              ditHoldingRegisters == static_cast<int>(ikHoldingRegister) &&
              ditInputRegisters == static_cast<int>(ikInputRegister));
// Plain casts, held right by the assertion above; the kind must be a valid one.
TDataImageTable TableOf(TItemKind Kind) { return static_cast<TDataImageTable>(Kind); }
TItemKind KindOf(TDataImageTable Table) { return static_cast<TItemKind>(Table); }

}  // namespace

void ServeItemMap(TModbusServer& Server, TItemMapHost Host) {
  // One shared, constant host for all the handlers; it lives until the last of them is gone.
  const auto H = std::make_shared<const TItemMapHost>(std::move(Host));
  AcceptCommands(Server, H->ExtendedCommands);
  Server.OnCanReadCoil = CanRead(H, ikCoil);
  Server.OnCanReadDiscreteInput = CanRead(H, ikDiscreteInput);
  Server.OnCanReadHoldingRegister = CanRead(H, ikHoldingRegister);
  Server.OnCanReadInputRegister = CanRead(H, ikInputRegister);
  Server.OnCanWriteCoil = [H](TObject&, uint16_t Addr, bool Value, TItemWriteStatus& Status) {
    const THost Keep = H;
    Status = CoilWriteStatus(Keep->Find(ikCoil, Addr));
    Refused(Keep, ikCoil, Addr, Value ? 1 : 0, Status);
  };
  Server.OnCanWriteHoldingRegister = [H](TObject&, uint16_t Addr, uint16_t Value, TItemWriteStatus& Status) {
    const THost Keep = H;
    Status = HoldingRegisterWriteStatus(Keep->Find(ikHoldingRegister, Addr), Value);
    Refused(Keep, ikHoldingRegister, Addr, Value, Status);
  };
  Server.OnGetCoilValue = GetBit(H, ikCoil);
  Server.OnGetDiscreteInputValue = GetBit(H, ikDiscreteInput);
  Server.OnGetHoldingRegisterValue = GetRegister(H, ikHoldingRegister);
  Server.OnGetInputRegisterValue = GetRegister(H, ikInputRegister);
  Server.OnSetCoilValue = [H](TObject&, uint16_t Addr, bool Value) {
    const THost Keep = H;
    Changed(Keep, Keep->Find(ikCoil, Addr), Value ? 1 : 0);
  };
  Server.OnSetHoldingRegisterValue = [H](TObject&, uint16_t Addr, uint16_t Value) {
    const THost Keep = H;
    Changed(Keep, Keep->Find(ikHoldingRegister, Addr), Value);
  };
}

void ServeItemMapFromImage(TModbusServer& Server, TModbusDataImage& Image, const std::vector<TServerItem>& Items,
                           TItemMapHost Host) {
  const auto H = std::make_shared<const TItemMapHost>(std::move(Host));
  AcceptCommands(Server, H->ExtendedCommands);
  // Starts from an empty image, so a second call does not add to the ranges of the first.
  Image.Clear();
  for (const TServerItem& item : Items) {
    // TableOf would cast an invalid kind to a table that does not exist.
    if (!IsValidItemKind(item.Kind)) continue;
    const bool bit = IsBitKind(item.Kind);
    // A register's write is held to the item's range; a bit has none.
    Image.AddRange(TableOf(item.Kind), item.Addr, 1, item.IsWriteable(), bit ? item.IsOn() : item.Value,
                   bit ? 0 : item.MinValue, bit ? 1 : item.MaxValue);
  }
  Image.OnRemoteRefusal = [H](TObject&, TDataImageTable Table, uint16_t Addr, bool Write, uint16_t Value,
                              TItemWriteStatus Status) {
    const THost Keep = H;
    const TItemKind kind = KindOf(Table);
    // Status matters only for a write; a refused read has one wording.
    Refuse(Keep, Write, kind, Addr, Value, Write ? WriteRefusalText(kind, Addr, Value, Status) : ReadRefusalText(kind, Addr));
  };
  Image.OnRemoteWrite = [H](TObject& Sender, TDataImageTable Table, uint16_t Start, uint16_t Count) {
    const THost Keep = H;
    // The cast relies on the image passing itself as Sender.
    auto& image = static_cast<TModbusDataImage&>(Sender);
    // The values are fetched in one go before OnChanged first runs. A write of 3 registers from
    // 100 then updates items 100, 101 and 102 one by one, and an address without an item is passed
    // over.
    const TRegValues values = image.GetValues(Table, Start, Count);
    for (uint16_t i = 0; i < Count; ++i)
      Changed(Keep, Keep->Find(KindOf(Table), static_cast<uint16_t>(Start + i)), values[i]);
  };
  // Comes last, when the image is filled and its events are set. The server gets the image's
  // address, not a copy, so the image must live as long as the server uses it.
  Server.SetDataImage(&Image);
}

}  // namespace quillon::items
