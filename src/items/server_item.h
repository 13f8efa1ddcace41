// One item of a server's item map and its 10-byte record in ServerItems.dat. Standard C++
// only: the demonstration program and the command-line program both read and write the file
// through this module, so they agree on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

namespace quillon::items {

enum TItemKind : uint8_t { ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister };

// The record, field for field as stored. In memory its fields are aligned (references to them
// stay valid); its stored form is exactly 10 bytes, all multi-byte fields little-endian
// (EncodeServerItem).
struct TServerItem {
  uint16_t Addr;
  TItemKind Kind;  // a record read from a file may hold any byte here
  uint16_t Value;  // bits: 0 (Off) or 1 (On)
  uint16_t MinValue;
  uint16_t MaxValue;
  uint8_t Writeable;  // Boolean byte: not 0 means writeable

  bool IsOn() const { return (Value & 0xFF) != 0; }
  bool IsWriteable() const { return Writeable != 0; }
};

using PServerItem = TServerItem*;
inline constexpr int ServerItemRecordSize = 10;
using TServerItemRecord = std::array<uint8_t, ServerItemRecordSize>;

// A zero-filled record with the six fields set.
std::unique_ptr<TServerItem> NewServerItem(uint16_t Addr, TItemKind Kind, uint16_t Value, uint16_t MinValue,
                                           uint16_t MaxValue, bool Writeable);
// Releases the record (nothing for none).
void DisposeServerItem(std::unique_ptr<TServerItem>& Item) noexcept;

// Exactly 10 bytes; std::runtime_error ("Stream read error") when fewer are left.
void ReadServerItem(TServerItem& Item, std::istream& Stream);
// Its 10 bytes; std::runtime_error ("Stream write error") when the stream fails.
void WriteServerItem(const TServerItem& Item, std::ostream& Stream);

// Every whole record left in Stream, in stored order (a ServerItems.dat file holds size div 10
// of them; bytes beyond the last whole record are ignored). A record whose kind is not 0 to 3
// is skipped and counted in Skipped (when given): no program writes one, and no server event
// or editor could use it, so the rest of the map loads without it. std::runtime_error
// ("Stream read error") when the stream fails other than by ending.
std::vector<TServerItem> ReadServerItems(std::istream& Stream, size_t* Skipped = nullptr);

// The byte form, independent of the machine's byte order.
TServerItemRecord EncodeServerItem(const TServerItem& Item);
TServerItem DecodeServerItem(const TServerItemRecord& Record);

// Kinds 0 to 3 are the four of TItemKind; the program never writes others.
bool IsValidItemKind(TItemKind Kind);
// Coils and discrete inputs hold a bit (Value 0 or 1, no range); the registers a word.
inline bool IsBitKind(TItemKind Kind) { return Kind == ikCoil || Kind == ikDiscreteInput; }
// Only coils and holding registers can be written by a remote client.
inline bool IsWriteableKind(TItemKind Kind) { return Kind == ikCoil || Kind == ikHoldingRegister; }
// "Coil", "Discrete Input", "Holding Register", "Input Register" (list, editor, menu).
const char* ItemKindCaption(TItemKind Kind);
// "coil", "discrete input", "holding register", "input register" (log lines).
const char* ItemKindLogText(TItemKind Kind);

}  // namespace quillon::items
