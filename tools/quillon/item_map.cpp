/*
 * Builds the table of items and server settings a simulated device answers from, and connects it
 * to a running server. Load picks one of two readers by file name; both store items in one map
 * ordered by kind and address, but differ in which of two duplicates wins. The text reader tries a
 * line as a server setting first and then as an item. ServeItemMap copies the settings to the
 * server, then passes on a snapshot of the items and a callback that finds the live ones.
 */
#include "item_map.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "item_map_serving.h"
#include "options.h"
#include "output.h"
#include "quillon/server.h"
#include "safe_file.h"

namespace quillon::cli {

namespace {

// FromText parses this like a user's file, so it must keep to that syntax; a mistake here shows
// only at run time, as "built-in map:LINE: ...".
constexpr const char* DemoMapText = R"(# The built-in demonstration map: a few items of each kind.
# kind      address  value  [min max]  [rw|ro]
coil        0        on
coil        1        off
coil        2        on
coil        3        off
coil        4-7      off
coil        8        on                ro
discrete    0        on
discrete    1        on
discrete    2        off
discrete    3-7      off
holding     0        0
holding     1        100
holding     2        200
holding     3        300
holding     4        400
holding     5-9      0
holding     10       50     0 100
holding     11       4242              ro
input       0        230
input       1        50
input       2        1234
input       3        65535
input       4-9      0
# The server's own settings, for the commands beyond reading and writing items.
server-id         01
run-indicator     on
additional-data   51 53 49 4D 01       # "QSIM" and a model number, after the run indicator
exception-status  0x05
device-id vendor-name   Quillon
device-id product-code  QSIM-1
device-id revision      1.0
device-id product-name  Quillon simulated device
device-id model-name    sim
)";

// Compares exactly, so Word must already be lower case, as FromText makes it. Kind is written only
// on a match.
bool ParseKind(const std::string& Word, TItemKind& Kind) {
  static const struct {
    const char* Name;
    TItemKind Kind;
  } Names[] = {
      {"coil", items::ikCoil},
      {"coils", items::ikCoil},
      {"discrete", items::ikDiscreteInput},
      {"discrete-input", items::ikDiscreteInput},
      {"holding", items::ikHoldingRegister},
      {"holding-register", items::ikHoldingRegister},
      {"input", items::ikInputRegister},
      {"input-register", items::ikInputRegister},
  };
  for (const auto& entry : Names)
    if (Word == entry.Name) {
      Kind = entry.Kind;
      return true;
    }
  return false;
}

// The line after its first Count words, without the blanks around it.
std::string RestOfLine(const std::string& Line, size_t Count) {
  // Each round skips blanks and then one word. With Count 2, "device-id model-name  sim " gives
  // "sim"; a line of no more than Count words gives an empty string.
  size_t at = 0;
  for (size_t i = 0; i < Count; ++i) {
    at = Line.find_first_not_of(" \t\r", at);
    at = at == std::string::npos ? Line.size() : Line.find_first_of(" \t\r", at);
    if (at == std::string::npos) at = Line.size();
  }
  const size_t first = Line.find_first_not_of(" \t\r", at);
  if (first == std::string::npos) return "";
  return Line.substr(first, Line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// False lets FromText go on to try the line as an item. Errors are thrown without a position,
// which FromText adds. A repeated setting replaces the earlier one, for device-id object by
// object.
bool TItemMap::ReadServerSetting(const std::vector<std::string>& Words, const std::string& Line) {
  const std::string& key = Words[0];
  if (key == "server-id" || key == "additional-data") {
    if (Words.size() < 2) throw TUsageError("expected " + key + " HEX...");
    const std::vector<uint8_t> bytes = ParseHexBytes(key, {Words.begin() + 1, Words.end()});
    (key == "server-id" ? ServerID : AdditionalData) = bytes;
    // Checked after either line, with an absent setting counted as 0, so the joint limit holds
    // whichever of the two comes first in the map.
    if ((ServerID ? ServerID->size() : 0) + (AdditionalData ? AdditionalData->size() : 0) > MaxServerIDSize)
      throw TUsageError("server-id and additional-data: at most " + std::to_string(MaxServerIDSize) +
                        " bytes together");
  } else if (key == "run-indicator") {
    if (Words.size() != 2) throw TUsageError("expected run-indicator on|off");
    RunIndicator = ParseBit("run-indicator", Words[1]);
  } else if (key == "exception-status") {
    if (Words.size() != 2) throw TUsageError("expected exception-status N (0-255)");
    ExceptionStatus = static_cast<uint8_t>(ParseNumber("exception-status", Words[1], 0, 255));
  } else if (key == "device-id") {
    uint8_t id = 0;
    if (Words.size() < 3) throw TUsageError("expected device-id NAME|ID TEXT");
    if (!DeviceObjectId(Words[1], id)) throw TUsageError("device-id: unknown object '" + Words[1] + "'");
    // Taken from Line because Words are split and lower-cased; this keeps capitals and inner
    // blanks. The text cannot contain a '#', since FromText has already cut the line there.
    const std::string text = RestOfLine(Line, 2);
    if (text.size() > MaxDeviceIdentificationObjectSize)
      throw TUsageError("device-id: at most " + std::to_string(MaxDeviceIdentificationObjectSize) + " bytes");
    DeviceObjects[id] = text;
  } else {
    return false;
  }
  return true;
}

void TItemMap::Put(const TServerItem& Item, bool Replace) {
  const auto key = std::make_pair(static_cast<uint8_t>(Item.Kind), Item.Addr);
  if (Replace)
    FItems[key] = Item;
  else
    FItems.emplace(key, Item);
}

// The pointer leads to the map's own entry, so a change through it is seen by later lookups.
// Adding other items does not move it.
TServerItem* TItemMap::Find(TItemKind Kind, uint16_t Addr) {
  const auto it = FItems.find({static_cast<uint8_t>(Kind), Addr});
  return it == FItems.end() ? nullptr : &it->second;
}

const TServerItem* TItemMap::Find(TItemKind Kind, uint16_t Addr) const {
  const auto it = FItems.find({static_cast<uint8_t>(Kind), Addr});
  return it == FItems.end() ? nullptr : &it->second;
}

TItemMap TItemMap::FromRecords(std::istream& Records, size_t* Skipped) {
  TItemMap map;
  for (const TServerItem& item : items::ReadServerItems(Records, Skipped)) map.Put(item, false);
  return map;
}

TItemMap TItemMap::FromText(const std::string& Text, const std::string& Source) {
  TItemMap map;
  std::istringstream lines(Text);
  std::string line;
  // Blank and comment lines are counted too, so that error positions agree with a text editor.
  for (int number = 1; std::getline(lines, line); ++number) {
    // A map of many wide ranges takes a while; Ctrl-C and SIGTERM still end the program.
    ThrowIfTerminationPending("while loading " + Source);
    const std::string where = Source + ":" + std::to_string(number);
    const auto fail = [&](const std::string& Message) { return TUsageError(where + ": " + Message); };
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
      // Makes keywords independent of case. line itself stays as written, for settings that need
      // the original text.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      words.push_back(word);
    }
    if (words.empty()) continue;
    try {
      if (map.ReadServerSetting(words, line)) continue;
    } catch (const TUsageError& e) {
      throw fail(e.what());
    }

    // Defaults of an item the line does not complete: full range, writeable.
    TServerItem item{0, items::ikCoil, 0, 0, 65535, 1};
    if (!ParseKind(words[0], item.Kind)) throw fail("unknown kind '" + words[0] + "'");
    // Counted before the permission word is removed, so words[1] exists below in any case. "coil 0
    // ro" passes here, shrinks to two words and is refused by the count for its kind.
    if (words.size() < 3) throw fail("expected KIND ADDRESS VALUE");
    // Optional permission word at the end.
    if (words.back() == "rw" || words.back() == "ro") {
      item.Writeable = words.back() == "rw";
      words.pop_back();
    }
    uint16_t first, last;
    try {
      const std::string& range = words[1];
      // "4-7" gives 4 and 7; without a dash, substr takes the whole word and last equals first. An
      // empty end, as in "4-", is refused by ParseWord.
      const size_t dash = range.find('-');
      first = ParseWord("address", range.substr(0, dash));
      last = dash == std::string::npos ? first : ParseWord("address", range.substr(dash + 1));
    } catch (const TUsageError& e) {
      throw fail(e.what());
    }
    if (last < first) throw fail("address range " + words[1] + " runs backwards");
    try {
      if (items::IsBitKind(item.Kind)) {
        if (words.size() != 3) throw fail("a bit item has no range: expected KIND ADDRESS on|off [rw|ro]");
        item.Value = ParseBit("value", words[2]) ? 1 : 0;
      } else {
        if (words.size() != 3 && words.size() != 5) throw fail("expected KIND ADDRESS VALUE [MIN MAX] [rw|ro]");
        item.Value = ParseWord("value", words[2]);
        if (words.size() == 5) {
          item.MinValue = ParseWord("min", words[3]);
          item.MaxValue = ParseWord("max", words[4]);
          if (item.MaxValue < item.MinValue) throw fail("max is below min");
          // Both bounds are inclusive: with 0 and 100, the values 0, 50 and 100 pass and 101 does
          // not.
          if (item.Value < item.MinValue || item.Value > item.MaxValue) throw fail("value outside min..max");
        }
      }
    } catch (const TUsageError& e) {
      const std::string message = e.what();
      // Messages made with fail inside this try already start with the position and are rethrown
      // as they are; those from ParseBit and ParseWord still need it.
      if (message.rfind(where, 0) == 0) throw;
      throw fail(message);
    }
    // addr is wider than an address: for a range ending at 65535 a 16-bit counter would wrap to 0
    // and the loop would never end.
    for (uint32_t addr = first; addr <= last; ++addr) {
      // True once per 16384 addresses, at 16383, 32767, 49151 and 65535, which spares a check for
      // each item.
      if ((addr & 0x3FFF) == 0x3FFF) ThrowIfTerminationPending("while loading " + Source);
      item.Addr = static_cast<uint16_t>(addr);
      map.Put(item, true);
    }
  }
  return map;
}

namespace {

// A map of every item of every kind fits in a few megabytes; anything larger is no map.
constexpr size_t MaxMapBytes = 16u << 20;

// The reason a map file could not be read, as the program words it.
std::string ReadFailure(const std::system_error& Error) {
  switch (Error.code().value()) {
    case ENOENT: return "no such file";
    case EISDIR: return "is a directory";
    case EINVAL: return "is not a regular file";
    // The figure is MaxMapBytes (16 << 20 = 16,777,216) written out by hand; change the two
    // together.
    case EFBIG: return "is larger than 16 MiB, too large for an item map";
    default: {
      std::string reason = std::strerror(Error.code().value());
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return reason;
    }
  }
}

}  // namespace

TItemMap TItemMap::Load(const std::string& Path) {
  std::string bytes;
  try {
    bytes = items::ReadWholeFile(Path, MaxMapBytes);
  } catch (const std::system_error& e) {
    throw TRunError(Path + ": " + ReadFailure(e));
  }
  // The comparison is exact, so "items.DAT" is read as text. The size test comes first because
  // size() - 4 would wrap for a shorter name.
  const bool records = Path.size() >= 4 && Path.compare(Path.size() - 4, 4, ".dat") == 0;
  if (!records) return FromText(bytes, Path);
  std::istringstream file(bytes);
  size_t skipped = 0;
  TItemMap map = FromRecords(file, &skipped);
  if (skipped > 0)
    std::fprintf(stderr, "quillon: %s: %zu record(s) of an unknown kind skipped\n", Path.c_str(), skipped);
  // The remainder is what follows the last whole record: with 10-byte records, 47 bytes leave 7.
  // The map is still used.
  if (const size_t partial = bytes.size() % items::ServerItemRecordSize)
    std::fprintf(stderr, "quillon: %s: the last %zu bytes are no whole record and were ignored\n", Path.c_str(), partial);
  return map;
}

TItemMap TItemMap::Demo() { return FromText(DemoMapText, "built-in map"); }

const char* TItemMap::DemoText() { return DemoMapText; }

// Returns copies, so later changes through Find do not show in the result.
std::vector<TServerItem> TItemMap::Items() const {
  std::vector<TServerItem> items;
  items.reserve(FItems.size());
  for (const auto& [key, item] : FItems) items.push_back(item);
  return items;
}

void ServeItemMap(TModbusServer& Server, TModbusDataImage& Image, TItemMap& Map, const TOutput& Output) {
  // A map's server ID comes with its own additional data or none, so that a map written for a
  // server ID alone keeps its reply.
  if (Map.ServerID || Map.AdditionalData) {
    // The old additional data is emptied before the new ID is set, so that the ID never stands
    // beside data from before; the map's reader limits the two together.
    Server.SetAdditionalData({});
    if (Map.ServerID) Server.SetServerID(*Map.ServerID);
    Server.SetAdditionalData(Map.AdditionalData.value_or(TServerIdentificationData{}));
  }
  if (Map.RunIndicator) Server.SetRunIndicator(*Map.RunIndicator);
  if (Map.ExceptionStatus) Server.SetExceptionStatus(*Map.ExceptionStatus);
  // Works on a copy: objects the map names are overwritten or added, the others stay, and one call
  // sets the result.
  TDeviceIdentificationObjects objects = Server.GetDeviceIdentification();
  for (const auto& [id, text] : Map.DeviceObjects) objects[id] = text;
  Server.SetDeviceIdentification(objects);

  items::TItemMapHost host;
  // Map is held by reference, as Output is in the next lambda, so both must outlive the calls made
  // through host.
  host.Find = [&Map](TItemKind Kind, uint16_t Addr) { return Map.Find(Kind, Addr); };
  host.OnRefused = [&Output](const items::TItemRefusal& Refusal) {
    Output.Log(Refusal.Text);
    TJson object = TJson::Object()
                       .Add("time", TimeStamp())
                       .Add("event", Refusal.Write ? "write-error" : "read-error")
                       .Add("kind", items::ItemKindLogText(Refusal.Kind))
                       .Add("address", static_cast<int>(Refusal.Addr));
    if (Refusal.Write) object.Add("value", static_cast<int>(Refusal.Value));
    Output.Object(object.Add("message", Refusal.Text));
  };
  // Every command the server knows; file records (14, 15) are not among them.
  host.ExtendedCommands = true;
  items::ServeItemMapFromImage(Server, Image, Map.Items(), std::move(host));
}

}  // namespace quillon::cli
