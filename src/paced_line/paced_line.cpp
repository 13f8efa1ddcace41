#include "paced_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quillon::paced {

namespace {

[[noreturn]] void ThrowErrno(int Error, const std::string& What) {
  throw std::system_error(Error, std::generic_category(), What);
}

void SetCloseOnExec(int Fd) { fcntl(Fd, F_SETFD, fcntl(Fd, F_GETFD) | FD_CLOEXEC); }

class TFd {
 public:
  TFd() = default;
  ~TFd() { Reset(-1); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int Fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }

 private:
  int FFd = -1;
};

// One end of the line: a pseudo-terminal whose slave is the device users open and whose master
// the line's thread reads and writes.
struct TEnd {
  TFd Master;
  // Held open, so that the master never sees a hang-up between two users.
  TFd Slave;
  std::string Device;
  std::string Link;

  ~TEnd() {
    // Only a link still pointing here: another line may have taken the path over meanwhile.
    if (Link.empty()) return;
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(Link.c_str(), target, sizeof target - 1);
    if (n > 0 && Device == std::string(target, static_cast<size_t>(n))) unlink(Link.c_str());
  }

  const std::string& Path() const { return Link.empty() ? Device : Link; }

  void Open(const std::string& LinkPath) {
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) ThrowErrno(errno, "openpty");
    Master.Reset(master);
    Slave.Reset(slave);
    SetCloseOnExec(master);
    SetCloseOnExec(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    Device = name;
    if (LinkPath.empty()) return;

    // An old link is replaced; anything else at the path is not ours to remove.
    struct stat st {};
    if (lstat(LinkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
      ThrowErrno(EEXIST, LinkPath + " exists and is not a symbolic link");
    unlink(LinkPath.c_str());
    if (symlink(name, LinkPath.c_str()) != 0) ThrowErrno(errno, "cannot link " + LinkPath);
    Link = LinkPath;
  }
};

int Index(TLineEnd End) { return End == TLineEnd::A ? 0 : 1; }
TLineEnd EndOf(int Index) { return Index == 0 ? TLineEnd::A : TLineEnd::B; }

// A character on its way to one end.
struct TQueued {
  uint8_t Byte;
  int From;
  TClock::time_point Start;
  TClock::time_point Release;  // due, and at a batch boundary when batching
};

struct TPause {
  size_t After;
  std::chrono::microseconds Pause;
};

}  // namespace

struct TPacedLine::TImpl {
  TPacedLineOptions Options;
  TClock::duration CharTime{};
  TEnd Ends[2];
  TFd Stop;
  TClock::time_point Started;
  bool Realtime = false;

  // The thread's own.
  TClock::time_point LastEnd[2]{};  // when the previous character of each sender ends
  std::deque<TQueued> Outgoing[2];  // by receiving end, in order of release
  bool Blocked[2] = {false, false};  // that end's input queue was full at the last delivery

  // Shared with the users of the line.
  mutable std::mutex Mutex;
  mutable std::condition_variable Delivered;
  std::vector<TLineCharacter> Log;
  std::optional<TPause> Pauses[2];
  bool Failed = false;

  std::thread Thread;

  ~TImpl() {
    if (!Thread.joinable()) return;
    const uint64_t one = 1;
    while (write(Stop.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    Thread.join();
  }

  TClock::time_point Aligned(TClock::time_point Due) const {
    const auto period = std::chrono::duration_cast<TClock::duration>(Options.BatchPeriod);
    if (period <= TClock::duration::zero()) return Due;
    const auto periods = (Due - Started + period - TClock::duration(1)) / period;
    return Started + periods * period;
  }

  void Enqueue(int To, const TQueued& Char) {
    auto& queue = Outgoing[To];
    // Echoes and the far end's characters share a queue: keep it in order of release.
    const auto at = std::upper_bound(queue.begin(), queue.end(), Char.Release,
                                     [](TClock::time_point T, const TQueued& Q) { return T < Q.Release; });
    queue.insert(at, Char);
  }

  // Takes what end From's user wrote; false when the end failed.
  bool Take(int From, TClock::time_point Now) {
    uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = read(Ends[From].Master.Get(), chunk, sizeof chunk);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
      std::lock_guard lock(Mutex);
      for (ssize_t i = 0; i < n; ++i) {
        auto start = std::max(Now, LastEnd[From]);
        if (auto& pause = Pauses[From]) {
          if (pause->After == 0) {
            start += pause->Pause;
            pause.reset();
          } else {
            --pause->After;
          }
        }
        LastEnd[From] = start + CharTime;
        const TQueued c{chunk[i], From, start, Aligned(LastEnd[From])};
        Enqueue(1 - From, c);
        if (Options.Echo && (From == 0 || Options.EchoAtB)) Enqueue(From, c);
      }
    }
  }

  // Writes to end To what is due there; its input queue may be full, then the rest waits.
  bool Deliver(int To, TClock::time_point Now) {
    auto& queue = Outgoing[To];
    uint8_t chunk[4096];
    size_t count = 0;
    while (count < sizeof chunk && count < queue.size() && queue[count].Release <= Now)
      chunk[count] = queue[count].Byte, ++count;
    Blocked[To] = false;
    if (count == 0) return true;
    const ssize_t n = write(Ends[To].Master.Get(), chunk, count);
    if (n < 0) {
      Blocked[To] = errno == EAGAIN;
      return errno == EAGAIN || errno == EINTR;
    }
    const auto delivered = TClock::now();
    Blocked[To] = static_cast<size_t>(n) < count;
    bool logged = false;
    {
      std::lock_guard lock(Mutex);
      for (ssize_t i = 0; i < n; ++i) {
        const TQueued& c = queue[static_cast<size_t>(i)];
        if (c.From == To) continue;  // an echo: the log holds what crossed the line
        Log.push_back({EndOf(c.From), c.Byte, c.Start, delivered});
        logged = true;
      }
    }
    queue.erase(queue.begin(), queue.begin() + n);
    if (logged) Delivered.notify_all();
    return true;
  }

  void Run(std::promise<bool>& Ready) {
    // The line stands for hardware, which never stalls: a late wake-up would open a gap inside
    // a frame that the receiver takes for its end. Both settings are per thread.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    sched_param priority{};
    priority.sched_priority = 50;
    Ready.set_value(pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0);

    for (;;) {
      // Sleep until the next character is due, something is written, or the stop; a full
      // receiving end is waited for by polling it for room instead.
      std::optional<TClock::time_point> next;
      pollfd fds[3] = {{Ends[0].Master.Get(), POLLIN, 0}, {Ends[1].Master.Get(), POLLIN, 0}, {Stop.Get(), POLLIN, 0}};
      for (int to = 0; to < 2; ++to) {
        if (Blocked[to])
          fds[to].events |= POLLOUT;
        else if (!Outgoing[to].empty() && (!next || Outgoing[to].front().Release < *next))
          next = Outgoing[to].front().Release;
      }
      timespec timeout{};
      if (next) {
        const auto left = std::max(TClock::duration::zero(), *next - TClock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      if (ppoll(fds, 3, next ? &timeout : nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) return;
      const auto now = TClock::now();
      bool ok = true;
      for (int end = 0; end < 2 && ok; ++end) {
        // With the slaves held open a hang-up does not happen; if it did, polling would spin.
        if (fds[end].revents & (POLLERR | POLLHUP | POLLNVAL)) ok = false;
        if (fds[end].revents & POLLIN) ok = ok && Take(end, now);
      }
      for (int to = 0; to < 2 && ok; ++to)
        if (!Blocked[to] || (fds[to].revents & POLLOUT)) ok = Deliver(to, now);
      if (!ok) break;
    }
    // Failed: waiters learn it at once instead of at their bound.
    {
      std::lock_guard lock(Mutex);
      Failed = true;
    }
    Delivered.notify_all();
  }
};

TPacedLine::TPacedLine(const TPacedLineOptions& Options, const std::string& LinkA, const std::string& LinkB)
    : FImpl(std::make_unique<TImpl>()) {
  if (Options.BaudRate == 0 || Options.BitsPerCharacter == 0)
    throw std::invalid_argument("paced line: the baud rate and the bits per character must not be 0");
  TImpl& line = *FImpl;
  line.Options = Options;
  line.CharTime = std::chrono::nanoseconds(uint64_t{Options.BitsPerCharacter} * 1000000000u / Options.BaudRate);
  line.Ends[0].Open(LinkA);
  line.Ends[1].Open(LinkB);
  line.Stop.Reset(eventfd(0, EFD_CLOEXEC));
  if (line.Stop.Get() < 0) ThrowErrno(errno, "eventfd");

  std::promise<bool> ready;
  std::future<bool> realtime = ready.get_future();
  line.Started = TClock::now();
  // The promise goes with the thread: it is still in use when the value it sets arrives here.
  line.Thread = std::thread([&line, ready = std::move(ready)]() mutable { line.Run(ready); });
  line.Realtime = realtime.get();
}

TPacedLine::~TPacedLine() = default;

const std::string& TPacedLine::PathA() const { return FImpl->Ends[0].Path(); }
const std::string& TPacedLine::PathB() const { return FImpl->Ends[1].Path(); }
const std::string& TPacedLine::DevicePath(TLineEnd End) const { return FImpl->Ends[Index(End)].Device; }
std::chrono::nanoseconds TPacedLine::CharacterTime() const { return FImpl->CharTime; }
bool TPacedLine::RunsRealtime() const { return FImpl->Realtime; }
TClock::time_point TPacedLine::StartTime() const { return FImpl->Started; }

std::vector<TLineCharacter> TPacedLine::Log() const {
  std::lock_guard lock(FImpl->Mutex);
  return FImpl->Log;
}

void TPacedLine::ClearLog() {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Log.clear();
}

bool TPacedLine::WaitForCharacters(size_t Count, std::chrono::milliseconds Bound) const {
  std::unique_lock lock(FImpl->Mutex);
  FImpl->Delivered.wait_for(lock, Bound, [&] { return FImpl->Log.size() >= Count || FImpl->Failed; });
  return FImpl->Log.size() >= Count;
}

void TPacedLine::InjectPause(TLineEnd From, size_t AfterCount, std::chrono::microseconds Pause) {
  std::lock_guard lock(FImpl->Mutex);
  FImpl->Pauses[Index(From)] = TPause{AfterCount, Pause};
}

std::vector<TLineFrame> SplitFrames(const std::vector<TLineCharacter>& Log, std::chrono::microseconds Silence) {
  std::vector<TLineFrame> frames;
  const TLineCharacter* previous = nullptr;
  for (const TLineCharacter& c : Log) {
    if (!previous || c.From != previous->From || c.Start - previous->Delivered >= Silence)
      frames.push_back({c.From, {}, c.Start, c.Delivered});
    frames.back().Bytes.push_back(c.Byte);
    frames.back().Delivered = c.Delivered;
    previous = &c;
  }
  return frames;
}

}  // namespace quillon::paced
