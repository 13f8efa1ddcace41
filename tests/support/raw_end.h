// A test's own open of one end of a line (a paced line's end, a pseudo-terminal slave), as a
// device on the far side of the library's port: raw bytes in and out, every wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "hex.h"

namespace quillon::test {

class TRawEnd {
 public:
  explicit TRawEnd(const std::string& Path);  // made raw; std::system_error when it cannot be opened
  ~TRawEnd();
  TRawEnd(const TRawEnd&) = delete;
  TRawEnd& operator=(const TRawEnd&) = delete;

  // All of Data, within 5 s (a failed test assertion otherwise).
  void Write(const Bytes& Data);
  // Until Count bytes are in or Bound has passed.
  Bytes Read(size_t Count, std::chrono::milliseconds Bound = std::chrono::seconds(5));

 private:
  int FFd;
};

}  // namespace quillon::test
