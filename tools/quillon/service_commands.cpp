// The long-running subcommands: a server answering from an item map, a monitor printing the
// frames it captures, and the simulated device on a virtual line. Each logs as the
// demonstration program does and runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "commands.h"
#include "frame_decoding.h"
#include "item_map.h"
#include "options.h"
#include "output.h"
#include "quillon/connection.h"
#include "quillon/data_image.h"
#include "quillon/server.h"
#include "sim_line.h"

namespace quillon::cli {

namespace {

enum class TService { Serve, Monitor, Sim };

struct TServiceOptions {
  TLineOptions Line;
  std::string Address;
  std::string Map;
  std::string Link;
  // The simulator's line: paced at the line settings, with echo, delivered in batches.
  bool Pace = false;
  bool PaceEcho = false;
  std::string Batch = "0";
  std::string Tap;
  bool Json = false;

  TServiceOptions() {
    // A throwaway server supplies the library's own default address, which the help then shows as
    // the default.
    const TModbusServer defaults(nullptr);
    Address = std::to_string(defaults.GetAddress());
  }
};

// Reports one event in both forms, of which Out writes the one for its mode. An empty Port leaves
// the "port" member out of the JSON object, as for "disconnected".
void LogEvent(const TOutput& Out, const std::string& Text, const char* Event, const std::string& Port = "") {
  Out.Log(Text);
  TJson json = TJson::Object();
  json.Add("time", TimeStamp()).Add("event", Event);
  if (!Port.empty()) json.Add("port", Port);
  Out.Object(json);
}

// Line, when given, gets a copy of every frame for its tap.
void BindLogging(TModbusConnection& C, const TOutput& Out, std::string& Fatal, TSimLine* Line) {
  C.OnBeforeOpen = [&Out, &C](TObject&) {
    LogEvent(Out, "Connecting to \"" + C.GetPort() + "\"...", "connecting", C.GetPort());
  };
  C.OnAfterOpen = [&Out, &C](TObject&) {
    LogEvent(Out, "Connected to \"" + C.GetPort() + "\".", "connected", C.GetPort());
  };
  C.OnBeforeClose = [&Out, &C](TObject&) {
    LogEvent(Out, "Disconnecting from \"" + C.GetPort() + "\"...", "disconnecting", C.GetPort());
  };
  C.OnAfterClose = [&Out](TObject&) { LogEvent(Out, "Disconnected.", "disconnected"); };
  // Frames may have gone unanswered meanwhile: worth a line in the log.
  C.OnPortSettingsRestored = [&Out, &C](TObject&) {
    LogEvent(Out, "Line settings of \"" + C.GetPort() + "\" were changed by another program; applied again.",
             "settings-restored", C.GetPort());
  };
  const auto frame = [&Out, Line](const char* Prefix, const char* Event) {
    return [&Out, Line, Prefix, Event](TObject&, const TFrameData& Data) {
      Out.Log(std::string(Prefix) + HexText(Data));
      Out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", Event).Add("data", HexTrimmed(Data)));
      if (Line) Line->CopyToTap(Data);
    };
  };
  C.OnFrameSend = frame("[-------->] SEND: ", "send");
  C.OnFrameReceive = frame("[<--------] RECV: ", "recv");
  // Shared by the handler's calls, which come in capture order on the main thread.
  auto decoder = std::make_shared<items::TFrameDecoder>();
  C.OnInspectCapturedFrame = [&Out, decoder](TObject&, uint8_t Server, uint8_t Command, const TFrameData& Data) {
    char code[96];
    std::snprintf(code, sizeof code, "Command code = $%.2X (%s)", Command, items::CommandCodeName(Command));
    const items::TDecodedFrame decoded = decoder->Decode(Server, Command, Data.data(), Data.size());
    Out.Log("Inspecting captured frame:");
    Out.Log("Server address = " + std::to_string(Server));
    Out.Log(code);
    Out.Log("Command data = " + HexText(Data));
    Out.Log(decoded.Text);
    Out.Log("");
    Out.Object(TJson::Object()
                   .Add("time", TimeStamp())
                   .Add("event", "frame")
                   .Add("server", static_cast<int>(Server))
                   .Add("command", static_cast<int>(Command))
                   .Add("name", items::CommandCodeName(Command))
                   .Add("data", HexTrimmed(Data))
                   .Add("kind", decoded.Kind == items::TFrameKind::Query   ? "query"
                                : decoded.Kind == items::TFrameKind::Reply ? "reply"
                                                                            : "unknown")
                   .Add("decoded", decoded.Text));
  };
  C.OnFatalThreadException = [&Out, &Fatal](TObject&, const std::exception& E) {
    Fatal = E.what();
    Out.Log("*** FATAL THREAD EXCEPTION ***");
    Out.Log(E.what());
    Out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", "fatal").Add("message", E.what()));
  };
}

int RunService(TService Kind, const TServiceOptions& O, TEventLoop& Loop) {
  const TOutput out(O.Json);
  // Declared in this order so that the line outlives the connection serving it, and the map
  // the server answering from it.
  std::unique_ptr<TSimLine> line;
  std::optional<TItemMap> map;
  TModbusConnection connection(nullptr);
  TModbusDataImage image(nullptr);
  ApplyLineOptions(connection, O.Line);
  connection.SetConnectionMode(Kind == TService::Monitor ? cmMonitor : cmServer);

  TModbusServer server(nullptr);
  if (Kind != TService::Monitor) {
    const auto address = static_cast<uint8_t>(ParseNumber("--address", O.Address, 0, 255));
    try {
      server.SetAddress(address);
    } catch (const std::exception& e) {
      throw TUsageError(std::string("--address: ") + e.what());
    }
    map = O.Map.empty() ? TItemMap::Demo() : TItemMap::Load(O.Map);
    server.SetConnection(&connection);
    ServeItemMap(server, image, *map, out);
  }

  // The sim's line as its user sees it: the device, and the path to open (the link if any).
  std::string device;
  std::string userPath;
  if (Kind == TService::Sim) {
    line = OpenSimLine(connection, {O.Line, O.Link, O.Pace, O.PaceEcho, O.Batch, O.Tap});
    device = line->Device;
    userPath = line->UserPath;
  } else {
    connection.SetPortProperty(RequirePort(O.Line));
  }
  if (Kind == TService::Sim) {
    out.Line("Virtual serial line: " + device);
    if (!O.Link.empty()) out.Line("Link: " + O.Link + " -> " + device);
    TJson json = TJson::Object();
    json.Add("time", TimeStamp()).Add("event", "line").Add("path", device);
    if (!O.Link.empty()) json.Add("link", O.Link);
    out.Object(json);
    if (!O.Tap.empty()) {
      out.Line("Tap: " + O.Tap + " -> " + line->TapDevice);
      out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", "tap").Add("path", line->TapDevice).Add("link", O.Tap));
    }
  }

  std::string fatal;
  BindLogging(connection, out, fatal, line.get());
  OpenLine(connection);
  WarnAboutLine(connection);
  if (Kind == TService::Sim) {
    out.Line("Serving address " + std::to_string(server.GetAddress()) + " with " + std::to_string(map->Size()) +
             " items. Try: quillon read holding 0 5 --port " + userPath);
  } else if (Kind == TService::Serve) {
    out.Line("Serving address " + std::to_string(server.GetAddress()) + " with " + std::to_string(map->Size()) +
             " items.");
  }
  // Until a termination signal, or the connection closing itself after a fatal error.
  Loop.RunUntil([&connection] { return !connection.GetActive(); }, std::nullopt);
  connection.Close();
  // Frames the output could not keep up with were dropped rather than queued without bound.
  if (const uint64_t dropped = connection.GetDroppedFrameCount()) {
    out.Log("Dropped " + std::to_string(dropped) + " frames: the output could not keep up with the line");
    out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", "dropped").Add("frames", static_cast<unsigned long long>(dropped)));
  }
  return fatal.empty() ? ExitOk : ExitFailed;
}

void AddService(CLI::App& App, TCommandList& Commands, TEventLoop& Loop, TService Kind, const char* Name,
                const char* Description) {
  auto options = std::make_shared<TServiceOptions>();
  CLI::App* sub = App.add_subcommand(Name, Description);
  AddLineOptions(*sub, options->Line, Kind != TService::Sim, Kind != TService::Sim);
  if (Kind != TService::Monitor) {
    sub->add_option("-a,--address", options->Address, "This server's address, 1-247")
        ->capture_default_str()
        ->type_name("N");
    sub->add_option("--map", options->Map,
                    "Item map: ServerItems.dat records (a name ending in .dat) or a text map; "
                    "the built-in demonstration map when not given")
        ->type_name("FILE");
  }
  if (Kind == TService::Sim) {
    sub->add_option("--link", options->Link, "Keep a symbolic link at this path to the line's device")
        ->type_name("PATH");
    CLI::Option* pace =
        sub->add_flag("--pace", options->Pace,
                      "Pace the line: each character takes its time at the line settings, as on a real line");
    sub->add_flag("--echo", options->PaceEcho,
                  "With --pace: the master hears what it sends, as through a 2-wire RS-485 adapter")
        ->needs(pace);
    sub->add_option("--batch", options->Batch,
                    "With --pace: deliver characters only every MS milliseconds, as a USB adapter does")
        ->type_name("MS")
        ->needs(pace);
    sub->add_option("--tap", options->Tap,
                    "Keep a symbolic link at this path to a read-only line that carries a copy of both "
                    "directions of the traffic, for a monitor")
        ->type_name("PATH");
  }
  sub->add_flag("--json", options->Json, "One JSON object per line instead of text");
  Commands.push_back({sub, [options, &Loop, Kind] { return RunService(Kind, *options, Loop); }});
}

}  // namespace

// Adds the three services, which share one event loop and differ in the kind passed along.
void AddServiceCommands(CLI::App& App, TCommandList& Commands, TEventLoop& Loop) {
  AddService(App, Commands, Loop, TService::Serve, "serve",
             "Answer requests on a port from an item map, logging every frame");
  AddService(App, Commands, Loop, TService::Monitor, "monitor",
             "Print every frame captured on a port, inspected, with time stamps");
  AddService(App, Commands, Loop, TService::Sim, "sim", SimDescription);
}

}  // namespace quillon::cli
