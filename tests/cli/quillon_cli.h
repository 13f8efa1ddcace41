// Running the quillon program from the black-box tests: one-shot commands with their output
// and status, a simulated device on a virtual line, scratch directories for maps and links.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace quillon::test {

// Generous: a loaded machine may be slow, but nothing here should ever take this long.
inline constexpr int kCliBoundMs = 60000;

struct TCliRun {
  int Status = -1;  // -1 when it had to be killed
  std::vector<std::string> Out;
  std::string Err;
  std::string Transcript;  // for failure messages
};

// Runs quillon with Args to its end.
TCliRun RunQuillon(const std::vector<std::string>& Args, int BoundMs = kCliBoundMs);

// Starts quillon with Args (a server, a monitor, a simulator), standard error merged, and
// waits until it reports the connection open (as text or JSON); std::runtime_error when it
// does not.
std::unique_ptr<TChildProcess> StartQuillon(const std::vector<std::string>& Args);

// A private directory, removed with everything in it.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }
  // Writes Bytes to Name in the directory and returns its path.
  std::string Write(const std::string& Name, const std::string& Bytes) const;

 private:
  std::string FPath;
};

// `quillon sim` on a virtual line linked into a scratch directory.
class TSim {
 public:
  explicit TSim(const std::vector<std::string>& ExtraArgs = {});
  ~TSim();
  TSim(const TSim&) = delete;
  TSim& operator=(const TSim&) = delete;

  const std::string& Link() const { return FLink; }
  TChildProcess& Process() { return *FProcess; }
  // quillon Args --port <the line>, to its end.
  TCliRun Run(std::vector<std::string> Args);

 private:
  TScratchDir FDir;
  std::string FLink;
  std::unique_ptr<TChildProcess> FProcess;
};

// Lines of Text split at line ends.
std::vector<std::string> SplitLines(const std::string& Text);

}  // namespace quillon::test
