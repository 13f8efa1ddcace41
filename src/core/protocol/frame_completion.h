// Early frame completion: deciding from the bytes read so far whether they already hold a whole
// frame, so that a read can end at the frame's last byte instead of waiting out the silence
// after it. Pure functions, private to the core.
#pragma once

#include <cstdint>

#include "quillon/types.h"
#include "frame_judge.h"

namespace quillon::detail {

// How long a read waits, past the silent interval, for the rest of a frame whose start it has.
// USB serial adapters hand their bytes over in batches up to 16 ms apart, and a busy host may
// miss a batch or two; 50 ms bridges three batch periods, yet a truncated frame is still given
// up promptly. Never more than the receive time-out.
constexpr uint32_t EarlyCompletionGraceMs = 50;

// What kind of frame the reader expects.
enum class TExpectedFrame { Reply, Request, Either };

struct TFrameExpectation {
  TTransmissionMode Mode = tmRTU;
  TExpectedFrame Kind = TExpectedFrame::Either;
  // Reply only: the query being answered, as it went on the line. Its command decides the
  // reply's length (0x15 replies with the query itself); with Echo the line repeats it first.
  const uint8_t* Query = nullptr;
  int32_t QueryLength = 0;
  bool Echo = false;
  // Either only: what the line's alternation of queries and replies makes the next frame
  // (Request or Reply); Either when that is not known.
  TExpectedFrame Next = TExpectedFrame::Either;
};

// The verdicts besides a length.
constexpr int32_t FrameIncomplete = 0;  // a frame is under way: more bytes are due
constexpr int32_t FrameUnknown = -1;    // nothing can be predicted: silence decides

// The length of the whole frame at the start of Data (an echo of the query included), or one of
// the two verdicts. An RTU frame counts as whole only with a correct CRC at the predicted length.
int32_t JudgeFrame(const TFrameExpectation& Expectation, const uint8_t* Data, int32_t Count);

// RTU lengths by command code, from the bytes so far: the length, FrameIncomplete when the
// byte that gives it has not arrived yet, FrameUnknown for a command without a rule.
int32_t RtuRequestLength(const uint8_t* Data, int32_t Count);
int32_t RtuReplyLength(const uint8_t* Data, int32_t Count, uint8_t QueryCommand, int32_t QueryLength);

// The same rules for a decoded frame of Size bytes, CheckSize of them its error check: the size
// it must have, FrameIncomplete when it is too short to tell, FrameUnknown for a command without
// a rule (and for Return Query Data, which echoes any amount). A frame with bytes after its end
// can pass its check by chance; after an RTU CRC a single 0x00 always does.
int32_t DecodedRequestLength(const uint8_t* Frame, int32_t Size, int32_t CheckSize);
int32_t DecodedReplyLength(const uint8_t* Frame, int32_t Size, int32_t CheckSize, uint8_t QueryCommand,
                           int32_t QuerySize);

// The judge a serial device read consults.
class TFrameCompletionJudge final : public TFrameJudge {
 public:
  explicit TFrameCompletionJudge(const TFrameExpectation& Expectation) : FExpectation(Expectation) {}
  int32_t Judge(const uint8_t* Data, int32_t Count) const override {
    return JudgeFrame(FExpectation, Data, Count);
  }

 private:
  TFrameExpectation FExpectation;
};

}  // namespace quillon::detail
