// Request table, role options, the result line of a child role, and the printed report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "line_bench.h"

namespace quillon::bench {

// Holds the table of measured requests, parses role options, carries a child's figures over a text
// line and prints the final Markdown report. A child's TRunResult is written by FormatResultLine
// and read back by ParseResultLine; for unpaced lines MergeRounds then folds several of them into
// one. PrintReport takes the filled TReport and writes its sections in order, with a table printer
// for each. Ratios to libmodbus are worked out only while printing, by finding the matching
// libmodbus row in the same list.
const std::vector<TOpInfo>& AllOps() {
  // RTU sizes: a read query is 8 bytes, its reply 5 + 2 per register; a write of N registers
  // is 9 + 2N bytes, its reply 8.
  static const std::vector<TOpInfo> ops = {
      {TOp::Read1, "read1", "read 1 register", 1, 8, 7},
      {TOp::Read10, "read10", "read 10 registers", 10, 8, 25},
      {TOp::Read125, "read125", "read 125 registers", 125, 8, 255},
      {TOp::Write10, "write10", "write 10 registers", 10, 29, 8},
  };
  // The table is a function-local static, so references to its entries, such as those OpInfo
  // returns, stay valid until the program exits.
  return ops;
}

const TOpInfo& OpInfo(TOp Op) {
  for (const TOpInfo& info : AllOps())
    if (info.Op == Op) return info;
  // A value that is not in the table gets the first entry, read1, instead of an error. This needs
  // the table to be non-empty.
  return AllOps().front();
}

// Matches the whole key, case included: "read10" is found, "Read10" gives nullopt.
std::optional<TOp> ParseOp(const std::string& Key) {
  for (const TOpInfo& info : AllOps())
    if (Key == info.Key) return info.Op;
  return std::nullopt;
}

TArgs::TArgs(int Argc, char** Argv, int First) {
  for (int i = First; i < Argc; ++i) {
    std::string name = Argv[i];
    // A word without the leading dashes that was not taken as a value is skipped silently.
    if (name.rfind("--", 0) != 0) continue;
    name.erase(0, 2);
    // The next word is the value unless it starts with two dashes, so "-1" is accepted as one.
    // "--early --depth 2" stores an empty value for early and "2" for depth. When a name is
    // repeated, the last one wins.
    if (i + 1 < Argc && std::string(Argv[i + 1]).rfind("--", 0) != 0)
      FValues[name] = Argv[++i];
    else
      FValues[name] = "";
  }
}

std::string TArgs::Get(const std::string& Name, const std::string& Default) const {
  const auto it = FValues.find(Name);
  // Default stands in only for an absent option; one given without a value returns the empty
  // string.
  return it == FValues.end() ? Default : it->second;
}

double TArgs::GetNumber(const std::string& Name, double Default) const {
  const auto it = FValues.find(Name);
  // Unlike Get, this treats an option without a value as absent.
  if (it == FValues.end() || it->second.empty()) return Default;
  char* end = nullptr;
  const double value = std::strtod(it->second.c_str(), &end);
  // The whole text must be a number: "1.5" is taken, while "1.5s" stops at the s and gives Default
  // without a message.
  return (end != nullptr && *end == '\0') ? value : Default;
}

// ParseResultLine reads this format back, so the names, their order and the error prefix must
// change in both together. The driver picks the line out of the child's output by its leading
// RESULT.
std::string FormatResultLine(const TRunResult& R) {
  if (!R.Ok) return "RESULT error=" + (R.Error.empty() ? std::string("unknown") : R.Error);
  char line[256];
  std::snprintf(line, sizeof line, "RESULT count=%ld failures=%ld seconds=%.6f p50_us=%.3f p99_us=%.3f cpu_us=%.1f",
                R.Count, R.Failures, R.Seconds, R.P50Us, R.P99Us, R.CpuUs);
  return line;
}

TRunResult ParseResultLine(const std::string& Line) {
  TRunResult r;
  const std::string errorTag = "RESULT error=";
  if (Line.rfind(errorTag, 0) == 0) {
    r.Error = Line.substr(errorTag.size());
    return r;
  }
  // All six figures must be read for the result to count. A line that breaks off earlier can leave
  // some fields filled in, so callers must check Ok before using them.
  if (std::sscanf(Line.c_str(), "RESULT count=%ld failures=%ld seconds=%lf p50_us=%lf p99_us=%lf cpu_us=%lf", &r.Count,
                  &r.Failures, &r.Seconds, &r.P50Us, &r.P99Us, &r.CpuUs) == 6)
    r.Ok = true;
  else
    r.Error = "unreadable result: " + Line;
  return r;
}

// Takes its argument by value, so sorting leaves the caller's order alone. An even count averages
// the two middle values: 1, 2, 4, 10 gives 3. An empty list gives 0.
double Median(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const size_t mid = Values.size() / 2;
  return Values.size() % 2 != 0 ? Values[mid] : (Values[mid - 1] + Values[mid]) / 2;
}

TRunResult MergeRounds(const std::vector<TRunResult>& Rounds) {
  TRunResult merged;
  if (Rounds.empty()) {
    merged.Error = "no rounds";
    return merged;
  }
  std::vector<double> medians;
  for (const TRunResult& r : Rounds) {
    // The first failed round is returned as it is, with its own error, and the sums so far are
    // dropped. An Ok result therefore means that all its rounds were Ok, which Ratio relies on.
    if (!r.Ok) return r;
    // Summing counts and times weights the rate by time: 100 transactions in 1 s and 100 in 3 s
    // make 50 per second, not the average of 100 and 33.
    merged.Count += r.Count;
    merged.Failures += r.Failures;
    merged.Seconds += r.Seconds;
    merged.CpuUs += r.CpuUs;
    // The single times are gone by now, so a true overall percentile cannot be computed; the worst
    // round stands for it.
    merged.P99Us = std::max(merged.P99Us, r.P99Us);
    medians.push_back(r.P50Us);
  }
  merged.P50Us = Median(medians);
  merged.Ok = true;
  return merged;
}

bool ParsePairedLine(const std::string& Line, TPairedRow& Row) {
  std::istringstream in(Line);
  std::string word;
  in >> word;  // "PAIRED"
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    if (key == "error") return false;
    Row.Figures[key] = std::atof(word.c_str() + eq + 1);
  }
  return Row.Figures.count("rtps_med") != 0;
}

std::string PairedRowTitle(const TPairedRow& Row) {
  std::string request = OpInfo(Row.Op).Label;
  if (Row.Depth > 1) request += ", " + std::to_string(Row.Depth) + " queued";
  if (!Row.Clients && Row.Server == "ours-image") request += ", ours from its data image";
  return Row.Clients ? "clients, " + Row.Server + " servers, " + request : "servers, libmodbus's client, " + request;
}

const char* ClientLabel(TClientKind Kind) {
  switch (Kind) {
    case TClientKind::Libmodbus: return "libmodbus";
    case TClientKind::OursDefaults: return "ours, defaults";
    case TClientKind::OursNoMinimum: return "ours, MinimumSilentInterval 0";
    case TClientKind::OursEarly: return "ours, EarlyFrameCompletion";
    case TClientKind::OursEarlyQueued: return "ours, EarlyFrameCompletion, 2 queued";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers that
  // warn about unhandled enumerators will point out a new kind.
  return "?";
}

double LineLimitSeconds(const TOpInfo& Op, int Baud) {
  constexpr double kBitsPerChar = 11;  // start, 8 data, parity, stop
  // The gap our connection keeps: 3.5 characters, a fixed 1.75 ms above 19200 bit/s.
  const double gap = Baud > 19200 ? 1.75e-3 : 3.5 * kBitsPerChar / Baud;
  // Read 1 register at 19200: 15 characters take 8.59 ms and two gaps of 2.005 ms bring it to
  // 12.60 ms, about 79 transactions per second. At 115200 it is 1.43 ms plus 3.5 ms, about 203 per
  // second. Baud must be above 0.
  return (Op.QueryBytes + Op.ReplyBytes) * kBitsPerChar / Baud + 2 * gap;
}

// ---- Google Benchmark CSV

namespace {

std::vector<std::string> SplitCsv(const std::string& Line) {
  // Starts with one field, so an empty line yields a single empty field and not an empty list.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < Line.size(); ++i) {
    const char c = Line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character, and a comma is plain text.
      // The second quote is skipped here so that it does not end the field.
      if (c == '"' && i + 1 < Line.size() && Line[i + 1] == '"')
        fields.back() += '"', ++i;
      else if (c == '"')
        quoted = false;
      else
        fields.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // A trailing comma thus adds an empty last field, which keeps the field count in step with
      // the header.
      fields.emplace_back();
    } else if (c != '\r') {
      // A carriage return outside quotes is dropped, so files with CRLF line ends give the same
      // fields.
      fields.back() += c;
    }
  }
  return fields;
}

double NsPerUnit(const std::string& Unit) {
  if (Unit == "ns") return 1;
  if (Unit == "us") return 1e3;
  if (Unit == "ms") return 1e6;
  if (Unit == "s") return 1e9;
  // An unknown unit makes the row's time 0, and with it the bytes per call derived from that time.
  return 0;
}

}  // namespace

std::vector<TCodecRow> ReadCodecCsv(const std::string& Path, std::string& Error) {
  std::vector<TCodecRow> rows;
  std::ifstream in(Path);
  if (!in) {
    Error = "cannot read " + Path;
    return rows;
  }
  std::string line;
  std::vector<std::string> header;
  // Looks columns up by name, so their order in the file does not matter. It captures header by
  // reference because header is still empty at this point.
  auto column = [&header](const char* Name) -> int {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == Name) return static_cast<int>(i);
    return -1;
  };
  while (std::getline(in, line)) {
    std::vector<std::string> fields = SplitCsv(line);
    if (header.empty()) {
      // Lines before the one whose first field is "name" are skipped, which passes over any text
      // printed ahead of the table.
      if (!fields.empty() && fields[0] == "name") header = fields;
      continue;
    }
    const int name = column("name"), cpu = column("cpu_time"), unit = column("time_unit"),
              bytes = column("bytes_per_second"), error = column("error_occurred");
    // Rows shorter than the header are skipped; this keeps the column indexes used below within
    // the fields.
    if (name < 0 || cpu < 0 || unit < 0 || static_cast<int>(fields.size()) < static_cast<int>(header.size()))
      continue;
    if (error >= 0 && fields[static_cast<size_t>(error)] == "true") continue;
    TCodecRow row;
    row.Name = fields[static_cast<size_t>(name)];
    row.NsPerCall = std::atof(fields[static_cast<size_t>(cpu)].c_str()) * NsPerUnit(fields[static_cast<size_t>(unit)]);
    // Bytes per second times seconds per call: 80,000,000 bytes/s at 100 ns per call is 8 bytes.
    // Without the column the figure stays 0.
    if (bytes >= 0) row.BytesPerCall = std::atof(fields[static_cast<size_t>(bytes)].c_str()) * row.NsPerCall * 1e-9;
    rows.push_back(row);
  }
  // PrintReport shows the error in place of the codec table, so an empty result must not go out
  // without a reason.
  if (rows.empty() && Error.empty()) Error = "no results in " + Path;
  return rows;
}

// ---- the report

namespace {

std::string Fixed(double Value, int Decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", Decimals, Value);
  return text;
}

// Enough digits to compare, not more than the measurement carries.
std::string Num(double Value) {
  const double magnitude = std::fabs(Value);
  // The limits apply before rounding: 202.7 prints as 203, 79.34 as 79.3 and 0.0126 as 0.013, but
  // 99.97 prints as 100.0.
  if (magnitude >= 100) return Fixed(Value, 0);
  if (magnitude >= 10) return Fixed(Value, 1);
  if (magnitude >= 1) return Fixed(Value, 2);
  return Fixed(Value, 3);
}

std::string Ms(double Us) { return Num(Us / 1000); }

// The result points into Rows and is valid only while that vector is unchanged. Line, server and
// request must all agree, so a ratio compares like with like.
const TLineRow* FindLibmodbus(const std::vector<TLineRow>& Rows, const TLineRow& Row) {
  for (const TLineRow& r : Rows)
    if (r.Client == TClientKind::Libmodbus && r.Line == Row.Line && r.Server == Row.Server && r.Op == Row.Op)
      return &r;
  return nullptr;
}

std::string Failed(const TRunResult& R) { return "failed: " + R.Error; }

// Ratio of ours against libmodbus; empty for libmodbus's own row. With paired rounds it is the
// median of the rounds' ratios: the load on a shared machine drifts more between rounds than
// within one.
std::string Ratio(const TLineRow& Row, const TLineRow* Base, double (*Figure)(const TRunResult&)) {
  if (Row.Client == TClientKind::Libmodbus || Base == nullptr || !Base->Result.Ok || !Row.Result.Ok) return "";
  // Round i of both rows belongs together, because RunUnpaced adds one result per client in each
  // round, failed runs included. Paced rows have no rounds and use the merged figures below.
  if (!Row.Rounds.empty() && Row.Rounds.size() == Base->Rounds.size()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < Row.Rounds.size(); ++i) {
      const double base = Figure(Base->Rounds[i]);
      // One round without a usable base empties the whole cell, since a median of the remaining
      // rounds would no longer cover the same runs.
      if (base <= 0) return "";
      ratios.push_back(Figure(Row.Rounds[i]) / base);
    }
    // With 90, 110 and 60 per second against 100, 100 and 50, the ratios are 0.9, 1.1 and 1.2, and
    // the cell shows 1.10.
    return Num(Median(ratios));
  }
  const double base = Figure(Base->Result);
  return base > 0 ? Num(Figure(Row.Result) / base) : "";
}

// Ratio takes a plain function pointer, which cannot hold a member function, hence these two
// wrappers.
double Throughput(const TRunResult& R) { return R.PerSecond(); }
double CpuPerTransaction(const TRunResult& R) { return R.CpuPerTransactionUs(); }

std::string FailureNote(const TRunResult& R) {
  return R.Failures > 0 ? " (" + std::to_string(R.Failures) + " failed)" : "";
}

void PrintUnpaced(std::ostream& Out, const std::vector<TLineRow>& Rows) {
  Out << "| Line | Server | Request | Client | tx/s | median ms | p99 ms | tx/s ours/libmodbus | CPU µs/tx | "
         "CPU ours/libmodbus |\n"
      << "|---|---|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (const TLineRow& row : Rows) {
    const TRunResult& r = row.Result;
    Out << "| " << row.Line << " | " << row.Server << " | " << OpInfo(row.Op).Label << " | " << ClientLabel(row.Client)
        << " | ";
    if (!r.Ok) {
      // The error takes the tx/s cell and five empty cells follow, filling the ten columns of the
      // header. A new column needs one more here too.
      Out << Failed(r) << " | | | | | |\n";
      continue;
    }
    const TLineRow* base = FindLibmodbus(Rows, row);
    Out << Num(r.PerSecond()) << FailureNote(r) << " | " << Ms(r.P50Us) << " | " << Ms(r.P99Us) << " | "
        << Ratio(row, base, Throughput) << " | " << Num(r.CpuPerTransactionUs()) << " | "
        << Ratio(row, base, CpuPerTransaction) << " |\n";
  }
}

// "median (IQR q1-q3; min-max)" of a ratio the paired role reported under Key.
std::string RatioSpread(const TPairedRow& Row, const std::string& Key) {
  return Num(Row.Figure(Key + "_med")) + " (" + Num(Row.Figure(Key + "_q1")) + "–" + Num(Row.Figure(Key + "_q3")) +
         "; " + Num(Row.Figure(Key + "_min")) + "–" + Num(Row.Figure(Key + "_max")) + ")";
}

std::string CountOrNone(double Value) { return Value < 0 ? std::string("not counted") : Num(Value); }
std::string LatencyOrNone(double Us) { return Us < 0 ? std::string("?") : Num(Us); }

std::string PairedRequest(const TPairedRow& Row) {
  std::string request = OpInfo(Row.Op).Label;
  if (Row.Depth > 1) request += ", ours " + std::to_string(Row.Depth) + " queued";
  if (!Row.Clients && Row.Server == "ours-image") request += ", ours from its data image";
  return request;
}

void PrintPairedClients(std::ostream& Out, const std::vector<TPairedRow>& Rows) {
  Out << "| Servers | Request | tx/s libmodbus | tx/s ours | tx/s ours/libmodbus, median (IQR; min–max) | "
         "CPU µs/tx libmodbus | CPU µs/tx ours | CPU ours/libmodbus, median (IQR; min–max) |\n"
      << "|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (const TPairedRow& row : Rows) {
    if (!row.Clients) continue;
    Out << "| " << row.Server << " | " << PairedRequest(row) << " | ";
    if (!row.Error.empty()) {
      Out << "failed: " << row.Error << " | | | | | |\n";
      continue;
    }
    Out << Num(row.Figure("tps_a")) << " | " << Num(row.Figure("tps_b")) << " | " << RatioSpread(row, "rtps") << " | "
        << Num(row.Figure("cpu_a")) << " | " << Num(row.Figure("cpu_b")) << " | " << RatioSpread(row, "rcpu") << " |\n";
  }
}

// Two lines a row: libmodbus's side, then ours.
void PrintPairedCounts(std::ostream& Out, const std::vector<TPairedRow>& Rows, bool Clients) {
  Out << "| " << (Clients ? "Servers | Request | Client" : "Request | Server")
      << " | system calls/tx | wake-ups/tx | allocations/tx | reply written → " << (Clients ? "completion" : "client")
      << ", median µs | p99 µs | failed |\n"
      << (Clients ? "|---|---|---|" : "|---|---|") << "---:|---:|---:|---:|---:|---:|\n";
  for (const TPairedRow& row : Rows) {
    if (row.Clients != Clients || !row.Error.empty()) continue;
    for (const char* side : {"_a", "_b"}) {
      const std::string who = std::string(side) == "_a" ? "libmodbus" : "ours";
      const auto f = [&](const char* Key) { return row.Figure(std::string(Key) + side); };
      Out << "| " << (Clients ? row.Server + " | " + PairedRequest(row) + " | " + who : PairedRequest(row) + " | " + who)
          << " | " << CountOrNone(f("sys")) << " | " << Num(f("wake")) << " | " << Num(f("alloc")) << " | "
          << LatencyOrNone(f("lat50")) << " | " << LatencyOrNone(f("lat99")) << " | " << Fixed(f("failures"), 0)
          << " |\n";
    }
  }
}

void PrintPairedServers(std::ostream& Out, const std::vector<TPairedRow>& Rows) {
  Out << "| Request | server CPU µs/request libmodbus | ours | CPU ours/libmodbus, median (IQR; min–max) | "
         "client tx/s, libmodbus's server | ours | tx/s ours/libmodbus, median (IQR; min–max) |\n"
      << "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const TPairedRow& row : Rows) {
    if (row.Clients) continue;
    Out << "| " << PairedRequest(row) << " | ";
    if (!row.Error.empty()) {
      Out << "failed: " << row.Error << " | | | | | |\n";
      continue;
    }
    Out << Num(row.Figure("cpu_a")) << " | " << Num(row.Figure("cpu_b")) << " | " << RatioSpread(row, "rcpu") << " | "
        << Num(row.Figure("tps_a")) << " | " << Num(row.Figure("tps_b")) << " | " << RatioSpread(row, "rtps") << " |\n";
  }
}

void PrintPaced(std::ostream& Out, const std::vector<TLineRow>& Rows) {
  Out << "| Line | Request | Client | tx/s | median ms | p99 ms | line limit tx/s | of the limit | "
         "tx/s ours/libmodbus | CPU µs/tx | gap before query, median ms |\n"
      << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const TLineRow& row : Rows) {
    const TRunResult& r = row.Result;
    Out << "| " << row.Line << " | " << OpInfo(row.Op).Label << " | " << ClientLabel(row.Client) << " | ";
    if (!r.Ok) {
      // Three leading cells, the error and seven empty ones make up the eleven columns.
      Out << Failed(r) << " | | | | | | | |\n";
      continue;
    }
    const TLineRow* base = FindLibmodbus(Rows, row);
    // A share of 1.00 means the client reached the rate from LineLimitSeconds. A negative gap
    // means none was measured and prints as a question mark.
    Out << Num(r.PerSecond()) << FailureNote(r) << " | " << Ms(r.P50Us) << " | " << Ms(r.P99Us) << " | "
        << Num(row.LimitPerSecond) << " | " << Num(row.LimitPerSecond > 0 ? r.PerSecond() / row.LimitPerSecond : 0)
        << " | " << Ratio(row, base, Throughput) << " | " << Num(r.CpuPerTransactionUs()) << " | "
        << (row.GapMedianUs >= 0 ? Fixed(row.GapMedianUs / 1000, 2) : std::string("?")) << " |\n";
  }
}

void PrintIdle(std::ostream& Out, const std::vector<TIdleRow>& Rows) {
  Out << "| Mode | seconds | CPU ms (user+system) | share of one core |\n|---|---:|---:|---:|\n";
  for (const TIdleRow& row : Rows) {
    const TRunResult& r = row.Result;
    if (!r.Ok) {
      Out << "| " << row.Mode << " | " << Failed(r) << " | | |\n";
      continue;
    }
    // CPU time goes from microseconds to seconds before the division: 1500 µs over 10 s is 0.015
    // %. Three fixed decimals keep such small shares visible, and a process with several busy
    // threads can exceed 100 %.
    Out << "| " << row.Mode << " | " << Num(r.Seconds) << " | " << Num(r.CpuUs / 1000) << " | "
        << Fixed(r.Seconds > 0 ? 100 * r.CpuUs / 1e6 / r.Seconds : 0, 3) << " % |\n";
  }
}

std::string CodecLabel(const std::string& Name) {
  struct TName {
    const char* Prefix;
    const char* Label;
  };
  static const TName names[] = {
      {"BM_EncodeRtu/0", "RTU encode, read-10 query"},   {"BM_EncodeRtu/1", "RTU encode, 125-register reply"},
      {"BM_DecodeRtu/0", "RTU decode, read-10 query"},   {"BM_DecodeRtu/1", "RTU decode, 125-register reply"},
      {"BM_EncodeAscii/0", "ASCII encode, read-10 query"}, {"BM_EncodeAscii/1", "ASCII encode, 125-register reply"},
      {"BM_DecodeAscii/0", "ASCII decode, read-10 query"}, {"BM_DecodeAscii/1", "ASCII decode, 125-register reply"},
      {"BM_Crc16/8", "CRC-16, 8 bytes"},                 {"BM_Crc16/256", "CRC-16, 256 bytes"},
      {"BM_Lrc8/8", "LRC-8, 8 bytes"},                   {"BM_Lrc8/255", "LRC-8, 255 bytes"},
  };
  // Compares the full name including the argument, where 0 and 1 are the frame choices of the
  // codec benchmark. A name not listed, such as BM_Crc16/64, is printed as it stands.
  for (const TName& n : names)
    if (Name == n.Prefix) return n.Label;
  return Name;
}

void PrintCodec(std::ostream& Out, const std::vector<TCodecRow>& Rows) {
  Out << "| Operation | line bytes | ns per call | ns per byte | MB/s |\n|---|---:|---:|---:|---:|\n";
  for (const TCodecRow& row : Rows) {
    // 8 bytes in 16 ns is 2 ns per byte, and 1e3 / 2 gives 500 MB/s, with a megabyte of 1,000,000
    // bytes. With no byte count the table shows 0 ns per byte and an empty rate.
    const double perByte = row.BytesPerCall > 0 ? row.NsPerCall / row.BytesPerCall : 0;
    Out << "| " << CodecLabel(row.Name) << " | " << Fixed(row.BytesPerCall, 0) << " | " << Num(row.NsPerCall) << " | "
        << Num(perByte) << " | " << (perByte > 0 ? Num(1e3 / perByte) : std::string()) << " |\n";
  }
}

}  // namespace

void PrintReport(std::ostream& Out, const TReport& Report) {
  Out << "## Benchmark results\n\n";
  for (const std::string& line : Report.Machine) Out << "- " << line << "\n";
  Out << "- total run time: " << Fixed(Report.TotalSeconds, 0) << " s\n\n";

  Out << "### 1. Paired blocks against libmodbus, unpaced pseudo-terminal lines\n\n"
      << "One process measures both sides, libmodbus's client and ours, each on a line of its own: two "
         "pseudo-terminals joined by a relay thread of that process (as socat joins them), a server process "
         "behind it; "
      << Report.Pairs << " pairs of blocks of " << Report.BlockSize
      << " transactions back to back, libmodbus's block first in even pairs and ours first in odd ones. "
         "A ratio is taken in every pair; the table gives their median, interquartile range and extremes. "
         "tx/s and CPU of a side: the median over its blocks. CPU: the time on a processor of every thread "
         "of the clients' process but the relays, during the block (ours: the application's main thread and "
         "the connection's worker; libmodbus: its one thread, ours idle meanwhile). Our client: "
         "EarlyFrameCompletion, InterFrameGapLimit 0, at 4,000,000 bit/s (see section 2); requests from the "
         "main thread, completions as events on it. With 4 queued, our client keeps four requests in its "
         "connection's queue while libmodbus, being blocking, does one at a time.\n\n";
  PrintPairedClients(Out, Report.Paired);
  Out << "\nCounts per transaction over all blocks, which vary little with the load: system calls "
         "(a perf counter of the tracepoint raw_syscalls:sys_enter on every thread of the process, read "
         "around the block), wake-ups (voluntary and involuntary context switches of those threads), "
         "calls of operator new (of any thread of the process, counted by the benchmark's own operator new). "
         "Reply written → completion: from the return of the relay's write() that put the reply's last byte "
         "on the client's pseudo-terminal (CLOCK_MONOTONIC) to the completion on the application's thread: "
         "our completion event, libmodbus's return from its call; median and 99th percentile of all "
         "blocks' transactions.\n\n";
  PrintPairedCounts(Out, Report.Paired, true);
  Out << "\n#### Server CPU per request\n\n"
      << "The same blocks with libmodbus's client on both lines: libmodbus's server behind one, ours behind "
         "the other (MinimumSilentInterval 0, EarlyFrameCompletion, its requests handed to its main "
         "thread as an application's server does). CPU, wake-ups, system calls and allocations are those of "
         "every thread of the server's process; the latency is the client's, as above.\n\n";
  PrintPairedServers(Out, Report.Paired);
  Out << "\n";
  PrintPairedCounts(Out, Report.Paired, false);
  Out << "\n";

  Out << "### 2. Transactions over a pseudo-terminal line, back to back\n\n"
      << "All clients against the same server process over the same socat pair, taking turns in "
      << Report.Rounds
      << " rounds (every other round in reverse order); no pacing, so the line itself costs next to "
         "nothing. tx/s and CPU are over all rounds. Median: the median of the rounds' medians of one "
         "transaction's time as its caller sees it (for ours: request call to completion event); p99: "
         "the highest of the rounds' 99th percentiles. CPU: user + system time of the client process "
         "per transaction. The ratios to libmodbus are the median of the rounds' ratios, each round "
         "set against libmodbus's run next to it.\n\n";
  PrintUnpaced(Out, Report.Unpaced);
  Out << "\nOurs with the defaults waits for a 50 ms silence (MinimumSilentInterval) before it takes a "
         "reply as complete; with MinimumSilentInterval 0 it waits for SilentInterval, 4 characters at "
         "the configured rate, which rounds up to 1 ms. Our connections run at 4,000,000 bit/s with "
         "InterFrameGapLimit 0: a pseudo-terminal has no wire time and nobody on it frames by silence, "
         "and at a real line's rate ours would wait for each frame's time on the wire and keep the "
         "inter-frame gap (section 3 measures that). libmodbus knows each reply's "
         "length and takes it at once, and so does ours with EarlyFrameCompletion (otherwise the defaults). "
         "Our server runs with MinimumSilentInterval 0 and EarlyFrameCompletion. libmodbus runs at 8N1 (it cannot open a "
         "pseudo-terminal at even parity), ours at its default 8E1.\n\n";

  Out << "### 3. Paced line: the physical limit\n\n"
      << "A relay between the two ends delivers each character when its last bit would arrive on a real "
         "line (11 bits a character, 8E1). The limit is one transaction per query + reply + two "
         "inter-frame gaps on the wire, the gap our connection keeps: 3.5 characters at 19200 baud "
         "(2.0 ms), a fixed 1.75 ms above; \"of the limit\" is the measured rate divided by it. The last "
         "column is the silence the line saw between each reply's last byte and the next query's first. Server: "
         "libmodbus, started afresh with its relay for every row, so that a client that gave up on a reply "
         "in flight leaves nothing behind for the next.\n\n";
  PrintPaced(Out, Report.Paced);
  Out << "\nlibmodbus keeps no gap before its next query (see the last column), and its server keeps "
         "none before a reply: that is how a client can pass 1.0 of the limit here, as only one of the two "
         "gaps the limit counts is kept in each transaction, and only by our client. "
      << (Report.PacerRealtime ? "The pacer ran at real-time priority, so that a busy machine does not open gaps "
                                 "inside frames."
                               : "The pacer ran WITHOUT real-time priority (not permitted here): on a busy "
                                 "machine a late wake-up can open a gap inside a frame, which a receiver that "
                                 "times silences takes for the frame's end.")
      << "\n\n";

  Out << "### 4. Idle open connection\n\n"
      << "A connection open on a silent pseudo-terminal, nothing queued, the application waiting on its "
         "main-thread queue; CPU of the whole process over " << Fixed(Report.IdleSeconds, 0) << " s.\n\n";
  PrintIdle(Out, Report.Idle);

  Out << "\n### 5. Codec and error checks (Google Benchmark, in process)\n\n";
  if (!Report.CodecError.empty())
    Out << "Not measured: " << Report.CodecError << "\n";
  else
    PrintCodec(Out, Report.Codec);
}

}  // namespace quillon::bench
