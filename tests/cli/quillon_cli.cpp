/*
 * Runs the quillon program as a child process for the tests. Short commands run to their end and
 * return their output and status; long-running ones are handed back once they report a connection.
 * A simulator fixture builds on both: it keeps one process alive on a link in a scratch directory
 * and points each command at that link.
 */
#include "quillon_cli.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quillon::test {

namespace {

constexpr int kStartBoundMs = 30000;
constexpr int kStopGraceMs = 5000;

std::vector<std::string> Command(const std::vector<std::string>& Args) {
  std::vector<std::string> argv{QUILLON_CLI};
  argv.insert(argv.end(), Args.begin(), Args.end());
  return argv;
}

}  // namespace

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  // A final newline adds no empty line, but empty lines in between are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TCliRun RunQuillon(const std::vector<std::string>& Args, int BoundMs) {
  TChildProcess child(Command(Args));
  TCliRun run;
  // Output is drained before the wait, since a child facing a full pipe would block and never
  // exit. Both steps get the full BoundMs, so a call can take about twice that.
  run.Out = child.ReadAllLines(BoundMs);
  // On a time-out Status keeps its initial value and the child is stopped.
  if (const auto status = child.Wait(BoundMs))
    run.Status = *status;
  else
    child.Stop(kStopGraceMs);
  run.Err = child.Stderr();
  run.Transcript = child.Transcript();
  return run;
}

std::unique_ptr<TChildProcess> StartQuillon(const std::vector<std::string>& Args) {
  auto child = std::make_unique<TChildProcess>(Command(Args), TChildOptions{.MergeStderr = true});
  const auto connected = [](const std::string& Line) {
    return Line.find("Connected to") != std::string::npos || Line.find(R"("event":"connected")") != std::string::npos;
  };
  if (!child->WaitForLineMatching(connected, kStartBoundMs))
    throw std::runtime_error("quillon did not come up:\n" + child->Transcript());
  return child;
}

TScratchDir::TScratchDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillon-cli-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  FPath = pattern;
}

TScratchDir::~TScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

std::string TScratchDir::Write(const std::string& Name, const std::string& Bytes) const {
  const std::string path = File(Name);
  std::ofstream out(path, std::ios::binary);
  out << Bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// FLink is built from FDir, so FDir has to be initialised first.
TSim::TSim(const std::vector<std::string>& ExtraArgs) : FLink(FDir.File("line")) {
  std::vector<std::string> args{"sim", "--link", FLink};
  args.insert(args.end(), ExtraArgs.begin(), ExtraArgs.end());
  FProcess = StartQuillon(args);
}

// Stops the process before the members go, while the directory with its link still exists.
TSim::~TSim() { FProcess->Stop(kStopGraceMs); }

TCliRun TSim::Run(std::vector<std::string> Args) {
  Args.push_back("--port");
  Args.push_back(FLink);
  return RunQuillon(Args);
}

}  // namespace quillon::test
