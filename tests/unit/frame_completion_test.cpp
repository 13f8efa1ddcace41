// Judging, byte by byte, whether what a read holds is already a whole frame.
#include "frame_completion.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hex.h"

using namespace quillon;
using namespace quillon::detail;
using namespace quillon::test;

namespace {

int32_t Judge(const TFrameExpectation& E, const Bytes& Data) {
  return JudgeFrame(E, Data.data(), static_cast<int32_t>(Data.size()));
}

// Every proper prefix of Frame is under way, the whole of it is complete, and bytes after it
// do not change where it ends.
void ExpectCompleteOnlyAtItsEnd(const TFrameExpectation& E, const Bytes& Frame, const std::string& Name) {
  for (size_t n = 1; n < Frame.size(); ++n) {
    const Bytes prefix(Frame.begin(), Frame.begin() + static_cast<long>(n));
    EXPECT_EQ(Judge(E, prefix), FrameIncomplete) << Name << ": " << n << " bytes";
  }
  EXPECT_EQ(Judge(E, Frame), static_cast<int32_t>(Frame.size())) << Name;
  EXPECT_EQ(Judge(E, Frame + FromHex("01 03 00")), static_cast<int32_t>(Frame.size())) << Name << " + more";
}

struct TReplyCase {
  const char* Name;
  Bytes Query;
  Bytes Reply;
};

TEST(FrameCompletion, EveryReplyTheClientExpectsCompletesAtItsLastByte) {
  const TReplyCase cases[] = {
      {"read coils", WithCRC(FromHex("11 01 00 13 00 25")), WithCRC(FromHex("11 01 05 CD 6B B2 0E 1B"))},
      {"read discrete inputs", WithCRC(FromHex("11 02 00 C4 00 16")), WithCRC(FromHex("11 02 03 AC DB 35"))},
      {"read holding", WithCRC(FromHex("01 03 00 00 00 02")), WithCRC(FromHex("01 03 04 00 2A 00 2B"))},
      {"read input registers", WithCRC(FromHex("01 04 00 08 00 01")), WithCRC(FromHex("01 04 02 00 0A"))},
      {"write coil", WithCRC(FromHex("01 05 00 AC FF 00")), WithCRC(FromHex("01 05 00 AC FF 00"))},
      {"write register", WithCRC(FromHex("01 06 00 01 00 03")), WithCRC(FromHex("01 06 00 01 00 03"))},
      {"exception status", WithCRC(FromHex("01 07")), WithCRC(FromHex("01 07 6D"))},
      {"diagnostics", WithCRC(FromHex("01 08 00 00 A5 37")), WithCRC(FromHex("01 08 00 00 A5 37"))},
      {"write coils", WithCRC(FromHex("01 0F 00 13 00 0A 02 CD 01")), WithCRC(FromHex("01 0F 00 13 00 0A"))},
      {"write registers", WithCRC(FromHex("01 10 00 01 00 02 04 00 0A 01 02")), WithCRC(FromHex("01 10 00 01 00 02"))},
      {"server id", WithCRC(FromHex("01 11")), WithCRC(FromHex("01 11 03 2A FF 01"))},
      {"read file record", WithCRC(FromHex("01 14 07 06 00 04 00 01 00 01")),
       WithCRC(FromHex("01 14 04 03 06 12 34"))},
      {"write file record", WithCRC(FromHex("01 15 09 06 00 04 00 07 00 01 06 AF")),
       WithCRC(FromHex("01 15 09 06 00 04 00 07 00 01 06 AF"))},
      {"mask write", WithCRC(FromHex("01 16 00 04 00 F2 00 25")), WithCRC(FromHex("01 16 00 04 00 F2 00 25"))},
      {"read/write registers", WithCRC(FromHex("01 17 00 03 00 02 00 0E 00 01 02 00 FF")),
       WithCRC(FromHex("01 17 04 00 FE 0A CD"))},
      {"device identification", WithCRC(FromHex("01 2B 0E 01 00")),
       WithCRC(FromHex("01 2B 0E 01 81 00 00 02 00 02 41 42 01 01 43"))},
      {"device identification, more follows", WithCRC(FromHex("01 2B 0E 02 00")),
       WithCRC(FromHex("01 2B 0E 02 82 FF 03 01 02 00"))},
      {"device identification, no objects", WithCRC(FromHex("01 2B 0E 04 80")),
       WithCRC(FromHex("01 2B 0E 04 83 00 00 00"))},
      {"exception", WithCRC(FromHex("01 03 00 00 00 02")), WithCRC(FromHex("01 83 02"))},
      {"another server's reply", WithCRC(FromHex("01 03 00 00 00 02")), WithCRC(FromHex("07 03 02 00 01"))},
  };
  for (const TReplyCase& c : cases) {
    const TFrameExpectation plain{tmRTU, TExpectedFrame::Reply, c.Query.data(), static_cast<int32_t>(c.Query.size())};
    ExpectCompleteOnlyAtItsEnd(plain, c.Reply, c.Name);
    // With the line's echo, the query comes first and counts in.
    TFrameExpectation echoed = plain;
    echoed.Echo = true;
    ExpectCompleteOnlyAtItsEnd(echoed, c.Query + c.Reply, std::string(c.Name) + " after its echo");
  }
}

TEST(FrameCompletion, EveryRequestTheServerAnswersCompletesAtItsLastByte) {
  const Bytes requests[] = {
      WithCRC(FromHex("01 01 00 13 00 25")),          WithCRC(FromHex("01 02 00 C4 00 16")),
      WithCRC(FromHex("01 03 00 00 00 02")),          WithCRC(FromHex("01 04 00 08 00 01")),
      WithCRC(FromHex("01 05 00 AC FF 00")),          WithCRC(FromHex("01 06 00 01 00 03")),
      WithCRC(FromHex("01 07")),                      WithCRC(FromHex("01 08 00 00 A5 37")),
      WithCRC(FromHex("01 0F 00 13 00 0A 02 CD 01")), WithCRC(FromHex("00 10 00 01 00 02 04 00 0A 01 02")),
      WithCRC(FromHex("01 11")),                      WithCRC(FromHex("01 14 07 06 00 04 00 01 00 01")),
      WithCRC(FromHex("01 15 09 06 00 04 00 07 00 01 06 AF")),
      WithCRC(FromHex("01 16 00 04 00 F2 00 25")),    WithCRC(FromHex("01 17 00 03 00 02 00 0E 00 01 02 00 FF")),
      WithCRC(FromHex("01 2B 0E 01 00")),
  };
  const TFrameExpectation request{tmRTU, TExpectedFrame::Request};
  const TFrameExpectation either{tmRTU, TExpectedFrame::Either};
  for (const Bytes& r : requests) {
    ExpectCompleteOnlyAtItsEnd(request, r, "request " + ToHex(r));
    // The monitor takes it at once unless, read as a reply, it would be longer or its length is
    // still to come: then the next bytes or the silence after it decide.
    const int32_t size = static_cast<int32_t>(r.size());
    const int32_t asReply = RtuReplyLength(r.data(), size, 0, 0);
    const bool waits = asReply > size || asReply == FrameIncomplete;
    EXPECT_EQ(Judge(either, r), waits ? FrameIncomplete : size) << "monitor " << ToHex(r);
    if (asReply != FrameIncomplete) {
      EXPECT_EQ(Judge(either, r + Bytes(static_cast<size_t>(std::max(asReply, 0)), 0x55)), size)
          << "monitor, traffic after " << ToHex(r);
    }
  }
}

// A reply whose first eight bytes happen to end in a correct CRC, as a read request of that
// length would: the monitor must not split it there.
TEST(FrameCompletion, MonitorDoesNotSplitAFrameWithACorrectCrcAtTheShorterReading) {
  const TFrameExpectation either{tmRTU, TExpectedFrame::Either};
  const Bytes head = FromHex("01 03 14 00 0B 00");
  const Bytes reply = WithCRC(WithCRC(head) + Bytes(15, 0x21));  // 20 data bytes, byte count 0x14
  ASSERT_EQ(reply.size(), 25u);
  for (int32_t count = 8; count < 25; ++count)
    EXPECT_EQ(Judge(either, Bytes(reply.begin(), reply.begin() + count)), FrameIncomplete) << count << " bytes";
  EXPECT_EQ(Judge(either, reply), 25);
  // Had the 8 bytes been the whole frame, the silence after them, or the next frame, tells.
  EXPECT_EQ(Judge(either, WithCRC(head) + WithCRC(FromHex("01 03 02 00 2A")) + Bytes(12, 0)), 8);
}

TEST(FrameCompletion, MonitorSeparatesAQueryFromItsReplyBackToBack) {
  const TFrameExpectation either{tmRTU, TExpectedFrame::Either};
  const Bytes query = WithCRC(FromHex("01 03 00 00 00 01"));
  const Bytes reply = WithCRC(FromHex("01 03 02 00 2A"));
  EXPECT_EQ(Judge(either, query + reply), 8);
  EXPECT_EQ(Judge(either, reply + query), 7);
  const Bytes writeQuery = WithCRC(FromHex("01 10 00 01 00 02 04 00 0A 01 02"));
  const Bytes writeReply = WithCRC(FromHex("01 10 00 01 00 02"));
  EXPECT_EQ(Judge(either, writeQuery + writeReply), 13);
  // Read as a request, the reply's CRC would be a byte count: the turn of the line (a reply
  // after a query) settles it at once; not knowing it, the bytes or the silence to come do.
  const TFrameExpectation afterQuery{tmRTU, TExpectedFrame::Either, nullptr, 0, false, TExpectedFrame::Reply};
  EXPECT_EQ(Judge(afterQuery, writeReply + writeQuery), 8);
  EXPECT_EQ(Judge(either, writeReply + writeQuery), FrameIncomplete);
  // A device identification request read as a reply takes its object count from the reply
  // behind it: the turn of the line settles it too.
  const TFrameExpectation afterReply{tmRTU, TExpectedFrame::Either, nullptr, 0, false, TExpectedFrame::Request};
  const Bytes idQuery = WithCRC(FromHex("01 2B 0E 01 00"));
  const Bytes idReply = WithCRC(FromHex("01 2B 0E 01 81 00 00 01 00 02 41 42"));
  EXPECT_EQ(Judge(afterReply, idQuery + idReply), 7);
  EXPECT_EQ(Judge(afterQuery, idReply + idQuery), 14);
  EXPECT_EQ(Judge(either, idReply + idQuery), 14);
}

TEST(FrameCompletion, SilenceDecidesWhatNoRuleCovers) {
  const Bytes query = WithCRC(FromHex("01 03 00 00 00 01"));
  const TFrameExpectation reply{tmRTU, TExpectedFrame::Reply, query.data(), 8};
  const TFrameExpectation request{tmRTU, TExpectedFrame::Request};
  const TFrameExpectation either{tmRTU, TExpectedFrame::Either};
  struct Row {
    const char* Name;
    TFrameExpectation E;
    Bytes Data;
  } rows[] = {
      {"unknown command", reply, WithCRC(FromHex("01 41 0E 01 00"))},
      {"unknown request", request, WithCRC(FromHex("01 41 0E 01 00"))},
      {"other encapsulated interface", reply, WithCRC(FromHex("01 2B 0D 01 00"))},
      {"other encapsulated request", request, WithCRC(FromHex("01 2B 0D 01 00"))},
      {"bad CRC at the predicted length", reply, FromHex("01 03 02 00 2A 00 00")},
      {"bad CRC, bytes past it", request, FromHex("01 03 00 00 00 01 00 00 55 55")},
      {"exception as a request", request, WithCRC(FromHex("01 83 02"))},
      {"neither length fits", either, FromHex("01 03 00 00 00 01 00 00 55")},
  };
  for (const Row& r : rows) EXPECT_EQ(Judge(r.E, r.Data), FrameUnknown) << r.Name;
  // A length byte still to come, or a CRC the next bytes may still make right, is waited for.
  EXPECT_EQ(Judge(request, FromHex("01 10 00 01 00 02")), FrameIncomplete);
  EXPECT_EQ(Judge(either, FromHex("01 03 02 00 2A 00 00")), FrameIncomplete);  // may be a query
}

TEST(FrameCompletion, AsciiFramesEndAtCrLf) {
  const TFrameExpectation either{tmASCII, TExpectedFrame::Either};
  const Bytes frame = FromHex("3A 30 31 30 33 30 32 30 30 32 41 44 30 0D 0A");  // ":0103 02002AD0\r\n"
  ExpectCompleteOnlyAtItsEnd(either, frame, "ascii");
  EXPECT_EQ(Judge(either, FromHex("30 31 0D")), FrameUnknown);  // no colon: noise
  EXPECT_EQ(Judge(either, FromHex("30 31 0D 0A")), 4);          // ends like a frame: decoding judges it
  // The echo of an ASCII query, then the reply.
  const Bytes query = FromHex("3A 30 31 30 37 46 38 0D 0A");
  const TFrameExpectation echoed{tmASCII, TExpectedFrame::Reply, query.data(), 9, true};
  EXPECT_EQ(Judge(echoed, query), FrameIncomplete);
  EXPECT_EQ(Judge(echoed, query + frame), 24);
}

TEST(FrameCompletion, EchoThatDiffersIsNoEcho) {
  const Bytes query = WithCRC(FromHex("01 03 00 00 00 01"));
  const TFrameExpectation echoed{tmRTU, TExpectedFrame::Reply, query.data(), 8, true};
  const Bytes reply = WithCRC(FromHex("01 03 02 00 2A"));
  EXPECT_EQ(Judge(echoed, reply), 7);  // the line did not echo after all
  EXPECT_EQ(Judge(echoed, FromHex("01 03")), FrameIncomplete);
}

}  // namespace

// The size a decoded frame must have: RTU (2 bytes of CRC) and ASCII (1 byte of LRC) alike.
TEST(FrameCompletion, DecodedFramesHaveTheLengthTheirCommandGives) {
  const struct {
    const char* Name;
    Bytes Frame;  // address to the last data byte; the check is added by size
    bool Reply;
    int32_t Rtu;  // the size it must have with a CRC, or FrameUnknown
  } cases[] = {
      {"read reply by byte count", FromHex("01 03 02 00 2A"), true, 7},
      {"read reply with a byte too many", FromHex("01 03 02 00 2A 00"), true, 7},
      {"exception reply, fixed", FromHex("01 83 02 00"), true, 5},
      {"write single reply, fixed", FromHex("01 06 00 01 00 09"), true, 8},
      {"reply short of its byte count", FromHex("01 03 04 00 2A"), true, 9},
      {"return query data echoes any amount", FromHex("01 08 00 00 12 34 56 78"), true, FrameUnknown},
      {"command without a rule", FromHex("01 41 01 02 03"), true, FrameUnknown},
      {"read request, fixed", FromHex("01 03 00 00 00 01 00"), false, 8},
      {"write multiple request by byte count", FromHex("01 10 00 00 00 01 02 00 05"), false, 11},
      {"return query data request", FromHex("01 08 00 00 12 34 56 78"), false, FrameUnknown},
  };
  for (const auto& c : cases)
    for (const int32_t check : {2, 1}) {
      const Bytes frame = c.Frame + Bytes(static_cast<size_t>(check), 0);
      const auto size = static_cast<int32_t>(frame.size());
      const int32_t due = c.Reply ? DecodedReplyLength(frame.data(), size, check, 0x03, 6 + check)
                                  : DecodedRequestLength(frame.data(), size, check);
      EXPECT_EQ(due, c.Rtu > 0 ? c.Rtu - 2 + check : c.Rtu) << c.Name << ", check of " << check;
    }
}
