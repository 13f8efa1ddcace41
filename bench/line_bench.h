// The line benchmark: shared definitions of the driver, its child roles and its report.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillon::bench {

// The measured requests, all to unit 1 at register 0.
enum class TOp { Read1, Read10, Read125, Write10 };

struct TOpInfo {
  TOp Op = TOp::Read1;
  const char* Key;    // on the command line of a child role
  const char* Label;  // in the report
  int Registers;
  int QueryBytes;  // RTU frame sizes, address to CRC
  int ReplyBytes;
};

const std::vector<TOpInfo>& AllOps();
const TOpInfo& OpInfo(TOp Op);
std::optional<TOp> ParseOp(const std::string& Key);

// Command-line options of a role: "--name value" pairs.
class TArgs {
 public:
  TArgs(int Argc, char** Argv, int First);
  std::string Get(const std::string& Name, const std::string& Default = "") const;
  double GetNumber(const std::string& Name, double Default) const;
  bool Has(const std::string& Name) const { return FValues.count(Name) != 0; }

 private:
  std::map<std::string, std::string> FValues;
};

// What a client role measured, as it reports it on its "RESULT" line.
struct TRunResult {
  bool Ok = false;
  std::string Error;    // why no figures, when !Ok
  long Count = 0;       // transactions completed normally
  long Failures = 0;    // transactions without a normal reply
  double Seconds = 0;   // wall time of the measured loop
  double P50Us = 0;
  double P99Us = 0;
  double CpuUs = 0;     // user + system time of the whole client process during the loop

  double PerSecond() const { return Seconds > 0 ? Count / Seconds : 0; }
  double CpuPerTransactionUs() const { return Count > 0 ? CpuUs / Count : 0; }
};

std::string FormatResultLine(const TRunResult& R);
TRunResult ParseResultLine(const std::string& Line);

// One result from rounds of the same measurement: counts, times and CPU added up, the median of
// the rounds' medians and the highest of their 99th percentiles; failed when any round failed.
TRunResult MergeRounds(const std::vector<TRunResult>& Rounds);

double Median(std::vector<double> Values);
// Nearest rank, P from 0 to 1; 0 for no values.
double Percentile(const std::vector<double>& Sorted, double P);

// A private directory for a run's links and files, removed with everything in it.
class TTempDir {
 public:
  TTempDir();  // std::system_error when it cannot be made
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// This program, to start the roles; empty when unknown.
std::string SelfPath();
// The command line of a server role on Device; ours waits for no minimum silence and completes
// requests early, so that the clients' figures are not the server's silences, and it serves
// the unpaced line only, so it keeps no gap either.
std::vector<std::string> ServerArgv(const std::string& Self, const std::string& Impl, const std::string& Device,
                                    int Baud);

// Child roles, each the whole life of a child process; they return its exit status.
int RunClientRole(const TArgs& Args);
int RunServerRole(const TArgs& Args);
int RunIdleRole(const TArgs& Args);
int RunPacerRole(const TArgs& Args);
int RunPairedRole(const TArgs& Args);

// ---- counters of a measured block (line_counters.cpp): figures that do not depend on load

uint64_t MonotonicNs();  // CLOCK_MONOTONIC, the one clock every process of the run shares

// Calls of operator new (every form) in this process so far: the benchmark replaces the global
// operator new so that the library's allocations are counted with everything else's.
uint64_t AllocationCount();
// From now on counts into Counter (a server role counts into memory its driver reads); null:
// back into this process's own counter.
void CountAllocationsIn(std::atomic<uint64_t>* Counter);

// CPU time and wake-ups (voluntary + involuntary context switches) summed over the threads a
// process has now (but the thread ids left out), from /proc/PID/task/*/schedstat and status:
// nanosecond CPU time, per thread.
struct TTaskTotals {
  double CpuUs = 0;
  double Wakeups = 0;
};
TTaskTotals TaskTotals(int Pid, const std::vector<int>& LeaveOut = {});

// System calls entered by the threads a process has now (but those left out): one perf counter of the tracepoint
// raw_syscalls:sys_enter per thread (no tracer attached, so the threads run at full speed).
class TSyscallCounter {
 public:
  explicit TSyscallCounter(int Pid, const std::vector<int>& LeaveOut = {});
  ~TSyscallCounter();
  TSyscallCounter(const TSyscallCounter&) = delete;
  TSyscallCounter& operator=(const TSyscallCounter&) = delete;
  bool Ok() const { return FError.empty(); }
  const std::string& Error() const { return FError; }
  uint64_t Read() const;  // the sum over the threads

 private:
  std::vector<int> FFds;
  std::string FError;
};

// A counter in a shared file, for a count one process keeps and another reads.
class TSharedCounter {
 public:
  explicit TSharedCounter(const std::string& Path);  // maps the file, creating it (at 0) when missing
  ~TSharedCounter();
  TSharedCounter(const TSharedCounter&) = delete;
  TSharedCounter& operator=(const TSharedCounter&) = delete;
  std::atomic<uint64_t>* Get() { return FValue; }

 private:
  std::atomic<uint64_t>* FValue = nullptr;
};

// ---- report

enum class TClientKind { Libmodbus, OursDefaults, OursNoMinimum, OursEarly, OursEarlyQueued };
const char* ClientLabel(TClientKind Kind);

struct TLineRow {
  std::string Line;    // "pty (socat)", "19200 8E1 paced"
  std::string Server;  // "libmodbus", "ours"
  TOp Op = TOp::Read1;
  TClientKind Client = TClientKind::Libmodbus;
  TRunResult Result;
  // Unpaced rows: the rounds Result merges, each run next to the same round of every other
  // client, so that ratios to libmodbus compare runs made under the same load.
  std::vector<TRunResult> Rounds;
  double LimitPerSecond = 0;  // the line's own limit; 0 for an unpaced line
  // Paced rows: the median silence on the wire between a reply's last byte and the next query's
  // first, as the line saw it; negative when not measured.
  double GapMedianUs = -1;
};

// A paired row: libmodbus (side a) and ours (side b) measured in alternating blocks in one
// process. Figures by key, as the paired role reports them: tps_a, cpu_b, rtps_med, ...
struct TPairedRow {
  bool Clients = true;  // false: the servers' row (libmodbus's client against both servers)
  std::string Server;   // of both lines, in a clients' row
  TOp Op = TOp::Read1;
  int Depth = 1;        // requests our client keeps queued
  std::map<std::string, double> Figures;
  std::string Error;

  double Figure(const std::string& Key) const {
    const auto it = Figures.find(Key);
    return it == Figures.end() ? -1 : it->second;
  }
};

// False when the line carries no figures (its text after "PAIRED" is then the error).
bool ParsePairedLine(const std::string& Line, TPairedRow& Row);
std::string PairedRowTitle(const TPairedRow& Row);

struct TIdleRow {
  std::string Mode;
  TRunResult Result;  // Seconds and CpuUs
};

struct TCodecRow {
  std::string Name;   // as Google Benchmark names it, e.g. "BM_EncodeRtu/1"
  double NsPerCall = 0;
  double BytesPerCall = 0;
};

struct TReport {
  std::vector<std::string> Machine;  // "nproc: 2", ...
  std::vector<TPairedRow> Paired;
  int Pairs = 0;
  int BlockSize = 0;
  std::vector<TLineRow> Unpaced;
  int Rounds = 1;  // of every unpaced measurement
  std::vector<TLineRow> Paced;
  bool PacerRealtime = true;  // false when any pacer ran without real-time priority
  std::vector<TIdleRow> Idle;
  double IdleSeconds = 0;
  std::vector<TCodecRow> Codec;
  std::string CodecError;
  double TotalSeconds = 0;
};

// Google Benchmark's CSV output; rows with an error are left out.
std::vector<TCodecRow> ReadCodecCsv(const std::string& Path, std::string& Error);
void PrintReport(std::ostream& Out, const TReport& Report);

// Time on the wire of one transaction at Baud with 11-bit characters: query, reply and the
// 3.5-character gap after each.
double LineLimitSeconds(const TOpInfo& Op, int Baud);

}  // namespace quillon::bench
