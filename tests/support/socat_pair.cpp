#include "socat_pair.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quillon::test {

namespace {

// socat is up within milliseconds; the bound only guards against a stuck machine.
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopGraceMs = 2000;

std::string MakePrivateDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillon-socat-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return pattern;
}

}  // namespace

TSocatProcess::TSocatProcess() : FDir(MakePrivateDir()) {}

TSocatProcess::~TSocatProcess() {
  Close();
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

std::string TSocatProcess::Start(const std::vector<std::string>& Addresses, std::string_view Ready) {
  std::vector<std::string> argv{"socat", "-d", "-d"};
  argv.insert(argv.end(), Addresses.begin(), Addresses.end());
  FSocat = std::make_unique<TChildProcess>(std::move(argv), TChildOptions{.MergeStderr = true});
  if (auto line = FSocat->WaitForLineContaining(Ready, kStartTimeoutMs)) return *line;
  throw std::runtime_error("socat did not start:\n" + FSocat->Transcript());
}

void TSocatProcess::Close() {
  // SIGTERM lets socat remove its links; SIGKILL only if it does not end in time.
  if (FSocat) FSocat->Stop(kStopGraceMs);
  FSocat.reset();
}

TSocatPair::TSocatPair() : FPathA(FSocat.Dir() + "/a"), FPathB(FSocat.Dir() + "/b") {
  FSocat.Start({"pty,raw,echo=0,link=" + FPathA, "pty,raw,echo=0,link=" + FPathB}, "starting data transfer loop");
}

TSocatTcpLine::TSocatTcpLine(int Port) : FPtyPath(FSocat.Dir() + "/pty") {
  // The pty first, so that it is there before anyone connects; port 0: the system picks a free
  // one. socat tells it as "... listening on AF=2 127.0.0.1:40123".
  const std::string line = FSocat.Start(
      {"PTY,raw,echo=0,link=" + FPtyPath, "TCP-LISTEN:" + std::to_string(Port) + ",bind=127.0.0.1,reuseaddr"},
      "listening on");
  const size_t colon = line.rfind(':');
  if (colon != std::string::npos) FPort = std::atoi(line.c_str() + colon + 1);
  if (FPort <= 0) throw std::runtime_error("socat did not tell its port: " + line);
}

}  // namespace quillon::test
