// quillon and the port it holds: a second quillon is kept off it (root included, as these tests
// run), and settings another program changes under `quillon serve` are put back and logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "quillon_cli.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

using Lines = std::vector<std::string>;

const Lines kFirstHolding{"0: 0", "1: 100", "2: 200"};

TEST(PortUse, SecondQuillonIsRefusedAndTheFirstServesOn) {
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA()});
  const TCliRun second = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathA()});
  EXPECT_NE(second.Status, 0) << second.Transcript;
  EXPECT_NE(second.Err.find("Could not open serial port: " + pair.PathA() + ": in use by another program"),
            std::string::npos)
      << second.Transcript;
  const TCliRun master = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathB()});
  EXPECT_EQ(master.Status, 0) << master.Transcript << "\n--- serve:\n" << serve->Transcript();
  EXPECT_EQ(master.Out, kFirstHolding) << master.Transcript;
  EXPECT_EQ(serve->Stop(), 0) << serve->Transcript();
}

TEST(PortUse, SettingsChangedByAnotherProgramAreRestoredAndLogged) {
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA()});
  TChildProcess stty({"stty", "-F", pair.PathA(), "sane"});
  ASSERT_EQ(stty.Wait(kCliBoundMs), 0) << stty.Transcript();
  EXPECT_TRUE(serve->WaitForLineContaining("were changed by another program; applied again.", kCliBoundMs))
      << serve->Transcript();
  const TCliRun master = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathB()});
  EXPECT_EQ(master.Status, 0) << master.Transcript << "\n--- serve:\n" << serve->Transcript();
  EXPECT_EQ(master.Out, kFirstHolding) << master.Transcript;
  EXPECT_EQ(serve->Stop(), 0) << serve->Transcript();
}

TEST(PortUse, Rs485ModeOnAPortWithoutItFailsNamingThePortAndTheReason) {
  TSocatPair pair;
  for (const char* mode : {"rts-on-send", "rts-after-send"}) {
    SCOPED_TRACE(mode);
    const TCliRun run =
        RunQuillon({"read", "holding", "0", "3", "--port", pair.PathA(), "--rs485", mode, "--rs485-before", "1"});
    EXPECT_EQ(run.Status, 1) << run.Transcript;
    EXPECT_NE(run.Err.find(pair.PathA() + ": RS-485 mode refused: Inappropriate ioctl for device"), std::string::npos)
        << run.Transcript;
  }
  const TCliRun bad = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathA(), "--rs485", "sometimes"});
  EXPECT_EQ(bad.Status, 2) << bad.Transcript;
}

TEST(PortUse, PortsListInJsonHasTheDetailsOfEachPort) {
  const TCliRun run = RunQuillon({"ports", "--json", "-v"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  ASSERT_EQ(run.Out.size(), 1u) << run.Transcript;
  EXPECT_EQ(run.Out[0].rfind(R"({"ports":[)", 0), 0u) << run.Out[0];
  EXPECT_NE(run.Out[0].find(R"("devices":[)"), std::string::npos) << run.Out[0];
}

}  // namespace
}  // namespace quillon::test
