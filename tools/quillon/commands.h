// The subcommands: each registers itself on the program's argument parser and leaves a runner
// that main() calls when the subcommand was chosen.
#pragma once

#include <functional>
#include <vector>

#include "event_loop.h"

namespace CLI {
class App;
}

namespace quillon::cli {

struct TCommand {
  CLI::App* App = nullptr;
  std::function<int()> Run;  // returns the exit status; TUsageError / TRunError escape
};

using TCommandList = std::vector<TCommand>;

// ports
void AddPortsCommand(CLI::App& App, TCommandList& Commands);
// read, write, mask, readwrite, diag, status, id, file, raw
void AddClientCommands(CLI::App& App, TCommandList& Commands, TEventLoop& Loop);
// serve, monitor, sim
void AddServiceCommands(CLI::App& App, TCommandList& Commands, TEventLoop& Loop);
#ifdef QUILLON_HAVE_GATEWAY
// gateway
void AddGatewayCommand(CLI::App& App, TCommandList& Commands);
#endif

}  // namespace quillon::cli
