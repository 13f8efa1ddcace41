// The peers and the helpers that run them, checked against each other and against frames
// computed here, so that interop failures later point at the library and not at the rig.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "peer_runner.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Upper bound for waits that should succeed; it is spent in full only when something fails, so a
// long value does not slow a passing run. Tests that expect silence use short bounds of their own,
// such as 50.
constexpr int kBoundMs = 10000;

// ---------------------------------------------------------------- helpers of this file

uint16_t Crc16(const Bytes& Data) {
  // Bitwise CRC-16 of Modbus RTU: start at 0xFFFF, work from the low bit up with the reflected
  // polynomial 0xA001. For 01 03 00 00 00 0A the result is 0xCDC5, which goes out as C5 CD.
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : Data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Takes its argument by value because the checksum is appended to that copy. Despite its name, the
// parameter must already start with the slave address, since the CRC covers it too.
Bytes RtuFrame(Bytes Pdu) {
  const uint16_t crc = Crc16(Pdu);
  Pdu.push_back(static_cast<uint8_t>(crc & 0xFF));  // low byte first on the wire
  Pdu.push_back(static_cast<uint8_t>(crc >> 8));
  return Pdu;
}

// Builds an ASCII-mode frame: a colon, two upper-case hex digits per byte, the LRC in the same
// form, then CR LF. The input starts with the slave address, as for RtuFrame.
Bytes AsciiFrame(const Bytes& Pdu) {
  uint8_t sum = 0;
  for (uint8_t byte : Pdu) sum = static_cast<uint8_t>(sum + byte);
  // The LRC is the two's complement of the byte sum modulo 256, taken over the binary bytes and
  // not over their hex digits. For 01 03 00 00 00 0A the sum is 0x0E, so the LRC is 0xF2.
  const uint8_t lrc = static_cast<uint8_t>(-sum);
  static const char* const digits = "0123456789ABCDEF";
  Bytes frame{':'};
  for (uint8_t byte : Pdu) {
    frame.push_back(static_cast<uint8_t>(digits[byte >> 4]));
    frame.push_back(static_cast<uint8_t>(digits[byte & 0xF]));
  }
  frame.push_back(static_cast<uint8_t>(digits[lrc >> 4]));
  frame.push_back(static_cast<uint8_t>(digits[lrc & 0xF]));
  frame.push_back('\r');
  frame.push_back('\n');
  return frame;
}

// Address, function and data of a read of Count holding registers at First from the peer map.
Bytes HoldingRegistersReply(uint8_t Slave, int First, int Count) {
  // The third byte is the data length in bytes, two per register: 10 registers give 20. Count must
  // stay at 127 or below for it to fit in one byte.
  Bytes pdu{Slave, 0x03, static_cast<uint8_t>(2 * Count)};
  for (int i = First; i < First + Count; ++i) {
    // Register values travel high byte first, unlike the CRC: 1000 is 0x03E8 and is sent as 03 E8.
    pdu.push_back(static_cast<uint8_t>(TPeerMap::HoldingRegister(i) >> 8));
    pdu.push_back(static_cast<uint8_t>(TPeerMap::HoldingRegister(i) & 0xFF));
  }
  return pdu;
}

// One end of a socat pair driven by plain POSIX I/O, raw, as a test stand-in for a device.
class TRawEnd {
 public:
  // O_NONBLOCK makes read and write return EAGAIN instead of hanging, so the poll calls below keep
  // every wait bounded. O_NOCTTY keeps the line from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  explicit TRawEnd(const std::string& Path) : FFd(open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    // The destructor does not run when the constructor throws, so close is never called on the
    // failed descriptor.
    if (FFd < 0) throw std::system_error(errno, std::generic_category(), "open " + Path);
    termios tio{};
    tcgetattr(FFd, &tio);
    // Raw mode turns off echo, line buffering, signal characters and CR/LF translation. Without
    // it, binary frames containing such bytes would be altered or held back until a line end.
    cfmakeraw(&tio);
    cfsetspeed(&tio, B19200);
    tcsetattr(FFd, TCSANOW, &tio);
  }
  ~TRawEnd() { close(FFd); }
  // The object owns its descriptor; a copy would close the same number twice, perhaps hitting an
  // unrelated file opened in between.
  TRawEnd(const TRawEnd&) = delete;
  TRawEnd& operator=(const TRawEnd&) = delete;

  // Loops because a non-blocking write may accept only part of the data. The gtest assertions
  // inside record a fatal failure but return only from this method, so the calling test carries on
  // to its next statement.
  void Write(const Bytes& Data) {
    size_t done = 0;
    while (done < Data.size()) {
      const ssize_t n = write(FFd, Data.data() + done, Data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{FFd, POLLOUT, 0};
        ASSERT_GT(poll(&p, 1, kBoundMs), 0) << "line does not take data";
      } else if (!(n < 0 && errno == EINTR)) {
        FAIL() << "write: " << std::strerror(errno);
      }
    }
  }

  // Bytes until Count have come or the bound has passed.
  Bytes Read(size_t Count, int BoundMs = kBoundMs) {
    // A single deadline covers the whole call, so data trickling in byte by byte cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
    Bytes data;
    while (data.size() < Count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // The remaining time was rounded up to whole milliseconds, so a last fraction such as 0.3 ms
      // still gets a poll of 1 ms, and zero means that the deadline has really passed.
      if (left <= 0) break;
      pollfd p{FFd, POLLIN, 0};
      // Covers both a timeout and an interrupted poll; the check at the top of the loop decides
      // whether any time is left.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[256];
      // Asks for no more than is still missing, so bytes beyond Count stay in the line for the
      // next call.
      const ssize_t n = read(FFd, buf, std::min(sizeof buf, Count - data.size()));
      // End of file or a real error ends the loop early, and the caller gets the bytes collected
      // so far; a short result is how failure shows here.
      if (n > 0) data.insert(data.end(), buf, buf + n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return data;
  }

 private:
  int FFd;
};

// ---------------------------------------------------------------- the child process helper

TEST(ChildProcessTest, SeparatesOutputLinesFromStderrAndReportsTheExitCode) {
  // The third line ends in CR LF and the last one has no line end at all: the reader must strip
  // the CR and still deliver the unfinished line.
  TChildProcess child({"/bin/sh", "-c", "echo one; echo two >&2; printf 'three\\r\\nfour'; exit 3"});
  EXPECT_EQ(child.ReadAllLines(kBoundMs), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(child.Wait(kBoundMs), 3);
  EXPECT_EQ(child.Stderr(), "two\n");
}

TEST(ChildProcessTest, WaitForLineSkipsToTheFirstMatch) {
  TChildProcess child({"/bin/sh", "-c", "printf 'noise\\nREADY now\\nnext\\n'"});
  EXPECT_EQ(child.WaitForLine("READY", kBoundMs), "READY now");
  EXPECT_EQ(child.ReadLine(kBoundMs), "next");
  EXPECT_EQ(child.ReadLine(kBoundMs), std::nullopt);  // end of output
  EXPECT_EQ(child.Wait(kBoundMs), 0);
  // The skipped line is not handed out by ReadLine, yet it must remain in the transcript, which
  // the failure messages of later tests rely on.
  EXPECT_NE(child.Transcript().find("noise"), std::string::npos);
}

TEST(ChildProcessTest, ReportsTheSignalThatEndedTheChild) {
  // With exec, sleep takes over the shell's process ID, so the signal hits the process being
  // waited for and no grandchild is left behind.
  TChildProcess child({"/bin/sh", "-c", "echo up; exec sleep 60"});
  ASSERT_TRUE(child.WaitForLine("up", kBoundMs));
  child.Signal(SIGUSR1);
  // A death by signal is reported the way shells do it, as 128 plus the signal number, which keeps
  // it apart from ordinary small exit codes.
  EXPECT_EQ(child.Wait(kBoundMs), 128 + SIGUSR1);
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcessTest, BoundedWaitsOnASilentChildAndKillsItOnDestruction) {
  // Declared outside the block because the process must be probed after the child object is gone.
  pid_t pid;
  {
    TChildProcess child({"sleep", "60"});
    pid = child.Pid();
    EXPECT_EQ(child.ReadLine(50), std::nullopt);
    EXPECT_EQ(child.Wait(50), std::nullopt);
    EXPECT_TRUE(child.Running());
  }
  // Signal 0 delivers nothing and only checks that the process exists. A killed but unreaped child
  // would still be found, so ESRCH shows that the destructor also waited for it.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, StopEndsAChildThatIgnoresSigterm) {
  // The line is printed after the trap is set, so waiting for it ensures that SIGTERM is already
  // ignored when Stop is called.
  TChildProcess child({"/bin/sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"});
  ASSERT_TRUE(child.WaitForLine("armed", kBoundMs));
  // SIGTERM has no effect, so the reported status must be that of SIGKILL, once the 200 ms of
  // grace are over.
  EXPECT_EQ(child.Stop(200), 128 + SIGKILL);
}

TEST(ChildProcessTest, ChildGetsNoDescriptorOfTheTestAndAnEmptyStdin) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  // Duplicates onto the lowest free number from 200 up, a number the child is unlikely to use for
  // itself, so seeing it in the listing would mean inheritance. F_DUPFD leaves close-on-exec off
  // on the copy.
  const int leaked = fcntl(fds[0], F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  // cat returns only at end of input, so the listing is reached only if stdin is empty. ls then
  // shows its own descriptors, which include whatever the shell inherited.
  TChildProcess child({"/bin/sh", "-c", "cat; ls /proc/self/fd"});
  const auto lines = child.ReadAllLines(kBoundMs);
  EXPECT_EQ(child.Wait(kBoundMs), 0);
  for (const std::string& line : lines) {
    EXPECT_NE(line, std::to_string(leaked));
    EXPECT_NE(line, std::to_string(fds[1]));
  }
  close(leaked);
  close(fds[0]);
  close(fds[1]);
}

TEST(ChildProcessTest, ThrowsWhenTheProgramCannotRun) {
  // One program is given by path and one by bare name; in both cases the failure must surface from
  // the constructor rather than as an exit code.
  EXPECT_THROW(TChildProcess({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(TChildProcess({"quillon-no-such-program"}), std::system_error);
}

// ---------------------------------------------------------------- the socat pair

TEST(SocatPairTest, JoinsItsEndsAndRemovesThemWhenDestroyed) {
  std::string a, b;
  {
    TSocatPair pair;
    a = pair.PathA();
    b = pair.PathB();
    EXPECT_NE(a, b);
    // Declared after the pair, so both descriptors are closed before the pair is taken down.
    TRawEnd endA(a), endB(b);
    endA.Write({0x00, 0x11, 0xFF, '\n', '\r'});
    EXPECT_EQ(endB.Read(5), (Bytes{0x00, 0x11, 0xFF, '\n', '\r'}));  // raw: nothing translated
    endB.Write({0x42});
    EXPECT_EQ(endA.Read(1), Bytes{0x42});
  }
  // symlink_status does not follow links, so a link left dangling after its target vanished would
  // still be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(b)));
}

TEST(SocatPairTest, PairsAreIndependent) {
  TSocatPair first, second;
  EXPECT_NE(first.PathA(), second.PathA());
  TRawEnd a1(first.PathA()), b1(first.PathB()), b2(second.PathB());
  a1.Write({0x01});
  EXPECT_EQ(b1.Read(1), Bytes{0x01});
  // Silence can only be shown by waiting, hence the short bound: nothing sent on the first pair
  // may appear on the second within 50 ms.
  EXPECT_TRUE(b2.Read(1, 50).empty());
}

// ---------------------------------------------------------------- clients against servers

struct TPairing {
  TPeerKind Server;
  TPeerKind Client;
};

// gtest finds this by argument-dependent lookup and uses it to name the parameter in messages, so
// it has to stay in the namespace of the type.
void PrintTo(const TPairing& Pairing, std::ostream* Out) {
  *Out << PeerKindName(Pairing.Server) << " server, " << PeerKindName(Pairing.Client) << " client";
}

class PeerPairingTest : public ::testing::TestWithParam<TPairing> {};

// Command, expected result line. Writes stay inside the map and away from each other so
// that the final map is known.
const std::vector<std::pair<std::string, std::string>> kExchange = {
    {"read-hr 0 10", "OK 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009"},
    {"write-hr 5 1234", "OK"},
    {"read-hr 5 1", "OK 1234"},
    {"read-coils 0 10", "OK 1 0 0 1 0 0 1 0 0 1"},
    {"read-di 0 8", "OK 0 1 0 0 0 1 0 0"},
    {"read-ir 98 2", "OK 2098 2099"},
    {"write-coils 0 1 0 1", "OK"},
    {"mask 4 0xF2 0x25", "OK"},  // (1004 & 0xF2) | (0x25 & ~0xF2) = 229
    {"rw 0 3 10 7 8", "OK 1000 1001 1002"},
    {"read-hr 99 2", "EXC 2"},  // runs past the end of the map
    {"write-coil 3 0", "OK"},
};

TEST_P(PeerPairingTest, ClientReadsAndWritesTheServersMap) {
  TSocatPair line;
  // The server is declared after the line and so is destroyed first, while its device still
  // exists.
  TServerPeer server(GetParam().Server, {.Device = line.PathA()});
  std::string commands;
  for (const auto& [command, result] : kExchange) commands += command + " ";
  // All commands go to one client run, so they execute in table order and later reads see the
  // earlier writes.
  const TPeerRun run = RunClientPeer(GetParam().Client, {.Device = line.PathB()}, commands);
  // The exit status is expected to be 0 although one command is answered by an exception: that
  // counts as a result, not as a client failure.
  ASSERT_EQ(run.ExitStatus, 0) << run.Transcript;
  // Must be fatal, since the loop below indexes both lists by the same number.
  ASSERT_EQ(run.Lines.size(), kExchange.size()) << run.Transcript;
  for (size_t i = 0; i < kExchange.size(); ++i)
    EXPECT_EQ(run.Lines[i], kExchange[i].second) << kExchange[i].first << "\n" << run.Transcript;

  // Reports are expected in the order of the writes in kExchange. The mask write shows up as the
  // resulting register value: 1004 is 0x3EC, AND 0xF2 leaves 0xE0, and OR 0x05 gives 0xE5, or 229.
  for (const char* write : {"WROTE hr 5 1 1234", "WROTE coils 0 3 1 0 1", "WROTE hr 4 1 229", "WROTE hr 10 2 7 8",
                            "WROTE coils 3 1 0"})
    EXPECT_EQ(server.NextWrite(), write) << server.Transcript();

  const auto map = server.Dump();
  ASSERT_TRUE(map) << server.Transcript();
  // Starts from the initial map and then applies the writes of kExchange by hand; whoever changes
  // a write there must change the lines below as well.
  TPeerMapState expected;
  for (int i = 0; i < TPeerMap::Size; ++i) {
    expected.Coils.push_back(TPeerMap::Coil(i));
    expected.DiscreteInputs.push_back(TPeerMap::DiscreteInput(i));
    expected.HoldingRegisters.push_back(TPeerMap::HoldingRegister(i));
    expected.InputRegisters.push_back(TPeerMap::InputRegister(i));
  }
  expected.Coils[0] = 1, expected.Coils[1] = 0, expected.Coils[2] = 1, expected.Coils[3] = 0;
  expected.HoldingRegisters[4] = 229, expected.HoldingRegisters[5] = 1234;
  expected.HoldingRegisters[10] = 7, expected.HoldingRegisters[11] = 8;
  EXPECT_EQ(map->Coils, expected.Coils);
  // Nothing writes to the two input tables, so comparing them as well catches a write that landed
  // in the wrong table.
  EXPECT_EQ(map->DiscreteInputs, expected.DiscreteInputs);
  EXPECT_EQ(map->HoldingRegisters, expected.HoldingRegisters);
  EXPECT_EQ(map->InputRegisters, expected.InputRegisters);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerPairingTest,
    ::testing::Values(TPairing{TPeerKind::Libmodbus, TPeerKind::Libmodbus},
                      TPairing{TPeerKind::PymodbusRtu, TPeerKind::PymodbusRtu},
                      TPairing{TPeerKind::PymodbusAscii, TPeerKind::PymodbusAscii},
                      TPairing{TPeerKind::PymodbusRtu, TPeerKind::Libmodbus},
                      TPairing{TPeerKind::Libmodbus, TPeerKind::PymodbusRtu}),
    [](const ::testing::TestParamInfo<TPairing>& Info) {
      // gtest accepts only letters, digits and underscores in these names and requires them to be
      // unique within the suite.
      return std::string(PeerKindName(Info.param.Server)) + "Server" + PeerKindName(Info.param.Client) + "Client";
    });

// ---------------------------------------------------------------- servers against raw frames

struct TRawCase {
  TPeerKind Server;
  Bytes Request;
  Bytes Reply;
};

void PrintTo(const TRawCase& Case, std::ostream* Out) { *Out << PeerKindName(Case.Server) << " server"; }

class ServerRawFrameTest : public ::testing::TestWithParam<TRawCase> {};

TEST_P(ServerRawFrameTest, AnswersAKnownFrame) {
  TSocatPair line;
  TServerPeer server(GetParam().Server, {.Device = line.PathA()});
  TRawEnd device(line.PathB());
  device.Write(GetParam().Request);
  // A missing or short reply makes Read run to its bound and return fewer bytes, so it appears as
  // a mismatch and not as a hang.
  EXPECT_EQ(device.Read(GetParam().Reply.size()), GetParam().Reply) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ServerRawFrameTest,
    ::testing::Values(
        TRawCase{TPeerKind::Libmodbus, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
                 RtuFrame(HoldingRegistersReply(1, 0, 10))},
        TRawCase{TPeerKind::PymodbusRtu, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
                 RtuFrame(HoldingRegistersReply(1, 0, 10))},
        TRawCase{TPeerKind::PymodbusAscii,
                 {':', '0', '1', '0', '3', '0', '0', '0', '0', '0', '0', '0', 'A', 'F', '2', '\r', '\n'},
                 AsciiFrame(HoldingRegistersReply(1, 0, 10))},
        // Exception 2 for a read past the map.
        TRawCase{TPeerKind::Libmodbus, RtuFrame({0x01, 0x03, 0x00, 0x63, 0x00, 0x02}), RtuFrame({0x01, 0x83, 0x02})}),
    [](const ::testing::TestParamInfo<TRawCase>& Info) {
      // The index is needed for uniqueness, because libmodbus appears in two cases.
      return std::string(PeerKindName(Info.param.Server)) + std::to_string(Info.index);
    });

// Ties the frame helpers to literal frames; without this, an error in them would look like a fault
// of the servers whose replies they predict.
TEST(FrameArithmeticTest, ComputedFramesMatchTheKnownOnes) {
  EXPECT_EQ(RtuFrame({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  const std::string ascii = ":01030000000AF2\r\n";
  EXPECT_EQ(AsciiFrame({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), Bytes(ascii.begin(), ascii.end()));
}

// ---------------------------------------------------------------- mbpoll

TEST(MbpollTest, ReadsHoldingRegistersAndCoilsAndWritesARegister) {
  if (!MbpollAvailable()) GTEST_SKIP() << "mbpoll is not installed";
  TSocatPair line;
  TServerPeer server(TPeerKind::Libmodbus, {.Device = line.PathA()});
  // Shared by every call: RTU, slave 1, 19200 baud without parity to match the server, a single
  // poll (-1) and a timeout of one second (-o 1).
  const std::vector<std::string> common{"-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-1", "-o", "1"};
  // Values to write follow the device.
  auto run = [&](std::vector<std::string> Options, std::vector<std::string> Values = {}) {
    Options.insert(Options.begin(), common.begin(), common.end());
    Options.push_back(line.PathB());
    Options.insert(Options.end(), Values.begin(), Values.end());
    return RunMbpoll(Options);
  };
  // mbpoll prints "[reference]: <tab>value"; references count from 1.
  auto values = [](const TPeerRun& Run) {
    std::vector<std::pair<int, int>> found;
    for (const std::string& l : Run.Lines) {
      int reference = 0, value = 0;
      char tail = 0;
      // The extra %c accepts only lines with nothing after the value: any trailing text makes the
      // count 3, and lines of another form stop before 2.
      if (std::sscanf(l.c_str(), "[%d]: %d %c", &reference, &value, &tail) == 2) found.emplace_back(reference, value);
    }
    return found;
  };

  const TPeerRun registers = run({"-t", "4", "-r", "1", "-c", "10"});
  ASSERT_EQ(registers.ExitStatus, 0) << registers.Transcript;
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 10; ++i) expected.emplace_back(i + 1, TPeerMap::HoldingRegister(i));
  EXPECT_EQ(values(registers), expected) << registers.Transcript;

  const TPeerRun coils = run({"-t", "0", "-r", "1", "-c", "6"});
  ASSERT_EQ(coils.ExitStatus, 0) << coils.Transcript;
  expected.clear();
  for (int i = 0; i < 6; ++i) expected.emplace_back(i + 1, TPeerMap::Coil(i));
  EXPECT_EQ(values(coils), expected) << coils.Transcript;

  // Reference 6 is protocol address 5, which is why the server reports register 5.
  const TPeerRun write = run({"-t", "4", "-r", "6"}, {"4321"});
  ASSERT_EQ(write.ExitStatus, 0) << write.Transcript;
  // Reads produce no report, so this write is the first one the server announces.
  EXPECT_EQ(server.NextWrite(), "WROTE hr 5 1 4321") << server.Transcript();
}

}  // namespace
}  // namespace quillon::test
