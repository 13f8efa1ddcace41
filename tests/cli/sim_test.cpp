// quillon's master subcommands against `quillon sim` on a virtual line: two processes, real
// frames, the built-in demonstration map on the far end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon_cli.h"

namespace quillon::test {
namespace {

using Lines = std::vector<std::string>;

// Puts a blank between words, so {"read", "coils"} gives "read coils"; used to label the failing
// case.
std::string Joined(const std::vector<std::string>& Words) {
  std::string text;
  for (const std::string& word : Words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// GoogleTest builds a new fixture for each test, so every test has a simulator of its own with the
// map in its starting state. Within one test the commands share that simulator, and what one
// writes the next one reads.
class SimTest : public ::testing::Test {
 protected:
  TSim Sim;

  // The simulator ends cleanly too (a sanitizer's report would change its status).
  void TearDown() override { EXPECT_EQ(Sim.Process().Stop(10000), 0) << Sim.Process().Transcript(); }

  // Runs quillon against the simulator and expects Status and exactly Out.
  void Expect(const std::vector<std::string>& Args, int Status, const Lines& Out) {
    // Both checks are EXPECTs, so a table of cases runs on to its end after a mismatch.
    const TCliRun run = Sim.Run(Args);
    EXPECT_EQ(run.Status, Status) << run.Transcript;
    EXPECT_EQ(run.Out, Out) << run.Transcript;
  }
};

struct TCase {
  std::vector<std::string> Args;
  int Status;
  Lines Out;
};

TEST_F(SimTest, ReadsTheDemonstrationMap) {
  // Numbers may be given in hex but are printed in decimal, as 0x0B and 11 show. Values are
  // unsigned: a register with all bits set reads 65535, not -1.
  const TCase cases[] = {
      {{"read", "holding", "0", "5"}, 0, {"0: 0", "1: 100", "2: 200", "3: 300", "4: 400"}},
      {{"read", "input", "0", "4"}, 0, {"0: 230", "1: 50", "2: 1234", "3: 65535"}},
      {{"read", "coils", "0", "4"}, 0, {"0: 1", "1: 0", "2: 1", "3: 0"}},
      {{"read", "discrete", "1", "2"}, 0, {"1: 1", "2: 0"}},
      {{"read", "holding", "0x0B", "1"}, 0, {"11: 4242"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    Expect(c.Args, c.Status, c.Out);
  }
}

// Every request quillon can send but file records gets its normal reply from the simulator.
TEST_F(SimTest, AnswersEveryClientCommand) {
  // The order of the cases matters. Register 1 starts at 100, or 0x0064; the mask keeps its low
  // byte and sets 0x0100, giving 0x0164, or 356, which the next two reads expect. The 7 and 8
  // written by readwrite are read back from registers 5 and 6. The restart clears the counters, so
  // the message count asked for right after it is 1, the asking request itself; a command put
  // between the two would change it.
  const TCase cases[] = {
      {{"status"}, 0, {"0: 1", "1: 0", "2: 1", "3: 0", "4: 0", "5: 0", "6: 0", "7: 0"}},
      {{"id"}, 0, {"01 FF 51 53 49 4D 01", "server-id: 0x01", "run-indicator: on", "additional-data: 51 53 49 4D 01"}},
      {{"id", "--device", "regular"},
       0,
       {"vendor-name: Quillon", "product-code: QSIM-1", "revision: 1.0", "product-name: Quillon simulated device",
        "model-name: sim", "conformity-level: 0x82"}},
      {{"id", "--device", "individual", "--object", "product-code"}, 0, {"product-code: QSIM-1", "conformity-level: 0x82"}},
      {{"mask", "1", "0x00FF", "0x0100"}, 0, {"1: AND 0x00FF OR 0x0100"}},
      {{"read", "holding", "1", "1"}, 0, {"1: 356"}},
      {{"readwrite", "0", "2", "5", "7", "8"}, 0, {"0: 0", "1: 356"}},
      {{"read", "holding", "5", "2"}, 0, {"5: 7", "6: 8"}},
      {{"diag", "return-query-data"}, 0, {"\"Return Query Data\" action was performed by the server. It appears to be responding."}},
      {{"diag", "restart-comms-option"}, 0, {"\"Restart Comms Option\" action was performed by the server."}},
      {{"diag", "return-bus-message-count"}, 0, {"\"Return Bus Message Count\" action returned the value 1."}},
      {{"write", "coils", "0", "on", "off"}, 0, {"0: 1", "1: 0"}},
      {{"write", "register", "2", "9"}, 0, {"2: 9"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    Expect(c.Args, c.Status, c.Out);
  }
  // Only the status is checked for these, as several return counters that depend on the traffic
  // before them.
  std::vector<std::string> rest = {"restart-comms-option-and-clear-event-log", "return-diagnostic-register",
                                   "clear-counters-and-diagnostic-register", "return-bus-comm-error-count",
                                   "return-bus-exception-error-count", "return-server-message-count",
                                   "return-server-no-reply-count", "return-server-negative-acknowledge-count",
                                   "return-server-busy-count", "return-bus-character-overrun-count",
                                   "clear-overrun-counter-and-flag"};
  for (const std::string& action : rest) {
    SCOPED_TRACE(action);
    const TCliRun run = Sim.Run({"diag", action});
    EXPECT_EQ(run.Status, 0) << run.Transcript;
  }
}

// Listen-only mode: no reply to anything, the restart included, until that restart.
TEST_F(SimTest, ListenOnlyModeLastsUntilARestart) {
  // The short timeout is given just where silence is expected, which keeps the waiting brief. The
  // last read goes without it, since a reply must come.
  const Lines timeout = {"Response timeout expired"};
  Expect({"diag", "force-listen-only-mode", "--timeout", "200"}, 1, timeout);
  Expect({"read", "holding", "1", "1", "--timeout", "200"}, 1, timeout);
  Expect({"diag", "restart-comms-option", "--timeout", "200"}, 1, timeout);
  // The restart above was carried out although it got no reply: register 1 answers again, still
  // with its starting value.
  Expect({"read", "holding", "1", "1"}, 0, {"1: 100"});
}

TEST_F(SimTest, RefusalsAndSilenceAreFailedTransactions) {
  // One absent item refuses a whole read: coils 0 to 6 can be read, but a request for ten from 0
  // gets no values at all. A read-only coil gives the same code as an absent one, and only the
  // simulator's log below tells them apart.
  const TCase cases[] = {
      // Absent item, value outside the item's range, read-only coil, a command the map
      // does not serve, and an address nobody answers.
      {{"read", "holding", "50", "1"}, 1, {"Modbus exception 2: Illegal data address"}},
      {{"read", "coils", "0", "10"}, 1, {"Modbus exception 2: Illegal data address"}},
      {{"write", "register", "10", "500"}, 1, {"Modbus exception 3: Illegal data value"}},
      {{"write", "coil", "8", "off"}, 1, {"Modbus exception 2: Illegal data address"}},
      {{"file", "read", "1", "0", "1"}, 1, {"Modbus exception 1: Illegal command"}},
      {{"read", "holding", "0", "1", "--address", "7", "--timeout", "200"}, 1, {"Response timeout expired"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Joined(c.Args));
    Expect(c.Args, c.Status, c.Out);
  }
  // The simulator logged the refusals as the demonstration program does.
  EXPECT_TRUE(Sim.Process().WaitForLineContaining(
      "[Read Request Error] No holding register found at local server address 50.", kCliBoundMs));
  // The waits follow the order in which the cases above caused the refusals.
  EXPECT_TRUE(Sim.Process().WaitForLineContaining(
      "[Write Request Error] Illegal value (500) for holding register at local server address 10.", kCliBoundMs));
  EXPECT_TRUE(Sim.Process().WaitForLineContaining(
      "[Write Request Error] No writeable coil found at local server address 8.", kCliBoundMs));
}

TEST_F(SimTest, WritesAreKeptAndReadBack) {
  Expect({"write", "register", "1", "777"}, 0, {"1: 777"});
  // Written in decimal or hex, the values come back in decimal, 0xFFFF as 65535.
  Expect({"write", "registers", "5", "1", "2", "0xFFFF"}, 0, {"5: 1", "6: 2", "7: 65535"});
  Expect({"write", "coil", "1", "on"}, 0, {"1: 1"});
  // "on" and "1" mean the same to the command and are both printed as 1.
  Expect({"write", "coils", "4", "on", "off", "1"}, 0, {"4: 1", "5: 0", "6: 1"});
  // The range takes in registers 0 and 2 to 4, which were not written, so a write that spilled
  // over to its neighbours would show.
  Expect({"read", "holding", "0", "8"}, 0,
         {"0: 0", "1: 777", "2: 200", "3: 300", "4: 400", "5: 1", "6: 2", "7: 65535"});
  Expect({"read", "coils", "0", "7"}, 0, {"0: 1", "1: 1", "2: 1", "3: 0", "4: 1", "5: 0", "6: 1"});
}

// A broadcast gets no reply by the Modbus rules, so the master counts it as a success, with status
// 0, once it is sent.
TEST_F(SimTest, AddressZeroBroadcastsWrites) {
  const std::string notice = "Broadcasting mode: No reply is expected to be returned from a remote server(s).";
  Expect({"write", "register", "2", "4321", "--address", "0"}, 0, {notice});
  // Coils 2 and 3 start as 1 and 0, so this write turns both over, and the read below cannot pass
  // on the starting values.
  Expect({"write", "coils", "2", "off", "on", "--address", "0"}, 0, {notice});
  // Nothing answered, yet the server took both.
  Expect({"read", "holding", "2", "1"}, 0, {"2: 4321"});
  // Sent to the default address again, since a read needs one server to reply.
  Expect({"read", "coils", "2", "2"}, 0, {"2: 0", "3: 1"});
}

TEST_F(SimTest, JsonGivesOneObjectPerTransaction) {
  const TCliRun run = Sim.Run({"read", "holding", "1", "2", "--json"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  // An ASSERT, because the checks below index the first line; it also holds the output to a single
  // object.
  ASSERT_EQ(run.Out.size(), 1u) << run.Transcript;
  // Only stretches of the object are compared, so fields outside them may vary from run to run.
  EXPECT_NE(run.Out[0].find(R"("command":"read-holding","address":1,"outcome":"normal")"), std::string::npos)
      << run.Out[0];
  EXPECT_NE(run.Out[0].find(R"("start":1,"count":2,"values":[100,200])"), std::string::npos) << run.Out[0];

  // A refused request also gives its object on standard output, and the status still becomes 1.
  const TCliRun refused = Sim.Run({"write", "register", "10", "101", "--json"});
  EXPECT_EQ(refused.Status, 1) << refused.Transcript;
  ASSERT_EQ(refused.Out.size(), 1u) << refused.Transcript;
  EXPECT_NE(refused.Out[0].find(R"("outcome":"exception")"), std::string::npos) << refused.Out[0];
  EXPECT_NE(refused.Out[0].find(R"("exception_code":3,"message":"Illegal data value")"), std::string::npos)
      << refused.Out[0];
}

TEST_F(SimTest, PollRepeatsAndCountsOutcomes) {
  const TCliRun run = Sim.Run({"read", "input", "1", "1", "--poll", "3", "--interval", "0", "--stats"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  // Three results, the summary with the rate, and one line for the single kind of outcome.
  ASSERT_EQ(run.Out.size(), 5u) << run.Transcript;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.Out[i], "1: 50");
  // The elapsed time varies, so only the start of the summary and its unit are compared.
  EXPECT_EQ(run.Out[3].rfind("3 transactions in ", 0), 0u) << run.Out[3];
  EXPECT_NE(run.Out[3].find(" per second"), std::string::npos) << run.Out[3];
  EXPECT_EQ(run.Out[4], "  Normal response: 3");

  // One failure among the polls fails the run.
  const TCliRun failing =
      Sim.Run({"read", "holding", "11", "2", "--poll", "2", "--interval", "0", "--stats", "--json"});
  // Register 11 exists but the read also asks for 12, so both polls end in an exception.
  EXPECT_EQ(failing.Status, 1) << failing.Transcript;
  // Two transaction objects and then the statistics.
  ASSERT_EQ(failing.Out.size(), 3u) << failing.Transcript;
  EXPECT_NE(failing.Out[2].find(R"("transactions":2)"), std::string::npos) << failing.Out[2];
  EXPECT_NE(failing.Out[2].find(R"("outcomes":{"exception":2})"), std::string::npos) << failing.Out[2];
}

TEST_F(SimTest, FramesShowsTheTrafficInTheLogForm) {
  // Three lines are expected: the query, the reply and the value read.
  const TCliRun run = Sim.Run({"read", "holding", "0", "1", "--frames"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  ASSERT_EQ(run.Out.size(), 3u) << run.Transcript;
  // The time stamp is HH:MM:SS.mmm and a blank.
  EXPECT_EQ(run.Out[0].substr(12), " [-------->] SEND: 01 03 00 00 00 01 84 0A ");
  // Position 12 is the blank after the 12 characters of the time, and 19 is the length of the
  // expected text. The reply's bytes are left out of the comparison.
  EXPECT_EQ(run.Out[1].substr(12, 19), " [<--------] RECV: ");
  EXPECT_EQ(run.Out[2], "0: 0");
}

TEST_F(SimTest, RawSendsAnyCommandAndPrintsTheReply) {
  // The data may come in several arguments, with or without blanks; here they join to 00 01 00 01,
  // one register from address 1. The reply's 00 64 is that register's 100, and the checksum is not
  // printed.
  Expect({"raw", "3", "00 01", "0001"}, 0, {"01 03 02 00 64"});
  // Sub-function 0 of command 8 returns its data unchanged, so the reply repeats what was sent.
  Expect({"raw", "0x08", "0000A537"}, 0, {"01 08 00 00 A5 37"});
  Expect({"raw", "0x41", "00"}, 1, {"Modbus exception 1: Illegal command"});
}

TEST_F(SimTest, PollForeverEndsOnSigintWithItsStatistics) {
  // With --poll 0 the program does not stop by itself; the signal below ends it.
  TChildProcess poll(
      {QUILLON_CLI, "read", "input", "2", "1", "--poll", "0", "--interval", "20", "--stats", "--port", Sim.Link()});
  // Three results are read before the signal goes out, which is what guarantees the count of at
  // least 3 checked at the end.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(poll.ReadLine(kCliBoundMs), "2: 1234") << poll.Transcript();
  poll.Signal(SIGINT);
  // Stopping an endless poll with SIGINT is its normal end, hence status 0.
  ASSERT_EQ(poll.Wait(kCliBoundMs), 0) << poll.Transcript();
  // More results may have been printed before the signal took effect; the wait passes over them to
  // the statistics.
  const auto stats = poll.WaitForLine("  Normal response: ", kCliBoundMs);
  ASSERT_TRUE(stats) << poll.Transcript();
  // 19 is the length of "  Normal response: ", so the number starts there. The exact count depends
  // on timing, so only its lower bound is checked.
  EXPECT_GE(std::stoi(stats->substr(19)), 3);
}

TEST(SimLifetime, EndsCleanlyOnSigtermAndRemovesItsLink) {
  // Declared before the simulator, so the directory outlives the process that keeps a link in it.
  TScratchDir dir;
  const std::string link = dir.File("line");
  auto sim = StartQuillon({"sim", "--link", link});
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string().rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(sim->Stop(), 0) << sim->Transcript();
  // symlink_status looks at the link itself. A plain exists(link) would follow it to a terminal
  // that is gone by now and report false even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_NE(sim->Transcript().find("Disconnected."), std::string::npos) << sim->Transcript();
}

TEST(SimLifetime, ServesAsciiWhenAskedTo) {
  TSim sim({"--mode", "ascii"});
  // Both ends need the mode, the simulator above and the master here. The four lines are the
  // query, the reply and two values.
  const TCliRun run = sim.Run({"read", "holding", "3", "2", "--mode", "ascii", "--frames"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  ASSERT_EQ(run.Out.size(), 4u) << run.Transcript;
  // ":010300030002F7" CR LF in hex.
  EXPECT_EQ(run.Out[0].substr(12), " [-------->] SEND: 3A 30 31 30 33 30 30 30 33 30 30 30 32 46 37 0D 0A ");
  EXPECT_EQ(run.Out[2], "3: 300");
  EXPECT_EQ(run.Out[3], "4: 400");
}

TEST(SimLifetime, AnswersAtTheAddressGiven) {
  TSim sim({"--address", "17"});
  EXPECT_EQ(sim.Run({"read", "input", "0", "1", "--address", "17"}).Out, Lines{"0: 230"});
  // Without --address the master asks server 1, and this simulator, now at 17, stays silent.
  EXPECT_EQ(sim.Run({"read", "input", "0", "1", "--timeout", "200"}).Out, Lines{"Response timeout expired"});
}

// A monitor on the tap sees each query and its reply, decoded, and the poller loses nothing.
TEST(SimTap, MonitorSeesEveryQueryAndReplyThePollerExchanged) {
  TScratchDir dir;
  const std::string tap = dir.File("tap");
  TSim sim({"--tap", tap});
  ASSERT_TRUE(std::filesystem::is_symlink(tap));
  // Has to be listening before the first poll, or the frames it missed would shift every
  // comparison below.
  auto monitor = StartQuillon({"monitor", "--port", tap});
  constexpr int kPolls = 20;
  const TCliRun poll =
      sim.Run({"read", "holding", "0", "3", "--poll", std::to_string(kPolls), "--interval", "0", "--stats"});
  EXPECT_EQ(poll.Status, 0) << poll.Transcript;
  // Each poll must have its normal reply, which shows that the tap costs the poller nothing.
  EXPECT_NE(poll.Transcript.find("  Normal response: " + std::to_string(kPolls)), std::string::npos) << poll.Transcript;
  for (int i = 0; i < kPolls; ++i) {
    SCOPED_TRACE(i);
    // A read reply carries no start address on the wire, so "from 0" can be printed only if the
    // monitor pairs the reply with the query before it.
    for (const char* expected : {"Query to server 1: Read Holding Registers, start 0, count 3",
                                 "Reply from server 1: Read Holding Registers, 3 values from 0: 0 100 200"}) {
      // The decoded line of the next frame, whatever it says.
      const auto line = monitor->WaitForLineMatching(
          [](const std::string& Line) {
            // substr throws when the start lies beyond the end; the minimum turns a line shorter
            // than its stamp into an empty text that matches nothing.
            const std::string text = Line.substr(std::min<size_t>(13, Line.size()));
            // "Frame of " is accepted as well, so a frame decoded as neither query nor reply is
            // caught by the comparison below instead of being skipped.
            return text.rfind("Query ", 0) == 0 || text.rfind("Reply ", 0) == 0 || text.rfind("Frame of ", 0) == 0;
          },
          kCliBoundMs);
      ASSERT_TRUE(line) << monitor->Transcript();
      EXPECT_EQ(line->substr(13), expected);
    }
  }
  EXPECT_EQ(monitor->Stop(), 0) << monitor->Transcript();
  EXPECT_EQ(sim.Process().Stop(10000), 0) << sim.Process().Transcript();
  // The tap's link has to go along with the simulator, just as the line's own link does.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tap)));
}

// The text after Prefix on the first line of Text that starts with it; empty when none does.
std::string After(const std::string& Text, const std::string& Prefix) {
  for (const std::string& line : SplitLines(Text))
    if (line.rfind(Prefix, 0) == 0) return line.substr(Prefix.size());
  // A line that consists of Prefix alone gives the same empty result, so callers check what they
  // get.
  return {};
}

TEST(SimPaced, AnswersOverTheLineTakingEachCharactersTime) {
  // Each case pairs the simulator's options with those the master needs to match. The rate goes to
  // both ends, as it decides how long a character takes.
  const struct {
    std::vector<std::string> SimArgs;
    std::vector<std::string> MasterArgs;  // besides the rate
    uint32_t Baud;
  } cases[] = {
      {{"--pace"}, {}, 1200},
      // The master hears its own query first, and must be told so.
      {{"--pace", "--echo"}, {"--echo"}, 9600},
      {{"--pace", "--batch", "16"}, {}, 19200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.SimArgs) + " at " + std::to_string(c.Baud));
    std::vector<std::string> simArgs = c.SimArgs;
    simArgs.insert(simArgs.end(), {"--baud", std::to_string(c.Baud)});
    TSim sim(simArgs);

    // The user's end is the linked device; the simulator serves the other end.
    const std::string transcript = sim.Process().Transcript();
    const std::string device = After(transcript, "Virtual serial line: ");
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << transcript;
    EXPECT_EQ(std::filesystem::read_symlink(sim.Link()).string(), device);
    EXPECT_EQ(After(transcript, "Link: "), sim.Link() + " -> " + device) << transcript;
    // The two checks belong together: the simulator has opened a pseudo-terminal, and it is not
    // the one handed to the user. The characters therefore pass between two terminals, where they
    // can be held back.
    EXPECT_NE(transcript.find("Connected to \"/dev/pts/"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("Connected to \"" + device + "\""), std::string::npos) << transcript;

    std::vector<std::string> args = {"read", "holding", "0", "5", "--baud", std::to_string(c.Baud)};
    args.insert(args.end(), c.MasterArgs.begin(), c.MasterArgs.end());
    // The steady clock cannot be set back in mid-run. The time measured includes starting and
    // ending the program, so only a lower bound can be checked: at 1200 baud, 23 characters of 11
    // bits make 253 bits, or about 211 ms; at 19200 about 13 ms.
    const auto started = std::chrono::steady_clock::now();
    const TCliRun run = sim.Run(args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.Status, 0) << run.Transcript;
    // Ten data bytes for five registers, with address, command, byte count and two checksum bytes,
    // make the 15 characters of the reply counted below.
    EXPECT_EQ(run.Out, (Lines{"0: 0", "1: 100", "2: 200", "3: 300", "4: 400"})) << run.Transcript;
    // No sooner than the 8 characters of the query and the 15 of the reply take at 8E1.
    EXPECT_GE(took, std::chrono::microseconds(23ull * 11 * 1000000 / c.Baud));
    EXPECT_EQ(sim.Process().Stop(10000), 0) << sim.Process().Transcript();
  }
}

}  // namespace
}  // namespace quillon::test
