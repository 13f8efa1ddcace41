// quillon and the port it holds: a second quillon is kept off it (root included, as these tests
// run), and settings another program changes under `quillon serve` are put back and logged.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "child_process.h"
#include "fake_sysfs.h"
#include "quillon_cli.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

using Lines = std::vector<std::string>;

// What `read holding 0 3` prints when the server at the other end answers with its starting
// values.
const Lines kFirstHolding{"0: 0", "1: 100", "2: 200"};

// Exclusive mode on a terminal does not stop a process with root's rights, so under root the
// refusal has to come from quillon itself. The first server is known to have the port open before
// the second program starts, which settles who must lose.
TEST(PortUse, SecondQuillonIsRefusedAndTheFirstServesOn) {
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA()});
  const TCliRun second = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathA()});
  EXPECT_NE(second.Status, 0) << second.Transcript;
  EXPECT_NE(second.Err.find("Could not open serial port: " + pair.PathA() + ": in use by another program"),
            std::string::npos)
      << second.Transcript;
  // Asks from the other end of the line, which shows that the refused attempt did not disturb the
  // server's settings or its hold on the port.
  const TCliRun master = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathB()});
  EXPECT_EQ(master.Status, 0) << master.Transcript << "\n--- serve:\n" << serve->Transcript();
  EXPECT_EQ(master.Out, kFirstHolding) << master.Transcript;
  EXPECT_EQ(serve->Stop(), 0) << serve->Transcript();
}

// stty can open the held port only with root's rights, as exclusive mode turns other users away.
TEST(PortUse, SettingsChangedByAnotherProgramAreRestoredAndLogged) {
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA()});
  TChildProcess stty({"stty", "-F", pair.PathA(), "sane"});
  // Without a successful stty nothing would have been changed, and the wait below could only run
  // out.
  ASSERT_EQ(stty.Wait(kCliBoundMs), 0) << stty.Transcript();
  // The master must not start before this line is logged: "sane" turns on echo and line-by-line
  // input, under which binary frames would be echoed or held back.
  EXPECT_TRUE(serve->WaitForLineContaining("were changed by another program; applied again.", kCliBoundMs))
      << serve->Transcript();
  const TCliRun master = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathB()});
  EXPECT_EQ(master.Status, 0) << master.Transcript << "\n--- serve:\n" << serve->Transcript();
  EXPECT_EQ(master.Out, kFirstHolding) << master.Transcript;
  EXPECT_EQ(serve->Stop(), 0) << serve->Transcript();
}

// A pseudo-terminal has no RS-485 ioctl, so the kernel answers with ENOTTY, whose text is the
// reason expected here.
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
  // A mode word that is not known ends with status 2, apart from the 1 of a port that refuses a
  // valid mode.
  const TCliRun bad = RunQuillon({"read", "holding", "0", "3", "--port", pair.PathA(), "--rs485", "sometimes"});
  EXPECT_EQ(bad.Status, 2) << bad.Transcript;
}

// quillon in a mount namespace of its own that sees the fake tree as /sys/class/tty and /dev
// (with the real /dev/pts inside it): nothing of the machine's is changed.
std::vector<std::string> InFakeTree(const TFakeSysfs& Tree, const std::vector<std::string>& Args) {
  // After the script, "sh" becomes $0, the class directory $1 and the device directory $2; `shift
  // 2` then leaves quillon and its arguments for exec. The order of the mounts matters: /dev/pts
  // is bound into the tree while the real /dev can still be seen, and --rbind carries that inner
  // mount along. The directory "pts" must already exist in the tree as a mount point, which the
  // callers see to.
  std::vector<std::string> argv{"unshare",
                                "--mount",
                                "--propagation",
                                "private",
                                "sh",
                                "-c",
                                R"(mount --bind "$1" /sys/class/tty && mount --bind /dev/pts "$2/pts" &&
                                   mount --rbind "$2" /dev && shift 2 && exec "$@")",
                                "sh",
                                Tree.ClassTty.string(),
                                Tree.Dev.string(),
                                QUILLON_CLI};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return argv;
}

// Tries the same unshare call with a harmless command, because the right to do so depends on the
// user and the container. Why receives the probe's output in either case.
bool CanUseMountNamespaces(std::string& Why) {
  TChildProcess probe({"unshare", "--mount", "--propagation", "private", "true"}, {true});
  const std::optional<int> status = probe.Wait(kCliBoundMs);
  Why = probe.Transcript();
  // An empty optional never equals 0, so a probe that did not end in time counts as a no.
  return status == 0;
}

TEST(PortList, ShowsByIdNamesAndDetailsFromSysfs) {
  std::string why;
  if (!CanUseMountNamespaces(why)) GTEST_SKIP() << "no private mount namespace here: " << why;
  const TFakeSysfs tree;
  std::filesystem::create_directories(tree.Dev / "pts");

  TChildProcess text(InFakeTree(tree, {"ports", "-v"}));
  // ttyS0 has neither a by-id name nor USB details, and only the FTDI adapter has a latency timer:
  // what is not known about a port is left out, not printed empty.
  EXPECT_EQ(text.ReadAllLines(kCliBoundMs),
            (Lines{"ttyACM0  /dev/serial/by-id/usb-Raspberry_Pi_Pico_E6605838-if00",
                   "    driver cdc_acm, USB 2e8a:000a, Pico", "ttyS0", "    driver serial",
                   "ttyUSB0  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5QXY-if00-port0",
                   "    driver ftdi_sio, USB 0403:6001, serial A10K5QXY, FTDI FT232R USB UART, latency timer 16 ms"}))
      << text.Transcript();
  EXPECT_EQ(text.Wait(kCliBoundMs), 0) << text.Transcript();

  TChildProcess json(InFakeTree(tree, {"ports", "--json"}));
  const Lines out = json.ReadAllLines(kCliBoundMs);
  ASSERT_EQ(out.size(), 1u) << json.Transcript();
  // rfind with position 0 can match only at the start, so this is a "starts with" check.
  EXPECT_EQ(out[0].rfind(R"({"ports":["ttyACM0","ttyS0","ttyUSB0"],"devices":[)", 0), 0u) << out[0];
  // The text runs from the opening to the closing brace, so a field added to, dropped from or
  // moved within this object fails the check.
  EXPECT_NE(out[0].find(R"({"name":"ttyUSB0","by_id":["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5QXY-if00-port0"],)"
                        R"("driver":"ftdi_sio","usb_vendor":"0403","usb_product":"6001","serial":"A10K5QXY",)"
                        R"("description":"FTDI FT232R USB UART","latency_timer_ms":16})"),
            std::string::npos)
      << out[0];
  EXPECT_EQ(json.Wait(kCliBoundMs), 0) << json.Transcript();
}

TEST(PortList, OpeningAnAdapterWithASlowLatencyTimerWarns) {
  std::string why;
  if (!CanUseMountNamespaces(why)) GTEST_SKIP() << "no private mount namespace here: " << why;
  const TFakeSysfs tree;
  std::filesystem::create_directories(tree.Dev / "pts");
  // The fake adapter's device node leads to a pseudo-terminal, so that the opening succeeds.
  TSocatPair pair;
  // canonical() follows the links to the terminal's real path. That path stays valid once the fake
  // tree covers /dev, because the real /dev/pts is mounted inside it.
  std::filesystem::create_symlink(std::filesystem::canonical(pair.PathA()), tree.Dev / "ttyUSB0");
  TChildProcess run(InFakeTree(tree, {"read", "holding", "0", "1", "--port", "ttyUSB0", "--timeout", "50"}), {true});
  // The lines themselves are not needed; reading to the end of the output completes the transcript
  // searched below.
  run.ReadAllLines(kCliBoundMs);
  EXPECT_EQ(run.Wait(kCliBoundMs), 1) << run.Transcript();  // nobody answers
  // The warning belongs to opening the port, so it is expected even though the read itself fails.
  EXPECT_NE(run.Transcript().find("quillon: warning: ttyUSB0: the adapter holds received bytes up to its latency "
                                  "timer, 16 ms; as root, write 1 to /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"),
            std::string::npos)
      << run.Transcript();
}

}  // namespace
}  // namespace quillon::test
