// A captured frame in words: whether it is a query or a reply, and what it asks or answers, as
// the demonstration program's monitor and `quillon monitor` log it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::items {

// "Read Holding Registers" for 3; "Uknown command" for a code without a name.
const char* CommandCodeName(uint8_t Code);

enum class TFrameKind { Query, Reply, Unknown };

struct TDecodedFrame {
  TFrameKind Kind = TFrameKind::Unknown;
  std::string Text;  // "Query to server 1: Read Holding Registers, start 0, count 10"
};

// Frames of one line in the order they were captured. Where a frame's length would fit both a
// query and a reply (the echoes of single writes), the line's turn decides: a reply follows a
// query, and the query it answers gives the reply's start and count.
class TFrameDecoder {
 public:
  // Server, Command and Data as OnInspectCapturedFrame reports them (Data without the address,
  // the command code and the error check).
  TDecodedFrame Decode(uint8_t Server, uint8_t Command, const uint8_t* Data, size_t Count);
  // Forgets the turn, as after a gap in the capture.
  void Reset() { *this = TFrameDecoder(); }

 private:
  TFrameKind FNext = TFrameKind::Unknown;
  // The last query, for the reply that answers it.
  bool FHaveQuery = false;
  uint8_t FQueryServer = 0;
  uint8_t FQueryCommand = 0;
  uint16_t FQueryStart = 0;
  uint16_t FQueryCount = 0;
};

}  // namespace quillon::items
