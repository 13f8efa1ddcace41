// The gateway's MBAP framing on arbitrary TCP input, cut into reads where the input says: the
// first byte gives the size of the first read. Every verdict must be consistent: a complete
// frame lies inside the input and rebuilds to the same bytes, a refusal ends the stream, and
// an incomplete prefix never grows past one frame's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mbap.h"

using namespace quillon::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const size_t step = 1 + Data[0];
  std::vector<uint8_t> in;
  for (size_t at = 1; at < Size;) {
    const size_t n = std::min(step, Size - at);
    in.insert(in.end(), Data + at, Data + at + n);
    at += n;
    size_t offset = 0;
    for (;;) {
      TMbapFrame frame;
      size_t used = 0;
      const TMbapVerdict v = ParseMbap(in.data() + offset, in.size() - offset, frame, used);
      if (v == TMbapVerdict::BadProtocol || v == TMbapVerdict::BadLength) return 0;
      if (v == TMbapVerdict::Incomplete) break;
      if (used > in.size() - offset || frame.PduSize < 1 || frame.PduSize > MaxPduSize) std::abort();
      const std::vector<uint8_t> rebuilt = BuildMbap(frame.TransactionId, frame.Unit, frame.Pdu, frame.PduSize);
      if (rebuilt.size() != used || !std::equal(rebuilt.begin(), rebuilt.end(), in.begin() + offset)) std::abort();
      offset += used;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(offset));
    if (in.size() >= MbapHeaderSize + MaxPduSize) std::abort();
  }
  return 0;
}
