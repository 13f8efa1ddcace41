// The gateway's costs on a paced 115200 line with libmodbus's RTU server at its far end, in one
// run: the latency it adds (a request in on TCP to its first byte on the line, and the reply's
// last byte on the line to the answer out on TCP), how busy 16 pipelining clients keep the line,
// and its memory per idle connection.
//   quillon_gateway_bench [REQUESTS (default 10000)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "paced_line.h"
#include "quillon/connection.h"
#include "quillon/gateway.h"
#include "quillon/main_thread.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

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

Bytes Request(uint16_t Tid) {
  return {static_cast<uint8_t>(Tid >> 8), static_cast<uint8_t>(Tid), 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1};
}

// Reads one whole answer (11 bytes for a read of one register); false when the peer closed.
bool ReadAnswer(int Fd) {
  uint8_t b[11];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::recv(Fd, b + got, sizeof b - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  TMainThreadQueue::Instance().SetMainThread();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  paced::TPacedLine line({115200, 11});  // 8E1, as the paced rows of the line benchmark
  quillon::test::TChildProcess server(
      {QUILLON_LIBMODBUS_RTU_SERVER, "--device", line.PathB(), "--baud", "115200"});
  if (!server.WaitForLine("READY", 10000)) {
    std::fprintf(stderr, "libmodbus server did not start:\n%s\n", server.Transcript().c_str());
    return 1;
  }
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
  gateway.Start();
  const uint16_t port = gateway.GetLocalPort();

  // 1. Added latency, one request at a time.
  std::vector<Clock::time_point> sent(static_cast<size_t>(requests)), answered(static_cast<size_t>(requests));
  line.ClearLog();
  std::thread sequential([&] {
    const int fd = Connect(port);
    for (int k = 0; k < requests; ++k) {
      // Past the line's inter-frame gap (1.75 ms above 19200 baud), which any master waits out
      // alike: what is left is the gateway's own.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const Bytes r = Request(static_cast<uint16_t>(k));
      sent[static_cast<size_t>(k)] = Clock::now();
      if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size()) || !ReadAnswer(fd)) break;
      answered[static_cast<size_t>(k)] = Clock::now();
    }
    ::close(fd);
    gateway.Stop();
  });
  gateway.Run();
  sequential.join();
  const auto frames = Frames(line.Log());
  std::vector<double> in, out, both;
  for (int k = 0; k < requests && static_cast<size_t>(2 * k + 1) < frames.size(); ++k) {
    const TFrame& q = frames[static_cast<size_t>(2 * k)];
    const TFrame& a = frames[static_cast<size_t>(2 * k + 1)];
    if (q.From != paced::TLineEnd::A || a.From != paced::TLineEnd::B) break;
    const double i = std::chrono::duration<double, std::micro>(q.FirstStart - sent[static_cast<size_t>(k)]).count();
    const double o = std::chrono::duration<double, std::micro>(answered[static_cast<size_t>(k)] - a.LastDelivered).count();
    in.push_back(i);
    out.push_back(o);
    both.push_back(i + o);
  }
  std::printf("| added latency, %zu requests one at a time | in: median %.1f µs, p99 %.1f µs | out: median %.1f µs, p99 %.1f µs | both: median %.1f µs, p99 %.1f µs |\n",
              both.size(), Percentile(in, 0.5), Percentile(in, 0.99), Percentile(out, 0.5), Percentile(out, 0.99),
              Percentile(both, 0.5), Percentile(both, 0.99));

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
        const Bytes r = Request(static_cast<uint16_t>(toSend[c]));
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
  const long before = RssKiB();
  std::vector<int> idle;
  std::thread opener([&] {
    for (int c = 0; c < 1000; ++c) idle.push_back(Connect(port));
    // One answered request on the last shows that every connection before it was taken.
    const Bytes r = Request(1);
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
