// A child program run by a test, its output captured through pipes. The child never
// outlives the object (killed and reaped on destruction) nor the test process (it gets
// SIGKILL when the thread that started it ends).
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

struct TChildOptions {
  // Standard error joins standard output, so its lines can be waited for as well.
  bool MergeStderr = false;
};

class TChildProcess {
 public:
  // Runs Argv[0] (a path, or a name looked up in PATH) with arguments Argv. Standard input
  // reads /dev/null; no other descriptor of the test is inherited. std::system_error when
  // the program cannot be started.
  explicit TChildProcess(std::vector<std::string> Argv, TChildOptions Options = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }

  // The next line of standard output without its line end; nullopt when none came within
  // TimeoutMs or the output has ended.
  std::optional<std::string> ReadLine(int TimeoutMs);
  // Reads lines until one starts with Prefix and returns it; the lines before it are
  // consumed (Transcript() keeps them). nullopt when none came within TimeoutMs.
  std::optional<std::string> WaitForLine(std::string_view Prefix, int TimeoutMs);
  std::optional<std::string> WaitForLineContaining(std::string_view Text, int TimeoutMs);
  std::optional<std::string> WaitForLineMatching(const std::function<bool(const std::string&)>& Match,
                                                 int TimeoutMs);
  // Every line until the output ends (normally: the child exited), or as many as came
  // within TimeoutMs.
  std::vector<std::string> ReadAllLines(int TimeoutMs);

  // Sends Sig; nothing once the child has been reaped.
  void Signal(int Sig);
  // The exit status once the child has ended: its exit code, or 128 + the signal number when
  // a signal ended it. nullopt while it still runs after TimeoutMs. Output is collected
  // meanwhile, so a chatty child cannot block on a full pipe.
  std::optional<int> Wait(int TimeoutMs);
  // SIGTERM, then SIGKILL when it has not ended within GraceMs; returns the exit status.
  int Stop(int GraceMs = 2000);
  bool Running();

  // Everything captured so far (all stdout lines, read or not, then stderr), for messages.
  std::string Transcript();
  std::string Stderr();

 private:
  // Collects output (and notices the exit) until something arrived or TimeoutMs passed.
  void Pump(int TimeoutMs);
  void ReadInto(int& Fd, bool IsStdout);
  void SplitLines(bool AtEnd);
  bool Reap(bool Block);
  void CloseFds();

  pid_t FPid = -1;
  int FPidFd = -1;
  int FOut = -1;
  int FErr = -1;
  std::optional<int> FStatus;
  std::string FPartial;
  std::deque<std::string> FLines;
  std::vector<std::string> FAllLines;
  std::string FStderr;
};

}  // namespace quillon::test
