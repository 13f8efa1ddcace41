#include "tcp_address.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace quillon::detail {

namespace {

constexpr std::string_view Prefix = "tcp://";

bool HostCharacter(char C, bool Bracketed) {
  const bool alnum = (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
  // Checks characters, not the address form: [1:2] passes too. '%' admits an IPv6 zone, as in
  // fe80::1%eth0.
  if (Bracketed) return alnum || C == ':' || C == '.' || C == '%';
  return alnum || C == '.' || C == '-' || C == '_';
}

uint16_t ParsePortNumber(std::string_view Text) {
  if (Text.empty()) throw std::invalid_argument("no port number (tcp://HOST:PORT)");
  uint32_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') throw std::invalid_argument("port '" + std::string(Text) + "' is not a number");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Stops before value can overflow: 99999999999 ends the loop at 99999, and the range check
    // below refuses it.
    if (value > 65535) break;
  }
  if (value == 0 || value > 65535)
    throw std::invalid_argument("port " + std::string(Text) + " is out of range (1-65535)");
  return static_cast<uint16_t>(value);
}

}  // namespace

// Case matters, and a name shorter than the prefix simply compares unequal.
bool IsTcpPort(const std::string& Port) { return Port.compare(0, Prefix.size(), Prefix) == 0; }

TTcpAddress ParseTcpPort(const std::string& Port) {
  if (!IsTcpPort(Port)) throw std::invalid_argument("not a tcp:// name");
  const std::string_view rest = std::string_view(Port).substr(Prefix.size());
  if (rest.empty()) throw std::invalid_argument("no host and port (tcp://HOST:PORT)");
  TTcpAddress address;
  std::string_view host;
  std::string_view port;
  const bool bracketed = rest.front() == '[';
  if (bracketed) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed '[' in the host");
    // For [::1]:502, close is 4: the host is the 3 characters from index 1, and ":502" remains.
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (after.empty() || after.front() != ':') throw std::invalid_argument("no port number (tcp://HOST:PORT)");
    port = after.substr(1);
  } else {
    // The last colon, so that ::1:502 leaves ::1 as host and gets the advice about brackets below.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("no port number (tcp://HOST:PORT)");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      throw std::invalid_argument("an IPv6 address goes in brackets (tcp://[::1]:PORT)");
  }
  if (host.empty()) throw std::invalid_argument("no host (tcp://HOST:PORT)");
  for (const char c : host)
    if (!HostCharacter(c, bracketed)) throw std::invalid_argument("host '" + std::string(host) + "' is not a valid name");
  address.Host = std::string(host);
  address.Port = ParsePortNumber(port);
  return address;
}

}  // namespace quillon::detail

namespace quillon {

std::optional<TTcpPortName> ParseTcpPortName(const std::string& Port) {
  if (!detail::IsTcpPort(Port)) return std::nullopt;
  try {
    detail::TTcpAddress address = detail::ParseTcpPort(Port);
    return TTcpPortName{std::move(address.Host), address.Port};
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace quillon
