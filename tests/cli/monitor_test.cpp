// `quillon monitor` on a pseudo-terminal: frames written into the line come out as the
// inspection lines of the transaction log, time-stamped.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "quillon_cli.h"

namespace quillon::test {
namespace {

// What follows the "HH:MM:SS.mmm " time stamp of a log line.
std::string Text(const std::string& Line) { return Line.size() > 13 ? Line.substr(13) : std::string(); }

// "HH:MM:SS.mmm " (digits where the pattern has 9).
bool IsTimeStamp(const std::string& Text) {
  // Its 13 characters are the same 13 that the function above cuts off, so the two must change
  // together.
  const std::string pattern = "99:99:99.999 ";
  // Comparing the sizes first keeps both indexes in range below, and makes a line cut shorter than
  // a stamp fail instead of being read past its end.
  if (Text.size() != pattern.size()) return false;
  // The cast is needed because std::isdigit is undefined for a negative char, which a garbled byte
  // could be.
  for (size_t i = 0; i < Text.size(); ++i)
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(Text[i])) : Text[i] != pattern[i]) return false;
  return true;
}

// Name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The last entry of Lines is empty: the monitor closes each inspection with a line
// that holds nothing but a stamp.
struct TCaptureCase {
  const char* Name;
  const char* Mode;
  std::vector<uint8_t> Frame;
  std::vector<std::string> Lines;  // RECV line and the six inspection lines, without stamps
};

class MonitorTest : public ::testing::TestWithParam<TCaptureCase> {};

// The same frame goes in twice, so anything left over from the first decoding would spoil the
// second.
TEST_P(MonitorTest, PrintsEachCapturedFrameInspected) {
  const TCaptureCase& c = GetParam();
  TPtyPair line;
  auto monitor = StartQuillon({"monitor", "--port", line.SlavePath(), "--mode", c.Mode});
  // Each frame waits for the previous one's last line: frames stay apart on the line.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    line.WriteMaster(c.Frame);
    // Lines are taken strictly in turn, so an extra or a lost line shows up as a mismatch at that
    // place.
    for (const std::string& expected : c.Lines) {
      const auto got = monitor->ReadLine(kCliBoundMs);
      // Must be an ASSERT, since the lines below dereference the result.
      ASSERT_TRUE(got) << monitor->Transcript();
      EXPECT_TRUE(IsTimeStamp(got->substr(0, 13))) << *got;
      EXPECT_EQ(Text(*got), expected);
    }
  }
  EXPECT_EQ(monitor->Stop(), 0) << monitor->Transcript();
}

// Command data leaves out address, command and checksum. In the exception reply $83 is $03 with
// the top bit set, so the last line can still name command 3. In the ASCII frame the bytes before
// the checksum add up to 14 hex, whose two's complement is EC; the coil byte 01 is read from its
// lowest bit, giving 1 0.
const TCaptureCase kCaptures[] = {
    {"RtuRequest",
     "rtu",
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
     {"[<--------] RECV: 01 03 00 00 00 0A C5 CD ", "Inspecting captured frame:", "Server address = 1",
      "Command code = $03 (Read Holding Registers)", "Command data = 00 00 00 0A ",
      "Query to server 1: Read Holding Registers, start 0, count 10", ""}},
    {"RtuExceptionReply",
     "rtu",
     {0x11, 0x83, 0x02, 0xC1, 0x34},
     {"[<--------] RECV: 11 83 02 C1 34 ", "Inspecting captured frame:", "Server address = 17",
      "Command code = $83 (Uknown command)", "Command data = 02 ",
      "Reply from server 17: Read Holding Registers, exception 2", ""}},
    {"AsciiWriteMultipleCoils",
     "ascii",
     {':', '0', '1', '0', 'F', '0', '0', '0', '0', '0', '0', '0', '2', '0', '1', '0', '1', 'E', 'C', '\r', '\n'},
     {"[<--------] RECV: 3A 30 31 30 46 30 30 30 30 30 30 30 32 30 31 30 31 45 43 0D 0A ", "Inspecting captured frame:",
      "Server address = 1", "Command code = $0F (Write Multiple Coils)", "Command data = 00 00 00 02 01 01 ",
      "Query to server 1: Write Multiple Coils, start 0, count 2, values 1 0", ""}},
};

INSTANTIATE_TEST_SUITE_P(Frames, MonitorTest, ::testing::ValuesIn(kCaptures),
                         [](const ::testing::TestParamInfo<TCaptureCase>& Info) { return Info.param.Name; });

TEST(MonitorJson, GivesOneObjectPerFrame) {
  TPtyPair line;
  auto monitor = StartQuillon({"monitor", "--port", line.SlavePath(), "--json"});
  line.WriteMaster({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD});
  // Waits for the frame event, passing over whatever else is printed before it.
  const auto frame = monitor->WaitForLineContaining(R"("event":"frame")", kCliBoundMs);
  ASSERT_TRUE(frame) << monitor->Transcript();
  EXPECT_NE(frame->find(R"("server":1,"command":3,"name":"Read Holding Registers","data":"00 00 00 0A","kind":"query")"),
            std::string::npos)
      << *frame;
}

}  // namespace
}  // namespace quillon::test
