// Two pseudo-terminals joined by socat like a null-modem cable, for peers that open a
// device path themselves. Each end keeps its own line settings. Bytes sent while nobody
// has the far end open stay queued there, so use a fresh pair per test.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace quillon::test {

class TSocatPair {
 public:
  // Starts socat and waits (bounded) until it relays; std::runtime_error when it does not
  // come up, std::system_error when it cannot be started.
  TSocatPair();
  // Ends socat (the links vanish) and removes the private directory.
  ~TSocatPair();
  TSocatPair(const TSocatPair&) = delete;
  TSocatPair& operator=(const TSocatPair&) = delete;

  // The two ends: symbolic links to the pty slaves, unique to this pair.
  const std::string& PathA() const { return FPathA; }
  const std::string& PathB() const { return FPathB; }

  // Ends socat now: whoever has an end open sees the line hang up.
  void Close();

 private:
  std::string FDir;
  std::string FPathA;
  std::string FPathB;
  std::unique_ptr<TChildProcess> FSocat;
};

}  // namespace quillon::test
