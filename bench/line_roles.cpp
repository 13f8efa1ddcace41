// The child roles that touch a line: the two clients under measurement, the two servers they
// talk to, and an idle connection. Each runs in a process of its own, so that getrusage()
// charges a client with its own CPU time only.
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "line_bench.h"
#include "line_peers.h"
#include "quillon/quillon.h"

namespace quillon::bench {

namespace {

TBaudRate NamedRate(int Baud) {
  for (int r = br110; r < brCustom; ++r)
    if (BaudRateValue(static_cast<TBaudRate>(r)) == static_cast<uint32_t>(Baud)) return static_cast<TBaudRate>(r);
  return brCustom;
}

}  // namespace

void SetRate(TModbusConnection& Conn, int Baud) {
  const TBaudRate rate = NamedRate(Baud);
  if (rate == brCustom) Conn.SetCustomBaudRate(static_cast<uint32_t>(Baud));
  Conn.SetBaudRate(rate);
}

// libmodbus cannot set parity on a pseudo-terminal (the kernel refuses it): 8N1 there.
TModbusHandle OpenLibmodbus(const std::string& Device, int Baud) {
  modbus_t* ctx = modbus_new_rtu(Device.c_str(), Baud, 'N', 8, 1);
  if (ctx == nullptr) return nullptr;
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) == -1) {
    std::fprintf(stderr, "cannot open %s: %s\n", Device.c_str(), modbus_strerror(errno));
    modbus_free(ctx);
    return nullptr;
  }
  return TModbusHandle(ctx);
}

double Percentile(const std::vector<double>& Sorted, double P) {
  if (Sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(P * static_cast<double>(Sorted.size())));
  return Sorted[std::min(Sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

namespace {

using Clock = std::chrono::steady_clock;

// A transaction that has not completed within this is taken as a dead line, not a slow one
// (the clients give up on a reply after one second).
constexpr int kStuckMs = 10000;
// A run stops early after this many failed transactions: the figures would mean nothing.
constexpr long kMaxFailures = 10;
constexpr int kMapSize = 200;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& T) { return static_cast<double>(T.tv_sec) + T.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class TOutcome { Normal, Failed, Stuck };

struct TLoopLimits {
  double Seconds = 2;     // measure at least this long ...
  long MinCount = 20;     // ... and at least this many transactions ...
  double MaxSeconds = 8;  // ... but never longer than this
  int Warmup = 3;
};

// Back-to-back transactions: each starts as soon as the previous one has completed.
template <typename F>
TRunResult Measure(F&& Transact, const TLoopLimits& Limits) {
  TRunResult result;
  for (int i = 0; i < Limits.Warmup; ++i)
    if (Transact() == TOutcome::Stuck) {
      result.Error = "no completion during warm-up";
      return result;
    }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  auto end = start;
  for (;;) {
    const auto begin = Clock::now();
    const TOutcome outcome = Transact();
    end = Clock::now();
    if (outcome == TOutcome::Stuck) {
      result.Error = "a transaction did not complete";
      return result;
    }
    if (outcome == TOutcome::Normal)
      samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    else
      ++result.Failures;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    if ((elapsed >= Limits.Seconds && static_cast<long>(samples.size()) >= Limits.MinCount) ||
        elapsed >= Limits.MaxSeconds || result.Failures >= kMaxFailures)
      break;
  }
  result.CpuUs = (CpuSeconds() - cpuStart) * 1e6;
  result.Seconds = std::chrono::duration<double>(end - start).count();
  result.Count = static_cast<long>(samples.size());
  std::sort(samples.begin(), samples.end());
  result.P50Us = Percentile(samples, 0.50);
  result.P99Us = Percentile(samples, 0.99);
  result.Ok = result.Count > 0;
  if (!result.Ok) result.Error = "no transaction completed normally";
  return result;
}

TRegValues WriteValues(int Count, long Round) {
  TRegValues values(static_cast<size_t>(Count));
  for (int i = 0; i < Count; ++i) values[static_cast<size_t>(i)] = static_cast<uint16_t>(Round + i);
  return values;
}

// Depth: requests kept in the connection's queue; above 1, a completion's hand-over to this
// thread overlaps the next transaction, and a "transaction time" is the time between completions.
TRunResult MeasureOurs(const std::string& Device, const TOpInfo& Op, int Baud, long MinSilent, bool Early,
                       long GapLimit, int Depth, const TLoopLimits& Limits) {
  TMainThreadQueue& queue = TMainThreadQueue::Instance();
  queue.SetMainThread();
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(Device);
  SetRate(conn, Baud);
  if (MinSilent >= 0) conn.SetMinimumSilentInterval(static_cast<uint32_t>(MinSilent));
  conn.SetEarlyFrameCompletion(Early);
  if (GapLimit >= 0) conn.SetInterFrameGapLimit(static_cast<uint32_t>(GapLimit));
  TModbusClient client(nullptr);
  client.SetConnection(&conn);
  client.SetServerAddress(1);

  long round = 0;
  auto request = [&] {
    if (Op.Op == TOp::Write10)
      client.WriteMultipleRegisters(0, WriteValues(Op.Registers, ++round));
    else
      client.ReadHoldingRegisters(0, static_cast<uint16_t>(Op.Registers));
  };
  std::deque<bool> outcomes;  // normal or not, in completion order, not yet taken
  auto completed = [&](bool Normal) {
    outcomes.push_back(Normal);
    if (Depth > 1) request();  // keep the queue as deep as it was
  };
  client.OnHoldingRegistersRead = [&](TObject&, const TTransactionInfo& Info, uint16_t, uint16_t,
                                      const TRegValues& Values) {
    completed(Info.Reply == srNormalReply && static_cast<int>(Values.size()) == Op.Registers);
  };
  client.OnMultipleRegistersWrite = [&](TObject&, const TTransactionInfo& Info, uint16_t, uint16_t,
                                        const TRegValues&) { completed(Info.Reply == srNormalReply); };
  conn.Open();
  bool primed = false;
  auto transact = [&] {
    if (Depth <= 1) {
      request();
    } else if (!primed) {
      for (int i = 0; i < Depth; ++i) request();
      primed = true;
    }
    if (!queue.ProcessUntil([&] { return !outcomes.empty(); }, kStuckMs)) return TOutcome::Stuck;
    const bool normal = outcomes.front();
    outcomes.pop_front();
    return normal ? TOutcome::Normal : TOutcome::Failed;
  };
  TRunResult result = Measure(transact, Limits);
  conn.Close();
  return result;
}

TRunResult MeasureLibmodbus(const std::string& Device, const TOpInfo& Op, int Baud, const TLoopLimits& Limits) {
  TModbusHandle ctx = OpenLibmodbus(Device, Baud);
  if (!ctx) {
    TRunResult failed;
    failed.Error = "libmodbus could not open the line";
    return failed;
  }
  // The same reply time-out as our client's default receive time-out.
  modbus_set_response_timeout(ctx.get(), 1, 0);
  std::vector<uint16_t> registers(static_cast<size_t>(Op.Registers));
  long round = 0;
  auto transact = [&] {
    int rc;
    if (Op.Op == TOp::Write10) {
      const TRegValues values = WriteValues(Op.Registers, ++round);
      rc = modbus_write_registers(ctx.get(), 0, Op.Registers, values.data());
    } else {
      rc = modbus_read_registers(ctx.get(), 0, Op.Registers, registers.data());
    }
    return rc == Op.Registers ? TOutcome::Normal : TOutcome::Failed;
  };
  return Measure(transact, Limits);
}

// Blocks SIGTERM and SIGINT and returns a descriptor that becomes readable when one arrives.
// Called before any thread starts, so that every thread inherits the mask.
int StopSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Serves registers 0..kMapSize-1 with value 1000 + address, and accepts every write there.
class TBenchServer : public TModbusServer {
 public:
  using TModbusServer::TModbusServer;

 protected:
  bool DoAcceptCommand(uint8_t Command) override { return Command == 0x03 || Command == 0x10; }
  bool DoCanReadHoldingRegister(uint16_t RegAddr) override { return RegAddr < kMapSize; }
  uint16_t DoGetHoldingRegisterValue(uint16_t RegAddr) override { return FRegisters[RegAddr]; }
  TItemWriteStatus DoCanWriteHoldingRegister(uint16_t RegAddr, uint16_t) override {
    return RegAddr < kMapSize ? iwsAllowWrite : iwsIllegalAddress;
  }
  void DoSetHoldingRegisterValue(uint16_t RegAddr, uint16_t RegValue) override { FRegisters[RegAddr] = RegValue; }

 private:
  std::vector<uint16_t> FRegisters = [] {
    std::vector<uint16_t> r(kMapSize);
    for (int i = 0; i < kMapSize; ++i) r[static_cast<size_t>(i)] = static_cast<uint16_t>(1000 + i);
    return r;
  }();
};

// Counts the process's allocations into the file at Path (when given), for the process that
// measures this server, until destroyed.
class TAllocationsShared {
 public:
  explicit TAllocationsShared(const std::string& Path) {
    if (Path.empty()) return;
    FCounter = std::make_unique<TSharedCounter>(Path);
    CountAllocationsIn(FCounter->Get());
  }
  ~TAllocationsShared() { CountAllocationsIn(nullptr); }
  TAllocationsShared(const TAllocationsShared&) = delete;
  TAllocationsShared& operator=(const TAllocationsShared&) = delete;

 private:
  std::unique_ptr<TSharedCounter> FCounter;
};

int ServeOurs(const std::string& Device, int Baud, long MinSilent, bool Early, long GapLimit,
              const std::string& AllocationsPath, bool Image) {
  const int stopFd = StopSignalFd();
  const TAllocationsShared counting(AllocationsPath);
  TMainThreadQueue& queue = TMainThreadQueue::Instance();
  queue.SetMainThread();
  TModbusConnection conn(nullptr);
  conn.SetPortProperty(Device);
  conn.SetConnectionMode(cmServer);
  SetRate(conn, Baud);
  if (MinSilent >= 0) conn.SetMinimumSilentInterval(static_cast<uint32_t>(MinSilent));
  conn.SetEarlyFrameCompletion(Early);
  if (GapLimit >= 0) conn.SetInterFrameGapLimit(static_cast<uint32_t>(GapLimit));
  TBenchServer server(nullptr);
  server.SetAddress(1);
  server.SetConnection(&conn);
  // The same registers in a data image, answered on the worker without this thread.
  TModbusDataImage image(nullptr);
  if (Image) {
    image.AddRange(ditHoldingRegisters, 0, kMapSize, true);
    for (int i = 0; i < kMapSize; ++i) image.SetValue(ditHoldingRegisters, static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i));
    server.SetDataImage(&image);
  }
  conn.Open();
  std::printf("READY\n");
  std::fflush(stdout);
  // The worker hands every request to this thread: serve the queue until told to stop.
  for (;;) {
    pollfd fds[2] = {{queue.GetHandle(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) queue.ProcessPending();
  }
  conn.Close();
  close(stopFd);
  return 0;
}

volatile sig_atomic_t gStopLibmodbus = 0;
void OnStopLibmodbus(int) { gStopLibmodbus = 1; }

int ServeLibmodbus(const std::string& Device, int Baud, const std::string& AllocationsPath) {
  const TAllocationsShared counting(AllocationsPath);
  struct sigaction action {};
  action.sa_handler = OnStopLibmodbus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)> map(
      modbus_mapping_new(0, 0, kMapSize, 0), modbus_mapping_free);
  TModbusHandle ctx = OpenLibmodbus(Device, Baud);
  if (!map || !ctx) return 1;
  for (int i = 0; i < kMapSize; ++i) map->tab_registers[i] = static_cast<uint16_t>(1000 + i);
  // It retries a wait cut short by a signal: a bounded wait lets it see the stop flag.
  modbus_set_indication_timeout(ctx.get(), 0, 200000);
  std::printf("READY\n");
  std::fflush(stdout);
  std::vector<uint8_t> request(MODBUS_RTU_MAX_ADU_LENGTH);
  while (!gStopLibmodbus) {
    const int rc = modbus_receive(ctx.get(), request.data());
    if (rc > 0) {
      modbus_reply(ctx.get(), request.data(), rc, map.get());
    } else if (rc == -1 && (errno == ECONNRESET || errno == EIO || errno == EBADF || errno == ENXIO)) {
      break;  // the line is gone: leave rather than spin
    }
  }
  return 0;
}

}  // namespace

int RunClientRole(const TArgs& Args) {
  const std::optional<TOp> op = ParseOp(Args.Get("op"));
  const std::string impl = Args.Get("impl");
  const std::string device = Args.Get("device");
  if (!op || device.empty() || (impl != "ours" && impl != "libmodbus")) {
    std::fprintf(stderr, "usage: client --impl ours|libmodbus --device PATH --op KEY [--baud B] "
                         "[--min-silent MS] [--early 1] [--gap-limit US] [--depth N] [--seconds S] [--min-count N] "
                         "[--max-seconds S]\n");
    return 2;
  }
  TLoopLimits limits;
  limits.Seconds = Args.GetNumber("seconds", limits.Seconds);
  limits.MinCount = static_cast<long>(Args.GetNumber("min-count", static_cast<double>(limits.MinCount)));
  limits.MaxSeconds = Args.GetNumber("max-seconds", limits.MaxSeconds);
  const int baud = static_cast<int>(Args.GetNumber("baud", 19200));
  TRunResult result;
  try {
    result = impl == "ours" ? MeasureOurs(device, OpInfo(*op), baud, static_cast<long>(Args.GetNumber("min-silent", -1)),
                                          Args.GetNumber("early", 0) != 0,
                                          static_cast<long>(Args.GetNumber("gap-limit", -1)),
                                          static_cast<int>(Args.GetNumber("depth", 1)), limits)
                            : MeasureLibmodbus(device, OpInfo(*op), baud, limits);
  } catch (const std::exception& e) {
    result = TRunResult{};
    result.Error = e.what();
  }
  std::printf("%s\n", FormatResultLine(result).c_str());
  std::fflush(stdout);
  return result.Ok ? 0 : 1;
}

int RunServerRole(const TArgs& Args) {
  const std::string impl = Args.Get("impl");
  const std::string device = Args.Get("device");
  if (device.empty() || (impl != "ours" && impl != "libmodbus")) {
    std::fprintf(stderr,
                 "usage: server --impl ours|libmodbus --device PATH [--baud B] [--min-silent MS] [--early 1] "
                 "[--gap-limit US] [--count-allocations FILE] [--image 1]\n");
    return 2;
  }
  const int baud = static_cast<int>(Args.GetNumber("baud", 19200));
  try {
    return impl == "ours" ? ServeOurs(device, baud, static_cast<long>(Args.GetNumber("min-silent", -1)),
                                      Args.GetNumber("early", 0) != 0,
                                      static_cast<long>(Args.GetNumber("gap-limit", -1)), Args.Get("count-allocations"),
                                      Args.GetNumber("image", 0) != 0)
                          : ServeLibmodbus(device, baud, Args.Get("count-allocations"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server: %s\n", e.what());
    return 1;
  }
}

int RunIdleRole(const TArgs& Args) {
  const std::string mode = Args.Get("mode");
  const double seconds = Args.GetNumber("seconds", 10);
  TConnectionMode connMode;
  if (mode == "client")
    connMode = cmClient;
  else if (mode == "server")
    connMode = cmServer;
  else if (mode == "monitor")
    connMode = cmMonitor;
  else {
    std::fprintf(stderr, "usage: idle --mode client|server|monitor [--seconds S]\n");
    return 2;
  }
  // A line of its own on which nothing ever arrives; the master end stays open (and silent)
  // so that the connection sees no hang-up.
  int master = -1;
  int slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  close(slave);
  TRunResult result;
  try {
    TMainThreadQueue& queue = TMainThreadQueue::Instance();
    queue.SetMainThread();
    TModbusConnection conn(nullptr);
    conn.SetPortProperty(name);
    conn.SetConnectionMode(connMode);
    TBenchServer server(nullptr);
    if (connMode == cmServer) server.SetConnection(&conn);
    TModbusClient client(nullptr);
    if (connMode == cmClient) client.SetConnection(&conn);
    conn.Open();
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    // The application just waits on its queue, as an idle program would.
    queue.ProcessUntil([] { return false; }, static_cast<int>(seconds * 1000));
    result.CpuUs = (CpuSeconds() - cpuStart) * 1e6;
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.Ok = true;
    conn.Close();
  } catch (const std::exception& e) {
    result.Error = e.what();
  }
  close(master);
  std::printf("%s\n", FormatResultLine(result).c_str());
  std::fflush(stdout);
  return result.Ok ? 0 : 1;
}

}  // namespace quillon::bench
