// The line pacer: two pseudo-terminals joined like a cable, except that every character takes
// as long as it would on a real line. A character written at time t is delivered when its last
// bit would have arrived: at max(t, the end of the previous character) + one character time,
// independently in each direction (a full-duplex line; Modbus only uses one direction at a time).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "line_bench.h"

namespace quillon::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct TPtyEnd {
  int Master = -1;
  int Slave = -1;  // held open, so that the master never sees a hang-up between users
  std::string Link;

  ~TPtyEnd() {
    if (!Link.empty()) unlink(Link.c_str());
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
};

bool OpenEnd(TPtyEnd& End, const std::string& Link) {
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&End.Master, &End.Slave, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    return false;
  }
  fcntl(End.Master, F_SETFL, fcntl(End.Master, F_GETFL) | O_NONBLOCK);
  fcntl(End.Master, F_SETFD, FD_CLOEXEC);
  fcntl(End.Slave, F_SETFD, FD_CLOEXEC);
  unlink(Link.c_str());
  if (symlink(name, Link.c_str()) != 0) {
    std::perror("symlink");
    return false;
  }
  End.Link = Link;
  return true;
}

// One direction of the cable.
struct TWire {
  struct TChar {
    uint8_t Byte;
    Clock::time_point Due;
  };
  int From = -1;
  int To = -1;
  Clock::duration CharTime{};
  Clock::time_point LastDue{};
  std::deque<TChar> Pending;
  bool Blocked = false;  // the far end's input queue was full at the last delivery

  // Takes what the sender wrote; false when its end failed.
  bool Take(Clock::time_point Now) {
    uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = read(From, chunk, sizeof chunk);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          LastDue = std::max(Now, LastDue) + CharTime;
          Pending.push_back({chunk[i], LastDue});
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;  // end of file or an error: with the slave held open this does not happen
    }
  }

  // Delivers every character that is due; the far end's queue may be full, then later.
  bool Deliver(Clock::time_point Now) {
    uint8_t chunk[4096];
    size_t count = 0;
    while (count < sizeof chunk && count < Pending.size() && Pending[count].Due <= Now)
      chunk[count] = Pending[count].Byte, ++count;
    if (count == 0) return true;
    const ssize_t n = write(To, chunk, count);
    if (n < 0) {
      Blocked = errno == EAGAIN;
      return errno == EAGAIN || errno == EINTR;
    }
    Blocked = static_cast<size_t>(n) < count;
    Pending.erase(Pending.begin(), Pending.begin() + n);
    return true;
  }
};

}  // namespace

int RunPacerRole(const TArgs& Args) {
  const std::string dir = Args.Get("dir");
  const double baud = Args.GetNumber("baud", 19200);
  const double bits = Args.GetNumber("bits", 11);
  if (dir.empty() || baud <= 0 || bits <= 0) {
    std::fprintf(stderr, "usage: pacer --dir DIR [--baud B] [--bits N]   (links DIR/a and DIR/b)\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
  // The pacer stands for hardware, which never stalls: on a busy machine a late wake-up would
  // open a gap inside a frame that the receiver takes for its end. So it asks for real-time
  // scheduling (best effort: refused to an ordinary user) and for precise timers.
  sched_param priority{};
  priority.sched_priority = 50;
  const bool realtime = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);

  int status = 0;
  {
    TPtyEnd a;
    TPtyEnd b;
    if (stopFd < 0 || !OpenEnd(a, dir + "/a") || !OpenEnd(b, dir + "/b")) return 1;
    const auto charTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bits / baud));
    TWire wires[2];
    wires[0].From = a.Master, wires[0].To = b.Master;
    wires[1].From = b.Master, wires[1].To = a.Master;
    for (TWire& w : wires) w.CharTime = charTime;
    std::printf("READY %s\n", realtime ? "realtime" : "normal");
    std::fflush(stdout);

    for (;;) {
      auto now = Clock::now();
      // Sleep until the next character is due, or something is written, or the stop; a far
      // end that was full is waited for by polling it for room instead.
      std::optional<Clock::time_point> next;
      pollfd fds[3] = {{a.Master, POLLIN, 0}, {b.Master, POLLIN, 0}, {stopFd, POLLIN, 0}};
      for (int i = 0; i < 2; ++i) {
        const TWire& w = wires[i];
        if (w.Blocked)
          fds[1 - i].events |= POLLOUT;
        else if (!w.Pending.empty() && (!next || w.Pending.front().Due < *next))
          next = w.Pending.front().Due;
      }
      timespec timeout{};
      timespec* timeoutPtr = nullptr;
      if (next) {
        const auto left = std::max(Clock::duration::zero(), *next - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        timeoutPtr = &timeout;
      }
      if (ppoll(fds, 3, timeoutPtr, nullptr) < 0 && errno != EINTR) {
        std::perror("ppoll");
        status = 1;
        break;
      }
      if (fds[2].revents != 0) break;
      now = Clock::now();
      bool ok = true;
      if (fds[0].revents & POLLIN) ok = ok && wires[0].Take(now);
      if (fds[1].revents & POLLIN) ok = ok && wires[1].Take(now);
      ok = ok && wires[0].Deliver(now) && wires[1].Deliver(now);
      if (!ok) {
        std::fprintf(stderr, "pacer: line failed: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
    }
  }
  close(stopFd);
  return status;
}

}  // namespace quillon::bench
