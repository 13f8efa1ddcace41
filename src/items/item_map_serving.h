// What a server answers from an item map: the one rule set of the demonstration program's local
// server and of `quillon serve` / `quillon sim`. An absent item is refused (exception 2), so is
// a write of a read-only item; a register write outside the item's Min..Max is an illegal value
// (exception 3). Each refusal comes with the line both programs log for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillon/data_image.h"
#include "quillon/server.h"
#include "server_item.h"

namespace quillon::items {

// A request the map refused.
struct TItemRefusal {
  bool Write;  // a write request; otherwise a read
  TItemKind Kind;
  uint16_t Addr;
  uint16_t Value;  // writes only: the value asked for (a bit as 0 or 1)
  std::string Text;  // the log line, "[Read Request Error] No coil found at ..."
};

// What the rules need of the program that holds the map. The handlers are called on the main
// thread from the server's events; each may close or destroy the server.
struct TItemMapHost {
  // The item of Kind at Addr, or nullptr when the map has none.
  std::function<TServerItem*(TItemKind Kind, uint16_t Addr)> Find;
  // A refused request (may be empty).
  std::function<void(const TItemRefusal& Refusal)> OnRefused;
  // After a remote write has changed Item (may be empty).
  std::function<void(const TServerItem& Item)> OnChanged;
  // Off: only the item commands (01-06, 0F, 10) are accepted. On: the server's extended
  // commands are turned on and every command it knows is accepted.
  bool ExtendedCommands = false;
};

// The rules one at a time. A missing item is nullptr.
bool AcceptsItemCommand(uint8_t Command);
TItemWriteStatus CoilWriteStatus(const TServerItem* Item);
TItemWriteStatus HoldingRegisterWriteStatus(const TServerItem* Item, uint16_t Value);
// The log lines: "[Read Request Error] No holding register found at local server address 7."
// and the two write refusals; empty for iwsAllowWrite.
std::string ReadRefusalText(TItemKind Kind, uint16_t Addr);
std::string WriteRefusalText(TItemKind Kind, uint16_t Addr, uint16_t Value, TItemWriteStatus Status);

// Sets Server's command, read, write, get and set events to answer from Host's map; remote
// writes change the items in place.
void ServeItemMap(TModbusServer& Server, TItemMapHost Host);

// The same rules answered on the connection's worker, so that a busy main thread delays no
// reply: fills Image with Items (a range each, with its write permission and, for registers,
// its Min..Max) and gives it to Server. Refusals and remote writes reach Host afterwards, on the
// main thread; a remote write also changes the item Host.Find gives. Image must outlive its use
// by Server; items added to the map later are not served.
void ServeItemMapFromImage(TModbusServer& Server, TModbusDataImage& Image, const std::vector<TServerItem>& Items,
                           TItemMapHost Host);

}  // namespace quillon::items
