// quillon: a Modbus RTU/ASCII master, server, monitor and simulated device on the command
// line, built on the library's public interface.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "commands.h"
#include "event_loop.h"
#include "options.h"
#include "output.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/serial_ports.h"
#include "quillon/types.h"

namespace quillon::cli {

namespace {

// "driver ftdi_sio, USB 0403:6001, serial A10K5QXY, FTDI FT232R USB UART, latency timer 16 ms".
std::string PortDetails(const TSerialPortInfo& Port) {
  std::string text;
  const auto add = [&text](const std::string& Part) {
    if (Part.empty()) return;
    if (!text.empty()) text += ", ";
    text += Part;
  };
  // A prefix would make an empty value look present, so the prefixed parts are tested before add.
  // Description has no prefix and relies on add to skip it when empty.
  if (!Port.Driver.empty()) add("driver " + Port.Driver);
  if (!Port.UsbVendorId.empty()) add("USB " + Port.UsbVendorId + ":" + Port.UsbProductId);
  if (!Port.SerialNumber.empty()) add("serial " + Port.SerialNumber);
  add(Port.Description);
  // A negative value means that no latency timer is known; 0 is a reading and is shown.
  if (Port.LatencyTimerMs >= 0) add("latency timer " + std::to_string(Port.LatencyTimerMs) + " ms");
  return text.empty() ? "nothing known" : text;
}

}  // namespace

void AddPortsCommand(CLI::App& App, TCommandList& Commands) {
  CLI::App* sub = App.add_subcommand("ports", "List the serial ports of this machine");
  // CLI11 keeps references to the flag variables, and both parsing and the command come after this
  // function has returned. The callback's copies of the pointers keep the variables alive until
  // then.
  auto json = std::make_shared<bool>(false);
  auto verbose = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "A JSON object instead of text");
  sub->add_flag("-v,--verbose", *verbose, "Also the driver, USB ids, serial number, description and latency timer");
  Commands.push_back({sub, [json, verbose] {
                        // Created inside the callback because *json has its final value only after
                        // parsing.
                        const TOutput out(*json);
                        TJson ports = TJson::Array();
                        TJson devices = TJson::Array();
                        for (const TSerialPortInfo& port : EnumSerialPortInfo()) {
                          // The stable names beside the kernel's: either opens the port.
                          std::string line = port.Name;
                          TJson byId = TJson::Array();
                          for (const std::string& link : port.ById) {
                            line += "  " + link;
                            byId.Push(link);
                          }
                          out.Line(line);
                          // Only the text form depends on --verbose; the JSON devices carry the
                          // details in any case.
                          if (*verbose) out.Line("    " + PortDetails(port));
                          ports.Push(port.Name);
                          TJson device = TJson::Object();
                          device.Add("name", port.Name).Add("by_id", byId).Add("driver", port.Driver);
                          device.Add("usb_vendor", port.UsbVendorId).Add("usb_product", port.UsbProductId);
                          device.Add("serial", port.SerialNumber).Add("description", port.Description);
                          if (port.LatencyTimerMs >= 0) device.Add("latency_timer_ms", port.LatencyTimerMs);
                          devices.Push(device);
                        }
                        out.Object(TJson::Object().Add("ports", ports).Add("devices", devices));
                        return ExitOk;
                      }});
}

}  // namespace quillon::cli

namespace {

// Hands Status back, so that a caller can report and leave in one statement.
int Fail(int Status, const std::string& Message) {
  std::fprintf(stderr, "quillon: %s\n", Message.c_str());
  return Status;
}

}  // namespace

namespace quillon::cli {
namespace {

// Registers the commands, parses, then runs the chosen one and returns its exit status. Exceptions
// thrown by a command are not caught here but in main.
int RunProgram(int argc, char** argv, TEventLoop& Loop) {
  CLI::App app{"Modbus RTU/ASCII on serial lines: master, server, monitor and simulated device.", "quillon"};
  app.set_version_flag("--version", QuillonVersionLine());
  app.require_subcommand(1);
  app.footer(
      "Run 'quillon SUBCOMMAND --help' for the options of each. Exit status: 0 success, "
      "1 failed transaction or line, 2 bad usage.");

  TCommandList commands;
  AddPortsCommand(app, commands);
  AddClientCommands(app, commands, Loop);
  AddServiceCommands(app, commands, Loop);
#ifdef QUILLON_HAVE_GATEWAY
  AddGatewayCommand(app, commands);
#endif

  // CLI11 would call an unknown word a missing subcommand; say what it is.
  if (argc > 1 && argv[1][0] != '-') {
    // Must come after all commands are registered, as the names are taken from that list. A first
    // argument starting with '-' is left to CLI11.
    std::set<std::string> names;
    for (const TCommand& c : commands) names.insert(c.App->get_name());
    if (!names.count(argv[1]))
      return Fail(ExitUsage, std::string("unknown subcommand '") + argv[1] + "' (see quillon --help)");
  }
  try {
    // The help and version exceptions derive from CLI::ParseError, so they are caught before it.
    // app.exit prints their text and returns 0; real parse errors are printed by Fail and end with
    // ExitUsage instead of CLI11's own codes.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(ExitUsage, e.what());
  }
  for (const TCommand& c : commands)
    if (app.got_subcommand(c.App)) return c.Run();
  return Fail(ExitUsage, "a subcommand is required (see quillon --help)");
}

}  // namespace
}  // namespace quillon::cli

int main(int argc, char** argv) {
  using namespace quillon;
  using namespace quillon::cli;
  // Before any thread exists, so that only the event loop ever takes these signals.
  BlockTerminationSignals();
  TMainThreadQueue::Instance().SetMainThread();

  // Declared outside the try so that FinishOutput can run after a failure, but filled inside it so
  // that an error in the constructor is reported as well.
  std::optional<TEventLoop> loop;
  int status = ExitFailed;
  try {
    loop.emplace();
    status = RunProgram(argc, argv, *loop);
  } catch (const TInterrupted& e) {
    // The shell's convention for an end by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    status = Fail(128 + e.Signal, e.what());
  } catch (const TUsageError& e) {
    status = Fail(ExitUsage, e.what());
  } catch (const TRunError& e) {
    status = Fail(ExitFailed, e.what());
  } catch (const std::exception& e) {
    status = Fail(ExitFailed, e.what());
  }
  // loop is empty if its constructor threw. This comes before Failed() is read, so that a failure
  // met while finishing counts too.
  if (loop) loop->FinishOutput();
  // One message however many writes failed; the work itself ended in order.
  const TStandardOutput& output = TStandardOutput::Instance();
  // A failed write replaces whatever status the command ended with, success included.
  if (output.Failed()) return Fail(ExitFailed, "standard output: " + output.Error());
  return status;
}
