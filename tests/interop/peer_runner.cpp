/*
 * Builds command lines for the external Modbus peers, runs them as child processes and turns their
 * text output into results for the tests. A server peer lives as long as its TServerPeer:
 * construction waits for its READY line, after which NextWrite and Dump read the same output
 * stream and share FWrites, so that a write reported during a dump is not lost. Client peers and
 * mbpoll instead run to completion through RunToEnd, which returns their lines, exit status and
 * transcript.
 */
#include "peer_runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace quillon::test {

namespace {

constexpr int kStartTimeoutMs = 15000;  // pymodbus needs ~0.2 s; a loaded machine far more
constexpr int kStopGraceMs = 2000;

std::vector<std::string> LineArgs(const TPeerLine& Line) {
  return {"--device", Line.Device, "--slave", std::to_string(Line.Slave), "--baud", std::to_string(Line.Baud),
          "--parity", std::string(1, Line.Parity), "--data-bits", std::to_string(Line.DataBits),
          "--stop-bits", std::to_string(Line.StopBits)};
}

std::vector<std::string> PeerCommand(TPeerKind Kind, bool Server, const TPeerLine& Line) {
  std::vector<std::string> argv;
  switch (Kind) {
    case TPeerKind::Libmodbus:
      argv = {Server ? QUILLON_LIBMODBUS_RTU_SERVER : QUILLON_LIBMODBUS_RTU_CLIENT};
      break;
    case TPeerKind::PymodbusRtu:
    case TPeerKind::PymodbusAscii:
      argv = {QUILLON_PEER_PYTHON, Server ? QUILLON_PYMODBUS_SERVER : QUILLON_PYMODBUS_CLIENT,
              "--framer", Kind == TPeerKind::PymodbusRtu ? "rtu" : "ascii"};
      break;
  }
  // Over TCP the device, baud, parity and bit settings are left out; port 0 leaves the choice to
  // the server, which reports it in its LISTENING line.
  if (Line.OverTcp) {
    for (const char* arg : {"--tcp", "0", "--slave"}) argv.emplace_back(arg);
    argv.push_back(std::to_string(Line.Slave));
    return argv;
  }
  for (std::string& arg : LineArgs(Line)) argv.push_back(std::move(arg));
  return argv;
}

std::vector<std::string> Words(std::string_view Text) {
  std::istringstream in{std::string(Text)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Reads on from the stream's current position and stops at the first word that is not a number.
// Values are cut to 16 bits, so 70000 would become 4464.
std::vector<uint16_t> Numbers(std::istringstream& In) {
  std::vector<uint16_t> values;
  for (unsigned value; In >> value;) values.push_back(static_cast<uint16_t>(value));
  return values;
}

TPeerRun RunToEnd(std::vector<std::string> Argv, int BoundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  TChildProcess child(std::move(Argv));
  TPeerRun run;
  run.Lines = child.ReadAllLines(BoundMs);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The exit gets what is left of the bound plus one second: output ending 500 ms before the
  // deadline leaves 1500 ms, and a passed deadline still leaves 1000. Without an exit by then the
  // child is stopped and ExitStatus stays -1.
  if (auto status = child.Wait(std::max<int>(static_cast<int>(left.count()), 0) + 1000))
    run.ExitStatus = *status;
  else
    child.Stop(kStopGraceMs);
  run.Transcript = child.Transcript();
  return run;
}

}  // namespace

const char* PeerKindName(TPeerKind Kind) {
  switch (Kind) {
    case TPeerKind::Libmodbus:
      return "Libmodbus";
    case TPeerKind::PymodbusRtu:
      return "PymodbusRtu";
    case TPeerKind::PymodbusAscii:
      return "PymodbusAscii";
  }
  return "?";
}

TServerPeer::TServerPeer(TPeerKind Kind, TPeerLine Line)
    : FProcess(std::make_unique<TChildProcess>(PeerCommand(Kind, true, Line))) {
  if (Line.OverTcp) {
    const auto listening = FProcess->WaitForLine("LISTENING ", kStartTimeoutMs);
    if (listening) FTcpPort = std::atoi(listening->c_str() + std::strlen("LISTENING "));
  }
  // Throwing here skips ~TServerPeer, so only FProcess's own destructor cleans up the child.
  if (!FProcess->WaitForLine("READY", kStartTimeoutMs))
    throw std::runtime_error(std::string(PeerKindName(Kind)) + " server did not start:\n" + FProcess->Transcript());
}

TServerPeer::~TServerPeer() { FProcess->Stop(kStopGraceMs); }

std::optional<std::string> TServerPeer::NextWrite(int TimeoutMs) {
  // Queued lines were read before anything still in the output, so handing them out first keeps
  // the order of the writes.
  if (!FWrites.empty()) {
    std::string line = std::move(FWrites.front());
    FWrites.pop_front();
    return line;
  }
  return FProcess->WaitForLine("WROTE ", TimeoutMs);
}

std::optional<TPeerMapState> TServerPeer::Dump(int TimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  FProcess->Signal(SIGUSR1);
  TPeerMapState state;
  for (;;) {
    // One deadline covers the whole dump, however many lines arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = FProcess->ReadLine(std::max<int>(static_cast<int>(left.count()), 0));
    if (!line) return std::nullopt;
    if (*line == "END") return state;
    if (line->starts_with("WROTE ")) {
      FWrites.push_back(std::move(*line));
      continue;
    }
    // "MAP hr 1000 1001" yields HoldingRegisters {1000, 1001}; lines with another tag are skipped.
    std::istringstream in(*line);
    std::string tag, table;
    in >> tag >> table;
    if (tag != "MAP") continue;
    if (table == "coils") state.Coils = Numbers(in);
    else if (table == "di") state.DiscreteInputs = Numbers(in);
    else if (table == "hr") state.HoldingRegisters = Numbers(in);
    else if (table == "ir") state.InputRegisters = Numbers(in);
  }
}

TPeerRun RunClientPeer(TPeerKind Kind, const TPeerLine& Line, std::string_view Commands, int ResponseTimeoutMs,
                       int BoundMs) {
  std::vector<std::string> argv = PeerCommand(Kind, false, Line);
  // Options must precede the commands, because the libmodbus client stops parsing options at the
  // first command word.
  argv.push_back("--timeout-ms");
  argv.push_back(std::to_string(ResponseTimeoutMs));
  for (std::string& word : Words(Commands)) argv.push_back(std::move(word));
  return RunToEnd(std::move(argv), BoundMs);
}

TPeerRun RunMbpoll(const std::vector<std::string>& Args, int BoundMs) {
  std::vector<std::string> argv{QUILLON_MBPOLL};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return RunToEnd(std::move(argv), BoundMs);
}

bool MbpollAvailable() { return std::string_view(QUILLON_MBPOLL).size() > 0 && access(QUILLON_MBPOLL, X_OK) == 0; }

bool EarlyFrameCompletionRequested() {
  const char* value = std::getenv("QUILLON_EARLY_FRAME_COMPLETION");
  // Only the exact value "1" counts; unset, "0" or "true" all give false.
  return value && std::string(value) == "1";
}

}  // namespace quillon::test
