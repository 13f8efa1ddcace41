// The paired role: two sides measured in one process in alternating blocks, so that both meet
// the same load on this shared machine. Side A is libmodbus, side B ours, each on a twin line of
// its own (a relay of this process between two pseudo-terminals, a server process behind it):
//   clients: libmodbus's client on A, our client on B; both servers of the row's kind;
//   servers: libmodbus's client on both; libmodbus's server behind A, ours behind B.
// The costs counted are the clients' threads (clients) or each server's process (servers).
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"
#include "line_bench.h"
#include "line_peers.h"
#include "quillon/quillon.h"

namespace quillon::bench {

namespace {

using test::TChildProcess;

constexpr int kWarmup = 20;
constexpr int kStartBoundMs = 10000;
constexpr int kStopGraceMs = 2000;

// Two pseudo-terminals joined by a thread of this process, as socat joins them: the client
// opens one end, the server the other. It knows the replies' size, so it can tell when reply k
// is whole on the client's line: it stamps that time (CLOCK_MONOTONIC) right after the write()
// that completed it returned.
class TRelay {
 public:
  static constexpr uint64_t kRing = 8192;

  explicit TRelay(size_t ReplyBytes) : FReplyBytes(ReplyBytes), FStamps(new std::atomic<uint64_t>[kRing]) {
    for (uint64_t i = 0; i < kRing; ++i) FStamps[i].store(0);
    try {
      OpenEnd(FClientMaster, FClientSlave, FClientPath);
      OpenEnd(FServerMaster, FServerSlave, FServerPath);
      FStop = eventfd(0, EFD_CLOEXEC);
      if (FStop < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
      std::promise<int> tid;
      std::future<int> started = tid.get_future();
      FThread = std::thread([this, &tid] {
        tid.set_value(static_cast<int>(gettid()));
        Run();
      });
      if (started.wait_for(std::chrono::milliseconds(kStartBoundMs)) != std::future_status::ready)
        throw std::runtime_error("the relay's thread did not start");
      FTid = started.get();
    } catch (...) {
      Release();
      throw;
    }
  }
  ~TRelay() { Release(); }
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  const std::string& ClientPath() const { return FClientPath; }
  const std::string& ServerPath() const { return FServerPath; }
  int ThreadId() const { return FTid; }
  // When reply Index (from 0) was whole on the client's line; 0 when not (or no longer) known.
  uint64_t ReplyWritten(uint64_t Index) const {
    const uint64_t count = FReplies.load(std::memory_order_acquire);
    return Index < count && count - Index <= kRing ? FStamps[Index % kRing].load(std::memory_order_relaxed) : 0;
  }

 private:
  void Release() {
    if (FThread.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(FStop, &one, sizeof one);
      FThread.join();
    }
    for (int fd : {FClientMaster, FClientSlave, FServerMaster, FServerSlave, FStop})
      if (fd >= 0) close(fd);
  }

  // The slave stays open here too, so that the master never sees a hang-up while the far side
  // opens or reopens its end.
  static void OpenEnd(int& Master, int& Slave, std::string& Path) {
    char name[128] = {};
    if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "openpty");
    Path = name;
  }

  // Writes all of Data to Fd; false when the line is gone.
  static bool WriteAll(int Fd, const uint8_t* Data, ssize_t Count) {
    while (Count > 0) {
      const ssize_t n = write(Fd, Data, static_cast<size_t>(Count));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      Data += n;
      Count -= n;
    }
    return true;
  }

  void Run() {
    uint8_t buffer[512];
    uint64_t toClient = 0;  // bytes written to the client's line so far
    pollfd fds[3] = {{FClientMaster, POLLIN, 0}, {FServerMaster, POLLIN, 0}, {FStop, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
        const int to = k == 0 ? FServerMaster : FClientMaster;
        // A line that is gone is left alone rather than polled in a spin.
        if (n <= 0 || !WriteAll(to, buffer, n)) {
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          fds[k].fd = -1;
          continue;
        }
        if (k == 1) {
          const uint64_t now = MonotonicNs();
          toClient += static_cast<uint64_t>(n);
          uint64_t replies = FReplies.load(std::memory_order_relaxed);
          for (; (replies + 1) * FReplyBytes <= toClient; ++replies) FStamps[replies % kRing].store(now, std::memory_order_relaxed);
          FReplies.store(replies, std::memory_order_release);
        }
      }
    }
  }

  size_t FReplyBytes;
  std::unique_ptr<std::atomic<uint64_t>[]> FStamps;
  std::atomic<uint64_t> FReplies{0};
  int FClientMaster = -1, FClientSlave = -1, FServerMaster = -1, FServerSlave = -1, FStop = -1;
  std::string FClientPath, FServerPath;
  int FTid = 0;
  std::thread FThread;
};

// A server role behind a relay, ready when it said so; stopped when destroyed. It counts its
// allocations into the file at CounterPath.
class TServer {
 public:
  TServer(const std::string& Impl, const std::string& Device, int Baud, const std::string& CounterPath)
      : FAllocations(CounterPath) {
    std::vector<std::string> argv = ServerArgv(SelfPath(), Impl, Device, Baud);
    argv.insert(argv.end(), {"--count-allocations", CounterPath});
    FChild = std::make_unique<TChildProcess>(argv);
    if (!FChild->WaitForLine("READY", kStartBoundMs))
      throw std::runtime_error(Impl + " server did not start: " + FChild->Transcript());
  }
  ~TServer() { FChild->Stop(kStopGraceMs); }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;
  int Pid() const { return static_cast<int>(FChild->Pid()); }
  uint64_t Allocations() { return FAllocations.Get()->load(); }

 private:
  TSharedCounter FAllocations;
  std::unique_ptr<TChildProcess> FChild;
};

// A block that has not completed within this is a dead line (a reply times out after 1 s).
constexpr int kStuckMs = 30000;

// A client on its own line.
class TSide {
 public:
  virtual ~TSide() = default;
  // N transactions; the time each normal completion reached the caller goes to Done.
  virtual void Run(int N, std::vector<uint64_t>& Done, long& Failures) = 0;
};

class TLibmodbusSide : public TSide {
 public:
  TLibmodbusSide(const std::string& Device, int Baud, const TOpInfo& Op)
      : FCtx(OpenLibmodbus(Device, Baud)), FRegisters(static_cast<size_t>(Op.Registers)) {
    if (!FCtx) throw std::runtime_error("libmodbus could not open " + Device);
    // The same reply time-out as our client's default receive time-out.
    modbus_set_response_timeout(FCtx.get(), 1, 0);
  }
  void Run(int N, std::vector<uint64_t>& Done, long& Failures) override {
    const int count = static_cast<int>(FRegisters.size());
    for (int i = 0; i < N; ++i) {
      const int rc = modbus_read_registers(FCtx.get(), 0, count, FRegisters.data());
      const uint64_t now = MonotonicNs();
      if (rc == count)
        Done.push_back(now);
      else
        ++Failures;
    }
  }

 private:
  TModbusHandle FCtx;
  std::vector<uint16_t> FRegisters;
};

// Our client as an application uses it: requests from the main thread, completions as events
// on it. Depth requests are kept in the connection's queue until the block's last is issued.
class TOursSide : public TSide {
 public:
  TOursSide(const std::string& Device, int Baud, const TOpInfo& Op, int Depth)
      : FRegisters(static_cast<uint16_t>(Op.Registers)), FDepth(std::max(1, Depth)) {
    FConn.SetPortProperty(Device);
    SetRate(FConn, Baud);
    // A fast point-to-point link, as in the rounds of the other unpaced rows.
    FConn.SetEarlyFrameCompletion(true);
    FConn.SetInterFrameGapLimit(0);
    FClient.SetConnection(&FConn);
    FClient.SetServerAddress(1);
    FClient.OnHoldingRegistersRead = [this](TObject&, const TTransactionInfo& Info, uint16_t, uint16_t,
                                            const TRegValues& Values) {
      const uint64_t now = MonotonicNs();
      if (Info.Reply == srNormalReply && Values.size() == FRegisters)
        FDone->push_back(now);
      else
        ++*FFailures;
      ++FCompleted;
      if (FIssued < FTarget) Request();
    };
    FConn.Open();
  }
  ~TOursSide() override { FConn.Close(); }

  void Run(int N, std::vector<uint64_t>& Done, long& Failures) override {
    FDone = &Done;
    FFailures = &Failures;
    FTarget = N;
    FIssued = 0;
    FCompleted = 0;
    for (int i = 0; i < std::min(FDepth, N); ++i) Request();
    if (!TMainThreadQueue::Instance().ProcessUntil([this] { return FCompleted >= FTarget; }, kStuckMs))
      throw std::runtime_error("a block of our client did not complete");
  }

 private:
  void Request() {
    ++FIssued;
    FClient.ReadHoldingRegisters(0, FRegisters);
  }

  TModbusConnection FConn{nullptr};
  TModbusClient FClient{nullptr};
  uint16_t FRegisters;
  int FDepth;
  std::vector<uint64_t>* FDone = nullptr;
  long* FFailures = nullptr;
  int FTarget = 0;
  int FIssued = 0;
  int FCompleted = 0;
};

// Where a side's costs are counted: a process, its system calls and its allocations.
struct TCosts {
  int Pid = 0;
  std::vector<int> LeaveOut;  // threads of Pid that are not the side's: the relays
  std::unique_ptr<TSyscallCounter> Syscalls;
  std::function<uint64_t()> Allocations;
};

struct TBlock {
  long Count = 0;  // normal completions
  long Failures = 0;
  double Seconds = 0;
  double CpuUs = 0;
  double Wakeups = 0;
  double Syscalls = 0;
  double Allocations = 0;
  std::vector<double> LatencyUs;
};

struct TLine {
  std::unique_ptr<TRelay> Relay;
  std::unique_ptr<TServer> Server;
  std::unique_ptr<TSide> Side;  // destroyed first: the client closes before its line goes
  TCosts Costs;
  uint64_t Replies = 0;  // normal completions so far: the server's reply number of the next
  bool Aligned = true;   // false after a failure: a lost reply leaves the numbers unknown
  double SyscallOverhead = 0;  // what reading the counters costs, from an empty block
  std::vector<TBlock> Blocks;
};

// The counters are read innermost, in reverse order after the block, so that reading the others
// falls outside it; what the reads of the system-call counters themselves add is measured with
// an empty block and taken off.
TBlock MeasureBlock(TLine& Line, int N) {
  TBlock block;
  std::vector<uint64_t> done;
  done.reserve(static_cast<size_t>(N));
  TCosts& costs = Line.Costs;
  const bool countCalls = costs.Syscalls->Ok();
  const TTaskTotals tasks0 = TaskTotals(costs.Pid, costs.LeaveOut);
  const uint64_t calls0 = countCalls ? costs.Syscalls->Read() : 0;
  const uint64_t allocs0 = costs.Allocations();
  const uint64_t start = MonotonicNs();
  Line.Side->Run(N, done, block.Failures);
  const uint64_t end = MonotonicNs();
  const uint64_t allocs1 = costs.Allocations();
  const uint64_t calls1 = countCalls ? costs.Syscalls->Read() : 0;
  const TTaskTotals tasks1 = TaskTotals(costs.Pid, costs.LeaveOut);

  block.Count = static_cast<long>(done.size());
  block.Seconds = static_cast<double>(end - start) / 1e9;
  block.CpuUs = tasks1.CpuUs - tasks0.CpuUs;
  block.Wakeups = tasks1.Wakeups - tasks0.Wakeups;
  block.Syscalls = static_cast<double>(calls1 - calls0) - Line.SyscallOverhead;
  block.Allocations = static_cast<double>(allocs1 - allocs0);
  if (block.Failures != 0) Line.Aligned = false;
  if (Line.Aligned)
    for (size_t i = 0; i < done.size(); ++i) {
      const uint64_t written = Line.Relay->ReplyWritten(Line.Replies + i);
      if (written != 0 && written <= done[i]) block.LatencyUs.push_back(static_cast<double>(done[i] - written) / 1e3);
    }
  Line.Replies += done.size();
  return block;
}

void Calibrate(TLine& Line) {
  Line.SyscallOverhead = 0;
  Line.SyscallOverhead = MeasureBlock(Line, 0).Syscalls;
}

struct TSpread {
  double Median = 0, Q1 = 0, Q3 = 0, Min = 0, Max = 0;
};

TSpread SpreadOf(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  TSpread s;
  if (Values.empty()) return s;
  s.Median = Median(Values);
  s.Q1 = Percentile(Values, 0.25);
  s.Q3 = Percentile(Values, 0.75);
  s.Min = Values.front();
  s.Max = Values.back();
  return s;
}

double PerSecond(const TBlock& B) { return B.Seconds > 0 ? static_cast<double>(B.Count) / B.Seconds : 0; }
double CpuPerTx(const TBlock& B) { return B.Count > 0 ? B.CpuUs / static_cast<double>(B.Count) : 0; }

std::string Field(const std::string& Key, double Value) {
  char text[96];
  std::snprintf(text, sizeof text, " %s=%.6g", Key.c_str(), Value);
  return text;
}

// One side's figures: medians over its blocks of the rates, counts over all its blocks, and
// the latencies of all its blocks together.
std::string SideFields(const TLine& Line, const std::string& Suffix) {
  std::vector<double> rates, cpu, latency;
  double count = 0, failures = 0, wakeups = 0, calls = 0, allocs = 0;
  for (const TBlock& b : Line.Blocks) {
    rates.push_back(PerSecond(b));
    cpu.push_back(CpuPerTx(b));
    latency.insert(latency.end(), b.LatencyUs.begin(), b.LatencyUs.end());
    count += static_cast<double>(b.Count);
    failures += static_cast<double>(b.Failures);
    wakeups += b.Wakeups;
    calls += b.Syscalls;
    allocs += b.Allocations;
  }
  std::sort(latency.begin(), latency.end());
  const double per = count > 0 ? 1 / count : 0;
  return Field("count" + Suffix, count) + Field("failures" + Suffix, failures) + Field("tps" + Suffix, Median(rates)) +
         Field("cpu" + Suffix, Median(cpu)) + Field("wake" + Suffix, wakeups * per) +
         Field("sys" + Suffix, Line.Costs.Syscalls->Ok() ? calls * per : -1) + Field("alloc" + Suffix, allocs * per) +
         Field("lat50" + Suffix, latency.empty() ? -1 : Percentile(latency, 0.5)) +
         Field("lat99" + Suffix, latency.empty() ? -1 : Percentile(latency, 0.99)) +
         Field("latn" + Suffix, static_cast<double>(latency.size()));
}

std::string RatioFields(const std::string& Key, const TSpread& S) {
  return Field(Key + "_med", S.Median) + Field(Key + "_q1", S.Q1) + Field(Key + "_q3", S.Q3) +
         Field(Key + "_min", S.Min) + Field(Key + "_max", S.Max);
}

int Paired(const TArgs& Args, bool ClientsMode, const TOpInfo& Op) {
  const int baud = static_cast<int>(Args.GetNumber("baud", 4000000));
  const int pairs = std::max(1, static_cast<int>(Args.GetNumber("pairs", 40)));
  const int blockSize = std::max(1, static_cast<int>(Args.GetNumber("block", 200)));
  const int depth = static_cast<int>(Args.GetNumber("depth", 1));
  if (ClientsMode) TMainThreadQueue::Instance().SetMainThread();

  const std::string serverKind = Args.Get("server", "libmodbus");
  // In the servers' rows, which of ours faces libmodbus's: "ours" or "ours-image".
  if (serverKind != "libmodbus" && serverKind != "ours" && serverKind != "ours-image")
    throw std::runtime_error("unknown server " + serverKind);
  const TTempDir dir;
  TLine lines[2];
  for (int k = 0; k < 2; ++k) {
    TLine& line = lines[k];
    line.Relay = std::make_unique<TRelay>(static_cast<size_t>(Op.ReplyBytes));
    const std::string impl = ClientsMode ? serverKind : (k == 0 ? "libmodbus" : serverKind);
    line.Server = std::make_unique<TServer>(impl, line.Relay->ServerPath(), baud,
                                            dir.Path() + "/allocations-" + std::to_string(k));
    if (ClientsMode && k == 1)
      line.Side = std::make_unique<TOursSide>(line.Relay->ClientPath(), baud, Op, depth);
    else
      line.Side = std::make_unique<TLibmodbusSide>(line.Relay->ClientPath(), baud, Op);
  }
  // Every thread of ours exists now (the connection's worker started at Open).
  for (TLine& line : lines) {
    TCosts& costs = line.Costs;
    if (ClientsMode) {
      costs.Pid = static_cast<int>(getpid());
      costs.LeaveOut = {lines[0].Relay->ThreadId(), lines[1].Relay->ThreadId()};
      costs.Allocations = [] { return AllocationCount(); };
    } else {
      TServer* server = line.Server.get();
      costs.Pid = server->Pid();
      costs.Allocations = [server] { return server->Allocations(); };
    }
    costs.Syscalls = std::make_unique<TSyscallCounter>(costs.Pid, costs.LeaveOut);
    if (!costs.Syscalls->Ok()) std::fprintf(stderr, "system calls not counted: %s\n", costs.Syscalls->Error().c_str());
  }
  for (TLine& line : lines) {
    MeasureBlock(line, kWarmup);
    Calibrate(line);
  }
  std::vector<double> rateRatios, cpuRatios;
  for (int p = 0; p < pairs; ++p) {
    // libmodbus first in even pairs, ours first in odd ones.
    const int first = p % 2;
    for (int k : {first, 1 - first}) lines[k].Blocks.push_back(MeasureBlock(lines[k], blockSize));
    const TBlock& a = lines[0].Blocks.back();
    const TBlock& b = lines[1].Blocks.back();
    if (PerSecond(a) > 0 && PerSecond(b) > 0) rateRatios.push_back(PerSecond(b) / PerSecond(a));
    if (CpuPerTx(a) > 0 && CpuPerTx(b) > 0) cpuRatios.push_back(CpuPerTx(b) / CpuPerTx(a));
  }
  if (rateRatios.empty()) throw std::runtime_error("no block completed normally");
  std::printf("PAIRED%s%s%s%s%s\n", (Field("pairs", pairs) + Field("block", blockSize)).c_str(),
              SideFields(lines[0], "_a").c_str(), SideFields(lines[1], "_b").c_str(),
              RatioFields("rtps", SpreadOf(rateRatios)).c_str(), RatioFields("rcpu", SpreadOf(cpuRatios)).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int RunPairedRole(const TArgs& Args) {
  const std::string mode = Args.Get("mode");
  const std::optional<TOp> op = ParseOp(Args.Get("op"));
  if ((mode != "clients" && mode != "servers") || !op || (*op != TOp::Read1 && *op != TOp::Read10 && *op != TOp::Read125)) {
    std::fprintf(stderr,
                 "usage: paired --mode clients|servers --op read1|read10|read125 [--server libmodbus|ours] "
                 "[--depth N] [--pairs N] [--block N] [--baud B]\n");
    return 2;
  }
  try {
    return Paired(Args, mode == "clients", OpInfo(*op));
  } catch (const std::exception& e) {
    std::printf("PAIRED error=%s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
}

}  // namespace quillon::bench
