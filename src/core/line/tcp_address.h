// A line carried over TCP by a serial device server (ser2net, socat, NPort-style boxes): the port
// name tcp://HOST:PORT and what connecting to it is bounded by. Private to the core.
#pragma once

#include <cstdint>
#include <string>

#include "quillon/serial_ports.h"

namespace quillon::detail {

struct TTcpAddress {
  std::string Host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  uint16_t Port = 0;
};

// A device server that does not answer must not hold the opening thread for the system's own
// connect time-out (minutes): it is given up after this long.
constexpr uint32_t TcpConnectLimitMs = TcpPortConnectLimitMs;

// Whether Port names a TCP line (starts with tcp://).
bool IsTcpPort(const std::string& Port);
// tcp://HOST:PORT, tcp://1.2.3.4:PORT, tcp://[::1]:PORT. std::invalid_argument with the reason
// when the name is malformed.
TTcpAddress ParseTcpPort(const std::string& Port);

}  // namespace quillon::detail
