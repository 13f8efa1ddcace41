// The gateway's framings of TCP input, MBAP and RTU over TCP, on arbitrary bytes cut into reads
// where the input says: the first byte's high bit picks the framing, its other bits the size of
// each read. Every verdict must be consistent: a whole frame lies inside the input (an MBAP one
// rebuilds to the same bytes, an RTU one carries a good CRC), a refusal ends an MBAP stream or
// drops bytes of an RTU one, and what waits for more never grows past one frame's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tcp_framing.h"

using namespace quillon::gateway;

namespace {

// False when the stream must end (the gateway closes the connection).
bool TakeMbap(std::vector<uint8_t>& In) {
  size_t offset = 0;
  for (;;) {
    TMbapFrame frame;
    size_t used = 0;
    const TMbapVerdict v = ParseMbap(In.data() + offset, In.size() - offset, frame, used);
    if (v == TMbapVerdict::BadProtocol || v == TMbapVerdict::BadLength) return false;
    if (v == TMbapVerdict::Incomplete) break;
    if (used > In.size() - offset || frame.PduSize < 1 || frame.PduSize > MaxPduSize) std::abort();
    const std::vector<uint8_t> rebuilt = BuildMbap(frame.TransactionId, frame.Unit, frame.Pdu, frame.PduSize);
    if (rebuilt.size() != used || !std::equal(rebuilt.begin(), rebuilt.end(), In.begin() + static_cast<std::ptrdiff_t>(offset)))
      std::abort();
    offset += used;
  }
  In.erase(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(offset));
  if (In.size() >= MbapHeaderSize + MaxPduSize) std::abort();
  return true;
}

bool TakeRtu(std::vector<uint8_t>& In) {
  while (!In.empty()) {
    TRtuFrame frame;
    size_t used = 0;
    const TRtuVerdict v = ParseRtuOverTcp(In.data(), In.size(), frame, used);
    if (v == TRtuVerdict::NoFrame) return false;
    if (v == TRtuVerdict::Incomplete) break;
    if (used == 0 || used > In.size()) std::abort();
    if (v == TRtuVerdict::Complete) {
      if (frame.Pdu.empty() || frame.Pdu.size() + 3 != used || frame.Unit != In[0]) std::abort();
      const std::vector<uint8_t> rebuilt = BuildRtu(frame.Unit, frame.Pdu.data(), frame.Pdu.size());
      if (!std::equal(rebuilt.begin(), rebuilt.end(), In.begin())) std::abort();
    }
    In.erase(In.begin(), In.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (In.size() >= RtuFrameCapacity) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const bool rtu = Data[0] & 0x80;
  const size_t step = 1 + (Data[0] & 0x7F);
  std::vector<uint8_t> in;
  for (size_t at = 1; at < Size;) {
    const size_t n = std::min(step, Size - at);
    in.insert(in.end(), Data + at, Data + at + n);
    at += n;
    if (!(rtu ? TakeRtu(in) : TakeMbap(in))) return 0;
  }
  return 0;
}
