// A serial device server on the loopback address: socat joins a pseudo-terminal to a TCP port,
// as a device server joins its serial line to the network. The pty exists at once; the TCP side
// takes one connection, and socat ends (the pty link vanishing) when that connection does.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace quillon::test {

class TSocatTcpLine {
 public:
  // Starts socat and waits (bounded) until it listens on a port of its choosing;
  // std::runtime_error when it does not come up.
  TSocatTcpLine();
  ~TSocatTcpLine();
  TSocatTcpLine(const TSocatTcpLine&) = delete;
  TSocatTcpLine& operator=(const TSocatTcpLine&) = delete;

  const std::string& PtyPath() const { return FPtyPath; }
  int Port() const { return FPort; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }
  // Ends socat now: the TCP side sees the connection closed, the pty side a hang-up.
  void Close();

 private:
  std::string FDir;
  std::string FPtyPath;
  int FPort = 0;
  std::unique_ptr<TChildProcess> FSocat;
};

}  // namespace quillon::test
