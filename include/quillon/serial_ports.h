// The serial ports of the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillon/export.h"

namespace quillon {

// Names of the serial ports present (Linux: ttyS with a UART, ttyUSB, ttyACM, ttyAMA, rfcomm,
// ...; Windows: the COM ports the registry lists under HARDWARE\DEVICEMAP\SERIALCOMM), in
// natural order and in the form a connection's Port accepts ("ttyUSB0", "COM3"). Empty when none.
QUILLON_API std::vector<std::string> EnumSerialPorts();

// One port of EnumSerialPortInfo. Empty text where the system does not tell.
struct TSerialPortInfo {
  std::string Name;  // as EnumSerialPorts gives it
  // Linux: the stable names under /dev/serial/by-id that lead to it, as absolute paths (which
  // Port accepts), in natural order; they stay the same when adapters are plugged in another order.
  std::vector<std::string> ById;
  std::string Driver;        // the kernel driver: ftdi_sio, cdc_acm, serial8250, ...
  std::string UsbVendorId;   // four hex digits, for a USB device
  std::string UsbProductId;
  std::string SerialNumber;  // the USB device's own
  std::string Description;   // manufacturer and product as the device names them
  // A USB adapter's latency timer in milliseconds (received bytes wait up to this long in
  // the adapter), where the system shows it (ftdi_sio); -1 where not.
  int32_t LatencyTimerMs = -1;
};

// The ports of EnumSerialPorts, in its order, with what the system tells of each (Windows:
// names only).
QUILLON_API std::vector<TSerialPortInfo> EnumSerialPortInfo();

// A port named tcp://HOST:PORT: a serial line that a device server carries over TCP.
struct TTcpPortName {
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  uint16_t Port = 0;
};
// The host and port of such a name; std::nullopt for a device's name and for a tcp:// name that
// does not parse (opening it says why).
QUILLON_API std::optional<TTcpPortName> ParseTcpPortName(const std::string& Port);
// How long opening such a port waits for the device server to accept, at most.
inline constexpr uint32_t TcpPortConnectLimitMs = 3000;

}  // namespace quillon
