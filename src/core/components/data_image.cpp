#include "quillon/data_image.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core_access.h"
#include "data_image_core.h"
#include "quillon/client.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"

namespace quillon {

struct TModbusDataImage::TPrivate {
  std::shared_ptr<detail::TDataImageCore> Core = std::make_shared<detail::TDataImageCore>();
};

namespace detail {

namespace {

constexpr uint32_t AddressSpace = 65536;
// Notes waiting for a main thread that does not come: beyond this many, later ones are dropped.
constexpr size_t MaxWaitingNotes = 1024;

bool IsBitTable(TDataImageTable Table) { return Table == ditCoils || Table == ditDiscreteInputs; }

void CheckTable(TDataImageTable Table) {
  if (Table < ditCoils || Table > ditInputRegisters)
    throw EQuillonError(SValueMustBeBetween, {ditCoils, ditInputRegisters});
}

uint16_t Word(const uint8_t* Bytes, int32_t At) {
  return static_cast<uint16_t>((Bytes[At] << 8) | Bytes[At + 1]);
}

// Builds one answer under the image's lock: the checks in the protocol's order, then the data.
class TImageRequest {
 public:
  TImageRequest(TDataImageCore& Image, const TFrameCodec& Codec, uint8_t Address, const TModbusBuffer& Query,
                TModbusBuffer& Reply)
      : I(Image), FCodec(Codec), FAddress(Address), Q(Query.GetStartPtr()),
        FPayload(Query.GetSize() - Codec.GetErrorCheckSize()), R(Reply) {}

  TImageAnswer Answer() {
    FCommand = Q[1];
    R.SetSize(0);
    if (FPayload < 6) return Refuse(seIllegalDataValue);
    switch (FCommand) {
      case 0x01: return Read(ditCoils, MaxReadBitCount);
      case 0x02: return Read(ditDiscreteInputs, MaxReadBitCount);
      case 0x03: return Read(ditHoldingRegisters, MaxReadRegisterCount);
      case 0x04: return Read(ditInputRegisters, MaxReadRegisterCount);
      case 0x05: return WriteSingle(ditCoils);
      case 0x06: return WriteSingle(ditHoldingRegisters);
      case 0x0F: return WriteMultiple(ditCoils, MaxWriteBitCount);
      default: return WriteMultiple(ditHoldingRegisters, MaxWriteRegisterCount);
    }
  }

 private:
  TImageAnswer Read(TDataImageTable Table, int32_t MaxQuantity) {
    const uint16_t start = Word(Q, 2);
    const uint16_t quantity = Word(Q, 4);
    if (quantity == 0 || quantity > MaxQuantity) return Refuse(seIllegalDataValue);
    if (uint32_t{start} + quantity > AddressSpace) return Refuse(seIllegalDataAddress);
    for (uint32_t a = start; a < uint32_t{start} + quantity;) {
      const TImageRange* range = I.Find(Table, static_cast<uint16_t>(a));
      if (!range) return RefuseItem(Table, static_cast<uint16_t>(a), false, 0, iwsIllegalAddress);
      a = range->Start + range->Count;
    }
    Header(FCommand);
    if (IsBitTable(Table)) {
      R.PutByte(static_cast<uint8_t>((quantity + 7) / 8));
      uint8_t byte = 0;
      for (uint32_t i = 0; i < quantity; ++i) {
        if (Value(Table, static_cast<uint16_t>(start + i))) byte = static_cast<uint8_t>(byte | (1u << (i % 8)));
        if (i % 8 == 7 || i + 1 == quantity) {
          R.PutByte(byte);
          byte = 0;
        }
      }
    } else {
      R.PutByte(static_cast<uint8_t>(2 * quantity));
      for (uint32_t i = 0; i < quantity; ++i) R.PutWordHiLo(Value(Table, static_cast<uint16_t>(start + i)));
    }
    return Done();
  }

  TImageAnswer WriteSingle(TDataImageTable Table) {
    const uint16_t addr = Word(Q, 2);
    const uint16_t field = Word(Q, 4);
    const bool bits = IsBitTable(Table);
    if (bits && field != 0x0000 && field != 0xFF00) return Refuse(seIllegalDataValue);
    const uint16_t value = bits ? static_cast<uint16_t>(field != 0) : field;
    if (const auto refusal = CheckWrite(Table, addr, value)) return *refusal;
    Find(Table, addr).Values[addr - Find(Table, addr).Start] = value;
    Note(TImageNote{false, true, Table, addr, 1, 0, iwsAllowWrite});
    if (!Broadcast()) {
      Header(FCommand);
      R.PutWordHiLo(addr);
      R.PutWordHiLo(field);
    }
    return Done();
  }

  TImageAnswer WriteMultiple(TDataImageTable Table, int32_t MaxQuantity) {
    const uint16_t start = Word(Q, 2);
    const uint16_t quantity = Word(Q, 4);
    const bool bits = IsBitTable(Table);
    if (quantity == 0 || quantity > MaxQuantity) return Refuse(seIllegalDataValue);
    const int32_t bytes = bits ? (quantity + 7) / 8 : 2 * quantity;
    if (FPayload < 7 || Q[6] != bytes || 7 + bytes > FPayload) return Refuse(seIllegalDataValue);
    if (uint32_t{start} + quantity > AddressSpace) return Refuse(seIllegalDataAddress);
    const auto valueAt = [&](uint32_t i) -> uint16_t {
      return bits ? (Q[7 + i / 8] >> (i % 8)) & 1 : Word(Q, static_cast<int32_t>(7 + 2 * i));
    };
    // Every item is checked before any is written: one refusal writes nothing.
    for (uint32_t i = 0; i < quantity; ++i)
      if (const auto refusal = CheckWrite(Table, static_cast<uint16_t>(start + i), valueAt(i))) return *refusal;
    for (uint32_t i = 0; i < quantity; ++i) {
      const auto addr = static_cast<uint16_t>(start + i);
      TImageRange& range = Find(Table, addr);
      range.Values[addr - range.Start] = valueAt(i);
    }
    Note(TImageNote{false, true, Table, start, quantity, 0, iwsAllowWrite});
    if (!Broadcast()) {
      Header(FCommand);
      R.PutWordHiLo(start);
      R.PutWordHiLo(quantity);
    }
    return Done();
  }

  // Nothing when Value may be written at Addr, else the refusal (noted for the main thread).
  std::optional<TImageAnswer> CheckWrite(TDataImageTable Table, uint16_t Addr, uint16_t Value) {
    const TImageRange* range = I.Find(Table, Addr);
    if (!range || !range->Writable) return RefuseItem(Table, Addr, true, Value, iwsIllegalAddress);
    if (Value < range->MinValue || Value > range->MaxValue) return RefuseItem(Table, Addr, true, Value, iwsIllegalValue);
    return std::nullopt;
  }

  TImageRange& Find(TDataImageTable Table, uint16_t Addr) { return *I.Find(Table, Addr); }
  uint16_t Value(TDataImageTable Table, uint16_t Addr) {
    const TImageRange& range = Find(Table, Addr);
    return range.Values[Addr - range.Start];
  }

  bool Broadcast() const { return FAddress == 0; }

  void Header(uint8_t Code) {
    R.PutByte(FAddress);
    R.PutByte(Code);
  }

  void Note(const TImageNote& Note) {
    if (I.AddNote(Note)) FNotify = true;
  }

  TImageAnswer RefuseItem(TDataImageTable Table, uint16_t Addr, bool Write, uint16_t Value, TItemWriteStatus Status) {
    Note(TImageNote{true, Write, Table, Addr, 1, Value, Status});
    return Refuse(Status == iwsIllegalValue ? seIllegalDataValue : seIllegalDataAddress);
  }

  TImageAnswer Refuse(TServerException Exception) {
    R.SetSize(0);
    if (!Broadcast()) {
      Header(static_cast<uint8_t>(FCommand | 0x80));
      R.PutByte(static_cast<uint8_t>(Exception));
      FCodec.EmitErrorCheck(R);
    }
    return TImageAnswer{true, FNotify};
  }

  TImageAnswer Done() {
    if (R.GetSize() > 0) FCodec.EmitErrorCheck(R);
    return TImageAnswer{true, FNotify};
  }

  TDataImageCore& I;
  const TFrameCodec& FCodec;
  const uint8_t FAddress;
  const uint8_t* const Q;
  const int32_t FPayload;
  TModbusBuffer& R;
  uint8_t FCommand = 0;
  bool FNotify = false;
};

}  // namespace

TImageRange* TDataImageCore::Find(TDataImageTable Table, uint16_t Addr) {
  std::vector<TImageRange>& ranges = Tables[static_cast<size_t>(Table)];
  // The last range starting at or before Addr.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), Addr,
                             [](uint16_t A, const TImageRange& Range) { return A < Range.Start; });
  if (it == ranges.begin()) return nullptr;
  --it;
  return uint32_t{Addr} < it->Start + it->Count ? &*it : nullptr;
}

bool TDataImageCore::AddNote(const TImageNote& Note) {
  if (Notes.size() >= MaxWaitingNotes) return false;
  Notes.push_back(Note);
  return !std::exchange(DeliveryQueued, true);
}

bool ImageCanRead(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr) {
  bool notify = false;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(Image->Lock);
    found = Image->Find(Table, Addr) != nullptr;
    if (!found) notify = Image->AddNote(TImageNote{true, false, Table, Addr, 1, 0, iwsIllegalAddress});
  }
  if (notify) PostNoteDelivery(Image);
  return found;
}

TItemWriteStatus ImageCanWrite(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr,
                               uint16_t Value) {
  bool notify = false;
  TItemWriteStatus status = iwsAllowWrite;
  {
    std::lock_guard<std::mutex> lock(Image->Lock);
    const TImageRange* range = Image->Find(Table, Addr);
    if (!range || !range->Writable)
      status = iwsIllegalAddress;
    else if (Value < range->MinValue || Value > range->MaxValue)
      status = iwsIllegalValue;
    if (status != iwsAllowWrite) notify = Image->AddNote(TImageNote{true, true, Table, Addr, 1, Value, status});
  }
  if (notify) PostNoteDelivery(Image);
  return status;
}

uint16_t ImageValue(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr) {
  std::lock_guard<std::mutex> lock(Image->Lock);
  const TImageRange* range = Image->Find(Table, Addr);
  return range ? range->Values[Addr - range->Start] : 0;
}

void ImageRemoteWrite(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr,
                      uint16_t Value) {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(Image->Lock);
    TImageRange* range = Image->Find(Table, Addr);
    if (!range) return;
    range->Values[Addr - range->Start] = Value;
    notify = Image->AddNote(TImageNote{false, true, Table, Addr, 1, 0, iwsAllowWrite});
  }
  if (notify) PostNoteDelivery(Image);
}

bool ImageServesCommand(uint8_t Command) {
  return (Command >= 0x01 && Command <= 0x06) || Command == 0x0F || Command == 0x10;
}

TImageAnswer AnswerFromImage(TDataImageCore& Image, const TFrameCodec& Codec, uint8_t Address,
                             const TModbusBuffer& Query, TModbusBuffer& Reply) {
  if (Query.GetSize() - Codec.GetErrorCheckSize() < 2 || !ImageServesCommand(Query.GetStartPtr()[1])) return {};
  std::lock_guard<std::mutex> lock(Image.Lock);
  return TImageRequest(Image, Codec, Address, Query, Reply).Answer();
}

void PostNoteDelivery(const std::shared_ptr<TDataImageCore>& Image) {
  // The owner is read on the main thread only, where it is also cleared.
  TMainThreadQueue::Instance().Post(Image.get(), [Image] {
    if (Image->Owner) TCoreAccess::DeliverImageNotes(*Image->Owner);
  });
}

}  // namespace detail

using detail::CheckTable;
using detail::TImageRange;

TModbusDataImage::TModbusDataImage(TComponent* AOwner) : TComponent(AOwner), P(std::make_unique<TPrivate>()) {
  P->Core->Owner = this;
}

TModbusDataImage::~TModbusDataImage() {
  BeginDestruction();
  P->Core->Owner = nullptr;
}

void TModbusDataImage::AddRange(TDataImageTable Table, uint16_t Start, uint32_t Count, bool Writable, uint16_t Value,
                                uint16_t MinValue, uint16_t MaxValue) {
  CheckTable(Table);
  if (Count == 0 || Start + Count > detail::AddressSpace)
    throw EQuillonError(SValueMustBeBetween, {1, static_cast<long long>(detail::AddressSpace - Start)});
  const bool bits = detail::IsBitTable(Table);
  if (bits) {
    Value = Value != 0;
    MinValue = 0;
    MaxValue = 1;
  }
  // Only what a remote client may write at all can be writable.
  Writable = Writable && (Table == ditCoils || Table == ditHoldingRegisters);
  TImageRange range{Start, Count, Writable, MinValue, MaxValue, std::vector<uint16_t>(Count, Value)};
  detail::TDataImageCore& core = *P->Core;
  std::lock_guard<std::mutex> lock(core.Lock);
  std::vector<TImageRange>& ranges = core.Tables[static_cast<size_t>(Table)];
  const auto at = std::lower_bound(ranges.begin(), ranges.end(), Start,
                                   [](const TImageRange& R, uint16_t S) { return R.Start < S; });
  const bool overlapsNext = at != ranges.end() && at->Start < Start + Count;
  const bool overlapsPrevious = at != ranges.begin() && std::prev(at)->Start + std::prev(at)->Count > Start;
  if (overlapsNext || overlapsPrevious) throw EQuillonError(SRegisterIndexInvalid);
  ranges.insert(at, std::move(range));
}

void TModbusDataImage::Clear() {
  std::lock_guard<std::mutex> lock(P->Core->Lock);
  for (auto& ranges : P->Core->Tables) ranges.clear();
}

bool TModbusDataImage::Contains(TDataImageTable Table, uint16_t Addr) const {
  CheckTable(Table);
  std::lock_guard<std::mutex> lock(P->Core->Lock);
  return P->Core->Find(Table, Addr) != nullptr;
}

TRegValues TModbusDataImage::GetValues(TDataImageTable Table, uint16_t Start, uint16_t Count) const {
  CheckTable(Table);
  TRegValues values(Count);
  std::lock_guard<std::mutex> lock(P->Core->Lock);
  for (uint32_t i = 0; i < Count; ++i) {
    const TImageRange* range = Start + i < detail::AddressSpace ? P->Core->Find(Table, static_cast<uint16_t>(Start + i)) : nullptr;
    if (!range) throw std::out_of_range("No item of the data image at " + std::to_string(Start + i));
    values[i] = range->Values[Start + i - range->Start];
  }
  return values;
}

void TModbusDataImage::SetValues(TDataImageTable Table, uint16_t Start, const TRegValues& Values) {
  CheckTable(Table);
  const bool bits = detail::IsBitTable(Table);
  std::lock_guard<std::mutex> lock(P->Core->Lock);
  // All or nothing: every address is looked up before any value is stored.
  for (size_t i = 0; i < Values.size(); ++i)
    if (Start + i >= detail::AddressSpace || !P->Core->Find(Table, static_cast<uint16_t>(Start + i)))
      throw std::out_of_range("No item of the data image at " + std::to_string(Start + i));
  for (size_t i = 0; i < Values.size(); ++i) {
    TImageRange& range = *P->Core->Find(Table, static_cast<uint16_t>(Start + i));
    range.Values[Start + i - range.Start] = bits ? Values[i] != 0 : Values[i];
  }
}

uint16_t TModbusDataImage::GetValue(TDataImageTable Table, uint16_t Addr) const { return GetValues(Table, Addr, 1)[0]; }

void TModbusDataImage::SetValue(TDataImageTable Table, uint16_t Addr, uint16_t Value) {
  SetValues(Table, Addr, TRegValues{Value});
}

void TModbusDataImage::DeliverNotes() {
  std::vector<detail::TImageNote> notes;
  {
    std::lock_guard<std::mutex> lock(P->Core->Lock);
    notes.swap(P->Core->Notes);
    P->Core->DeliveryQueued = false;
  }
  // A handler may destroy this image: the rest is then nobody's news.
  const std::shared_ptr<const bool> alive = GetLifeToken();
  for (const detail::TImageNote& note : notes) {
    if (!*alive) return;
    try {
      if (note.Refusal)
        DoRemoteRefusal(note.Table, note.Addr, note.Write, note.Value, note.Status);
      else
        DoRemoteWrite(note.Table, note.Addr, note.Count);
    } catch (...) {
      HandleApplicationException(std::current_exception());
    }
  }
}

void TModbusDataImage::DoRemoteWrite(TDataImageTable Table, uint16_t Start, uint16_t Count) {
  if (OnRemoteWrite) OnRemoteWrite(*this, Table, Start, Count);
}

void TModbusDataImage::DoRemoteRefusal(TDataImageTable Table, uint16_t Addr, bool Write, uint16_t Value,
                                       TItemWriteStatus Status) {
  if (OnRemoteRefusal) OnRemoteRefusal(*this, Table, Addr, Write, Value, Status);
}

void TCoreAccess::DeliverImageNotes(TModbusDataImage& Image) { Image.DeliverNotes(); }

const std::shared_ptr<detail::TDataImageCore>& TCoreAccess::ImageCore(const TModbusDataImage& Image) {
  return Image.P->Core;
}

}  // namespace quillon
