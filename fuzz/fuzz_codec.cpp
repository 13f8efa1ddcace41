// The codec: arbitrary line bytes through DecodeFrame in RTU and ASCII and every connection
// mode, compared with the documented rules; whatever decodes goes back through EncodeFrame.
// The same bytes go to the early frame completion judge, with the input's first byte choosing
// a query (the bytes' own start, so that echoes occur) and whether the line echoes it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "frame_completion.h"
#include "fuzz_support.h"
#include "quillon/messages.h"

using namespace quillon;
using namespace quillon::fuzz;

namespace {

struct TExpected {
  bool Framed = false;  // passed the length and framing checks: Size is then the byte count
  bool Valid = false;
  Bytes Frame;
};

// The documented decoding, written out independently of the codec.
TExpected ReferenceDecode(TTransmissionMode Mode, int32_t MinimumBytes, const uint8_t* Data, int32_t Count) {
  TExpected e;
  if (Mode == tmRTU) {
    if (Count < MinimumBytes) return e;
    e.Framed = true;
    e.Frame.assign(Data, Data + Count);
    const uint16_t crc = ModbusCRC16(Data, Count - 2);
    e.Valid = crc == (Data[Count - 2] | Data[Count - 1] << 8);
    return e;
  }
  if (Count < 2 * MinimumBytes + 3 || Count % 2 == 0 || Data[0] != ':' || Data[Count - 2] != '\r' ||
      Data[Count - 1] != '\n')
    return e;
  e.Framed = true;
  const int32_t n = (Count - 3) / 2;
  auto value = [](uint8_t C) { return static_cast<unsigned>(C < 'A' ? C - 48 : C - 55); };
  uint8_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(value(Data[1 + 2 * i]) * 16 | value(Data[2 + 2 * i]));
    e.Frame.push_back(b);
    if (i < n - 1) sum = static_cast<uint8_t>(sum + b);
  }
  e.Valid = static_cast<uint8_t>(-sum) == e.Frame.back();
  return e;
}

int32_t MinimumBytes(const TFrameCodec& Codec) {
  switch (Codec.GetConnectionMode()) {
    case cmClient:
      return Codec.GetTransmissionMode() == tmRTU ? 5 : 4;
    default:
      return Codec.GetTransmissionMode() == tmRTU ? 4 : 3;
  }
}

void CheckOne(TTransmissionMode Mode, TConnectionMode ConnMode, const uint8_t* Data, size_t Size) {
  const TFrameCodec codec(Mode, ConnMode);
  FUZZ_CHECK(codec.GetMinimumFrameSize() == MinimumBytes(codec));
  TModbusBuffer buffer(codec.GetFrameCapacity());
  // Leftovers of an earlier frame must not survive a decode.
  buffer.PutBlock("\x01\x02\x03", 3);

  // What one read of the worker can hold never makes the decoder raise.
  const auto count = static_cast<int32_t>(std::min<size_t>(Size, static_cast<size_t>(codec.GetInterimBufferSize())));
  const TExpected expected = ReferenceDecode(Mode, MinimumBytes(codec), Data, count);
  bool decoded = false;
  try {
    decoded = codec.DecodeFrame(Data, buffer, count);
  } catch (const std::exception& e) {
    Fail(__FILE__, __LINE__, std::string("DecodeFrame raised within the read capacity: ") + e.what());
  }
  CheckBuffer(buffer);
  FUZZ_CHECK(decoded == expected.Valid);
  if (!expected.Framed) {
    FUZZ_CHECK(buffer.GetSize() == 0);
    return;
  }
  FUZZ_CHECK(Contents(buffer) == expected.Frame);
  FUZZ_CHECK(buffer.GetPosition() == buffer.GetSize() - codec.GetErrorCheckSize());
  if (!decoded) return;

  FUZZ_CHECK(TFrameCodec::GetFrameAddress(buffer) == expected.Frame[0] && buffer.GetPosition() == 0);
  FUZZ_CHECK(TFrameCodec::GetFrameCommand(buffer) == expected.Frame[1] && buffer.GetPosition() == 1);

  // Encoding what decoded gives the canonical line form, which decodes to the same frame.
  Bytes line(static_cast<size_t>(codec.GetInterimBufferSize()));
  int32_t length = 0;
  try {
    length = codec.EncodeFrame(buffer, line.data(), codec.GetInterimBufferSize());
  } catch (const std::exception& e) {
    Fail(__FILE__, __LINE__, std::string("EncodeFrame raised within the write capacity: ") + e.what());
  }
  line.resize(static_cast<size_t>(length));
  FUZZ_CHECK(line == LineForm(Mode, expected.Frame));
  if (Mode == tmRTU) FUZZ_CHECK(std::memcmp(line.data(), Data, line.size()) == 0);

  TModbusBuffer again(codec.GetFrameCapacity());
  FUZZ_CHECK(codec.DecodeFrame(line.data(), again, length));
  FUZZ_CHECK(Contents(again) == expected.Frame);

  // One byte too little room: the documented failure, and nothing else.
  try {
    codec.EncodeFrame(buffer, line.data(), length - 1);
    Fail(__FILE__, __LINE__, "EncodeFrame wrote past its destination capacity");
  } catch (const EQuillonError& e) {
    FUZZ_CHECK(std::string(e.what()) == QuillonMessage(SFailedToEncodeFrame));
  }
  CheckBuffer(buffer);
}

// Longer than one read: decoding fails only when the contents could not fit the buffer.
void CheckOversized(TTransmissionMode Mode, const uint8_t* Data, size_t Size) {
  const TFrameCodec codec(Mode, cmMonitor);
  if (Size <= static_cast<size_t>(codec.GetInterimBufferSize()) || Size > 4096) return;
  TModbusBuffer buffer(codec.GetFrameCapacity());
  const auto count = static_cast<int32_t>(Size);
  const TExpected expected = ReferenceDecode(Mode, MinimumBytes(codec), Data, count);
  try {
    FUZZ_CHECK(codec.DecodeFrame(Data, buffer, count) == expected.Valid);
    FUZZ_CHECK(!expected.Framed || static_cast<int32_t>(expected.Frame.size()) <= buffer.GetCapacity());
  } catch (const EQuillonError& e) {
    FUZZ_CHECK(std::string(e.what()) == QuillonMessage(SFailedToDecodeFrame));
    FUZZ_CHECK(expected.Framed && static_cast<int32_t>(expected.Frame.size()) > buffer.GetCapacity());
  }
  CheckBuffer(buffer);
}

// A verdict is a length within the bytes; an RTU frame judged whole carries a correct CRC; a
// frame judged whole keeps its length however many bytes follow it.
void CheckCompletion(const uint8_t* Data, size_t Size) {
  using namespace quillon::detail;
  if (Size < 2) return;
  const uint8_t* bytes = Data + 1;
  const auto count = static_cast<int32_t>(std::min<size_t>(Size - 1, 1200));
  const int32_t queryLength = std::min<int32_t>(Data[0] & 0x3F, count);
  const bool echo = (Data[0] & 0x40) != 0;
  for (const TTransmissionMode mode : {tmRTU, tmASCII}) {
    for (const TExpectedFrame kind : {TExpectedFrame::Reply, TExpectedFrame::Request, TExpectedFrame::Either}) {
      const TFrameExpectation e{mode, kind, bytes, queryLength, echo};
      const int32_t whole = JudgeFrame(e, bytes, count);
      FUZZ_CHECK(whole >= FrameUnknown && whole <= count);
      if (whole <= 0) continue;
      // The monitor takes the shorter of a frame's two readings only once the bytes after it (or
      // the silence) rule the longer one out: cut shorter, it may still be under way, but it is
      // never another length.
      const bool waitsForLonger = mode == tmRTU && kind == TExpectedFrame::Either;
      const int32_t atItsEnd = JudgeFrame(e, bytes, whole);
      FUZZ_CHECK(atItsEnd == whole || (waitsForLonger && atItsEnd == FrameIncomplete));
      const int32_t between = whole + (count - whole) / 2;
      const int32_t atBetween = JudgeFrame(e, bytes, between);
      FUZZ_CHECK(atBetween == whole || (waitsForLonger && atBetween == FrameIncomplete));
      if (mode == tmRTU && !(kind == TExpectedFrame::Reply && echo)) {
        FUZZ_CHECK(whole >= 4);
        const uint16_t crc = ModbusCRC16(bytes, whole - 2);
        FUZZ_CHECK(crc == (bytes[whole - 2] | bytes[whole - 1] << 8));
      }
      if (mode == tmASCII) FUZZ_CHECK(bytes[whole - 2] == 0x0D && bytes[whole - 1] == 0x0A);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  CheckCompletion(Data, Size);
  for (const TTransmissionMode mode : {tmRTU, tmASCII}) {
    for (const TConnectionMode connMode : {cmClient, cmServer, cmMonitor}) CheckOne(mode, connMode, Data, Size);
    CheckOversized(mode, Data, Size);
  }
  return 0;
}
