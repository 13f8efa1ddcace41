#include "socat_pair.h"

#include <stdlib.h>

#include <cerrno>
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

TSocatPair::TSocatPair() : FDir(MakePrivateDir()), FPathA(FDir + "/a"), FPathB(FDir + "/b") {
  try {
    FSocat = std::make_unique<TChildProcess>(
        std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0,link=" + FPathA,
                                 "pty,raw,echo=0,link=" + FPathB},
        TChildOptions{.MergeStderr = true});
    if (!FSocat->WaitForLineContaining("starting data transfer loop", kStartTimeoutMs))
      throw std::runtime_error("socat did not start:\n" + FSocat->Transcript());
  } catch (...) {
    FSocat.reset();
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
    throw;
  }
}

TSocatPair::~TSocatPair() {
  Close();
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

void TSocatPair::Close() {
  // SIGTERM lets socat remove its links; SIGKILL only if it does not end in time.
  if (FSocat) FSocat->Stop(kStopGraceMs);
  FSocat.reset();
}

}  // namespace quillon::test
