// The line benchmark. Without a role it drives the whole run and prints the report:
//   quillon_line_bench [--codec-csv FILE] [--seconds S] [--rounds N] [--pairs N] [--block N]
//                      [--idle-seconds S] [--parts paired,rounds,paced,idle]
// With a role it is one of the child processes the driver starts (see RunClientRole etc.).
#include <modbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"
#include "line_bench.h"
#include "socat_pair.h"

namespace quillon::bench {

namespace {

using test::TChildOptions;
using test::TChildProcess;
using test::TSocatPair;
using Clock = std::chrono::steady_clock;

constexpr int kStartBoundMs = 10000;
constexpr int kStopGraceMs = 2000;
// An unpaced line has no wire time and frames nobody by silence: our connections meet it as a
// fast point-to-point link (InterFrameGapLimit 0), so that neither a modelled wire time nor the
// inter-frame gap shapes what is a measure of software overhead.
constexpr int kUnpacedBaud = 4000000;
const int kPacedBauds[] = {19200, 115200};

struct TSettings {
  std::string Self;  // this program, to start the roles
  double Seconds = 1.5;  // per measurement: these, the count and the bound keep the run under five minutes
  double MaxSeconds = 6;
  long MinCount = 20;
  int Rounds = 3;  // an unpaced measurement is split into this many rounds, clients taking turns
  int Pairs = 40;   // of blocks, in the paired rows: the median of 40 ratios holds on a busy machine
  int BlockSize = 200;
  double IdleSeconds = 10;
  std::string CodecCsv;
  std::string Parts = "paired,rounds,paced,idle";  // which parts run, for a shorter look

  bool Runs(const std::string& Part) const { return ("," + Parts + ",").find("," + Part + ",") != std::string::npos; }
};

void Progress(const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  std::fflush(stderr);
}

// A server role on one end of a line, ready when it said so; stopped when destroyed.
class TServerChild {
 public:
  TServerChild(const TSettings& S, const std::string& Impl, const std::string& Device, int Baud) {
    FChild = std::make_unique<TChildProcess>(ServerArgv(S.Self, Impl, Device, Baud));
    if (!FChild->WaitForLine("READY", kStartBoundMs)) FError = "server did not start: " + FChild->Transcript();
  }
  ~TServerChild() {
    if (FChild) FChild->Stop(kStopGraceMs);
  }
  const std::string& Error() const { return FError; }

 private:
  std::unique_ptr<TChildProcess> FChild;
  std::string FError;
};

TRunResult RunClient(const TSettings& S, TClientKind Kind, const std::string& Device, TOp Op, int Baud, bool Paced) {
  std::vector<std::string> argv = {S.Self,
                                   "client",
                                   "--impl",
                                   Kind == TClientKind::Libmodbus ? "libmodbus" : "ours",
                                   "--device",
                                   Device,
                                   "--op",
                                   OpInfo(Op).Key,
                                   "--baud",
                                   std::to_string(Baud),
                                   "--seconds",
                                   std::to_string(S.Seconds),
                                   "--min-count",
                                   std::to_string(S.MinCount),
                                   "--max-seconds",
                                   std::to_string(S.MaxSeconds)};
  if (Kind == TClientKind::OursNoMinimum) {
    argv.push_back("--min-silent");
    argv.push_back("0");
  }
  if (Kind == TClientKind::OursEarly || Kind == TClientKind::OursEarlyQueued) {
    argv.push_back("--early");
    argv.push_back("1");
  }
  if (Kind == TClientKind::OursEarlyQueued) {
    argv.push_back("--depth");
    argv.push_back("2");
  }
  if (!Paced && Kind != TClientKind::Libmodbus) {
    argv.push_back("--gap-limit");
    argv.push_back("0");
  }
  TRunResult result;
  try {
    TChildProcess child(argv);
    // Start-up, warm-up (up to three one-second time-outs) and the run itself, generously.
    const int boundMs = static_cast<int>(S.MaxSeconds * 1000) + 30000;
    const auto line = child.WaitForLine("RESULT", boundMs);
    result = line ? ParseResultLine(*line) : TRunResult{};
    if (!line) result.Error = "no result: " + child.Transcript();
    child.Stop(kStopGraceMs);
  } catch (const std::exception& e) {
    result = TRunResult{};
    result.Error = e.what();
  }
  return result;
}

TRunResult FailedRun(const std::string& Error) {
  TRunResult r;
  r.Error = Error;
  return r;
}

const TClientKind kClients[] = {TClientKind::Libmodbus, TClientKind::OursDefaults, TClientKind::OursNoMinimum,
                                TClientKind::OursEarly, TClientKind::OursEarlyQueued};

std::string RowTitle(const TLineRow& Row) {
  return Row.Line + ", " + Row.Server + " server, " + OpInfo(Row.Op).Label + ", " + ClientLabel(Row.Client);
}

void ReportRow(const TLineRow& Row) {
  const TRunResult& r = Row.Result;
  char text[128];
  if (r.Ok)
    std::snprintf(text, sizeof text, "%.1f tx/s, median %.3f ms", r.PerSecond(), r.P50Us / 1000);
  else
    std::snprintf(text, sizeof text, "failed");
  Progress("  " + RowTitle(Row) + ": " + text + (r.Ok ? "" : " (" + r.Error + ")"));
}

TLineRow MakeRow(const std::string& Line, const std::string& Server, TOp Op, TClientKind Client, double Limit) {
  TLineRow row;
  row.Line = Line;
  row.Server = Server;
  row.Op = Op;
  row.Client = Client;
  row.LimitPerSecond = Limit;
  return row;
}

// One round of an unpaced measurement: its share of the time and of the count.
TSettings RoundSettings(const TSettings& S) {
  TSettings round = S;
  round.Seconds = S.Seconds / S.Rounds;
  round.MinCount = (S.MinCount + S.Rounds - 1) / S.Rounds;
  return round;
}

void RunUnpaced(const TSettings& S, TReport& Report) {
  const TSettings roundSettings = RoundSettings(S);
  for (const char* server : {"libmodbus", "ours"}) {
    std::unique_ptr<TSocatPair> pair;
    std::unique_ptr<TServerChild> child;
    std::string error;
    try {
      pair = std::make_unique<TSocatPair>();
      child = std::make_unique<TServerChild>(S, server, pair->PathB(), kUnpacedBaud);
      error = child->Error();
    } catch (const std::exception& e) {
      error = e.what();
    }
    for (const TOpInfo& op : AllOps()) {
      std::vector<TLineRow> rows;
      for (TClientKind client : kClients) rows.push_back(MakeRow("pty (socat)", server, op.Op, client, 0));
      // The clients take turns, every other round in reverse order, so that a change in the
      // machine's load between rounds favours none of them.
      for (int round = 0; round < S.Rounds; ++round)
        for (size_t k = 0; k < rows.size(); ++k) {
          TLineRow& row = rows[round % 2 == 0 ? k : rows.size() - 1 - k];
          row.Rounds.push_back(error.empty() ? RunClient(roundSettings, row.Client, pair->PathA(), op.Op, kUnpacedBaud, false)
                                             : FailedRun(error));
        }
      for (TLineRow& row : rows) {
        row.Result = MergeRounds(row.Rounds);
        ReportRow(row);
        Report.Unpaced.push_back(row);
      }
    }
  }
}

// The paired rows: one process measures both sides in alternating blocks (see line_paired.cpp).
void RunPaired(const TSettings& S, TReport& Report) {
  struct TRowPlan {
    bool Clients;
    const char* Server;  // of both lines, for the clients' rows
    TOp Op;
    int Depth;
  };
  const TRowPlan plans[] = {
      {true, "libmodbus", TOp::Read1, 1}, {true, "libmodbus", TOp::Read10, 1}, {true, "libmodbus", TOp::Read1, 4},
      {true, "ours", TOp::Read1, 1},      {true, "ours", TOp::Read10, 1},      {true, "ours", TOp::Read1, 4},
      {false, "ours", TOp::Read1, 1},     {false, "ours", TOp::Read10, 1},
      {false, "ours-image", TOp::Read1, 1}, {false, "ours-image", TOp::Read10, 1},
  };
  for (const TRowPlan& plan : plans) {
    TPairedRow row;
    row.Clients = plan.Clients;
    row.Server = plan.Server;
    row.Op = plan.Op;
    row.Depth = plan.Depth;
    try {
      std::vector<std::string> argv = {S.Self,
                                       "paired",
                                       "--mode",
                                       plan.Clients ? "clients" : "servers",
                                       "--op",
                                       OpInfo(plan.Op).Key,
                                       "--depth",
                                       std::to_string(plan.Depth),
                                       "--pairs",
                                       std::to_string(S.Pairs),
                                       "--block",
                                       std::to_string(S.BlockSize),
                                       "--baud",
                                       std::to_string(kUnpacedBaud)};
      argv.insert(argv.end(), {"--server", plan.Server});
      TChildProcess child(argv);
      // Generous: a block at the slowest rate seen here takes well under a second.
      const auto line = child.WaitForLine("PAIRED", 30000 + S.Pairs * 2 * 3000);
      if (!line)
        row.Error = "no result: " + child.Transcript();
      else if (!ParsePairedLine(*line, row))
        row.Error = line->substr(line->find(' ') + 1);
      child.Stop(kStopGraceMs);
    } catch (const std::exception& e) {
      row.Error = e.what();
    }
    char ratios[96];
    std::snprintf(ratios, sizeof ratios, "ours/libmodbus: tx/s %.2f, CPU %.2f", row.Figure("rtps_med"),
                  row.Figure("rcpu_med"));
    Progress("  " + PairedRowTitle(row) + ": " + (row.Error.empty() ? std::string(ratios) : "failed (" + row.Error + ")"));
    Report.Paired.push_back(row);
  }
}

// A paced line of its own for every row: a client that gives up on a reply still in flight
// leaves the relay and the server mid-frame, which must not count against the next client.
// GapMedianUs: the silence the line saw before each query, as its pacer reports when stopped.
TRunResult RunPacedRow(const TSettings& S, TReport& Report, int Baud, TClientKind Client, TOp Op, double& GapMedianUs) {
  std::unique_ptr<TTempDir> dir;
  std::unique_ptr<TChildProcess> pacer;
  std::unique_ptr<TServerChild> server;
  try {
    dir = std::make_unique<TTempDir>();
    pacer = std::make_unique<TChildProcess>(
        std::vector<std::string>{S.Self, "pacer", "--dir", dir->Path(), "--baud", std::to_string(Baud), "--bits", "11"});
    const auto ready = pacer->WaitForLine("READY", kStartBoundMs);
    if (!ready) return FailedRun("pacer did not start: " + pacer->Transcript());
    if (ready->find("realtime") == std::string::npos) Report.PacerRealtime = false;
    server = std::make_unique<TServerChild>(S, "libmodbus", dir->Path() + "/b", Baud);
    if (!server->Error().empty()) return FailedRun(server->Error());
    TRunResult result = RunClient(S, Client, dir->Path() + "/a", Op, Baud, true);
    server.reset();
    pacer->Signal(SIGTERM);
    if (const auto gap = pacer->WaitForLine("GAP", kStopGraceMs)) GapMedianUs = std::atof(gap->c_str() + 4);
    pacer->Stop(kStopGraceMs);
    return result;
  } catch (const std::exception& e) {
    return FailedRun(e.what());
  }
}

void RunPaced(const TSettings& S, TReport& Report) {
  for (int baud : kPacedBauds) {
    const std::string line = std::to_string(baud) + " 8E1 paced";
    for (const TOpInfo& op : AllOps())
      for (TClientKind client : kClients) {
        TLineRow row = MakeRow(line, "libmodbus", op.Op, client, 1.0 / LineLimitSeconds(op, baud));
        row.Result = RunPacedRow(S, Report, baud, client, op.Op, row.GapMedianUs);
        ReportRow(row);
        Report.Paced.push_back(row);
      }
  }
}

void RunIdle(const TSettings& S, TReport& Report) {
  // The three run side by side: each only sleeps, and they share nothing.
  std::vector<std::pair<std::string, std::unique_ptr<TChildProcess>>> children;
  for (const char* mode : {"client", "server", "monitor"}) {
    std::unique_ptr<TChildProcess> child;
    try {
      child = std::make_unique<TChildProcess>(
          std::vector<std::string>{S.Self, "idle", "--mode", mode, "--seconds", std::to_string(S.IdleSeconds)});
    } catch (const std::exception& e) {
      Report.Idle.push_back({mode, FailedRun(e.what())});
      continue;
    }
    children.emplace_back(mode, std::move(child));
  }
  for (auto& [mode, child] : children) {
    const auto line = child->WaitForLine("RESULT", static_cast<int>(S.IdleSeconds * 1000) + 20000);
    TIdleRow row{mode, line ? ParseResultLine(*line) : FailedRun("no result: " + child->Transcript())};
    Progress("  idle " + mode + ": " + (row.Result.Ok ? std::to_string(row.Result.CpuUs / 1000) + " ms CPU" : row.Result.Error));
    Report.Idle.push_back(row);
    child->Stop(kStopGraceMs);
  }
}

std::string FirstLineWith(const std::string& Path, const std::string& Key) {
  std::ifstream in(Path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(Key, 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  return "unknown";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + ", " + five + ", " + fifteen;
}

std::vector<std::string> MachineLines() {
  utsname u{};
  uname(&u);
  return {
      "nproc: " + std::to_string(std::thread::hardware_concurrency()),
      "CPU: " + FirstLineWith("/proc/cpuinfo", "model name"),
      std::string("kernel: ") + u.sysname + " " + u.release + " " + u.machine,
      std::string("libmodbus: ") + LIBMODBUS_VERSION_STRING,
      // Other work on the machine shows in the percentiles: say how busy it was.
      "load average at start (1, 5, 15 min): " + LoadAverage(),
  };
}

int Drive(const TSettings& S) {
  const auto start = Clock::now();
  TReport report;
  report.Machine = MachineLines();
  report.IdleSeconds = S.IdleSeconds;
  report.Rounds = S.Rounds;
  if (S.CodecCsv.empty())
    report.CodecError = "run with --codec-csv FILE (scripts/bench.sh does)";
  else
    report.Codec = ReadCodecCsv(S.CodecCsv, report.CodecError);

  report.Pairs = S.Pairs;
  report.BlockSize = S.BlockSize;
  if (S.Runs("paired")) {
    Progress("line benchmark: paired blocks against libmodbus, unpaced pseudo-terminal lines");
    RunPaired(S, report);
  }
  if (S.Runs("rounds")) {
    Progress("line benchmark: unpaced pseudo-terminal line, all clients in rounds");
    RunUnpaced(S, report);
  }
  if (S.Runs("paced")) {
    Progress("line benchmark: paced line");
    RunPaced(S, report);
  }
  if (S.Runs("idle")) {
    Progress("line benchmark: idle connections (" + std::to_string(static_cast<int>(S.IdleSeconds)) + " s)");
    RunIdle(S, report);
  }
  report.TotalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  PrintReport(std::cout, report);
  std::cout.flush();
  return 0;
}

}  // namespace

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  FPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string SelfPath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::vector<std::string> ServerArgv(const std::string& Self, const std::string& Impl, const std::string& Device,
                                    int Baud) {
  // "ours-image": our server answering from a data image on its worker.
  const bool image = Impl == "ours-image";
  std::vector<std::string> argv = {Self, "server", "--impl", image ? "ours" : Impl, "--device", Device, "--baud",
                                   std::to_string(Baud), "--min-silent", "0", "--early", "1", "--gap-limit", "0"};
  if (image) argv.insert(argv.end(), {"--image", "1"});
  return argv;
}

}  // namespace quillon::bench

int main(int argc, char** argv) {
  using namespace quillon::bench;
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "client") return RunClientRole(TArgs(argc, argv, 2));
  if (role == "server") return RunServerRole(TArgs(argc, argv, 2));
  if (role == "idle") return RunIdleRole(TArgs(argc, argv, 2));
  if (role == "pacer") return RunPacerRole(TArgs(argc, argv, 2));
  if (role == "paired") return RunPairedRole(TArgs(argc, argv, 2));
  if (!role.empty() && role.rfind("--", 0) != 0) {
    std::fprintf(stderr, "unknown role '%s'\n", role.c_str());
    return 2;
  }
  const TArgs args(argc, argv, 1);
  TSettings settings;
  settings.Self = SelfPath();
  settings.Seconds = args.GetNumber("seconds", settings.Seconds);
  settings.MaxSeconds = args.GetNumber("max-seconds", std::max(settings.MaxSeconds, settings.Seconds));
  settings.MinCount = static_cast<long>(args.GetNumber("min-count", static_cast<double>(settings.MinCount)));
  settings.IdleSeconds = args.GetNumber("idle-seconds", settings.IdleSeconds);
  settings.Rounds = std::max(1, static_cast<int>(args.GetNumber("rounds", settings.Rounds)));
  settings.Pairs = std::max(1, static_cast<int>(args.GetNumber("pairs", settings.Pairs)));
  settings.BlockSize = std::max(1, static_cast<int>(args.GetNumber("block", settings.BlockSize)));
  settings.CodecCsv = args.Get("codec-csv");
  settings.Parts = args.Get("parts", settings.Parts);
  if (settings.Self.empty()) {
    std::fprintf(stderr, "cannot find this program's own path\n");
    return 1;
  }
  try {
    return Drive(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "line benchmark: %s\n", e.what());
    return 1;
  }
}
