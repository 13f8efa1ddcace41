// Hex text <-> bytes, so that tests can state frames as they appear on the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::test {

using Bytes = std::vector<uint8_t>;

// "01 03 00 0A" (spaces optional) to bytes.
Bytes FromHex(const std::string& Hex);
// Bytes as upper-case hex pairs separated by spaces.
std::string ToHex(const Bytes& Data);
std::string ToHex(const uint8_t* Data, size_t Count);
// A frame with its RTU CRC appended.
Bytes WithCRC(Bytes Frame);

}  // namespace quillon::test

namespace quillon::test {
// Concatenation, for building frames from parts.
inline Bytes operator+(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
}  // namespace quillon::test
