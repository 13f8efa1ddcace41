// The program's main loop: runs the library's main-thread queue, writes what standard output
// could not take at once, and notices SIGINT, SIGTERM and SIGHUP (a closed terminal; Windows:
// Ctrl-C as SIGINT; Ctrl-Break, closing the console, logging off and shutting down as SIGTERM),
// so that a long poll, a server or a monitor ends cleanly (connection closed, link removed,
// statistics printed). SIGPIPE is ignored: a reader of standard output that went away fails
// the write, and the loop ends the program as for a signal. posix/ and win32/ hold the two sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillon::cli {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE (Windows:
// installs the console control handler); call it first in main(), before any thread exists, so
// that every thread inherits the mask and only the loop sees them.
void BlockTerminationSignals();

// A termination signal arrived during work that runs before the loop (loading a map): the
// program ends with status 128 + Signal, as if the signal had ended it.
class TInterrupted : public std::runtime_error {
 public:
  TInterrupted(int Signal, const std::string& What) : std::runtime_error(What), Signal(Signal) {}
  int Signal;
};

// Raises TInterrupted, saying Doing ("while loading x"), when a termination signal is pending.
// Cheap enough for every line of a file.
void ThrowIfTerminationPending(const std::string& Doing);

class TEventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TWake { Done, Signal, Timeout };

  TEventLoop();  // std::system_error when no signalfd (Windows: event) can be had
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Runs queued work until Done() holds, a termination signal came (now or earlier), standard
  // output failed (as a signal: SIGPIPE) or Deadline passed (none: no limit). Done is checked
  // first and after every batch.
  TWake RunUntil(const std::function<bool()>& Done, std::optional<Clock::time_point> Deadline);
  // At the end: writes what waits for standard output while the output takes it, giving up when
  // it takes nothing for FinishBound or a termination signal comes; then says on standard error
  // how many lines were not written, if any (a failed output says so itself).
  void FinishOutput();
  static constexpr std::chrono::milliseconds FinishBound{1000};
  bool Signalled() const { return FSignal != 0; }
  int Signal() const { return FSignal; }

 private:
  std::intptr_t FSignalHandle = -1;  // readable (signalled) when a termination signal came
  int FSignal = 0;
};

}  // namespace quillon::cli
