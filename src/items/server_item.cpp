#include "server_item.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace quillon::items {

namespace {

void PutWord(TServerItemRecord& R, size_t At, uint16_t V) {
  R[At] = static_cast<uint8_t>(V & 0xFF);
  R[At + 1] = static_cast<uint8_t>(V >> 8);
}

uint16_t GetWord(const TServerItemRecord& R, size_t At) {
  return static_cast<uint16_t>(R[At] | (R[At + 1] << 8));
}

}  // namespace

std::unique_ptr<TServerItem> NewServerItem(uint16_t Addr, TItemKind Kind, uint16_t Value, uint16_t MinValue,
                                           uint16_t MaxValue, bool Writeable) {
  auto Item = std::make_unique<TServerItem>();  // value-initialised: zero-filled
  Item->Addr = Addr;
  Item->Kind = Kind;
  Item->Value = Value;
  Item->MinValue = MinValue;
  Item->MaxValue = MaxValue;
  Item->Writeable = Writeable ? 1 : 0;
  return Item;
}

void DisposeServerItem(std::unique_ptr<TServerItem>& Item) noexcept { Item.reset(); }

TServerItemRecord EncodeServerItem(const TServerItem& Item) {
  TServerItemRecord R{};
  PutWord(R, 0, Item.Addr);
  R[2] = static_cast<uint8_t>(Item.Kind);
  PutWord(R, 3, Item.Value);
  PutWord(R, 5, Item.MinValue);
  PutWord(R, 7, Item.MaxValue);
  R[9] = Item.Writeable;
  return R;
}

TServerItem DecodeServerItem(const TServerItemRecord& R) {
  TServerItem Item{};
  Item.Addr = GetWord(R, 0);
  Item.Kind = static_cast<TItemKind>(R[2]);
  Item.Value = GetWord(R, 3);
  Item.MinValue = GetWord(R, 5);
  Item.MaxValue = GetWord(R, 7);
  Item.Writeable = R[9];
  return Item;
}

void ReadServerItem(TServerItem& Item, std::istream& Stream) {
  TServerItemRecord R{};
  Stream.read(reinterpret_cast<char*>(R.data()), static_cast<std::streamsize>(R.size()));
  if (Stream.gcount() != static_cast<std::streamsize>(R.size())) throw std::runtime_error("Stream read error");
  Item = DecodeServerItem(R);
}

void WriteServerItem(const TServerItem& Item, std::ostream& Stream) {
  const TServerItemRecord R = EncodeServerItem(Item);
  Stream.write(reinterpret_cast<const char*>(R.data()), static_cast<std::streamsize>(R.size()));
  if (!Stream) throw std::runtime_error("Stream write error");
}

std::vector<TServerItem> ReadServerItems(std::istream& Stream, size_t* Skipped) {
  std::vector<TServerItem> Items;
  size_t Unknown = 0;
  TServerItemRecord R{};
  while (Stream.read(reinterpret_cast<char*>(R.data()), static_cast<std::streamsize>(R.size()))) {
    const TServerItem Item = DecodeServerItem(R);
    if (IsValidItemKind(Item.Kind))
      Items.push_back(Item);
    else
      ++Unknown;
  }
  if (Stream.bad()) throw std::runtime_error("Stream read error");
  if (Skipped) *Skipped = Unknown;
  return Items;
}

bool IsValidItemKind(TItemKind Kind) { return static_cast<uint8_t>(Kind) <= ikInputRegister; }

const char* ItemKindCaption(TItemKind Kind) {
  switch (Kind) {
    case ikCoil: return "Coil";
    case ikDiscreteInput: return "Discrete Input";
    case ikHoldingRegister: return "Holding Register";
    case ikInputRegister: return "Input Register";
  }
  return "Unknown";
}

const char* ItemKindLogText(TItemKind Kind) {
  switch (Kind) {
    case ikCoil: return "coil";
    case ikDiscreteInput: return "discrete input";
    case ikHoldingRegister: return "holding register";
    case ikInputRegister: return "input register";
  }
  return "unknown item";
}

}  // namespace quillon::items
