// `quillon id --device` against a scripted server on a pseudo-terminal: a chain of Read Device
// Identification requests ends, with an error when the server's replies would never end it or
// send objects that were not asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"
#include "pty_pair.h"
#include "quillon_cli.h"

namespace quillon::test {
namespace {

struct TChainCase {
  const char* Name;
  std::vector<std::string> Args;     // after "id --device"
  std::vector<std::string> Replies;  // after "01 2B 0E", one per request; the last one repeats
  size_t Requests;                   // how many the program sends in all
  int Status;
  std::string Expected;  // a line of standard output (status 0) or part of the error
};

// Access (01 basic, 02 regular, 03 extended, 04 individual), conformity level, more follows,
// next object, count, then the objects as a reply carries them: "00 01 41" is object 0, one byte, "A".
const TChainCase kChains[] = {
    {"a chain of two parts", {"regular"}, {"02 82 FF 02 02 00 01 41 01 01 42", "02 82 00 00 01 02 01 43"}, 2, 0,
     "revision: C"},
    {"next object pointing back", {"regular"}, {"02 82 FF 00 01 00 01 41"}, 1, 1,
     "the server's next object 0x00 does not follow object 0x00"},
    {"next object where the last request started, with no objects",
     {"extended"},
     {"03 83 FF 02 02 00 01 41 01 01 42", "03 83 FF 02 00"},
     2,
     1,
     "the server's next object 0x02 does not follow object 0x02"},
    {"an object sent again", {"regular", "--object", "1"}, {"02 82 FF 01 01 00 01 41"}, 2, 1,
     "the server sent object 0x00 again"},
    {"an extended object in a basic reply", {"basic"}, {"01 81 00 00 02 00 01 41 80 01 42"}, 1, 1,
     "the server sent object 0x80, outside the basic objects (0x00-0x02)"},
    {"another object than the one asked for", {"individual", "--object", "1"}, {"04 82 00 00 01 02 01 43"}, 1, 1,
     "the server sent object 0x02 for object 0x01"},
};

TEST(DeviceIdChain, EndsOnEveryReplyChain) {
  for (const TChainCase& c : kChains) {
    SCOPED_TRACE(c.Name);
    TPtyPair line;
    std::vector<std::string> argv{QUILLON_CLI, "id", "--device"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    argv.insert(argv.end(), {"--port", line.SlavePath(), "--timeout", "2000", "--retries", "1"});
    TChildProcess child(argv);
    for (size_t n = 0; n < c.Requests; ++n) {
      const Bytes request = line.ReadMaster(7, std::chrono::milliseconds(kCliBoundMs));
      ASSERT_EQ(request.size(), 7u) << "request " << n << "\n" << child.Transcript();
      EXPECT_EQ(ToHex(Bytes(request.begin(), request.begin() + 3)), "01 2B 0E");
      line.WriteMaster(WithCRC(FromHex("01 2B 0E " + c.Replies[std::min(n, c.Replies.size() - 1)])));
    }
    const auto status = child.Wait(kCliBoundMs);
    ASSERT_TRUE(status) << child.Transcript();
    EXPECT_EQ(*status, c.Status) << child.Transcript();
    EXPECT_TRUE(line.ReadMaster(1, std::chrono::milliseconds(0)).empty()) << "a request more than expected";
    const std::string where = c.Status == 0 ? child.Transcript() : child.Stderr();
    EXPECT_NE(where.find(c.Expected), std::string::npos) << child.Transcript();
  }
}

}  // namespace
}  // namespace quillon::test
