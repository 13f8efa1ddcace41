// Bad input: the exit status and the one-line message on standard error, before anything is
// sent (most of these name a port that does not exist, to show that no line was needed).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quillon_cli.h"

namespace quillon::test {
namespace {

const std::string kNoPort = "/nonexistent/quillon-test-tty";

struct TUsageCase {
  std::vector<std::string> Args;
  int Status;
  std::string Message;  // contained in the single line on standard error
};

void PrintTo(const TUsageCase& Case, std::ostream* Out) {
  *Out << "quillon";
  for (const std::string& arg : Case.Args) *Out << ' ' << arg;
}

class UsageTest : public ::testing::TestWithParam<TUsageCase> {
 protected:
  // The port must come from the command line only.
  static void SetUpTestSuite() { unsetenv("QUILLON_PORT"); }
};

TEST_P(UsageTest, FailsWithTheRightStatusAndOneLine) {
  const TUsageCase& c = GetParam();
  const TCliRun run = RunQuillon(c.Args);
  EXPECT_EQ(run.Status, c.Status) << run.Transcript;
  // Bad usage prints nothing but the error; a server may have logged its attempt to connect.
  if (c.Status == 2) {
    EXPECT_TRUE(run.Out.empty()) << run.Transcript;
  }
  const auto lines = SplitLines(run.Err);
  ASSERT_EQ(lines.size(), 1u) << run.Err;
  EXPECT_EQ(lines[0].rfind("quillon: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(c.Message), std::string::npos) << lines[0];
}

// Read/write with one register more than the request can carry.
TUsageCase TooManyToWrite() {
  TUsageCase c{{"readwrite", "0", "1", "0"}, 2, "Register count must be between 1 and 121"};
  for (int i = 0; i < 122; ++i) c.Args.push_back(std::to_string(i));
  c.Args.insert(c.Args.end(), {"--port", kNoPort});
  return c;
}

const TUsageCase kUsageCases[] = {
    {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
    {{}, 2, "A subcommand is required"},
    {{"read", "holding", "0", "1", "--bogus", "--port", kNoPort}, 2, "--bogus"},
    {{"read", "registers", "0", "1", "--port", kNoPort}, 2, "KIND"},
    // The library's own limits and messages.
    {{"read", "holding", "0", "126", "--port", kNoPort}, 2, "Register count must be between 1 and 125"},
    {{"read", "holding", "0", "100000", "--port", kNoPort}, 2, "Register count must be between 1 and 125"},
    {{"read", "coils", "0", "2009", "--port", kNoPort}, 2, "Discrete i/o count must be between 1 and 2008"},
    {{"read", "input", "65535", "2", "--port", kNoPort}, 2, "Starting register index is invalid (65535)"},
    {{"write", "registers", "0", "1", "--port", kNoPort, "--address", "0", "--retries", "0"},
     2,
     "--retries: Value must be between 1 and 4294967295"},
    TooManyToWrite(),
    {{"file", "read", "1", "9999", "2", "--port", kNoPort}, 2, "Starting register index is invalid"},
    {{"serve", "--address", "248", "--port", kNoPort}, 2, "--address: Value must be between 1 and 247"},
    // The simulator's line options that only a paced line has.
    {{"sim", "--echo"}, 2, "--echo requires --pace"},
    {{"sim", "--batch", "16"}, 2, "--batch requires --pace"},
    // Arguments.
    {{"read", "holding", "x", "1", "--port", kNoPort}, 2, "START: 'x' is not a valid integer value"},
    {{"write", "register", "0", "70000", "--port", kNoPort}, 2, "VALUE: Value must be between 0 and 65535"},
    {{"write", "coil", "0", "maybe", "--port", kNoPort}, 2, "'maybe' is not on or off"},
    {{"write", "coil", "0", "on", "off", "--port", kNoPort}, 2, "exactly one value"},
    {{"read", "holding", "0", "1", "--address", "0", "--port", kNoPort}, 2, "broadcast"},
    {{"raw", "3", "0g", "--port", kNoPort}, 2, "'0g' is not hexadecimal"},
    {{"read", "holding", "0", "1"}, 2, "--port is required"},
    // Run-time failures.
    {{"read", "holding", "0", "10", "--port", kNoPort}, 1, "quillon: Could not open serial port: " + kNoPort + ": "},
    {{"serve", "--port", kNoPort}, 1, "Could not open serial port"},
    {{"monitor", "--port", kNoPort}, 1, "Could not open serial port"},
    {{"sim", "--map", "/nonexistent/items.txt"}, 1, "/nonexistent/items.txt: no such file"},
    {{"sim", "--map", "/dev/zero"}, 1, "/dev/zero: is not a regular file"},
    {{"sim", "--map", "/"}, 1, "/: is a directory"},
};

INSTANTIATE_TEST_SUITE_P(BadInput, UsageTest, ::testing::ValuesIn(kUsageCases));

TEST(UsageMaps, TextMapErrorsNameTheLine) {
  TScratchDir dir;
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"holding 0 1\nregister 1 2\n", "items.txt:2: unknown kind 'register'"},
      {"holding 0 5 10 20\n", "items.txt:1: value outside min..max"},
      {"coil 0 on 0 1\n", "items.txt:1: a bit item has no range"},
      {"input 9-3 0\n", "items.txt:1: address range 9-3 runs backwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TCliRun run = RunQuillon({"sim", "--map", dir.Write("items.txt", c.Text)});
    EXPECT_EQ(run.Status, 2) << run.Transcript;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
  }
}

TEST(UsageMaps, AFifoOrAnOversizedFileIsRefusedAtOnce) {
  TScratchDir dir;
  const std::string fifo = dir.File("items.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.File("huge.txt");
  ASSERT_EQ(truncate(dir.Write("huge.txt", "").c_str(), 17 << 20), 0);  // sparse
  for (const auto& [path, message] : {std::pair{fifo, ": is not a regular file"}, {huge, ": is larger than 16 MiB"}}) {
    const TCliRun run = RunQuillon({"sim", "--map", path});
    EXPECT_EQ(run.Status, 1) << run.Transcript;
    EXPECT_NE(run.Err.find(path + message), std::string::npos) << run.Err;
  }
}

// A map of many full-width ranges keeps the program busy for minutes; SIGTERM still ends it.
TEST(UsageMaps, SigtermEndsALongLoad) {
  TScratchDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "holding 0-65535 1\n";
  const std::string map = dir.Write("wide.txt", text);
  TChildProcess child({QUILLON_CLI, "sim", "--map", map});
  // Busy loading: it has used a tenth of a second of processor time.
  const auto cpuTicks = [&child] {
    std::ifstream stat("/proc/" + std::to_string(child.Pid()) + "/stat");
    std::string field;
    for (int i = 0; i < 13 && stat >> field;) ++i;  // the fields before utime
    long user = 0, system = 0;
    stat >> user >> system;
    return user + system;
  };
  // Until main has blocked the termination signals, SIGTERM would end it before it says why;
  // a sanitizer's start-up alone can take a tenth of a second.
  const auto termBlocked = [&child] {
    std::ifstream status("/proc/" + std::to_string(child.Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  for (int waited = 0; !termBlocked() && waited < kCliBoundMs; waited += 20) child.Wait(20);
  ASSERT_TRUE(termBlocked()) << child.Transcript();
  const long tick = sysconf(_SC_CLK_TCK);
  const long start = cpuTicks();
  for (int waited = 0; cpuTicks() < start + tick / 10 && waited < kCliBoundMs; waited += 20) child.Wait(20);
  ASSERT_TRUE(child.Running()) << child.Transcript();
  child.Signal(SIGTERM);
  const auto status = child.Wait(kCliBoundMs);
  ASSERT_TRUE(status.has_value()) << "still loading after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM) << child.Transcript();
  EXPECT_NE(child.Stderr().find("SIGTERM while loading " + map), std::string::npos) << child.Transcript();
}

TEST(UsageHelp, EverySubcommandHasHelpAndTheProgramAVersion) {
  for (const char* sub : {"ports", "read", "write", "mask", "readwrite", "diag", "status", "id", "file", "raw", "serve",
                          "monitor", "sim"}) {
    SCOPED_TRACE(sub);
    const TCliRun run = RunQuillon({sub, "--help"});
    EXPECT_EQ(run.Status, 0) << run.Transcript;
    ASSERT_FALSE(run.Out.empty());
    EXPECT_NE(run.Transcript.find(std::string("quillon ") + sub), std::string::npos) << run.Transcript;
    EXPECT_NE(run.Transcript.find("--json"), std::string::npos) << run.Transcript;
  }
  const TCliRun ports = RunQuillon({"ports", "--json"});
  EXPECT_EQ(ports.Status, 0) << ports.Transcript;
  ASSERT_EQ(ports.Out.size(), 1u) << ports.Transcript;
  EXPECT_EQ(ports.Out[0].rfind(R"({"ports":[)", 0), 0u) << ports.Out[0];

  const TCliRun version = RunQuillon({"--version"});
  EXPECT_EQ(version.Status, 0);
  ASSERT_EQ(version.Out.size(), 1u);
  EXPECT_EQ(version.Out[0].rfind("Quillon ", 0), 0u) << version.Out[0];
}

}  // namespace
}  // namespace quillon::test
