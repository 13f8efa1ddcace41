// The gateway's costs on a paced 115200 line with libmodbus's RTU server at its far end, in one
// run: the latency it adds (a request in on TCP to its first byte on the line, and the reply's
// last byte on the line to the answer out on TCP) beside the floor that a minimal relay reaches
// between the same endpoints, how busy 16 pipelining clients keep the line, and its memory per
// idle connection.
//   quillon_gateway_bench [REQUESTS (default 10000)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"
#include "line_bench.h"
#include "paced_line.h"
#include "quillon/buffer.h"
#include "quillon/connection.h"
#include "quillon/gateway.h"
#include "quillon/main_thread.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A read of one holding register at 0 from unit 1; held by value, so that the client allocates
// nothing per request and the allocations counted are the relay's.
using TRequest = std::array<uint8_t, 12>;
TRequest Request(uint16_t Tid) {
  return {static_cast<uint8_t>(Tid >> 8), static_cast<uint8_t>(Tid), 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1};
}

// Reads exactly Size bytes; false on end of file, an error or a time-out.
bool ReadFull(int Fd, uint8_t* Data, size_t Size) {
  size_t got = 0;
  while (got < Size) {
    const ssize_t n = ::read(Fd, Data + got, Size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole answer (11 bytes for a read of one register); false when the peer closed.
bool ReadAnswer(int Fd) {
  uint8_t b[11];
  return ReadFull(Fd, b, sizeof b);
}

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, static_cast<size_t>(P * static_cast<double>(V.size())))];
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<int> ThreadIds() {
  std::vector<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(std::stoi(entry.path().filename().string()));
  return ids;
}

// The frames on the line: runs of characters from one end.
struct TFrame {
  paced::TLineEnd From;
  Clock::time_point FirstStart, LastDelivered;
  size_t Characters;
};

std::vector<TFrame> Frames(const std::vector<paced::TLineCharacter>& Log) {
  std::vector<TFrame> frames;
  for (const auto& c : Log) {
    if (frames.empty() || frames.back().From != c.From)
      frames.push_back({c.From, c.Start, c.Delivered, 0});
    frames.back().LastDelivered = c.Delivered;
    ++frames.back().Characters;
  }
  return frames;
}

// The least any gateway could do between the same endpoints: one thread, blocking calls, no
// queue and no hand-over. It serves one TCP connection, and as the benchmark sends only a read
// of one holding register from unit 1, it writes that request's RTU frame as it stands and
// reads the reply by its known length.
class TFloorRelay {
 public:
  explicit TFloorRelay(const std::string& Device) {
    FLine = ::open(Device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (FLine < 0 || ::tcgetattr(FLine, &t) != 0) throw std::system_error(errno, std::generic_category(), Device);
    ::cfmakeraw(&t);
    // A read returns what has arrived, or nothing after 1 s: the bound on a lost reply.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    if (::tcsetattr(FLine, TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category(), Device);
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 1) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::system_error(errno, std::generic_category(), "floor relay: listen");
    FPort = ntohs(a.sin_port);
    std::promise<int> tid;
    auto started = tid.get_future();
    FThread = std::thread([this, &tid] {
      tid.set_value(static_cast<int>(::gettid()));
      Run();
    });
    FThreadId = started.get();
  }
  // The thread ends when its client closes; a client that never came is turned away here.
  ~TFloorRelay() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
    ::close(FLine);
  }
  TFloorRelay(const TFloorRelay&) = delete;
  TFloorRelay& operator=(const TFloorRelay&) = delete;

  uint16_t Port() const { return FPort; }
  int ThreadId() const { return FThreadId; }

 private:
  void Run() {
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static constexpr uint8_t kQuery[] = {1, 0x03, 0, 0, 0, 1, 0x84, 0x0A};
    uint8_t request[12], reply[7];
    while (ReadFull(fd, request, sizeof request) && ::write(FLine, kQuery, sizeof kQuery) == sizeof kQuery &&
           ReadFull(FLine, reply, sizeof reply)) {
      if (ModbusCRC16(reply, 5) != (reply[5] | reply[6] << 8)) break;
      const uint8_t answer[11] = {request[0], request[1], 0, 0, 0, 5, request[6], reply[1], reply[2], reply[3], reply[4]};
      if (::send(fd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
    }
    ::close(fd);
  }

  int FLine = -1, FListen = -1, FThreadId = 0;
  uint16_t FPort = 0;
  std::thread FThread;
};

// One row of the latency part: a relay (the gateway or the floor) with its line, its threads'
// counts and the times of its requests.
struct TLatencyRow {
  TLatencyRow(uint16_t Port, paced::TPacedLine& Line, std::vector<int> Threads)
      : Port(Port), Line(Line), Threads(std::move(Threads)) {}
  uint16_t Port;
  paced::TPacedLine& Line;
  std::vector<int> Threads;
  int Fd = -1;
  std::vector<Clock::time_point> Sent, Answered;
  size_t Done = 0;
  std::vector<size_t> BlockEnds;
  // Every thread but the relay's, and the system calls of the relay's.
  std::vector<int> LeaveOut;
  std::unique_ptr<bench::TSyscallCounter> Syscalls;
  double Wakeups = 0, CpuUs = 0, SystemCalls = 0, Allocations = 0;
  std::vector<double> In, Out, Both;
};

// One request at a time through the row's relay, 3 ms after the previous answer; false when one
// failed.
bool SendRequests(TLatencyRow& Row, size_t Count) {
  for (size_t n = 0; n < Count; ++n) {
    // Past the line's inter-frame gap (1.75 ms above 19200 baud), which any master waits out
    // alike: what is left is the relay's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const TRequest r = Request(static_cast<uint16_t>(Row.Done));
    Row.Sent[Row.Done] = Clock::now();
    if (::send(Row.Fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()) || !ReadAnswer(Row.Fd))
      return false;
    Row.Answered[Row.Done++] = Clock::now();
  }
  return true;
}

// A block of requests through the row's relay, with the counts of its threads meanwhile.
bool MeasureBlock(TLatencyRow& Row, size_t Count) {
  const bench::TTaskTotals tasks0 = bench::TaskTotals(::getpid(), Row.LeaveOut);
  const uint64_t calls0 = Row.Syscalls->Ok() ? Row.Syscalls->Read() : 0;
  const uint64_t allocations0 = bench::AllocationCount();
  const bool ok = SendRequests(Row, Count);
  const uint64_t allocations1 = bench::AllocationCount();
  const uint64_t calls1 = Row.Syscalls->Ok() ? Row.Syscalls->Read() : 0;
  const bench::TTaskTotals tasks1 = bench::TaskTotals(::getpid(), Row.LeaveOut);
  Row.Wakeups += tasks1.Wakeups - tasks0.Wakeups;
  Row.CpuUs += tasks1.CpuUs - tasks0.CpuUs;
  Row.SystemCalls += static_cast<double>(calls1 - calls0);
  Row.Allocations += static_cast<double>(allocations1 - allocations0);
  Row.BlockEnds.push_back(Row.Done);
  return ok;
}

// Each request's times from the line's log: the k-th request of a row is the row's k-th pair of
// frames.
void Latencies(TLatencyRow& Row) {
  const auto frames = Frames(Row.Line.Log());
  for (size_t k = 0; k < Row.Done && 2 * k + 1 < frames.size(); ++k) {
    const TFrame& q = frames[2 * k];
    const TFrame& a = frames[2 * k + 1];
    if (q.From != paced::TLineEnd::A || a.From != paced::TLineEnd::B) break;
    const double i = std::chrono::duration<double, std::micro>(q.FirstStart - Row.Sent[k]).count();
    const double o = std::chrono::duration<double, std::micro>(Row.Answered[k] - a.LastDelivered).count();
    Row.In.push_back(i);
    Row.Out.push_back(o);
    Row.Both.push_back(i + o);
  }
}

void PrintLatency(const char* Label, const TLatencyRow& Row) {
  std::printf("| %s, %zu requests one at a time | in: median %.1f µs, p99 %.1f µs | out: median %.1f µs, p99 %.1f µs | both: median %.1f µs, p99 %.1f µs |\n",
              Label, Row.Both.size(), Percentile(Row.In, 0.5), Percentile(Row.In, 0.99), Percentile(Row.Out, 0.5),
              Percentile(Row.Out, 0.99), Percentile(Row.Both, 0.5), Percentile(Row.Both, 0.99));
}

// The median of a row's "both" over the requests of block B.
double BlockMedian(const TLatencyRow& Row, size_t B) {
  const size_t begin = B == 0 ? 0 : Row.BlockEnds[B - 1];
  const size_t end = std::min(Row.BlockEnds[B], Row.Both.size());
  if (begin >= end) return 0;
  return Percentile(std::vector<double>(Row.Both.begin() + static_cast<std::ptrdiff_t>(begin),
                                        Row.Both.begin() + static_cast<std::ptrdiff_t>(end)), 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  TMainThreadQueue::Instance().SetMainThread();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // 8E1, as the paced rows of the line benchmark; the floor relay has a twin of the line and its server.
  paced::TPacedLine line({115200, 11}), floorLine({115200, 11});
  quillon::test::TChildProcess server(
      {QUILLON_LIBMODBUS_RTU_SERVER, "--device", line.PathB(), "--baud", "115200"});
  quillon::test::TChildProcess floorServer(
      {QUILLON_LIBMODBUS_RTU_SERVER, "--device", floorLine.PathB(), "--baud", "115200"});
  for (auto* s : {&server, &floorServer})
    if (!s->WaitForLine("READY", 10000)) {
      std::fprintf(stderr, "libmodbus server did not start:\n%s\n", s->Transcript().c_str());
      return 1;
    }
  TFloorRelay relay(floorLine.PathA());
  TModbusConnection connection(nullptr);
  connection.SetPortProperty(line.PathA());
  connection.SetBaudRate(br115200);
  connection.SetEarlyFrameCompletion(true);
  // The real 3.5-character time between frames, not the lower bound made for coarse timers.
  connection.SetMinimumSilentInterval(0);
  TGatewayOptions options;
  options.ListenPort = 0;
  options.MaxConnections = 4000;
  options.IdleTimeout = std::chrono::milliseconds(0);
  options.MaxPendingPerConnection = 64;
  TModbusGateway gateway(options);
  gateway.AddLine("paced", connection, 1, 1);
  // The gateway's threads: this one, which runs it, and those its start makes (the line's worker).
  const std::vector<int> beforeStart = ThreadIds();
  gateway.Start();
  std::vector<int> gatewayThreads{::getpid()};
  for (const int tid : ThreadIds())
    if (std::find(beforeStart.begin(), beforeStart.end(), tid) == beforeStart.end()) gatewayThreads.push_back(tid);
  const uint16_t port = gateway.GetLocalPort();

  // 1. Added latency, one request at a time, the gateway's and the floor relay's in alternate
  // blocks so that the machine's changes of speed hit both alike: it changes within seconds, and
  // a block of 200 takes about one.
  const auto count = static_cast<size_t>(requests);
  const size_t blocks = (count + 199) / 200;
  TLatencyRow rows[2] = {{port, line, gatewayThreads}, {relay.Port(), floorLine, {relay.ThreadId()}}};
  std::thread sequential([&] {
    bool ok = true;
    for (auto& row : rows) {
      row.Fd = Connect(row.Port);
      row.Sent.resize(count);
      row.Answered.resize(count);
      // One request first that is not measured, so that the connection is taken and the line in use.
      ok = ok && SendRequests(row, 1) && row.Line.WaitForCharacters(15, std::chrono::milliseconds(1000));
      row.Line.ClearLog();
      row.Done = 0;
    }
    const std::vector<int> all = ThreadIds();
    for (auto& row : rows) {
      for (const int tid : all)
        if (std::find(row.Threads.begin(), row.Threads.end(), tid) == row.Threads.end()) row.LeaveOut.push_back(tid);
      row.Syscalls = std::make_unique<bench::TSyscallCounter>(::getpid(), row.LeaveOut);
    }
    if (!rows[0].Syscalls->Ok()) std::fprintf(stderr, "system calls not counted: %s\n", rows[0].Syscalls->Error().c_str());
    for (size_t b = 0; b < blocks && ok; ++b)
      for (size_t turn = 0; turn < 2 && ok; ++turn)
        ok = MeasureBlock(rows[(b + turn) % 2], count * (b + 1) / blocks - count * b / blocks);
    for (auto& row : rows) ::close(row.Fd);
    gateway.Stop();
  });
  gateway.Run();
  sequential.join();
  for (auto& row : rows) Latencies(row);
  const TLatencyRow &g = rows[0], &f = rows[1];
  PrintLatency("added latency", g);
  PrintLatency("floor: a minimal relay", f);
  std::vector<double> pairs;
  for (size_t b = 0; b < std::min(g.BlockEnds.size(), f.BlockEnds.size()); ++b)
    pairs.push_back(BlockMedian(g, b) - BlockMedian(f, b));
  std::printf("| the gateway's own: difference of the medians | in: %.1f µs | out: %.1f µs | both: %.1f µs; per pair of blocks median %.1f µs, middle half %.1f to %.1f µs |\n",
              Percentile(g.In, 0.5) - Percentile(f.In, 0.5), Percentile(g.Out, 0.5) - Percentile(f.Out, 0.5),
              Percentile(g.Both, 0.5) - Percentile(f.Both, 0.5), Percentile(pairs, 0.5), Percentile(pairs, 0.25),
              Percentile(pairs, 0.75));
  const auto per = [](const TLatencyRow& Row, double Total) { return Row.Done ? Total / static_cast<double>(Row.Done) : 0; };
  char calls[80] = "system calls not counted";
  if (g.Syscalls && g.Syscalls->Ok())
    std::snprintf(calls, sizeof calls, "system calls of its threads: %.1f / %.1f", per(g, g.SystemCalls), per(f, f.SystemCalls));
  std::printf("| per request, gateway / floor | wake-ups of its threads: %.2f / %.2f | %s; allocations: %.2f / %.2f | CPU of its threads: %.1f / %.1f µs |\n",
              per(g, g.Wakeups), per(f, f.Wakeups), calls, per(g, g.Allocations), per(f, f.Allocations), per(g, g.CpuUs),
              per(f, f.CpuUs));

  // 2. The line's use with 16 clients, each keeping 4 requests outstanding.
  constexpr int kClients = 16, kDepth = 4;
  const int total = std::max(kClients * kDepth, requests / 2);
  line.ClearLog();
  Clock::time_point began, ended;
  std::thread pipelining([&] {
    std::vector<int> fds;
    for (int c = 0; c < kClients; ++c) fds.push_back(Connect(port));
    std::vector<int> toSend(kClients, total / kClients), outstanding(kClients, 0);
    int done = 0;
    began = Clock::now();
    auto top = [&](int c) {
      while (outstanding[c] < kDepth && toSend[c] > 0) {
        const TRequest r = Request(static_cast<uint16_t>(toSend[c]));
        ::send(fds[static_cast<size_t>(c)], r.data(), r.size(), MSG_NOSIGNAL);
        ++outstanding[c];
        --toSend[c];
      }
    };
    for (int c = 0; c < kClients; ++c) top(c);
    const int expected = (total / kClients) * kClients;
    while (done < expected) {
      std::vector<pollfd> p;
      for (const int fd : fds) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 10000) <= 0) break;
      for (int c = 0; c < kClients; ++c) {
        if (!(p[static_cast<size_t>(c)].revents & POLLIN)) continue;
        if (!ReadAnswer(fds[static_cast<size_t>(c)])) continue;
        --outstanding[c];
        ++done;
        top(c);
      }
    }
    ended = Clock::now();
    for (const int fd : fds) ::close(fd);
    gateway.Stop();
  });
  gateway.Run();
  pipelining.join();
  const auto log = line.Log();
  double busy = 0;
  for (size_t i = 0; i < log.size(); ++i) busy += std::chrono::duration<double>(line.CharacterTime()).count();
  const double span = log.empty() ? 0 : std::chrono::duration<double>(log.back().Delivered - log.front().Start).count();
  const double seconds = std::chrono::duration<double>(ended - began).count();
  // The line's limit as the paced rows of the line benchmark count it: query (8 characters) and
  // reply (7) on the wire and two inter-frame gaps.
  const double perTx = 15 * std::chrono::duration<double>(line.CharacterTime()).count() +
                       2 * connection.GetRealInterFrameGap() * 1e-6;
  const double rate = static_cast<double>(total) / seconds;
  std::printf("| 16 clients pipelining, %d requests | %.0f tx/s | %.3f of the line's limit of %.0f tx/s | line busy %.3f of the time |\n",
              total, rate, rate * perTx, 1 / perTx, span > 0 ? busy / span : 0);

  // 3. Memory with 1,000 idle connections (the gateway's side: the clients hold only sockets).
  // Memory the parts before freed would otherwise take the connections' first allocations
  // without the resident size growing.
  ::malloc_trim(0);
  const long before = RssKiB();
  std::vector<int> idle;
  std::thread opener([&] {
    for (int c = 0; c < 1000; ++c) idle.push_back(Connect(port));
    // One answered request on the last shows that every connection before it was taken.
    const TRequest r = Request(1);
    ::send(idle.back(), r.data(), r.size(), MSG_NOSIGNAL);
    ReadAnswer(idle.back());
    gateway.Stop();
  });
  gateway.Run();
  opener.join();
  const long after = RssKiB();
  std::printf("| 1,000 idle connections | %ld KiB more resident memory | %.1f KiB per connection | |\n", after - before,
              static_cast<double>(after - before) / 1000.0);
  for (const int fd : idle) ::close(fd);
  gateway.RunFor(std::chrono::milliseconds(200));
  connection.Close();
  server.Stop(5000);
  return 0;
}
