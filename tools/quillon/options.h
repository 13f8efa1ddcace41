// Options shared by the subcommands (the serial line and its timing), argument parsing
// helpers and the two kinds of error that decide the exit status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/connection.h"

namespace CLI {
class App;
}

namespace quillon::cli {

// Exit statuses.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// Bad input: the command line asks for something impossible (exit 2).
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something failed at run time: the port, the line, a transaction (exit 1).
class TRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line settings as given on the command line; the defaults are the library's own.
struct TLineOptions {
  TLineOptions();

  std::string Port;
  std::string Baud;
  std::string Data;
  std::string Parity;
  std::string Stop;
  std::string Mode;
  std::string Flow;
  std::string Timeout;
  std::string Retries;
  std::string Silent;
  std::string MinSilent;
  bool Echo = false;
  // Kernel RS-485 direction control and its delays (ms); the delay after send is RTSHoldDelay.
  std::string RS485;
  std::string RS485Before;
  std::string RS485After;
  // Frames end on silence only, as the classic framing has it; by default a read ends at the
  // frame's last byte (the connection's early frame completion).
  bool SilenceFraming = false;
};

// Adds --port and --echo (unless told not to) and the other line options to a subcommand. The
// simulator has neither: it makes its own line, and its --echo is that line's.
void AddLineOptions(CLI::App& App, TLineOptions& Options, bool WithPort = true, bool WithEcho = true);
// Sets everything but the port on an inactive connection. TUsageError for a value the
// library refuses (its own message, after the option's name).
void ApplyLineOptions(TModbusConnection& Connection, const TLineOptions& Options);
// Opens the connection; TRunError with the library's message, named by the port unless the
// message names it already.
void OpenLine(TModbusConnection& Connection);
// After the opening: warnings on standard error about what slows or changes the line (a USB
// adapter's latency timer above a few ms, RS-485 delays the driver shortened).
void WarnAboutLine(const TModbusConnection& Connection);
// The port to open: TUsageError when none was given.
std::string RequirePort(const TLineOptions& Options);

// Numbers are decimal, or hexadecimal with 0x. TUsageError names the argument.
uint32_t ParseNumber(std::string_view Name, const std::string& Text, uint64_t Min, uint64_t Max);
uint16_t ParseWord(std::string_view Name, const std::string& Text);
// on/off, 1/0, true/false.
bool ParseBit(std::string_view Name, const std::string& Text);
// Hex bytes given as separate words or run together ("01 02", "0102", "0x01").
std::vector<uint8_t> ParseHexBytes(std::string_view Name, const std::vector<std::string>& Words);

}  // namespace quillon::cli
