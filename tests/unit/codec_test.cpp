#include "quillon/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillon/messages.h"
#include "quillon/transaction.h"

using namespace quillon;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const TFrameCodec& codec, const TModbusBuffer& b) {
  // 600 bytes exceed the largest encoded frame, 513 characters in ASCII, so the encoder's overflow
  // error cannot occur here; the result is then cut to the length it returned.
  Bytes out(600);
  out.resize(static_cast<size_t>(codec.EncodeFrame(b, out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

void BuildReadQuery(const TFrameCodec& codec, TModbusBuffer& b) {
  for (uint8_t v : {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}) b.PutByte(v);
  // The check depends on the codec: two CRC bytes make the query 8 bytes long in RTU, one LRC byte
  // makes it 7 in ASCII.
  codec.EmitErrorCheck(b);
}

}  // namespace

TEST(Codec, SizeTables) {
  struct Row {
    TTransmissionMode tm;
    TConnectionMode cm;
    int errorCheck, capacity, interim, minReply, minQuery, minFrame;
  };
  // The shortest query is address, command and check: 1 + 1 + 2 = 4 in RTU, 3 in ASCII. The
  // shortest reply has one byte more. A client receives replies and so takes the reply minimum as
  // its frame minimum, while servers and monitors take the query minimum. The ASCII interim size
  // is two characters for each of 255 bytes plus colon, CR and LF: 513.
  const Row rows[] = {
      {tmRTU, cmClient, 2, 256, 256, 5, 4, 5},   {tmRTU, cmServer, 2, 256, 256, 5, 4, 4},
      {tmRTU, cmMonitor, 2, 256, 256, 5, 4, 4},  {tmASCII, cmClient, 1, 255, 513, 4, 3, 4},
      {tmASCII, cmServer, 1, 255, 513, 4, 3, 3}, {tmASCII, cmMonitor, 1, 255, 513, 4, 3, 3},
  };
  for (const auto& r : rows) {
    TFrameCodec c(r.tm, r.cm);
    SCOPED_TRACE(testing::Message() << r.tm << "/" << r.cm);
    EXPECT_EQ(c.GetHeaderSize(), 1);
    EXPECT_EQ(c.GetErrorCheckSize(), r.errorCheck);
    EXPECT_EQ(c.GetFrameCapacity(), r.capacity);
    EXPECT_EQ(c.GetInterimBufferSize(), r.interim);
    EXPECT_EQ(c.GetMinimumReplySize(), r.minReply);
    EXPECT_EQ(c.GetMinimumQuerySize(), r.minQuery);
    EXPECT_EQ(c.GetMinimumFrameSize(), r.minFrame);
  }
}

TEST(Codec, RtuQueryEncodesToItsBytes) {
  TFrameCodec codec(tmRTU);
  TModbusBuffer b(256);
  BuildReadQuery(codec, b);
  EXPECT_EQ(Encode(codec, b), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST(Codec, RtuDecodeChecksEveryByte) {
  TFrameCodec codec(tmRTU, cmClient);
  const Bytes reply{0x01, 0x03, 0x02, 0x00, 0x0A, 0x38, 0x43};
  TModbusBuffer b(256);
  EXPECT_TRUE(codec.DecodeFrame(reply.data(), b, 7));
  EXPECT_EQ(b.GetSize(), 7);
  // Seven bytes less the two of the CRC.
  EXPECT_EQ(b.GetPosition(), 5);  // left on the error check
  for (size_t i = 0; i < reply.size(); ++i) {
    Bytes bad = reply;
    // One flipped bit in any position, the CRC bytes included, must be caught; a CRC detects every
    // single-bit error.
    bad[i] ^= 0x10;
    EXPECT_FALSE(codec.DecodeFrame(bad.data(), b, 7)) << "byte " << i;
    EXPECT_EQ(b.GetSize(), 7);  // rejected by the check: the bytes stay
  }
}

TEST(Codec, RtuMinimumSizeDependsOnConnectionMode) {
  TModbusBuffer q(256);
  // Address, command and CRC make 4 bytes, a complete query without data. The check is right, so
  // only the client's minimum of 5 can reject it.
  q.PutByte(0x01);
  q.PutByte(0x07);
  TFrameCodec(tmRTU).EmitErrorCheck(q);
  const uint8_t* frame = q.GetStartPtr();
  TModbusBuffer b(256);
  EXPECT_FALSE(TFrameCodec(tmRTU, cmClient).DecodeFrame(frame, b, 4));
  EXPECT_TRUE(TFrameCodec(tmRTU, cmServer).DecodeFrame(frame, b, 4));
  EXPECT_TRUE(TFrameCodec(tmRTU, cmMonitor).DecodeFrame(frame, b, 4));
}

TEST(Codec, AsciiRoundTripOfKnownQuery) {
  TFrameCodec codec(tmASCII, cmServer);
  TModbusBuffer b(255);
  BuildReadQuery(codec, b);
  EXPECT_EQ(b.GetSize(), 7);
  EXPECT_EQ(b.GetStartPtr()[6], 0xFB);
  const Bytes line = Encode(codec, b);
  // Seven bytes become 14 hex digits, and colon, CR and LF bring the line to 17 characters.
  EXPECT_EQ(line, Ascii(":010300000001FB\r\n"));
  TModbusBuffer back(255);
  EXPECT_TRUE(codec.DecodeFrame(line.data(), back, static_cast<int32_t>(line.size())));
  EXPECT_EQ(Bytes(back.GetStartPtr(), back.GetStartPtr() + back.GetSize()),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}));
  EXPECT_EQ(back.GetPosition(), 6);
}

TEST(Codec, AsciiFramingRejections) {
  TFrameCodec client(tmASCII, cmClient);
  // Each text breaks one rule. The first has a correct LRC but carries 3 bytes where a client
  // needs 4. A well-formed line has an odd length, two digits a byte plus three framing
  // characters, so the extra LF makes 18 and fails. The intact line is decoded after the loop to
  // show that the base text itself is good.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"too short for a client", ":0107F8\r\n"},
      {"even count", ":01030000000AF2\r\n\n"},
      {"no colon", "#01030000000AF2\r\n"},
      {"LF CR", ":01030000000AF2\n\r"},
  };
  for (const auto& c : cases) {
    TModbusBuffer b(255);
    b.PutByte(0x55);  // stale contents must not survive a framing rejection
    const Bytes line = Ascii(c.text);
    EXPECT_FALSE(client.DecodeFrame(line.data(), b, static_cast<int32_t>(line.size()))) << c.name;
    EXPECT_EQ(b.GetSize(), 0) << c.name;
  }
  const Bytes ok = Ascii(":01030000000AF2\r\n");
  TModbusBuffer b(255);
  EXPECT_TRUE(client.DecodeFrame(ok.data(), b, static_cast<int32_t>(ok.size())));
}

TEST(Codec, AsciiCharactersConvertByArithmeticNotValidation) {
  // Lower-case pairs are not rejected: "0a" gives 0x2A, "fb" happens to give 0xFB, and the
  // LRC then judges the bytes so converted (0xD8 is right for 2A 03 FB).
  struct TCase {
    const char* Line;
    uint8_t Lrc;
    bool Valid;
  };
  const TCase cases[] = {{":0a03fbd8\r\n", 0xD8, true}, {":0a03fb00\r\n", 0x00, false}};
  TFrameCodec codec(tmASCII, cmServer);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TModbusBuffer b(255);
    const Bytes line = Ascii(c.Line);
    EXPECT_EQ(codec.DecodeFrame(line.data(), b, static_cast<int32_t>(line.size())), c.Valid);
    ASSERT_EQ(b.GetSize(), 4);
    EXPECT_EQ(b.GetStartPtr()[0], 0x2A);
    EXPECT_EQ(b.GetStartPtr()[1], 0x03);
    EXPECT_EQ(b.GetStartPtr()[2], 0xFB);
    EXPECT_EQ(b.GetStartPtr()[3], c.Lrc);
  }
}

TEST(Codec, EmptyBufferEncodesToNothing) {
  TModbusBuffer b(256);
  uint8_t dest[8];
  EXPECT_EQ(TFrameCodec(tmRTU).EncodeFrame(b, dest, 8), 0);
  EXPECT_EQ(TFrameCodec(tmASCII).EncodeFrame(b, dest, 8), 0);
}

TEST(Codec, OverflowsRaiseTheCodecErrors) {
  TModbusBuffer b(256);
  for (int i = 0; i < 10; ++i) b.PutByte(1);
  uint8_t dest[32];
  try {
    // Ten bytes go out unchanged in RTU, so room for 9 is one short.
    TFrameCodec(tmRTU).EncodeFrame(b, dest, 9);
    FAIL();
  } catch (const EQuillonError& e) {
    EXPECT_STREQ(e.what(), "Failed to encode frame");
  }
  // ASCII needs 2 * 10 + 3 = 23 characters: 22 must fail and 23 must just fit.
  EXPECT_THROW(TFrameCodec(tmASCII).EncodeFrame(b, dest, 22), EQuillonError);
  EXPECT_EQ(TFrameCodec(tmASCII).EncodeFrame(b, dest, 23), 23);

  Bytes big(300, 0x11);
  TModbusBuffer small(256);
  try {
    // One byte more than the buffer's capacity of 256. The source holds 300, so the read itself
    // stays within bounds.
    TFrameCodec(tmRTU).DecodeFrame(big.data(), small, 257);
    FAIL();
  } catch (const EQuillonError& e) {
    EXPECT_STREQ(e.what(), "Failed to decode frame");
  }
}

TEST(Codec, FrameAddressAndCommand) {
  TModbusBuffer b(256);
  for (uint8_t v : {0x11, 0x10, 0x00}) b.PutByte(v);
  // Both getters move the cursor to the byte they read, 1 for the command and 0 for the address,
  // so a caller that needs its old position has to restore it.
  EXPECT_EQ(TFrameCodec::GetFrameCommand(b), 0x10);
  EXPECT_EQ(b.GetPosition(), 1);
  EXPECT_EQ(TFrameCodec::GetFrameAddress(b), 0x11);
  EXPECT_EQ(b.GetPosition(), 0);
}

TEST(Codec, RandomFramesRoundTripInBothModes) {
  // The fixed seed repeats the same frames on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (TTransmissionMode tm : {tmRTU, tmASCII}) {
    // Monitor mode has the lower minimum, so the shortest frames generated below are accepted too.
    TFrameCodec codec(tm, cmMonitor);
    for (int round = 0; round < 500; ++round) {
      TModbusTransaction t(static_cast<uint32_t>(codec.GetFrameCapacity()));
      TModbusBuffer& q = t.GetQueryBuffer();
      // Gives 2 to 254 bytes in both modes. With the check added, the range runs from the shortest
      // query to a completely full buffer: 254 + 2 = 256 in RTU, 254 + 1 = 255 in ASCII.
      const int dataBytes = 2 + static_cast<int>(rng() % (codec.GetFrameCapacity() - codec.GetErrorCheckSize() - 1));
      for (int i = 0; i < dataBytes; ++i) q.PutByte(static_cast<uint8_t>(rng()));
      codec.EmitErrorCheck(q);
      // Exactly the size the codec states, so the longest frames also prove that
      // GetInterimBufferSize is large enough.
      Bytes line(static_cast<size_t>(codec.GetInterimBufferSize()));
      const int32_t n = codec.EncodeFrame(q, line.data(), static_cast<int32_t>(line.size()));
      TModbusBuffer& r = t.GetReplyBuffer();
      ASSERT_TRUE(codec.DecodeFrame(line.data(), r, n));
      ASSERT_EQ(r.GetSize(), q.GetSize());
      ASSERT_EQ(0, memcmp(r.GetStartPtr(), q.GetStartPtr(), static_cast<size_t>(q.GetSize())));
    }
  }
}
