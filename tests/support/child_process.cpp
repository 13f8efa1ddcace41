/*
 * Starts a program with fork and exec, captures its output through pipes and tracks its exit.
 * After construction no thread runs in the background: output moves only while a call is in
 * progress. The waiting calls loop over Pump, which polls the pipes and the pidfd, then hands
 * ready pipes to ReadInto and an exit to Reap. Standard output passes through FPartial until
 * SplitLines cuts it into lines. Once Reap has set FStatus, the pid is no longer signalled or
 * waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quillon::test {

namespace {

using Clock = std::chrono::steady_clock;

// Standard error beyond this is dropped: it is kept only for failure messages.
constexpr size_t kMaxStderr = 1 << 20;

// Takes the error as an argument because cleanup between the failure and the throw may change
// errno.
[[noreturn]] void ThrowErrno(int Error, const std::string& What) {
  throw std::system_error(Error, std::generic_category(), What);
}

// One fixed deadline lets a loop of several polls share a single time budget. A negative timeout
// counts as zero.
Clock::time_point DeadlineIn(int TimeoutMs) {
  return Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
}

// Milliseconds left until Deadline, rounded up so that a wait never ends early; 0 when passed.
int MsLeft(Clock::time_point Deadline) {
  const auto left = Deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Searched before the fork, since getenv and string allocation are not async-signal-safe and
// execve does no PATH lookup of its own.
std::string ResolveProgram(const std::string& Name) {
  if (Name.find('/') != std::string::npos) return Name;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current directory: "/bin::/usr/bin" tries "/bin", then ".",
    // then "/usr/bin".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + Name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ThrowErrno(ENOENT, "cannot find program " + Name);
}

void CloseFd(int& Fd) {
  if (Fd >= 0) {
    close(Fd);
    Fd = -1;
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(pid_t Parent, const char* Path, char* const* Argv, int In, int Out,
                            int Err, int Failure) {
  // Dies with the test, however the test ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // pid reveals that.
  if (getppid() != Parent) _exit(127);
  // Ignored signals and the blocked mask survive exec: give the program a clean slate.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
    sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Copies made by dup2 lack close-on-exec, so they survive the exec while the originals close.
  if (dup2(In, 0) < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0) {
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(Failure, &error, sizeof error);
    _exit(127);
  }
  // Whatever else the test process has open (pty masters, sockets) stays out of the child.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Marking instead of closing keeps Failure writable, so a failed execve can still be reported.
    for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(Path, Argv, environ);
  const int error = errno;
  [[maybe_unused]] ssize_t n = write(Failure, &error, sizeof error);
  _exit(127);
}

}  // namespace

// A throwing constructor never reaches the destructor, so the failure paths below close the
// descriptors, and reap the child, themselves.
TChildProcess::TChildProcess(std::vector<std::string> Argv, TChildOptions Options) {
  if (Argv.empty()) throw std::invalid_argument("TChildProcess: no program");
  const std::string path = ResolveProgram(Argv[0]);
  std::vector<char*> args;
  // These pointers refer to the strings inside Argv, which must not be changed before the fork.
  for (std::string& arg : Argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // -1 means not open, so closeAll works after a partial failure. With MergeStderr err stays -1,
  // and so does FErr, which Pump then skips.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, failure[2] = {-1, -1};
  int devnull = -1;
  auto closeAll = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &failure[0], &failure[1], &devnull}) CloseFd(*fd);
  };
  if (pipe2(out, O_CLOEXEC) != 0 || (!Options.MergeStderr && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(failure, O_CLOEXEC) != 0 || (devnull = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    const int error = errno;
    closeAll();
    ThrowErrno(error, "TChildProcess: pipes");
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    closeAll();
    ThrowErrno(error, "TChildProcess: fork");
  }
  if (pid == 0)
    ExecChild(parent, path.c_str(), args.data(), devnull, out[1],
              Options.MergeStderr ? out[1] : err[1], failure[1]);

  FPid = pid;
  FOut = out[0];
  FErr = err[0];
  out[0] = err[0] = -1;
  // The parent must drop its write ends: while it held one, the matching read end would never
  // report end of output, and the read of failure below would hang.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(failure[1]);
  CloseFd(devnull);

  // The failure pipe closes on a successful exec and carries errno otherwise.
  int childError = 0;
  ssize_t n;
  do n = read(failure[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  CloseFd(failure[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    Reap(true);
    CloseFds();
    ThrowErrno(childError, "TChildProcess: cannot run " + path);
  }

#ifdef SYS_pidfd_open
  // Lets a wait for the exit sleep in poll() alongside the output pipes.
  FPidFd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
#endif
  // ReadInto reads until EAGAIN; on a blocking pipe its last read would sleep past the caller's
  // timeout. The child's write ends stay blocking.
  for (int fd : {FOut, FErr})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TChildProcess::~TChildProcess() {
  if (!FStatus) {
    kill(FPid, SIGKILL);
    Reap(true);
  }
  CloseFds();
}

void TChildProcess::CloseFds() {
  CloseFd(FOut);
  CloseFd(FErr);
  CloseFd(FPidFd);
}

// Returns whether the final status is known, blocking for it if asked. Exit code 3 is stored as 3,
// death by SIGKILL (9) as 128 + 9 = 137. Later calls return early, so a pid that may have been
// reused is not waited for.
bool TChildProcess::Reap(bool Block) {
  if (FStatus) return true;
  int status = 0;
  pid_t r;
  do r = waitpid(FPid, &status, Block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    FStatus = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  } else if (WIFEXITED(status)) {
    FStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    FStatus = 128 + WTERMSIG(status);
  } else {
    return false;
  }
  CloseFd(FPidFd);
  return true;
}

// From "a\r\nb\nc" it queues "a" and "b" and keeps "c" in FPartial, so a following "d\n" completes
// "cd". AtEnd turns the leftover into a last line.
void TChildProcess::SplitLines(bool AtEnd) {
  size_t start = 0;
  for (size_t nl; (nl = FPartial.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = FPartial.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FAllLines.push_back(line);
    FLines.push_back(std::move(line));
  }
  FPartial.erase(0, start);
  if (AtEnd && !FPartial.empty()) {
    FAllLines.push_back(FPartial);
    FLines.push_back(std::move(FPartial));
    FPartial.clear();
  }
}

// Drains the pipe. Fd refers to the owning field, so closing it here also tells the other methods
// that this stream has ended.
void TChildProcess::ReadInto(int& Fd, bool IsStdout) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(Fd, buf, sizeof buf);
    if (n > 0) {
      if (IsStdout) {
        FPartial.append(buf, static_cast<size_t>(n));
      } else if (FStderr.size() < kMaxStderr) {
        // Past the limit the bytes are still read, only not stored, so the child cannot block on a
        // full pipe.
        FStderr.append(buf, std::min(static_cast<size_t>(n), kMaxStderr - FStderr.size()));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    CloseFd(Fd);  // end of output (or an error, which ends it just as well)
    break;
  }
  if (IsStdout) SplitLines(Fd < 0);
}

void TChildProcess::Pump(int TimeoutMs) {
  pollfd fds[3];
  nfds_t n = 0;
  // Runs parallel to fds; the pidfd's slot keeps a null owner, which sends it to Reap below.
  int* owners[3] = {};
  for (int* fd : {&FOut, &FErr}) {
    if (*fd >= 0) {
      owners[n] = fd;
      fds[n++] = {*fd, POLLIN, 0};
    }
  }
  const bool watchExit = !FStatus && FPidFd >= 0;
  if (watchExit) fds[n++] = {FPidFd, POLLIN, 0};
  // Returns at once, without sleeping, when nothing is left to watch.
  if (n == 0) return;
  if (poll(fds, n, TimeoutMs) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // A hangup is reported without being requested, so any event counts, not just POLLIN.
    if (fds[i].revents == 0) continue;
    if (owners[i] != nullptr)
      ReadInto(*owners[i], owners[i] == &FOut);
    else
      Reap(false);
  }
}

std::optional<std::string> TChildProcess::ReadLine(int TimeoutMs) {
  const auto deadline = DeadlineIn(TimeoutMs);
  for (bool expired = false;;) {
    if (!FLines.empty()) {
      std::string line = std::move(FLines.front());
      FLines.pop_front();
      return line;
    }
    if (FOut < 0 || expired) return std::nullopt;
    const int left = MsLeft(deadline);
    // Expiry still allows one last Pump and one more look at the queue, so a timeout of 0 returns
    // a line already waiting in the pipe.
    expired = left == 0;
    Pump(left);
  }
}

std::optional<std::string> TChildProcess::WaitForLineMatching(
    const std::function<bool(const std::string&)>& Match, int TimeoutMs) {
  const auto deadline = DeadlineIn(TimeoutMs);
  // Past the deadline ReadLine(0) still delivers lines that are already there, so these are tried
  // too.
  while (auto line = ReadLine(MsLeft(deadline))) {
    if (Match(*line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> TChildProcess::WaitForLine(std::string_view Prefix, int TimeoutMs) {
  return WaitForLineMatching([Prefix](const std::string& Line) { return Line.starts_with(Prefix); },
                             TimeoutMs);
}

std::optional<std::string> TChildProcess::WaitForLineContaining(std::string_view Text, int TimeoutMs) {
  return WaitForLineMatching(
      [Text](const std::string& Line) { return Line.find(Text) != std::string::npos; }, TimeoutMs);
}

std::vector<std::string> TChildProcess::ReadAllLines(int TimeoutMs) {
  const auto deadline = DeadlineIn(TimeoutMs);
  std::vector<std::string> lines;
  while (auto line = ReadLine(MsLeft(deadline))) lines.push_back(std::move(*line));
  return lines;
}

void TChildProcess::Signal(int Sig) {
  // Until reaped the pid cannot be reused, so this never hits another process.
  if (!FStatus) kill(FPid, Sig);
}

// Checks before waiting, so a timeout of 0 is a plain query. It returns on the exit, not on the
// end of output; lines still in the pipe can be read afterwards.
std::optional<int> TChildProcess::Wait(int TimeoutMs) {
  const auto deadline = DeadlineIn(TimeoutMs);
  for (;;) {
    if (Reap(false)) return FStatus;
    const int left = MsLeft(deadline);
    if (left == 0) return std::nullopt;
    // Without a pidfd nothing wakes poll() at the exit: look again every few milliseconds.
    Pump(FPidFd >= 0 ? left : std::min(left, 10));
    // With no descriptor left Pump returns immediately, so an empty poll provides the sleep that
    // keeps this loop from spinning.
    if (FPidFd < 0 && FOut < 0 && FErr < 0 && !Reap(false)) {
      pollfd none{};
      poll(&none, 0, std::min(MsLeft(deadline), 10));
    }
  }
}

// A child that dies of SIGTERM (15) gives 143; one that handles it and exits normally gives its
// own code. SIGKILL cannot be caught, so the blocking Reap finishes and FStatus is set.
int TChildProcess::Stop(int GraceMs) {
  if (!FStatus) {
    Signal(SIGTERM);
    if (!Wait(GraceMs)) {
      Signal(SIGKILL);
      Reap(true);
    }
  }
  return *FStatus;
}

// Asking may also reap the child, after which Signal does nothing.
bool TChildProcess::Running() { return !Reap(false); }

std::string TChildProcess::Stderr() {
  // Takes in what the pipes already hold, without waiting.
  Pump(0);
  return FStderr;
}

std::string TChildProcess::Transcript() {
  Pump(0);
  std::string text = "stdout:\n";
  for (const std::string& line : FAllLines) text += line + "\n";
  // Includes an unfinished line, such as a prompt without a newline.
  text += FPartial;
  text += "\nstderr:\n" + FStderr;
  return text;
}

}  // namespace quillon::test
