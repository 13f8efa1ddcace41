#include "frame_completion.h"

#include <algorithm>
#include <cstring>

#include "protocol_limits.h"
#include "quillon/buffer.h"

namespace quillon::detail {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Length of the frame whose length is given by a byte count at Offset, plus Fixed bytes.
int32_t Counted(const uint8_t* Data, int32_t Count, int32_t Offset, int32_t Fixed) {
  return Count <= Offset ? FrameIncomplete : Fixed + Data[Offset];
}

// Read Device Identification (0x2B / 0x0E): seven bytes before the objects, each object its
// id, its length and its text. Other encapsulated interfaces have no length known here.
int32_t DeviceIdReplyLength(const uint8_t* Data, int32_t Count) {
  constexpr int32_t objectsAt = 8;  // address, 2B, 0E, access, conformity, more, next, number
  if (Count < 3) return FrameIncomplete;
  if (Data[2] != 0x0E) return FrameUnknown;
  if (Count < objectsAt) return FrameIncomplete;
  int32_t length = objectsAt;
  for (int32_t i = 0; i < Data[objectsAt - 1]; ++i) {
    if (length > MaxRtuFrameSize) return FrameUnknown;
    if (Count < length + 2) return FrameIncomplete;
    length += 2 + Data[length + 1];
  }
  return length + 2;
}

bool CrcMatches(const uint8_t* Data, int32_t Length) {
  const uint16_t crc = ModbusCRC16(Data, Length - 2);
  return Data[Length - 2] == (crc & 0xFF) && Data[Length - 1] == (crc >> 8);
}

// The shortest candidate length that is in and carries a correct CRC; otherwise FrameIncomplete
// while some candidate still waits for bytes, else FrameUnknown.
int32_t SettleRtu(const uint8_t* Data, int32_t Count, int32_t A, int32_t B) {
  if (A > B) std::swap(A, B);
  bool waiting = false;
  for (const int32_t length : {A, B}) {
    if (length == FrameUnknown) continue;
    if (length == FrameIncomplete || Count < length) {
      waiting = true;
    } else if (CrcMatches(Data, length)) {
      return length;
    }
  }
  return waiting ? FrameIncomplete : FrameUnknown;
}

// The monitor reads requests and replies alike. A frame can carry a correct CRC at the shorter
// of its two readings by chance (one frame in 65,536, and then the same poll every time). The
// reading the line's alternation expects (Expected, when known) is taken as soon as it fits;
// otherwise the shorter is taken only once the longer is ruled out, by its own CRC once its
// bytes are in, or by the silence that ends the read.
int32_t SettleEither(const uint8_t* Data, int32_t Count, int32_t A, int32_t B, int32_t Expected) {
  if (Expected > 0 && Count >= Expected && CrcMatches(Data, Expected)) return Expected;
  if (A == FrameUnknown || B == FrameUnknown) return SettleRtu(Data, Count, A, B);
  // Longer than any RTU frame: not a reading at all.
  if (A > MaxRtuFrameSize) return SettleRtu(Data, Count, B, FrameUnknown);
  if (B > MaxRtuFrameSize) return SettleRtu(Data, Count, A, FrameUnknown);
  // A length still to come comes from a byte count beyond every fixed length: the longer one.
  if (A == FrameIncomplete || B == FrameIncomplete) return FrameIncomplete;
  if (A > B) std::swap(A, B);
  if (Count < B) return FrameIncomplete;
  if (CrcMatches(Data, B)) return B;
  return CrcMatches(Data, A) ? A : FrameUnknown;
}

int32_t JudgeRtu(const TFrameExpectation& E, const uint8_t* Data, int32_t Count) {
  const uint8_t queryCommand = E.Query && E.QueryLength > 1 ? E.Query[1] : 0;
  switch (E.Kind) {
    case TExpectedFrame::Reply: {
      const int32_t length = RtuReplyLength(Data, Count, queryCommand, E.QueryLength);
      return SettleRtu(Data, Count, length, FrameUnknown);
    }
    case TExpectedFrame::Request: return SettleRtu(Data, Count, RtuRequestLength(Data, Count), FrameUnknown);
    case TExpectedFrame::Either: {
      const int32_t asRequest = RtuRequestLength(Data, Count);
      const int32_t asReply = RtuReplyLength(Data, Count, 0, 0);
      const int32_t expected = E.Next == TExpectedFrame::Request ? asRequest
                               : E.Next == TExpectedFrame::Reply ? asReply
                                                                 : FrameUnknown;
      return SettleEither(Data, Count, asRequest, asReply, expected);
    }
  }
  return FrameUnknown;
}

// ASCII frames end at CR LF; one under way starts with its colon.
int32_t JudgeAscii(const uint8_t* Data, int32_t Count) {
  for (int32_t i = 0; i + 1 < Count; ++i)
    if (Data[i] == CR && Data[i + 1] == LF) return i + 2;
  return Data[0] == ':' ? FrameIncomplete : FrameUnknown;
}

}  // namespace

int32_t RtuRequestLength(const uint8_t* Data, int32_t Count) {
  if (Count < 2) return FrameIncomplete;
  switch (Data[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08: return 8;
    case 0x07: case 0x11: return 4;
    case 0x0F: case 0x10: return Counted(Data, Count, 6, 9);
    case 0x14: case 0x15: return Counted(Data, Count, 2, 5);
    case 0x16: return 10;
    case 0x17: return Counted(Data, Count, 10, 13);
    case 0x2B:
      if (Count < 3) return FrameIncomplete;
      return Data[2] == 0x0E ? 7 : FrameUnknown;
    default: return FrameUnknown;
  }
}

int32_t RtuReplyLength(const uint8_t* Data, int32_t Count, uint8_t QueryCommand, int32_t QueryLength) {
  if (Count < 2) return FrameIncomplete;
  const uint8_t command = Data[1];
  if (command & 0x80) return 5;
  switch (command) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x11: case 0x14: case 0x17: return Counted(Data, Count, 2, 5);
    case 0x05: case 0x06: case 0x08: case 0x0F: case 0x10: return 8;
    case 0x07: return 5;
    case 0x16: return 10;
    // Write File Record answers with the query itself.
    case 0x15: return command == QueryCommand && QueryLength > 0 ? QueryLength : FrameUnknown;
    case 0x2B: return DeviceIdReplyLength(Data, Count);
    default: return FrameUnknown;
  }
}

namespace {

constexpr int32_t RtuCheckSize = 2;

bool ReturnsQueryData(const uint8_t* Frame, int32_t Size) {
  return Size >= 4 && Frame[1] == 0x08 && Frame[2] == 0 && Frame[3] == 0;
}

int32_t Decoded(int32_t RtuLength, int32_t CheckSize) {
  return RtuLength > 0 ? RtuLength - RtuCheckSize + CheckSize : RtuLength;
}

}  // namespace

int32_t DecodedRequestLength(const uint8_t* Frame, int32_t Size, int32_t CheckSize) {
  if (ReturnsQueryData(Frame, Size)) return FrameUnknown;
  return Decoded(RtuRequestLength(Frame, Size), CheckSize);
}

int32_t DecodedReplyLength(const uint8_t* Frame, int32_t Size, int32_t CheckSize, uint8_t QueryCommand,
                           int32_t QuerySize) {
  if (ReturnsQueryData(Frame, Size)) return FrameUnknown;
  const int32_t queryLength = QuerySize > 0 ? QuerySize - CheckSize + RtuCheckSize : 0;
  return Decoded(RtuReplyLength(Frame, Size, QueryCommand, queryLength), CheckSize);
}

int32_t JudgeFrame(const TFrameExpectation& E, const uint8_t* Data, int32_t Count) {
  if (Count <= 0) return FrameIncomplete;
  int32_t offset = 0;
  if (E.Kind == TExpectedFrame::Reply && E.Echo && E.Query && E.QueryLength > 0) {
    // The echo counts in while the bytes agree with the query; once they differ, there was none.
    const int32_t compared = std::min(Count, E.QueryLength);
    if (std::memcmp(Data, E.Query, static_cast<size_t>(compared)) == 0) {
      if (Count <= E.QueryLength) return FrameIncomplete;
      offset = E.QueryLength;
    }
  }
  const uint8_t* data = Data + offset;
  const int32_t count = Count - offset;
  const int32_t verdict = E.Mode == tmASCII ? JudgeAscii(data, count) : JudgeRtu(E, data, count);
  return verdict > 0 ? verdict + offset : verdict;
}

}  // namespace quillon::detail
