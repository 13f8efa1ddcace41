// The item map a server answers from: coils, discrete inputs, holding registers and input
// registers, each with a value, a permitted range and a write permission. Read from the
// demonstration program's ServerItems.dat (10-byte records) or from a text map; remote writes
// change it in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_item.h"
#include "quillon/types.h"

namespace quillon {
class TModbusDataImage;
class TModbusServer;
}

namespace quillon::cli {

class TOutput;

// The item record shared with the demonstration program: one format for both programs'
// ServerItems.dat.
using items::TItemKind;
using items::TServerItem;

class TItemMap {
 public:
  // ServerItems.dat records (ReadServerItems): a trailing partial record is ignored, records
  // of an unknown kind are skipped (Skipped counts them). The first of two records with the
  // same kind and address is the one served, as in the demonstration program.
  static TItemMap FromRecords(std::istream& Records, size_t* Skipped = nullptr);
  // The text form (see docs/cli.md): "KIND ADDR[-LAST] VALUE [MIN MAX] [rw|ro]" a line, '#'
  // comments, and the server's own settings: "server-id HEX...", "run-indicator on|off",
  // "additional-data HEX...", "exception-status N", "device-id NAME|ID TEXT". A later line replaces an earlier item. TUsageError "Source:line: ..." on errors.
  static TItemMap FromText(const std::string& Text, const std::string& Source);
  // A file ending in .dat is read as records, anything else as text. TRunError when it cannot
  // be read, is no regular file or is larger than 16 MiB; TInterrupted when SIGINT or SIGTERM
  // arrives while it loads.
  static TItemMap Load(const std::string& Path);
  // The built-in demonstration map.
  static TItemMap Demo();
  static const char* DemoText();

  TServerItem* Find(TItemKind Kind, uint16_t Addr);
  const TServerItem* Find(TItemKind Kind, uint16_t Addr) const;
  size_t Size() const { return FItems.size(); }
  // Every item, by kind and address.
  std::vector<TServerItem> Items() const;

  // The server's own settings the map gives; those it does not give keep the server's defaults.
  std::optional<TServerIdentificationData> ServerID;
  std::optional<bool> RunIndicator;
  std::optional<TServerIdentificationData> AdditionalData;  // after the run indicator
  std::optional<uint8_t> ExceptionStatus;
  TDeviceIdentificationObjects DeviceObjects;  // over the server's own

 private:
  // A line of the server's own settings (Words[0] lower case, the rest as written); false
  // when Words[0] names none.
  bool ReadServerSetting(const std::vector<std::string>& Words, const std::string& Rest);

  void Put(const TServerItem& Item, bool Replace);

  std::map<std::pair<uint8_t, uint16_t>, TServerItem> FItems;
};

// Answers Server's requests from Map by the item-map rules shared with the demonstration program,
// from Image on the connection's worker (items::ServeItemMapFromImage), with the server's
// ExtendedCommands turned on: 07, 08, 11, 16, 17 and 2B / 0E answer from the map's settings.
// Refusals are logged on Output as the demonstration program logs them, and as "read-error" /
// "write-error" objects, once the main thread gets to them.
void ServeItemMap(TModbusServer& Server, TModbusDataImage& Image, TItemMap& Map, const TOutput& Output);

}  // namespace quillon::cli
