// Runs the Modbus peers (libmodbus, pymodbus, mbpoll) for interoperation tests. The server
// peers start with the map below and report what clients write; the client peers run a
// command sequence and give one result line per command. The contracts are at the top of
// the peers' sources in peers/.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace quillon::test {

// The map every server peer starts with: 100 entries per table at addresses 0..99; other
// addresses are answered with exception 2.
struct TPeerMap {
  static constexpr int Size = 100;
  static constexpr uint16_t Coil(int I) { return I % 3 == 0 ? 1 : 0; }
  static constexpr uint16_t DiscreteInput(int I) { return I % 4 == 1 ? 1 : 0; }
  static constexpr uint16_t HoldingRegister(int I) { return static_cast<uint16_t>(1000 + I); }
  static constexpr uint16_t InputRegister(int I) { return static_cast<uint16_t>(2000 + I); }
};

// The peer's own end of the line. Keep parity 'N' on a pseudo-terminal: the kernel refuses
// parity there and the peers' serial layers then fail to open it.
struct TPeerLine {
  std::string Device;
  int Slave = 1;
  int Baud = 19200;
  char Parity = 'N';
  int DataBits = 8;
  int StopBits = 1;
  // pymodbus's server only: RTU over TCP instead, on a loopback port of its choosing
  // (TServerPeer::TcpPort), as a serial device server carries the line.
  bool OverTcp = false;
};

enum class TPeerKind { Libmodbus, PymodbusRtu, PymodbusAscii };
const char* PeerKindName(TPeerKind Kind);

struct TPeerMapState {
  std::vector<uint16_t> Coils, DiscreteInputs, HoldingRegisters, InputRegisters;
};

// A server peer serving a line; the constructor returns once it serves (std::runtime_error
// when it does not come up), the destructor ends it.
class TServerPeer {
 public:
  TServerPeer(TPeerKind Kind, TPeerLine Line);
  ~TServerPeer();
  TServerPeer(const TServerPeer&) = delete;
  TServerPeer& operator=(const TServerPeer&) = delete;

  // The next "WROTE coils|hr A N values..." line, in the order the writes were served.
  std::optional<std::string> NextWrite(int TimeoutMs = 10000);
  // The whole map as it is now.
  std::optional<TPeerMapState> Dump(int TimeoutMs = 10000);
  TChildProcess& Process() { return *FProcess; }
  // With OverTcp: the port it listens on.
  int TcpPort() const { return FTcpPort; }
  std::string Transcript() { return FProcess->Transcript(); }

 private:
  std::unique_ptr<TChildProcess> FProcess;
  std::deque<std::string> FWrites;  // seen while reading a dump, not yet asked for
  int FTcpPort = 0;
};

struct TPeerRun {
  int ExitStatus = -1;  // as TChildProcess::Wait gives it; -1 when it had to be killed
  std::vector<std::string> Lines;  // standard output
  std::string Transcript;          // standard output and error, for failure messages
};

// Runs a client peer with Commands (words separated by blanks, e.g. "read-hr 0 10
// write-hr 5 1234"); Lines then holds one result per command. pymodbus's client does not
// know "raw".
TPeerRun RunClientPeer(TPeerKind Kind, const TPeerLine& Line, std::string_view Commands,
                       int ResponseTimeoutMs = 1000, int BoundMs = 60000);
// Runs mbpoll with Args (the program name not included).
TPeerRun RunMbpoll(const std::vector<std::string>& Args, int BoundMs = 30000);
bool MbpollAvailable();

// The interoperation tests run twice: with the classic framing, and with early frame completion
// (QUILLON_EARLY_FRAME_COMPLETION=1 in the environment).
bool EarlyFrameCompletionRequested();

}  // namespace quillon::test
