// The paced virtual line: what arrives at each end, no earlier than a real line would deliver
// it, and the log it keeps. Timing is checked only from below, from the line's own time stamps,
// so a busy machine can make these slower but not wrong.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "paced_line.h"
#include "pty_pair.h"

using namespace std::chrono_literals;

namespace quillon::paced {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kBound = 10s;

int MsLeft(TClock::time_point Deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// A program's own open of one end, as a serial port.
class TUser {
 public:
  explicit TUser(const std::string& Path) : FFd(open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (FFd < 0) throw std::system_error(errno, std::generic_category(), "open " + Path);
  }
  ~TUser() { close(FFd); }
  TUser(const TUser&) = delete;
  TUser& operator=(const TUser&) = delete;

  void Write(const Bytes& Data) {
    const auto deadline = TClock::now() + kBound;
    for (size_t done = 0; done < Data.size();) {
      const ssize_t n = write(FFd, Data.data() + done, Data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << std::strerror(errno);
      pollfd fd{FFd, POLLOUT, 0};
      ASSERT_GT(poll(&fd, 1, MsLeft(deadline)), 0) << "the line takes nothing";
    }
  }

  // Until Count bytes are in or the bound has passed.
  Bytes Read(size_t Count) {
    const auto deadline = TClock::now() + kBound;
    Bytes data;
    uint8_t chunk[4096];
    while (data.size() < Count) {
      pollfd fd{FFd, POLLIN, 0};
      const int rc = poll(&fd, 1, MsLeft(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      const ssize_t n = read(FFd, chunk, std::min(sizeof chunk, Count - data.size()));
      if (n > 0) data.insert(data.end(), chunk, chunk + n);
    }
    return data;
  }

  bool HasInput() const {
    pollfd fd{FFd, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

 private:
  int FFd;
};

Bytes Frame(size_t Size) {
  Bytes frame(Size);
  for (size_t i = 0; i < Size; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  return frame;
}

// Every character of the log took a character time at least, and none started before the
// previous one from the same end had ended.
void ExpectPaced(const std::vector<TLineCharacter>& Log, std::chrono::nanoseconds CharTime) {
  for (size_t i = 0; i < Log.size(); ++i) {
    SCOPED_TRACE("character " + std::to_string(i));
    EXPECT_GE(Log[i].Delivered, Log[i].Start + CharTime);
    for (size_t j = i; j-- > 0;) {
      if (Log[j].From != Log[i].From) continue;
      EXPECT_GE(Log[i].Start, Log[j].Start + CharTime);
      break;
    }
  }
}

struct TCrossingCase {
  const char* Name;
  uint32_t Baud;
  uint32_t Bits;
  TLineEnd From;
  size_t Size;
};

TEST(PacedLine, FramesCrossIntactAndEachCharacterTakesItsTime) {
  const TCrossingCase cases[] = {
      {"19200 8E1, A to B", 19200, 11, TLineEnd::A, 8},
      {"9600 8N1, B to A", 9600, 10, TLineEnd::B, 16},
      {"115200 8E1, A to B, a long frame", 115200, 11, TLineEnd::A, 256},
  };
  for (const TCrossingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPacedLine line({.BaudRate = c.Baud, .BitsPerCharacter = c.Bits});
    EXPECT_EQ(line.CharacterTime(), std::chrono::nanoseconds(uint64_t{c.Bits} * 1000000000 / c.Baud));
    TUser a(line.PathA());
    TUser b(line.PathB());
    TUser& sender = c.From == TLineEnd::A ? a : b;
    TUser& receiver = c.From == TLineEnd::A ? b : a;

    const Bytes frame = Frame(c.Size);
    sender.Write(frame);
    EXPECT_EQ(receiver.Read(frame.size()), frame);
    ASSERT_TRUE(line.WaitForCharacters(frame.size(), kBound));
    const auto log = line.Log();
    ASSERT_EQ(log.size(), frame.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].From, c.From);
      EXPECT_EQ(log[i].Byte, frame[i]);
    }
    ExpectPaced(log, line.CharacterTime());
    // Without echo the sender hears nothing.
    EXPECT_FALSE(sender.HasInput());
  }
}

TEST(PacedLine, EchoGoesBackToTheSenderTooUnlessBIsLeftOut) {
  for (const bool echoAtB : {true, false}) {
    SCOPED_TRACE(echoAtB ? "both ends hear themselves" : "B does not hear itself");
    TPacedLine line({.Echo = true, .EchoAtB = echoAtB});
    TUser a(line.PathA());
    TUser b(line.PathB());
    const Bytes query = Frame(8);
    a.Write(query);
    EXPECT_EQ(b.Read(query.size()), query);
    EXPECT_EQ(a.Read(query.size()), query);

    const Bytes reply = Frame(5);
    b.Write(reply);
    EXPECT_EQ(a.Read(reply.size()), reply);
    if (echoAtB) {
      EXPECT_EQ(b.Read(reply.size()), reply);
    }

    // The log holds what crossed the line, not the echoes.
    ASSERT_TRUE(line.WaitForCharacters(query.size() + reply.size(), kBound));
    const auto log = line.Log();
    ASSERT_EQ(log.size(), query.size() + reply.size());
    EXPECT_EQ(log.front().From, TLineEnd::A);
    EXPECT_EQ(log.back().From, TLineEnd::B);
    ExpectPaced(log, line.CharacterTime());
    if (!echoAtB) {
      EXPECT_FALSE(b.HasInput());
    }
  }
}

TEST(PacedLine, BatchesReleaseCharactersOnlyAtWholePeriods) {
  constexpr auto period = 20ms;
  TPacedLine line({.BatchPeriod = period});
  TUser a(line.PathA());
  TUser b(line.PathB());
  // About 23 ms of characters at 19200 8E1: more than one batch.
  const Bytes frame = Frame(40);
  a.Write(frame);
  EXPECT_EQ(b.Read(frame.size()), frame);
  ASSERT_TRUE(line.WaitForCharacters(frame.size(), kBound));
  const auto log = line.Log();
  ASSERT_EQ(log.size(), frame.size());
  ExpectPaced(log, line.CharacterTime());
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("character " + std::to_string(i));
    // The first period boundary at or after the character's end.
    const auto due = log[i].Start + line.CharacterTime() - line.StartTime();
    const auto periods = (due + period - std::chrono::nanoseconds(1)) / period;
    EXPECT_GE(log[i].Delivered, line.StartTime() + periods * period);
  }
}

TEST(PacedLine, AnInjectedPauseDelaysOneCharacterOfOneEnd) {
  constexpr auto pause = 30ms;
  TPacedLine line(TPacedLineOptions{});
  TUser a(line.PathA());
  TUser b(line.PathB());
  const auto charTime = line.CharacterTime();

  // Inside a frame: the character after three more of A's, the fourth.
  line.InjectPause(TLineEnd::A, 3, pause);
  const Bytes frame = Frame(8);
  a.Write(frame);
  EXPECT_EQ(b.Read(frame.size()), frame);
  ASSERT_TRUE(line.WaitForCharacters(frame.size(), kBound));
  auto log = line.Log();
  ASSERT_EQ(log.size(), frame.size());
  ExpectPaced(log, charTime);
  EXPECT_GE(log[3].Start - (log[2].Start + charTime), pause);

  // At once, for B: its next character starts the pause after it was written at the earliest.
  line.ClearLog();
  line.InjectPause(TLineEnd::B, 0, pause);
  const auto written = TClock::now();
  b.Write(Frame(2));
  EXPECT_EQ(a.Read(2), Frame(2));
  ASSERT_TRUE(line.WaitForCharacters(2, kBound));
  log = line.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].From, TLineEnd::B);
  EXPECT_GE(log[0].Start, written + pause);
  EXPECT_GE(log[0].Delivered, written + pause + charTime);
}

TEST(PacedLine, AFullReceiverHoldsTheLineUpAndLosesNothing) {
  // Far more than a pseudo-terminal's input takes, at a rate that would deliver it all well
  // within the bound below if nothing held it up.
  TPacedLine line({.BaudRate = 4000000, .BitsPerCharacter = 10});
  TUser a(line.PathA());
  TUser b(line.PathB());
  Bytes data(128 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  a.Write(data);
  EXPECT_FALSE(line.WaitForCharacters(data.size(), 1s)) << "delivered to a receiver that reads nothing";
  EXPECT_EQ(b.Read(data.size()), data);
  ASSERT_TRUE(line.WaitForCharacters(data.size(), kBound));
  EXPECT_EQ(line.Log().size(), data.size());
}

TEST(PacedLine, WaitingForCharactersIsBounded) {
  TPacedLine line(TPacedLineOptions{});
  EXPECT_TRUE(line.WaitForCharacters(0, 0ms));
  EXPECT_FALSE(line.WaitForCharacters(1, 50ms));
}

class TScratchDir {
 public:
  TScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-paced-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    FPath = pattern;
  }
  ~TScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string File(const char* Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

TEST(PacedLine, LinksReplaceOldOnesAndGoWithTheLine) {
  namespace fs = std::filesystem;
  TScratchDir dir;
  const std::string linkA = dir.File("a");
  const std::string linkB = dir.File("b");
  fs::create_symlink("/dev/null", linkA);  // left by an earlier run
  const size_t descriptors = test::CountOpenDescriptors();
  {
    TPacedLine line(TPacedLineOptions{}, linkA, linkB);
    EXPECT_EQ(line.PathA(), linkA);
    EXPECT_EQ(line.PathB(), linkB);
    EXPECT_EQ(fs::read_symlink(linkA).string(), line.DevicePath(TLineEnd::A));
    EXPECT_EQ(fs::read_symlink(linkB).string(), line.DevicePath(TLineEnd::B));
    EXPECT_EQ(line.DevicePath(TLineEnd::A).rfind("/dev/pts/", 0), 0u);
    EXPECT_NE(line.DevicePath(TLineEnd::A), line.DevicePath(TLineEnd::B));
    // Through the links, as a user would open them.
    TUser a(linkA);
    TUser b(linkB);
    b.Write(Frame(3));
    EXPECT_EQ(a.Read(3), Frame(3));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkA)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkB)));
  EXPECT_EQ(test::CountOpenDescriptors(), descriptors);

  // Anything but a link is left alone.
  std::ofstream(linkA) << "keep";
  EXPECT_THROW(TPacedLine(TPacedLineOptions{}, linkA), std::system_error);
  EXPECT_TRUE(fs::is_regular_file(linkA));
  EXPECT_EQ(test::CountOpenDescriptors(), descriptors);
}

// A log made up at 1 ms per character, starting at Ms from an arbitrary origin.
TLineCharacter At(TLineEnd From, uint8_t Byte, int Ms) {
  const TClock::time_point origin{};
  return {From, Byte, origin + std::chrono::milliseconds(Ms), origin + std::chrono::milliseconds(Ms + 1)};
}

TEST(PacedLine, SplitFramesEndsAFrameOnSilenceOrAnotherSender) {
  using enum TLineEnd;
  const std::vector<TLineCharacter> log = {
      At(A, 1, 0), At(A, 2, 1), At(A, 3, 2),  // back to back
      At(A, 4, 8),                            // 5 ms after the previous delivery
      At(B, 5, 9), At(B, 6, 10),              // the other end at once
  };
  const struct {
    int SilenceMs;
    std::vector<std::pair<TLineEnd, Bytes>> Frames;
  } cases[] = {
      {5, {{A, {1, 2, 3}}, {A, {4}}, {B, {5, 6}}}},  // a silence as long as the limit splits
      {6, {{A, {1, 2, 3, 4}}, {B, {5, 6}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("silence " + std::to_string(c.SilenceMs) + " ms");
    const auto frames = SplitFrames(log, std::chrono::milliseconds(c.SilenceMs));
    ASSERT_EQ(frames.size(), c.Frames.size());
    size_t first = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].From, c.Frames[i].first);
      EXPECT_EQ(frames[i].Bytes, c.Frames[i].second);
      const size_t last = first + frames[i].Bytes.size() - 1;
      EXPECT_EQ(frames[i].Start, log[first].Start);
      EXPECT_EQ(frames[i].Delivered, log[last].Delivered);
      first = last + 1;
    }
  }
  EXPECT_TRUE(SplitFrames({}, 1ms).empty());
}

}  // namespace
}  // namespace quillon::paced
