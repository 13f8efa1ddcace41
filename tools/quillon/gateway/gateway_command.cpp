// quillon gateway: Modbus TCP in front of serial lines, on the gateway library. Simple cases
// on the command line (one line), several lines from an INI file; counters on SIGUSR1 and at
// the end.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "commands.h"
#include "ini_file.h"
#include "item_map.h"
#include "options.h"
#include "output.h"
#include "quillon/connection.h"
#include "quillon/data_image.h"
#include "quillon/gateway.h"
#include "quillon/server.h"
#include "sim_line.h"

namespace quillon::cli {
namespace {

// The numeric settings stay text here because an empty string means "not given". Pick() can then
// fall back to the INI file and to a default, and ParseNumber checks the range once, whatever the
// source.
struct TGatewayArgs {
  std::string Listen;
  std::string RtuPort;
  std::string Line;
  std::string Units;
  std::string Config;
  std::string MaxConnections;
  std::string IdleTimeout;
  std::string RequestTimeout;
  std::string MaxPending;
  std::vector<std::string> Allow;
  std::string Map;
  std::string MapUnit;
  bool ReadOnly = false;
  bool Json = false;
  // Applies to the --line port only; lines from the INI file take their settings from their own
  // section.
  TLineOptions LineOptions;
};

// One serial line to share, from a [line NAME] section or from --line. Both sources fill in
// "1-247" when no units are given, so Units has text by the time ParseUnits reads it.
struct TLineEntry {
  std::string Name;
  TLineOptions Options;
  std::string Units;
};

// A unit the gateway answers for itself from an item map: a server on a virtual line of the
// gateway's own, so that it is served by exactly the rules of `quillon serve`.
struct TLocalMap {
  std::string Name;
  std::string File;  // empty: the built-in demonstration map
  std::string Unit;
};

// One item map with all it needs to act as a slave device. It is held by pointer, so the addresses
// its parts hand to each other stay valid while the list of locals grows.
struct TLocalServer {
  // In this order: the line outlives the connection serving it, the map the server.
  std::unique_ptr<TSimLine> Line;
  std::optional<TItemMap> Map;
  std::unique_ptr<TModbusConnection> Connection;
  // The map's values, answered from on the connection's worker, as `quillon serve` does.
  std::unique_ptr<TModbusDataImage> Image;
  std::unique_ptr<TModbusServer> Server;
};

// "1-32" or "5".
std::pair<uint8_t, uint8_t> ParseUnits(const std::string& Name, const std::string& Text) {
  // "1-32" has its dash at 1 and gives "1" and "32". "5" has none, so substr takes the whole text
  // and the range is 5 to 5. The bounds 1 to 247 make the casts to uint8_t lossless.
  const size_t dash = Text.find('-');
  const auto first = static_cast<uint8_t>(ParseNumber(Name, Text.substr(0, dash), 1, 247));
  const auto last =
      dash == std::string::npos ? first : static_cast<uint8_t>(ParseNumber(Name, Text.substr(dash + 1), 1, 247));
  // Equal ends are a range of one unit; only a reversed one such as "9-3" is refused.
  if (last < first) throw TUsageError(std::string(Name) + ": '" + Text + "' is an empty range");
  return {first, last};
}

// "host:port", "[v6]:port" or a port alone.
void ParseListen(const std::string& Text, TGatewayOptions& O) {
  // The last colon is the one before the port, so the colons inside a bracketed IPv6 address do no
  // harm: "[::1]:1502" splits into "[::1]" and "1502", and the brackets are then dropped.
  const size_t colon = Text.rfind(':');
  if (colon == std::string::npos) {
    O.ListenPort = static_cast<uint16_t>(ParseNumber("--listen", Text, 0, 65535));
    return;
  }
  std::string host = Text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // With ":1502" the host is empty and ListenAddress keeps the value it came with, as it does for
  // a port alone.
  if (!host.empty()) O.ListenAddress = host;
  O.ListenPort = static_cast<uint16_t>(ParseNumber("--listen", Text.substr(colon + 1), 0, 65535));
}

std::vector<std::string> SplitList(const std::string& Text) {
  std::vector<std::string> out;
  std::stringstream in(Text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// The command line's value when given, else the file's, else Default.
std::string Pick(const std::string& Given, const items::TIniFile* Ini, const std::string& Key,
                 const std::string& Default) {
  if (!Given.empty()) return Given;
  if (Ini) return Ini->ReadString("gateway", Key, Default);
  return Default;
}

// The sections of an INI file whose name starts with Kind ("line "), in the file's order.
std::vector<std::string> Sections(const items::TIniFile& Ini, const std::string& Kind) {
  std::vector<std::string> found;
  // Works on the raw lines, since the NAME part of a header is free and cannot be asked for by
  // key. Lines that do not start with a bracket after leading blanks, or that lack the closing
  // one, are passed over.
  for (const std::string& raw : Ini.GetLines()) {
    const size_t b = raw.find_first_not_of(" \t");
    if (b == std::string::npos || raw[b] != '[') continue;
    const size_t e = raw.find(']', b);
    if (e == std::string::npos) continue;
    // The name without its brackets, in the form ReadString expects: "[line boiler]" gives "line
    // boiler".
    const std::string section = raw.substr(b + 1, e - b - 1);
    if (section.rfind(Kind, 0) == 0) found.push_back(section);
  }
  return found;
}

// The lines of an INI file: every section "[line NAME]".
std::vector<TLineEntry> ConfiguredLines(const items::TIniFile& Ini) {
  std::vector<TLineEntry> lines;
  for (const std::string& section : Sections(Ini, "line ")) {
    TLineEntry entry;
    // Skips the five characters of "line ", so "line boiler" becomes "boiler".
    entry.Name = section.substr(5);
    TLineOptions& o = entry.Options;
    // The field's present value is passed as the default, so a key missing from the section leaves
    // what TLineOptions starts with.
    auto read = [&](const char* Key, std::string& Into) { Into = Ini.ReadString(section, Key, Into); };
    read("port", o.Port);
    read("baud", o.Baud);
    read("data", o.Data);
    read("parity", o.Parity);
    read("stop", o.Stop);
    read("mode", o.Mode);
    read("flow", o.Flow);
    read("timeout", o.Timeout);
    read("retries", o.Retries);
    read("silent", o.Silent);
    read("min-silent", o.MinSilent);
    o.Echo = Ini.ReadBool(section, "echo", false);
    o.SilenceFraming = Ini.ReadBool(section, "silence-framing", false);
    entry.Units = Ini.ReadString(section, "units", "1-247");
    if (o.Port.empty()) throw TUsageError(Ini.GetFileName() + ": [" + section + "] has no port");
    lines.push_back(std::move(entry));
  }
  return lines;
}

// The item maps of an INI file: every section "[map NAME]".
std::vector<TLocalMap> ConfiguredMaps(const items::TIniFile& Ini) {
  std::vector<TLocalMap> maps;
  for (const std::string& section : Sections(Ini, "map ")) {
    // Skips the four characters of "map ". The file may be left out, which selects the
    // demonstration map; the unit may not.
    TLocalMap m{section.substr(4), Ini.ReadString(section, "file", ""), Ini.ReadString(section, "unit", "")};
    if (m.Unit.empty()) throw TUsageError(Ini.GetFileName() + ": [" + section + "] has no unit");
    maps.push_back(std::move(m));
  }
  return maps;
}

// SIGINT, SIGTERM, SIGHUP end the gateway, SIGUSR1 prints the counters. Blocked before any line's
// thread exists, so that only this descriptor takes them.
int SignalDescriptor() {
  // Blocking comes before signalfd, because a signal that is not blocked would take its default
  // action instead of waiting to be read. SIGUSR1 would then end the program.
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so that the read loop in RunGateway ends once no signal is left instead of
  // stalling the gateway.
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw TRunError(std::string("signalfd: ") + std::strerror(errno));
  return fd;
}

// Settles all options first, then builds the gateway, its lines and its local maps, and stays in
// Run() until a signal stops it. Bad input leaves as TUsageError, a port that cannot be opened for
// listening as TRunError.
int RunGateway(const TGatewayArgs& A) {
  const TOutput out(A.Json);
  std::unique_ptr<items::TIniFile> ini;
  if (!A.Config.empty()) {
    if (::access(A.Config.c_str(), R_OK) != 0) throw TUsageError("--config: cannot read " + A.Config);
    ini = std::make_unique<items::TIniFile>(A.Config);
  }
  TGatewayOptions options;
  ParseListen(Pick(A.Listen, ini.get(), "listen", "127.0.0.1:502"), options);
  // A value from the file passes the same range check as one from the command line, and is
  // reported under the option's name.
  options.MaxConnections = ParseNumber("--max-connections", Pick(A.MaxConnections, ini.get(), "max-connections", "64"), 1, 100000);
  options.IdleTimeout = std::chrono::milliseconds(
      ParseNumber("--idle-timeout", Pick(A.IdleTimeout, ini.get(), "idle-timeout", "60000"), 0, 86400000));
  options.RequestTimeout = std::chrono::milliseconds(
      ParseNumber("--request-timeout", Pick(A.RequestTimeout, ini.get(), "request-timeout", "5000"), 1, 3600000));
  options.MaxPendingPerConnection = ParseNumber("--max-pending", Pick(A.MaxPending, ini.get(), "max-pending", "32"), 1, 65536);
  if (const std::string rtu = Pick(A.RtuPort, ini.get(), "rtu-port", ""); !rtu.empty())
    options.RtuListenPort = static_cast<uint16_t>(ParseNumber("--rtu-port", rtu, 0, 65535));
  // Either source can switch this on; the command line cannot switch off what the file sets.
  options.ReadOnly = A.ReadOnly || (ini && ini->ReadBool("gateway", "read-only", false));
  options.AllowedNetworks = A.Allow;
  // Any --allow replaces the file's list as a whole; the two are not merged.
  if (options.AllowedNetworks.empty() && ini) options.AllowedNetworks = SplitList(ini->ReadString("gateway", "allow", ""));

  std::vector<TLineEntry> entries;
  if (ini) entries = ConfiguredLines(*ini);
  if (!A.Line.empty()) {
    // The --line port joins the lines of the file and is numbered after them: with two sections in
    // the file it is called "line3".
    TLineEntry entry{"line" + std::to_string(entries.size() + 1), A.LineOptions, A.Units.empty() ? "1-247" : A.Units};
    entry.Options.Port = A.Line;
    entries.push_back(std::move(entry));
  }
  std::vector<TLocalMap> mapEntries;
  if (ini) mapEntries = ConfiguredMaps(*ini);
  // --map-unit is what asks for a local map; --map only chooses its file, and empty means the
  // demonstration map.
  if (!A.MapUnit.empty()) mapEntries.push_back({"map" + std::to_string(mapEntries.size() + 1), A.Map, A.MapUnit});
  if (entries.empty() && mapEntries.empty())
    throw TUsageError("no line: give --line, --map-unit or a --config file with [line NAME] or [map NAME] sections");

  // Must come before the gateway and the connections are made, so that threads they start inherit
  // the blocked signals.
  const int signals = SignalDescriptor();
  // Destruction runs in reverse, also when an exception leaves: the gateway goes first, then the
  // connections it was given by reference, then the virtual lines some of those are attached to.
  std::vector<std::unique_ptr<TLocalServer>> locals;
  std::vector<std::unique_ptr<TModbusConnection>> connections;
  std::unique_ptr<TModbusGateway> gateway;
  try {
    gateway = std::make_unique<TModbusGateway>(options);
  } catch (const std::invalid_argument& e) {
    ::close(signals);
    throw TUsageError(e.what());
  }
  auto log = [&out](const std::string& Line) {
    if (out.Json())
      out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", "log").Add("text", Line));
    else
      out.Log(Line);
    // Flushed after each entry, so that a reader of a pipe or log file sees events as they happen.
    TStandardOutput::Instance().Flush();
  };
  gateway->OnLog = log;
  for (const TLineEntry& entry : entries) {
    auto c = std::make_unique<TModbusConnection>(nullptr);
    c->SetPortProperty(entry.Options.Port);
    ApplyLineOptions(*c, entry.Options);
    const auto [first, last] = ParseUnits("units of line " + entry.Name, entry.Units);
    try {
      gateway->AddLine(entry.Name, *c, first, last);
    } catch (const std::invalid_argument& e) {
      ::close(signals);
      throw TUsageError(e.what());
    }
    log("line " + entry.Name + ": " + entry.Options.Port + ", units " + std::to_string(first) + "-" + std::to_string(last));
    connections.push_back(std::move(c));
  }
  for (const TLocalMap& m : mapEntries) {
    // The same number becomes the server's address and the gateway's route, so what the gateway
    // sends down this line is what the server answers to.
    const auto unit = static_cast<uint8_t>(ParseNumber("unit of map " + m.Name, m.Unit, 1, 247));
    auto local = std::make_unique<TLocalServer>();
    local->Map = m.File.empty() ? TItemMap::Demo() : TItemMap::Load(m.File);
    local->Connection = std::make_unique<TModbusConnection>(nullptr);
    local->Connection->SetConnectionMode(cmServer);
    local->Server = std::make_unique<TModbusServer>(nullptr);
    local->Server->SetAddress(unit);
    local->Server->SetConnection(local->Connection.get());
    local->Image = std::make_unique<TModbusDataImage>(nullptr);
    // Map, image and server are tied together before the connection opens, so the first request
    // already finds its values.
    ServeItemMap(*local->Server, *local->Image, *local->Map, out);
    local->Line = OpenSimLine(*local->Connection, {TLineOptions(), "", false, false, "0", ""});
    local->Connection->Open();
    auto c = std::make_unique<TModbusConnection>(nullptr);
    // The gateway's own connection takes the other end of the virtual line, by its device name,
    // and from there on is treated like a serial port.
    c->SetPortProperty(local->Line->Device);
    try {
      // First and last are the same: the route covers this one unit.
      gateway->AddLine(m.Name, *c, unit, unit);
    } catch (const std::invalid_argument& e) {
      ::close(signals);
      throw TUsageError(e.what());
    }
    log("map " + m.Name + ": " + (m.File.empty() ? "the demonstration map" : m.File) + ", unit " + m.Unit);
    connections.push_back(std::move(c));
    locals.push_back(std::move(local));
  }
  auto statistics = [&] {
    if (out.Json())
      for (const std::string& l : gateway->StatisticsJson()) TStandardOutput::Instance().Write(l + "\n");
    else
      for (const std::string& l : gateway->StatisticsText()) out.Line(l);
    TStandardOutput::Instance().Flush();
  };
  int exitSignal = 0;
  // Signals arrive as a readable descriptor in the gateway's own loop, so the handler is ordinary
  // code and may print and allocate, which a signal handler must not.
  gateway->WatchReadable(signals, [&] {
    signalfd_siginfo info{};
    // Reads until nothing is pending, so a SIGUSR1 and a SIGTERM waiting together are both handled
    // in one call.
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGUSR1) {
        statistics();
      } else {
        exitSignal = static_cast<int>(info.ssi_signo);
        // Only asks for the end; the final counters and the closing follow after Run() below.
        gateway->Stop();
      }
    }
  });
  try {
    gateway->Start();
  } catch (const std::system_error& e) {
    // The gateway watches the signal descriptor, so it is destroyed before that is closed. The
    // normal end keeps the same order.
    gateway.reset();
    ::close(signals);
    throw TRunError("cannot listen on " + options.ListenAddress + ":" + std::to_string(options.ListenPort) + ": " +
                    e.code().message());
  }
  auto announce = [&](const char* Event, const std::string& What, uint16_t Port) {
    if (out.Json())
      out.Object(TJson::Object()
                     .Add("time", TimeStamp())
                     .Add("event", Event)
                     .Add("address", options.ListenAddress)
                     .Add("port", static_cast<unsigned>(Port)));
    else
      out.Log(What + " listening on " + options.ListenAddress + ":" + std::to_string(Port));
  };
  // Asks the gateway for the port instead of repeating the option: with port 0 the system picks
  // one, and this is how the user learns it.
  announce("listening", "Gateway", gateway->GetLocalPort());
  if (options.RtuListenPort) announce("listening-rtu", "RTU over TCP", gateway->GetRtuLocalPort());
  TStandardOutput::Instance().Flush();
  gateway->Run();
  // The counters live in the gateway, so they are printed before it is destroyed.
  statistics();
  gateway.reset();
  // The gateway is gone by now and no longer uses these connections. Its ends of the lines close
  // first, then the servers behind the local maps.
  for (auto& c : connections) c->Close();
  for (auto& l : locals) l->Connection->Close();
  ::close(signals);
  // Being stopped by a signal is the normal end of a gateway, so the status is ExitOk and not 128
  // plus the signal.
  return exitSignal == 0 || exitSignal == SIGINT || exitSignal == SIGTERM || exitSignal == SIGHUP ? ExitOk : ExitFailed;
}

}  // namespace

void AddGatewayCommand(CLI::App& App, TCommandList& Commands) {
  CLI::App* sub = App.add_subcommand(
      "gateway", "Modbus TCP gateway: TCP clients share serial lines, routed by unit address");
  // The parser writes into these fields after this function has returned, so they live on the
  // heap. The runner's copy of the pointer keeps them, and so Commands must last until parsing and
  // running are over.
  auto a = std::make_shared<TGatewayArgs>();
  sub->add_option("--listen", a->Listen, "Address and port to listen on (default 127.0.0.1:502)");
  sub->add_option("--rtu-port", a->RtuPort, "Also take raw RTU frames over TCP on this port of the --listen address");
  sub->add_option("--line", a->Line, "Serial port of a line (its settings: the line options below)");
  sub->add_option("--units", a->Units, "Units the --line serves, as FIRST-LAST (default 1-247)");
  sub->add_option("--config", a->Config, "INI file with a [gateway] section and [line NAME] sections");
  sub->add_option("--max-connections", a->MaxConnections, "TCP connections at most (default 64)");
  sub->add_option("--idle-timeout", a->IdleTimeout, "Close a connection idle this many ms (default 60000, 0 never)");
  sub->add_option("--request-timeout", a->RequestTimeout, "Close a connection whose request stays incomplete this many ms (default 5000)");
  sub->add_option("--max-pending", a->MaxPending, "Requests outstanding per connection before exception 6 (default 32)");
  sub->add_option("--allow", a->Allow, "Client network allowed to connect, as ADDRESS[/PREFIX]; repeatable (default any)");
  sub->add_option("--map", a->Map, "Item map the gateway answers from for --map-unit (default: the demonstration map)");
  sub->add_option("--map-unit", a->MapUnit, "Unit the gateway answers for itself from the --map");
  sub->add_flag("--read-only", a->ReadOnly, "Refuse every write command with exception 1");
  sub->add_flag("--json", a->Json, "JSON lines instead of text");
  AddLineOptions(*sub, a->LineOptions, false, true);
  Commands.push_back({sub, [a] { return RunGateway(*a); }});
}

}  // namespace quillon::cli
