// What a read consults, after each arrival, to learn whether the bytes so far hold a whole frame.
#pragma once

#include <cstdint>

namespace quillon::detail {

// The length of the whole frame at the start of the bytes so far, 0 while a frame is under way
// (more bytes are due), -1 when silence must decide.
class TFrameJudge {
 public:
  virtual ~TFrameJudge() = default;
  virtual int32_t Judge(const uint8_t* Data, int32_t Count) const = 0;
};

}  // namespace quillon::detail
