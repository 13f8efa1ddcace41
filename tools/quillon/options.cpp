/*
 * Turns command-line text into checked values and applies them to a connection. The option fields
 * start with the settings of a fresh connection, CLI11 overwrites those the user gives, and
 * ApplyLineOptions then parses them and calls the setters. Choices from a fixed set are checked
 * while the command line is parsed, numbers only when they are applied. Bad numbers and refused
 * settings end as a TUsageError naming the option, a line that does not open as a TRunError. The
 * value parsers also serve the text item map, so the name used in their errors is passed in.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "quillon/messages.h"
#include "quillon/serial_ports.h"

namespace quillon::cli {

namespace {

std::string Named(std::string_view Name, const std::string& Message) { return std::string(Name) + ": " + Message; }

// The words become option defaults, so they must match those AddLineOptions accepts and
// ApplyLineOptions compares with; the same holds for the next two functions. The return after the
// switch covers a value outside the enumerators.
const char* ParityName(TParityScheme Parity) {
  switch (Parity) {
    case psNone:
      return "none";
    case psOdd:
      return "odd";
    case psEven:
      return "even";
  }
  return "even";
}

const char* FlowName(TFlowControl Flow) {
  switch (Flow) {
    case fcNone:
      return "none";
    case fcRtsToggle:
      return "rts-toggle";
    case fcRtsCts:
      return "rts-cts";
    case fcDtrDsr:
      return "dtr-dsr";
  }
  return "none";
}

const char* RS485Name(TRS485Mode Mode) {
  switch (Mode) {
    case rmOff:
      return "off";
    case rmRtsOnSend:
      return "rts-on-send";
    case rmRtsAfterSend:
      return "rts-after-send";
  }
  return "off";
}

uint32_t CurrentRate(const TModbusConnection& Connection) {
  return EffectiveBaudRate(Connection.GetBaudRate(), Connection.GetCustomBaudRate());
}

// A named rate where there is one, so that the stored setting reads naturally.
void SetRate(TModbusConnection& Connection, uint32_t Rate) {
  // Tries the enumerators from br110 up to, but not including, brCustom, so these must stay
  // consecutive. A rate that none of them stands for is set as a custom one.
  for (int r = br110; r < brCustom; ++r) {
    const auto rate = static_cast<TBaudRate>(r);
    if (BaudRateValue(rate) == Rate) {
      Connection.SetBaudRate(rate);
      return;
    }
  }
  Connection.SetCustomBaudRate(Rate);
}

// Runs a setter; the library's refusal becomes a usage error naming the option.
template <typename F>
void Apply(std::string_view Option, F&& Set) {
  try {
    Set();
  } catch (const std::exception& e) {
    throw TUsageError(Named(Option, e.what()));
  }
}

}  // namespace

TLineOptions::TLineOptions() {
  // A fresh connection holds the library's defaults.
  const TModbusConnection defaults(nullptr);
  // Written as decimal text, which ParseNumber reads back, so an option left alone takes the same
  // path as a typed one.
  Baud = std::to_string(CurrentRate(defaults));
  Data = defaults.GetDataBits() == db7 ? "7" : "8";
  Parity = ParityName(defaults.GetParity());
  Stop = defaults.GetStopBits() == sb2 ? "2" : "1";
  Mode = defaults.GetTransmissionMode() == tmASCII ? "ascii" : "rtu";
  Flow = FlowName(defaults.GetFlowControl());
  Timeout = std::to_string(defaults.GetReceiveTimeout());
  Retries = std::to_string(defaults.GetMaxRetries());
  Silent = std::to_string(defaults.GetSilentInterval());
  MinSilent = std::to_string(defaults.GetMinimumSilentInterval());
  Echo = defaults.GetEchoQueryBeforeReply();
  RS485 = RS485Name(defaults.GetRS485Mode());
  RS485Before = std::to_string(defaults.GetRS485DelayBeforeSend());
  RS485After = std::to_string(defaults.GetRTSHoldDelay());
}

// The options are bound to the fields of Options, which must therefore outlive parsing. The
// defaults shown in the help are captured here, so the fields must already hold them.
void AddLineOptions(CLI::App& App, TLineOptions& Options, bool WithPort, bool WithEcho) {
  if (WithPort)
    App.add_option("-p,--port", Options.Port, "Serial port: a path, or a name under /dev (ttyUSB0); on Windows COM3 or a device path; "
                 "tcp://HOST:PORT for a serial device server")
        ->type_name("PORT")
        ->envname("QUILLON_PORT")
        ->group("Line");
  // The numeric options have no check attached: a bad number gets through parsing and is refused
  // in ApplyLineOptions.
  App.add_option("-b,--baud", Options.Baud, "Bits per second, any rate")
      ->type_name("N")
      ->capture_default_str()
      ->group("Line");
  // IsMember refuses other words during parsing, so ApplyLineOptions can treat its last choice as
  // the only one left.
  App.add_option("--data", Options.Data, "Data bits")
      ->check(CLI::IsMember({"7", "8"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("--parity", Options.Parity, "Parity")
      ->check(CLI::IsMember({"none", "odd", "even"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("--stop", Options.Stop, "Stop bits")
      ->check(CLI::IsMember({"1", "2"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("-m,--mode", Options.Mode, "Transmission mode")
      ->check(CLI::IsMember({"rtu", "ascii"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("--flow", Options.Flow, "Flow control")
      ->check(CLI::IsMember({"none", "rts-toggle", "rts-cts", "dtr-dsr"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("--rs485", Options.RS485,
                 "RS-485 direction control by the driver: RTS on while sending, or on after sending")
      ->check(CLI::IsMember({"off", "rts-on-send", "rts-after-send"}))
      ->capture_default_str()
      ->group("Line");
  App.add_option("--rs485-before", Options.RS485Before, "RS-485: ms RTS is switched before the first bit")
      ->type_name("MS")
      ->capture_default_str()
      ->group("Line");
  App.add_option("--rs485-after", Options.RS485After,
                 "RS-485 (and --flow rts-toggle): ms RTS stays switched after the last bit")
      ->type_name("MS")
      ->capture_default_str()
      ->group("Line");
  App.add_option("-t,--timeout", Options.Timeout, "Receive time-out in ms")
      ->type_name("MS")
      ->capture_default_str()
      ->group("Line");
  App.add_option("-r,--retries", Options.Retries, "Times a request is sent at most")
      ->type_name("N")
      ->capture_default_str()
      ->group("Line");
  App.add_option("--silent", Options.Silent, "Silent interval ending a frame: characters (RTU) or ms (ASCII)")
      ->type_name("N")
      ->capture_default_str()
      ->group("Line");
  App.add_option("--min-silent", Options.MinSilent, "Lower bound of the silent interval in ms")
      ->type_name("MS")
      ->capture_default_str()
      ->group("Line");
  if (WithEcho)
    App.add_flag("--echo", Options.Echo, "The line echoes every query before the reply (2-wire RS-485 adapters)")
        ->group("Line");
  App.add_flag("--silence-framing", Options.SilenceFraming,
               "End frames on silence only, not as soon as a whole frame is in")
      ->group("Line");
}

// Works setting by setting with no rollback: when one is refused, those made before it remain.
// Most numbers are only held to 32 bits here; tighter limits are up to the setters, whose refusals
// Apply names.
void ApplyLineOptions(TModbusConnection& Connection, const TLineOptions& Options) {
  // The lower bound of 1 refuses a rate of 0 before SetRate sees it; the other numbers may be 0 at
  // this stage.
  const uint32_t baud = ParseNumber("--baud", Options.Baud, 1, UINT32_MAX);
  const uint32_t timeout = ParseNumber("--timeout", Options.Timeout, 0, UINT32_MAX);
  const uint32_t retries = ParseNumber("--retries", Options.Retries, 0, UINT32_MAX);
  const uint32_t silent = ParseNumber("--silent", Options.Silent, 0, UINT32_MAX);
  const uint32_t minSilent = ParseNumber("--min-silent", Options.MinSilent, 0, UINT32_MAX);
  Apply("--baud", [&] { SetRate(Connection, baud); });
  Apply("--data", [&] { Connection.SetDataBits(Options.Data == "7" ? db7 : db8); });
  Apply("--parity", [&] {
    Connection.SetParity(Options.Parity == "none" ? psNone : Options.Parity == "odd" ? psOdd : psEven);
  });
  Apply("--stop", [&] { Connection.SetStopBits(Options.Stop == "2" ? sb2 : sb1); });
  Apply("--mode", [&] { Connection.SetTransmissionMode(Options.Mode == "ascii" ? tmASCII : tmRTU); });
  Apply("--flow", [&] {
    const TFlowControl flow = Options.Flow == "rts-toggle" ? fcRtsToggle
                              : Options.Flow == "rts-cts"  ? fcRtsCts
                              : Options.Flow == "dtr-dsr"  ? fcDtrDsr
                                                           : fcNone;
    Connection.SetFlowControl(flow);
  });
  const uint32_t before = ParseNumber("--rs485-before", Options.RS485Before, 0, UINT32_MAX);
  const uint32_t after = ParseNumber("--rs485-after", Options.RS485After, 0, UINT32_MAX);
  Apply("--rs485", [&] {
    Connection.SetRS485Mode(Options.RS485 == "rts-on-send"      ? rmRtsOnSend
                            : Options.RS485 == "rts-after-send" ? rmRtsAfterSend
                                                                : rmOff);
  });
  Apply("--rs485-before", [&] { Connection.SetRS485DelayBeforeSend(before); });
  Apply("--rs485-after", [&] { Connection.SetRTSHoldDelay(after); });
  Apply("--timeout", [&] { Connection.SetReceiveTimeout(timeout); });
  Apply("--retries", [&] { Connection.SetMaxRetries(retries); });
  Apply("--silent", [&] { Connection.SetSilentInterval(silent); });
  Apply("--min-silent", [&] { Connection.SetMinimumSilentInterval(minSilent); });
  Apply("--echo", [&] { Connection.SetEchoQueryBeforeReply(Options.Echo); });
  // The sense is reversed: giving --silence-framing sets early completion to false.
  Connection.SetEarlyFrameCompletion(!Options.SilenceFraming);
}

void OpenLine(TModbusConnection& Connection) {
  try {
    Connection.Open();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const std::string& port = Connection.GetPort();
    // The port is put in front only when the message does not already contain it, so it appears
    // once: "no such device" becomes "ttyUSB0: no such device".
    throw TRunError(what.find(port) != std::string::npos ? what : port + ": " + what);
  }
}

void WarnAboutLine(const TModbusConnection& Connection) {
  const auto warn = [](const std::string& Text) { std::fprintf(stderr, "quillon: warning: %s\n", Text.c_str()); };
  const std::string& port = Connection.GetPort();
  const TRS485Settings accepted = Connection.GetRS485Accepted();
  // Warns when either delay differs from the one asked for; with rmOff accepted, the delays are
  // not compared.
  if (accepted.Mode != rmOff && (accepted.DelayBeforeSend != Connection.GetRS485DelayBeforeSend() ||
                                 accepted.DelayAfterSend != Connection.GetRTSHoldDelay()))
    warn(port + ": the driver took the RS-485 delays as " + std::to_string(accepted.DelayBeforeSend) +
         " ms before and " + std::to_string(accepted.DelayAfterSend) + " ms after send");
  // Above this, a USB adapter's timer costs more than a reply's own time on the wire at
  // common rates.
  constexpr int32_t SlowLatencyMs = 2;
  for (const TSerialPortInfo& info : EnumSerialPortInfo()) {
    // A port can be given as ttyUSB0, as /dev/ttyUSB0 or as one of its ById links, and each form
    // must find the same entry. A port that is not listed gets no latency warning.
    const bool named = port == info.Name || port == "/dev/" + info.Name ||
                       std::find(info.ById.begin(), info.ById.end(), port) != info.ById.end();
    // Also passes over ports whose timer is unknown, as that value is negative. A timer of 16 ms
    // warns, one of 2 ms does not.
    if (!named || info.LatencyTimerMs <= SlowLatencyMs) continue;
    warn(port + ": the adapter holds received bytes up to its latency timer, " +
         std::to_string(info.LatencyTimerMs) + " ms; as root, write 1 to /sys/bus/usb-serial/devices/" +
         info.Name + "/latency_timer to shorten it");
  }
}

std::string RequirePort(const TLineOptions& Options) {
  if (Options.Port.empty()) throw TUsageError("--port is required (or set QUILLON_PORT)");
  return Options.Port;
}

// Accepts plain digits, or hexadecimal after 0x; signs and blanks are refused, and a leading zero
// does not mean octal, so "010" is 10. Max must not exceed UINT32_MAX, or the final cast could cut
// the value.
uint32_t ParseNumber(std::string_view Name, const std::string& Text, uint64_t Min, uint64_t Max) {
  const auto invalid = [&] { return TUsageError(Named(Name, "'" + Text + "' is not a valid integer value")); };
  size_t i = 0;
  int base = 10;
  // "0x1F" gives 1 * 16 + 15 = 31. A bare "0x" is too short for this test, stays decimal and fails
  // at the 'x'.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= Text.size()) throw invalid();
  uint64_t value = 0;
  for (; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    unsigned digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else
      throw invalid();
    // Cannot overflow: value is at most UINT32_MAX before this step, so the result stays below
    // 2^36.
    value = value * static_cast<unsigned>(base) + digit;
    // The rest of the text goes unread, so "99999999999x" is reported as out of range and not as a
    // bad integer. 4294967295 is the largest value that gets past this test.
    if (value > UINT32_MAX) {
      value = UINT64_MAX;  // out of range whatever follows
      break;
    }
  }
  if (value < Min || value > Max)
    throw TUsageError(Named(
        Name, FormatQuillonMessage(SValueMustBeBetween, {static_cast<long long>(Min), static_cast<long long>(Max)})));
  return static_cast<uint32_t>(value);
}

// The upper limit makes the cast lossless: 65536 is refused instead of wrapping to 0.
uint16_t ParseWord(std::string_view Name, const std::string& Text) {
  return static_cast<uint16_t>(ParseNumber(Name, Text, 0, 65535));
}

// Takes these six words in any letter case and nothing else: "ON" is true, while "01" and "yes"
// throw.
bool ParseBit(std::string_view Name, const std::string& Text) {
  std::string lower;
  for (const char c : Text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on" || lower == "1" || lower == "true") return true;
  if (lower == "off" || lower == "0" || lower == "false") return false;
  throw TUsageError(Named(Name, "'" + Text + "' is not on or off"));
}

std::vector<uint8_t> ParseHexBytes(std::string_view Name, const std::vector<std::string>& Words) {
  std::vector<uint8_t> bytes;
  for (const std::string& argument : Words) {
    // An argument is split again at blanks, so a quoted "51 53" works like two arguments.
    std::istringstream split(argument);
    for (std::string word; split >> word;) {
      std::string digits = word;
      if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
      // Each word must hold whole bytes by itself: "0x5153" gives 51 and 53 in hexadecimal, while
      // "123" and a bare "0x" are refused. Digits are not joined across words.
      if (digits.empty() || digits.size() % 2 != 0)
        throw TUsageError(Named(Name, "'" + word + "' is not a whole number of hexadecimal bytes"));
      for (size_t i = 0; i < digits.size(); i += 2) {
        const auto high = static_cast<unsigned char>(digits[i]), low = static_cast<unsigned char>(digits[i + 1]);
        // Tested before stoul, which would accept a sign and stop quietly at a bad character: both
        // "+5" and "5g" would pass as 5.
        if (!std::isxdigit(high) || !std::isxdigit(low))
          throw TUsageError(Named(Name, "'" + word + "' is not hexadecimal"));
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return bytes;
}

}  // namespace quillon::cli
