// Windows has no pseudo-terminals to put a simulated device on.
#include "sim_line.h"

namespace quillon::cli {

const char* const SimDescription =
    "A simulated server device on a new virtual serial line (Linux only: it needs a pseudo-terminal)";

std::unique_ptr<TSimLine> OpenSimLine(TModbusConnection&, const TSimLineOptions&) {
  throw TRunError(
      "sim needs a pseudo-terminal, which Windows does not have: run 'quillon sim' on Linux, or "
      "'quillon serve --port COMn' on one end of a pair of connected ports");
}

}  // namespace quillon::cli
