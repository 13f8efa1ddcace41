/*
 * Waits in one place for queued main-thread work, termination signals and an optional deadline.
 * The signals are blocked from normal delivery and read from a descriptor, so they arrive as
 * ordinary input to poll beside the queue's handle. Blocking has to come before the loop is relied
 * on, since an unblocked signal would take its usual action instead.
 */
#include "event_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "quillon/main_thread.h"

namespace quillon::cli {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// The mask belongs to the calling thread and is inherited by threads it starts later, so call this
// before starting any.
void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Looks at pending signals without consuming them; if both are pending, SIGINT is the one
// reported.
void ThrowIfTerminationPending(const std::string& Doing) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (const int sig : {SIGINT, SIGTERM})
    if (sigismember(&pending, sig) == 1)
      throw TInterrupted(sig, std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " " + Doing);
}

TEventLoop::TEventLoop() {
  const sigset_t set = TerminationSignals();
  FSignalHandle = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (FSignalHandle < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

TEventLoop::~TEventLoop() { ::close(static_cast<int>(FSignalHandle)); }

TEventLoop::TWake TEventLoop::RunUntil(const std::function<bool()>& Done, std::optional<Clock::time_point> Deadline) {
  TMainThreadQueue& queue = TMainThreadQueue::Instance();
  for (;;) {
    // Finished work wins over a signal, and a signal over the deadline. FSignal is not cleared
    // here, so a later call also returns at once.
    if (Done()) return TWake::Done;
    if (FSignal != 0) return TWake::Signal;
    int timeout = -1;
    if (Deadline) {
      const auto left = *Deadline - Clock::now();
      if (left <= Clock::duration::zero()) return TWake::Timeout;
      // Rounded up, so that the wake-up is never before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With 0.2 ms left the timeout is 1, not 0, which would make the loop spin. A wait cut to
      // INT_MAX just goes round again.
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{queue.GetHandle(), POLLIN, 0}, {static_cast<int>(FSignalHandle), POLLIN, 0}};
    const int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(static_cast<int>(FSignalHandle), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        FSignal = static_cast<int>(info.ssi_signo);
    }
    if (fds[0].revents & POLLIN) queue.ProcessPending();
  }
}

}  // namespace quillon::cli
