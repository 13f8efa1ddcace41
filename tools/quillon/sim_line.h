// The simulated device's line: a pseudo-terminal, plain or paced, that the connection serves
// and any Modbus master opens like a serial port. Only where pseudo-terminals exist.
#pragma once

#include <memory>
#include <string>

#include "options.h"
#include "quillon/connection.h"

namespace quillon::cli {

struct TSimLineOptions {
  TLineOptions Line;
  std::string Link;   // a symbolic link to keep to the line's device
  bool Pace = false;  // each character takes its time at the line settings
  bool PaceEcho = false;
  std::string Batch = "0";
  std::string Tap;  // a link to keep to a read-only copy of the line's traffic
};

class TSimLine {
 public:
  virtual ~TSimLine() = default;
  std::string Device;    // the device the master opens
  std::string UserPath;  // the path to tell the user: the link when there is one
  std::string TapDevice;  // the tap's device, empty without one
  // Copies a frame that went over the line, either way, to the tap (if any).
  virtual void CopyToTap(const TFrameData& Frame) { (void)Frame; }
};

// Makes the line and sets Connection's port (or hooked handle) to serve it. TUsageError or
// TRunError when it cannot be made; on Windows always TRunError.
std::unique_ptr<TSimLine> OpenSimLine(TModbusConnection& Connection, const TSimLineOptions& O);

// The subcommand's one-line help.
extern const char* const SimDescription;

}  // namespace quillon::cli
