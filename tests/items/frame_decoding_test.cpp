// Captured frames in words: queries told from replies by their lengths, and by the line's turn
// where a length fits both.
#include "frame_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::items {
namespace {

// Feeds tables of frames to the decoder and compares the text and kind it gives for each one. A
// sequence is the unit of a test because decoding depends on what came before: a reply is
// described with the start and count of its query, and a length that fits both directions is
// settled by the turn. Reordering or removing a frame can therefore change the expected text of
// the frames after it.
struct TFrame {
  uint8_t Server;
  uint8_t Command;
  std::vector<uint8_t> Data;
  std::string Text;
};

// Each sequence runs through one decoder, in order.
struct TSequence {
  // Becomes the suffix of the test's name, so it must be unique and made of characters GoogleTest
  // accepts there, without spaces.
  const char* Name;
  std::vector<TFrame> Frames;
};

// Coil values unpack from the lowest bit up: in AmbiguousCoilReply the byte 05 gives 1 0 1 0 0 0 0
// 0, 00 gives eight zeros, and of 08 just four bits are shown, 0 0 0 1, as the query asked for 20.
// Command 0x83 is command 3 with the high bit set, which marks an exception.
const TSequence kSequences[] = {
    {"ReadAndItsReply",
     {{1, 3, {0x00, 0x0A, 0x00, 0x02}, "Query to server 1: Read Holding Registers, start 10, count 2"},
      {1, 3, {0x04, 0x00, 0x01, 0xFF, 0xFF}, "Reply from server 1: Read Holding Registers, 2 values from 10: 1 65535"}}},
    // Four data bytes whose first is 3 fit a coil query and a 3-byte coil reply: the turn decides.
    {"AmbiguousCoilReply",
     {{2, 1, {0x00, 0x00, 0x00, 0x14}, "Query to server 2: Read Coils, start 0, count 20"},
      {2, 1, {0x03, 0x05, 0x00, 0x08}, "Reply from server 2: Read Coils, 20 values from 0: 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"},
      {2, 1, {0x00, 0x00, 0x00, 0x14}, "Query to server 2: Read Coils, start 0, count 20"}}},
    {"SingleWriteEchoed",
     {{1, 6, {0x00, 0x02, 0x00, 0x09}, "Query to server 1: Write Single Register, address 2, value 9"},
      {1, 6, {0x00, 0x02, 0x00, 0x09}, "Reply from server 1: Write Single Register, address 2, value 9"},
      {1, 5, {0x00, 0x01, 0xFF, 0x00}, "Query to server 1: Write Single Coil, address 1, value ON"}}},
    {"MultipleWrite",
     {{1, 16, {0x00, 0x05, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x08},
       "Query to server 1: Write Multiple Registers, start 5, count 2, values 7 8"},
      {1, 16, {0x00, 0x05, 0x00, 0x02}, "Reply from server 1: Write Multiple Registers, start 5, count 2"}}},
    {"ExceptionAndBroadcast",
     {{17, 0x83, {0x02}, "Reply from server 17: Read Holding Registers, exception 2"},
      {0, 6, {0x00, 0x01, 0x00, 0x03}, "Broadcast query: Write Single Register, address 1, value 3"},
      {0, 6, {0x00, 0x01, 0x00, 0x04}, "Broadcast query: Write Single Register, address 1, value 4"}}},
    {"UnknownCommandAndBadLength",
     {{1, 0x41, {0x00}, "Query to server 1: Uknown command, data 00"},
      {1, 0x41, {}, "Reply from server 1: Uknown command, no data"},
      {1, 3, {0x00, 0x00, 0x00}, "Frame of server 1 (neither a query nor a reply): Read Holding Registers, data 00 00 00"}}},
};

class FrameDecodingTest : public ::testing::TestWithParam<TSequence> {};

TEST_P(FrameDecodingTest, DescribesEachFrame) {
  // One decoder serves the whole sequence and a new one each test, so no query carries over
  // between sequences.
  TFrameDecoder decoder;
  for (const TFrame& f : GetParam().Frames) {
    const TDecodedFrame decoded = decoder.Decode(f.Server, f.Command, f.Data.data(), f.Data.size());
    EXPECT_EQ(decoded.Text, f.Text);
    // The expected kind comes from how the expected text begins, which spares the table a column.
    // A text starting with neither Query, Broadcast nor Reply, such as "Frame of server 1", means
    // Unknown.
    const TFrameKind kind = f.Text.rfind("Query", 0) == 0 || f.Text.rfind("Broadcast", 0) == 0 ? TFrameKind::Query
                            : f.Text.rfind("Reply", 0) == 0                                     ? TFrameKind::Reply
                                                                                                : TFrameKind::Unknown;
    EXPECT_EQ(decoded.Kind, kind) << f.Text;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, FrameDecodingTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<TSequence>& Info) { return Info.param.Name; });

}  // namespace
}  // namespace quillon::items
