// socat as the test's line: two pseudo-terminals joined like a null-modem cable, or a
// pseudo-terminal joined to a TCP port as a serial device server joins its line to the network.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace quillon::test {

// socat with a private directory for its links: both go when the object does.
class TSocatProcess {
 public:
  TSocatProcess();  // makes the directory
  ~TSocatProcess();
  TSocatProcess(const TSocatProcess&) = delete;
  TSocatProcess& operator=(const TSocatProcess&) = delete;

  const std::string& Dir() const { return FDir; }
  // Runs socat -d -d with Addresses and waits (bounded) for its line containing Ready, which it
  // returns; std::runtime_error when it does not come up, std::system_error when it cannot start.
  std::string Start(const std::vector<std::string>& Addresses, std::string_view Ready);
  // Ends socat now: whoever has an end open sees the line hang up.
  void Close();

 private:
  std::string FDir;
  std::unique_ptr<TChildProcess> FSocat;
};

// Two pseudo-terminals, for peers that open a device path themselves. Each end keeps its own
// line settings. Bytes sent while nobody has the far end open stay queued there, so use a fresh
// pair per test.
class TSocatPair {
 public:
  TSocatPair();  // returns once socat relays
  // The two ends: symbolic links to the pty slaves, unique to this pair.
  const std::string& PathA() const { return FPathA; }
  const std::string& PathB() const { return FPathB; }
  void Close() { FSocat.Close(); }

 private:
  TSocatProcess FSocat;
  std::string FPathA;
  std::string FPathB;
};

// A serial device server on the loopback address. The pty exists at once; the TCP side takes
// one connection, and socat ends (the pty link vanishing) when that connection does.
class TSocatTcpLine {
 public:
  // Returns once socat listens, on Port or (0) one of its choosing.
  explicit TSocatTcpLine(int Port = 0);
  const std::string& PtyPath() const { return FPtyPath; }
  int Port() const { return FPort; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }
  // The TCP side sees the connection closed, the pty side a hang-up.
  void Close() { FSocat.Close(); }

 private:
  TSocatProcess FSocat;
  std::string FPtyPath;
  int FPort = 0;
};

}  // namespace quillon::test
