// quillon under signals and an output nobody reads: it ends in order on SIGHUP as on SIGTERM and
// SIGINT (port released, link removed), ends with one message when the reader of its output goes
// away, and a server keeps answering while its output is blocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "quillon_cli.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

// A pipe to a reader that reads only when the test says so: a FIFO whose read end the test holds.
class TOutputPipe {
 public:
  TOutputPipe() : FPath(FDir.File("out")) {
    if (mkfifo(FPath.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    FRead = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FRead < 0) throw std::system_error(errno, std::generic_category(), "open FIFO");
    // A small pipe fills after a few lines, so that little traffic blocks the writer.
    fcntl(FRead, F_SETPIPE_SZ, 4096);
  }
  ~TOutputPipe() { CloseReadEnd(); }
  TOutputPipe(const TOutputPipe&) = delete;
  TOutputPipe& operator=(const TOutputPipe&) = delete;

  // quillon Args with its standard output into the pipe (standard error stays the child's own).
  std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& Args) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" > " + FPath, QUILLON_CLI};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return std::make_unique<TChildProcess>(argv);
  }

  // Reads until Text has come (true) or BoundMs have passed.
  bool ReadUntil(const std::string& Text, int BoundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    while (FRead >= 0 && FText.find(Text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{FRead, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(FRead, chunk, sizeof chunk);
      if (n > 0) FText.append(chunk, static_cast<size_t>(n));
      if (n == 0 && !(fd.revents & POLLIN)) return false;  // the writer closed it
    }
    return FText.find(Text) != std::string::npos;
  }
  const std::string& Text() const { return FText; }

  void CloseReadEnd() {
    if (FRead >= 0) ::close(FRead);
    FRead = -1;
  }

 private:
  TScratchDir FDir;
  std::string FPath;
  int FRead = -1;
  std::string FText;
};

bool Exclusive(const TPtyPair& Line) {
  int value = 0;
  return ioctl(Line.SlaveFd(), TIOCGEXCL, &value) == 0 && value != 0;
}

TEST(Signals, EachTerminationSignalEndsInOrder) {
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TScratchDir dir;
    const std::string link = dir.File("line");
    auto sim = StartQuillon({"sim", "--link", link});
    TPtyPair line;
    auto serve = StartQuillon({"serve", "--port", line.SlavePath()});
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_TRUE(Exclusive(line));
    for (TChildProcess* child : {sim.get(), serve.get()}) {
      child->Signal(sig);
      const auto status = child->Wait(kCliBoundMs);
      ASSERT_TRUE(status) << child->Transcript();
      EXPECT_EQ(*status, 0) << child->Transcript();
      EXPECT_NE(child->Transcript().find("Disconnected."), std::string::npos) << child->Transcript();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_FALSE(Exclusive(line));
  }
}

// `quillon ... | head -1`: the reader goes away, the next write fails, and the program ends with
// one message instead of being killed by SIGPIPE.
TEST(Signals, AReaderGoneEndsThePollWithOneMessage) {
  TSim sim;
  TOutputPipe out;
  auto poll = out.Start({"read", "holding", "0", "1", "--poll", "0", "--interval", "20", "--port", sim.Link()});
  ASSERT_TRUE(out.ReadUntil("\n", kCliBoundMs)) << poll->Transcript();
  out.CloseReadEnd();
  const auto status = poll->Wait(kCliBoundMs);
  ASSERT_TRUE(status) << poll->Transcript();
  EXPECT_EQ(*status, 1) << poll->Transcript();
  EXPECT_EQ(SplitLines(poll->Stderr()), std::vector<std::string>{"quillon: standard output: Broken pipe"});
  EXPECT_EQ(sim.Process().Stop(10000), 0) << sim.Process().Transcript();
}

// A server whose output nobody reads answers every request of a client polling the served line,
// says how many lines it dropped once its output is read again, and ends on SIGTERM while
// blocked.
class BlockedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    Serve = Out.Start({"serve", "--port", Line.PathA(), "--parity", "none"});
    ASSERT_TRUE(Out.ReadUntil("Serving address", kCliBoundMs)) << Serve->Transcript();
  }

  void Poll(int Count) {
    const TCliRun run = RunQuillon({"read", "holding", "0", "1", "--poll", std::to_string(Count), "--interval", "0",
                                    "--stats", "--parity", "none", "--port", Line.PathB()});
    EXPECT_EQ(run.Status, 0) << run.Transcript;
    ASSERT_FALSE(run.Out.empty()) << run.Transcript;
    EXPECT_EQ(run.Out.back(), "  Normal response: " + std::to_string(Count)) << run.Transcript;
  }

  int Terminate() {
    Serve->Signal(SIGTERM);
    const auto status = Serve->Wait(kCliBoundMs);
    return status ? *status : -1;
  }

  TSocatPair Line;
  TOutputPipe Out;
  std::unique_ptr<TChildProcess> Serve;
};

TEST_F(BlockedOutput, ServesOnAndTellsTheDroppedLinesWhenReadAgain) {
  // Two log lines a request: far more than the pipe and the program's queue hold.
  Poll(800);
  EXPECT_TRUE(Out.ReadUntil(" lines of output: it was not read in time\n", kCliBoundMs)) << Serve->Transcript();
  EXPECT_EQ(Terminate(), 0) << Serve->Transcript();
  EXPECT_EQ(Serve->Stderr(), "");
}

TEST_F(BlockedOutput, EndsOnSigtermWhileBlocked) {
  Poll(300);
  EXPECT_EQ(Terminate(), 0) << Serve->Transcript();
  EXPECT_NE(Serve->Stderr().find(" lines of output were not written: standard output was not read"),
            std::string::npos)
      << Serve->Transcript();
}

}  // namespace
}  // namespace quillon::test
