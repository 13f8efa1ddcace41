#include "socat_tcp_line.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quillon::test {

namespace {

constexpr int kStartTimeoutMs = 10000;  // socat is up within milliseconds
constexpr int kStopGraceMs = 2000;

}  // namespace

TSocatTcpLine::TSocatTcpLine() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quillon-tcpline-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  FDir = pattern;
  FPtyPath = FDir + "/pty";
  try {
    // The pty first, so that it is there before anyone connects; port 0: the system picks a free one.
    FSocat = std::make_unique<TChildProcess>(
        std::vector<std::string>{"socat", "-d", "-d", "PTY,raw,echo=0,link=" + FPtyPath,
                                 "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr"},
        TChildOptions{.MergeStderr = true});
    // "... N listening on AF=2 127.0.0.1:40123"
    const auto line = FSocat->WaitForLineContaining("listening on", kStartTimeoutMs);
    const size_t colon = line ? line->rfind(':') : std::string::npos;
    if (colon != std::string::npos) FPort = std::atoi(line->c_str() + colon + 1);
    if (FPort <= 0) throw std::runtime_error("socat did not listen:\n" + FSocat->Transcript());
  } catch (...) {
    FSocat.reset();
    std::filesystem::remove_all(FDir, ec);
    throw;
  }
}

TSocatTcpLine::~TSocatTcpLine() {
  Close();
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

void TSocatTcpLine::Close() {
  if (FSocat) FSocat->Stop(kStopGraceMs);
  FSocat.reset();
}

}  // namespace quillon::test
