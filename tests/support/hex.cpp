/*
 * Parses hex text one digit at a time, formats bytes back, and completes RTU frames using the
 * library's own ModbusCRC16.
 */
#include "hex.h"

#include <cstdio>
#include <stdexcept>

#include "quillon/buffer.h"

namespace quillon::test {

Bytes FromHex(const std::string& Hex) {
  Bytes out;
  // Holds the high digit until its partner comes, -1 meaning none. For "0A" it is 0 when v is 10,
  // giving 0x0A.
  int pending = -1;
  for (char c : Hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("bad hex: " + Hex);
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd hex: " + Hex);
  return out;
}

std::string ToHex(const uint8_t* Data, size_t Count) {
  std::string out;
  // Room for a space, two digits and the terminating null.
  char pair[4];
  for (size_t i = 0; i < Count; ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", Data[i]);
    out += pair;
  }
  return out;
}

std::string ToHex(const Bytes& Data) { return ToHex(Data.data(), Data.size()); }

Bytes WithCRC(Bytes Frame) {
  const uint16_t crc = ModbusCRC16(Frame.data(), static_cast<int32_t>(Frame.size()));
  // Low byte first, as RTU sends it: 0x0A84 becomes 84 0A.
  Frame.push_back(static_cast<uint8_t>(crc));
  Frame.push_back(static_cast<uint8_t>(crc >> 8));
  return Frame;
}

}  // namespace quillon::test
