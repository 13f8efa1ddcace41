/*
 * Runs the main thread's waiting: one poll covers the main thread queue, termination signals and,
 * while lines wait, standard output. Signals arrive through a signalfd, which works as intended
 * only if BlockTerminationSignals has run before. RunUntil handles events until its condition, a
 * signal or the deadline ends it, and FinishOutput then gives the remaining lines a bounded chance
 * to be written.
 */
#include "event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "output.h"
#include "quillon/main_thread.h"

namespace quillon::cli {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int Sig) {
  switch (Sig) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

}  // namespace

// Threads inherit the mask of their creator, so this belongs before any thread starts; otherwise
// one with the signals unblocked could take the default action and end the process. Ignoring
// SIGPIPE turns a write to a closed pipe into EPIPE, which TStandardOutput records as a failure.
void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// sigpending only looks: the signal stays pending and can still be read from the signalfd later.
void ThrowIfTerminationPending(const std::string& Doing) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&pending, sig) == 1) throw TInterrupted(sig, std::string(SignalName(sig)) + " " + Doing);
}

TEventLoop::TEventLoop() {
  const sigset_t set = TerminationSignals();
  FSignalHandle = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (FSignalHandle < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

TEventLoop::~TEventLoop() { ::close(static_cast<int>(FSignalHandle)); }

TEventLoop::TWake TEventLoop::RunUntil(const std::function<bool()>& Done, std::optional<Clock::time_point> Deadline) {
  TMainThreadQueue& queue = TMainThreadQueue::Instance();
  TStandardOutput& output = TStandardOutput::Instance();
  for (;;) {
    if (Done()) return TWake::Done;
    // A failed output is treated as a SIGPIPE. FSignal is not cleared here, so later calls also
    // return Signal unless Done() holds first.
    if (FSignal == 0 && output.Failed()) FSignal = SIGPIPE;
    if (FSignal != 0) return TWake::Signal;
    int timeout = -1;
    if (Deadline) {
      const auto left = *Deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TWake::Timeout;
      // Rounded up, so that the wake-up is never before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With 0.4 ms left the wait is 1 ms; rounding down to 0 would make the loop spin. A wait cut
      // to INT_MAX is simply computed anew on the next pass.
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    const auto pending = static_cast<int>(output.PendingHandle());
    pollfd fds[3] = {{queue.GetHandle(), POLLIN, 0}, {static_cast<int>(FSignalHandle), POLLIN, 0}, {pending, POLLOUT, 0}};
    const int rc = poll(fds, pending >= 0 ? 3 : 2, timeout);
    if (rc < 0) {
      // The deadline is absolute, so starting over doesn't lengthen the wait.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(static_cast<int>(FSignalHandle), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        FSignal = static_cast<int>(info.ssi_signo);
    }
    // An error or hang-up shows in the write that follows.
    if (pending >= 0 && fds[2].revents != 0) output.Flush();
    // Queued work may make Done() true, which the next pass tests before it waits again.
    if (fds[0].revents & POLLIN) queue.ProcessPending();
  }
}

void TEventLoop::FinishOutput() {
  TStandardOutput& output = TStandardOutput::Instance();
  for (;;) {
    output.Flush();
    const auto pending = static_cast<int>(output.PendingHandle());
    if (pending < 0) break;
    pollfd fds[2] = {{pending, POLLOUT, 0}, {static_cast<int>(FSignalHandle), POLLIN, 0}};
    // The bound applies to each wait, not to the whole: a slow reader that keeps taking data is
    // served to the end, while one that takes nothing for FinishBound, or a new termination
    // signal, ends the loop.
    const int rc = poll(fds, 2, static_cast<int>(FinishBound.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (fds[1].revents & POLLIN)) break;
  }
  // A failed output has its own message.
  if (const uint64_t lost = output.Unwritten(); lost != 0 && !output.Failed())
    std::fprintf(stderr, "quillon: %llu lines of output were not written: standard output was not read\n",
                 static_cast<unsigned long long>(lost));
}

}  // namespace quillon::cli
