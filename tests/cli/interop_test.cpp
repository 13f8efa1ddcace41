// quillon against Modbus peers nobody here wrote, over socat-joined pseudo-terminals:
// `quillon serve` answering libmodbus and pymodbus masters, and quillon's master commands
// against libmodbus and pymodbus servers (pymodbus also in ASCII).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "peer_runner.h"
#include "quillon_cli.h"
#include "socat_pair.h"

namespace quillon::test {
namespace {

using Lines = std::vector<std::string>;

// The mode must name the framing that this kind of peer speaks, or neither side would recognise
// the other's frames.
struct TPeerCase {
  TPeerKind Kind;
  const char* Mode;  // quillon's --mode
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in place
// of its raw bytes.
void PrintTo(const TPeerCase& Case, std::ostream* Out) { *Out << PeerKindName(Case.Kind) << " " << Case.Mode; }

// Names within a suite must be unique. The kind alone is enough because each one occurs once in
// kPeers.
std::string CaseName(const ::testing::TestParamInfo<TPeerCase>& Info) { return PeerKindName(Info.param.Kind); }

const TPeerCase kPeers[] = {
    {TPeerKind::Libmodbus, "rtu"},
    {TPeerKind::PymodbusRtu, "rtu"},
    {TPeerKind::PymodbusAscii, "ascii"},
};

// ------------------------------------------------------------ quillon serve, peers as masters

class ServeForPeer : public ::testing::TestWithParam<TPeerCase> {};

// One peer process runs twelve commands in order over a single line, and each gives one line of
// output. The order matters: the later reads check what the earlier writes left behind.
TEST_P(ServeForPeer, AnswersFromTheDemonstrationMapAndKeepsWrites) {
  // Declared before serve and so destroyed after it: the line outlives the process that has it
  // open.
  TSocatPair pair;
  // Returns only after serve has reported its connection, so the peer's first request finds
  // someone listening.
  auto serve = StartQuillon({"serve", "--port", pair.PathA(), "--mode", GetParam().Mode});
  const TPeerRun run = RunClientPeer(GetParam().Kind, TPeerLine{.Device = pair.PathB()},
                                     "read-hr 0 5 read-ir 0 3 read-coils 0 4 read-di 0 2 "
                                     "write-hr 1 777 write-hrs 5 1 2 3 read-hr 0 8 "
                                     "write-coil 3 1 read-coils 3 1 "
                                     "read-hr 50 1 write-hr 10 500 write-coil 8 0");
  EXPECT_EQ(run.ExitStatus, 0) << run.Transcript;
  // The seventh line shows both writes in one read of registers 0 to 7: 777 at address 1, then 1 2
  // 3 from address 5, with the others unchanged. In the last three, exception 2 is an illegal data
  // address (register 50, coil 8) and exception 3 an illegal data value (500 for register 10).
  const Lines expected{"OK 0 100 200 300 400",
                       "OK 230 50 1234",
                       "OK 1 0 1 0",
                       "OK 1 1",
                       "OK",
                       "OK",
                       "OK 0 777 200 300 400 1 2 3",
                       "OK",
                       "OK 1",
                       "EXC 2",
                       "EXC 3",
                       "EXC 2"};
  // Either side may be the cause of a mismatch, so the failure message carries both transcripts.
  EXPECT_EQ(run.Lines, expected) << run.Transcript << "\n--- quillon:\n" << serve->Transcript();
  // Serve is a separate process and its output arrives in its own time, hence a bounded wait and
  // not a look at what is there already.
  EXPECT_TRUE(serve->WaitForLineContaining("[Read Request Error] No holding register found at local server address 50.",
                                           kCliBoundMs))
      << serve->Transcript();
  EXPECT_EQ(serve->Stop(), 0) << serve->Transcript();
}

INSTANTIATE_TEST_SUITE_P(Peers, ServeForPeer, ::testing::ValuesIn(kPeers), CaseName);

// Little-endian 10-byte records: address, kind, value, min, max, writeable.
std::string Record(uint16_t Addr, uint8_t Kind, uint16_t Value, uint16_t Min, uint16_t Max, bool Writeable) {
  // Bytes are placed one by one, so neither host byte order nor struct padding affects the record.
  // Address 300 (0x012C) is stored as 2C 01.
  const uint8_t bytes[10] = {
      static_cast<uint8_t>(Addr & 0xFF),      static_cast<uint8_t>(Addr >> 8),  Kind,
      static_cast<uint8_t>(Value & 0xFF),     static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Min & 0xFF),
      static_cast<uint8_t>(Min >> 8),         static_cast<uint8_t>(Max & 0xFF), static_cast<uint8_t>(Max >> 8),
      static_cast<uint8_t>(Writeable ? 1 : 0)};
  // The size is passed explicitly because records contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(ServeMaps, ServerItemsRecordsWithTheirRangesAndPermissions) {
  TScratchDir dir;
  // Holding register 7 (range 0..100, writeable) and input register 300 (value 0x1234), a
  // record of an unknown kind (skipped) and 5 stray bytes at the end (ignored).
  const std::string map =
      dir.Write("ServerItems.dat", Record(7, 2, 42, 0, 100, true) + Record(300, 3, 0x1234, 0, 65535, false) +
                                       Record(9, 9, 1, 0, 1, true) + std::string(5, '\x01'));
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA(), "--map", map, "--address", "3"});
  // The peer has to address server 3, the same number that serve gets through --address.
  const TPeerRun run = RunClientPeer(TPeerKind::Libmodbus, TPeerLine{.Device = pair.PathB(), .Slave = 3},
                                     "read-hr 7 1 read-ir 300 1 write-hr 7 100 write-hr 7 101 read-hr 7 1 read-hr 8 1 "
                                     "read-coils 9 1");
  EXPECT_EQ(run.ExitStatus, 0) << run.Transcript;
  // 0x1234 reads back as 4660. The upper bound belongs to the range: 100 is stored, 101 is refused
  // with exception 3 and the next read still gives 100. Register 8 and coil 9 are not in the map,
  // so both reads end in exception 2.
  const Lines expected{"OK 42", "OK 4660", "OK", "EXC 3", "OK 100", "EXC 2", "EXC 2"};
  EXPECT_EQ(run.Lines, expected) << run.Transcript << "\n--- quillon:\n" << serve->Transcript();
  EXPECT_TRUE(serve->WaitForLineContaining(
      "[Write Request Error] Illegal value (101) for holding register at local server address 7.", kCliBoundMs));
}

// A later line of the map overrides an earlier one for the same address: register 102 is first set
// to 5 with its neighbours, then becomes 9 and read-only.
TEST(ServeMaps, TextMapWithRangesAndReadOnlyItems) {
  TScratchDir dir;
  const std::string map = dir.Write("items.txt",
                                    "# test map\n"
                                    "holding 100-103 5      # four registers\n"
                                    "holding 102     9 0 10 ro\n"
                                    "coil    0-1     on\n"
                                    "discrete 4      on\n");
  TSocatPair pair;
  auto serve = StartQuillon({"serve", "--port", pair.PathA(), "--map", map});
  const TPeerRun run = RunClientPeer(TPeerKind::Libmodbus, TPeerLine{.Device = pair.PathB()},
                                     "read-hr 100 4 write-hr 102 1 write-hr 103 6 read-hr 100 4 "
                                     "read-coils 0 2 read-di 4 1 read-hr 104 1");
  EXPECT_EQ(run.ExitStatus, 0) << run.Transcript;
  // Writing the read-only register 102 gives exception 2 and leaves its 9 in place, while 103
  // accepts 6. Register 104 lies just past the range 100-103, which shows that the range ends
  // where it says.
  const Lines expected{"OK 5 5 9 5", "EXC 2", "OK", "OK 5 5 9 6", "OK 1 1", "OK 1", "EXC 2"};
  EXPECT_EQ(run.Lines, expected) << run.Transcript << "\n--- quillon:\n" << serve->Transcript();
}

// ------------------------------------------------------------ quillon as master, peers as servers

class MasterAgainstPeer : public ::testing::TestWithParam<TPeerCase> {};

// The roles are swapped here: the peer answers on end A for the whole test, while each quillon
// command is a new process that opens end B and exits.
TEST_P(MasterAgainstPeer, ReadsAndWritesThePeersMap) {
  TSocatPair pair;
  TServerPeer peer(GetParam().Kind, TPeerLine{.Device = pair.PathA()});
  // Args is taken by value, so the common options can be appended without touching the caller's
  // list.
  const auto quillon = [&](std::vector<std::string> Args) {
    Args.insert(Args.end(), {"--port", pair.PathB(), "--mode", GetParam().Mode});
    return RunQuillon(Args);
  };

  TCliRun run = quillon({"read", "holding", "0", "10"});
  EXPECT_EQ(run.Status, 0) << run.Transcript << "\n--- peer:\n" << peer.Transcript();
  Lines expected;
  // The expected values come from the formula in TPeerMap, so that a shifted address or swapped
  // bytes would show up as a wrong number.
  for (int i = 0; i < 10; ++i)
    expected.push_back(std::to_string(i) + ": " + std::to_string(TPeerMap::HoldingRegister(i)));
  EXPECT_EQ(run.Out, expected);

  run = quillon({"read", "input", "98", "2"});
  EXPECT_EQ(run.Out, (Lines{"98: " + std::to_string(TPeerMap::InputRegister(98)),
                            "99: " + std::to_string(TPeerMap::InputRegister(99))}))
      << run.Transcript;

  run = quillon({"read", "coils", "0", "4"});
  EXPECT_EQ(run.Out, (Lines{"0: 1", "1: 0", "2: 0", "3: 1"})) << run.Transcript;

  run = quillon({"write", "registers", "5", "1234", "4321"});
  EXPECT_EQ(run.Status, 0) << run.Transcript;
  // Checked from the peer's side, which shows what arrived over the line: start address 5, two
  // registers, then their values.
  EXPECT_EQ(peer.NextWrite(), "WROTE hr 5 2 1234 4321");

  run = quillon({"read", "holding", "100", "1"});
  // An exception reply makes the command exit with 1, and its text is expected on standard output,
  // not among the errors.
  EXPECT_EQ(run.Status, 1) << run.Transcript;
  EXPECT_EQ(run.Out, Lines{"Modbus exception 2: Illegal data address"});
}

INSTANTIATE_TEST_SUITE_P(Peers, MasterAgainstPeer, ::testing::ValuesIn(kPeers), CaseName);

}  // namespace
}  // namespace quillon::test
