// The line benchmark: shared definitions of the driver, its child roles and its report.
#pragma once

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

// Child roles, each the whole life of a child process; they return its exit status.
int RunClientRole(const TArgs& Args);
int RunServerRole(const TArgs& Args);
int RunIdleRole(const TArgs& Args);
int RunPacerRole(const TArgs& Args);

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
