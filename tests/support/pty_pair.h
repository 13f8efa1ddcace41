// A pseudo-terminal pair standing in for a serial line: the test holds the master end, the
// device under test opens SlavePath() (or hooks SlaveFd()).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon::test {

// Terminal requests that the tests check the library's work with.
enum class TTerminalRequest {
  ExclusiveState,  // TIOCGEXCL
  LineRates,       // TCGETS2: arbitrary rates, read and set
};

class TPtyPair {
 public:
  TPtyPair();  // std::system_error when no pty can be had
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  int MasterFd() const { return FMaster; }
  // A descriptor of the slave kept open by the pair (blocking, as openpty gives it).
  int SlaveFd() const { return FSlave; }
  const std::string& SlavePath() const { return FSlavePath; }

  // Everything into the master, as if sent by the far end (bounded by 5 s).
  void WriteMaster(const std::vector<uint8_t>& Data);
  // What the slave side sent, until Count bytes have arrived or Bound has passed.
  std::vector<uint8_t> ReadMaster(size_t Count, std::chrono::milliseconds Bound = std::chrono::seconds(5));
  // Waits until the slave has input pending to be read (true) or Bound has passed (false).
  bool WaitSlaveInput(std::chrono::milliseconds Bound = std::chrono::seconds(5));
  // Hangs the line up from the far end.
  void CloseMaster();

  // The slave's settings as the kernel holds them.
  termios SlaveTermios() const;
  // Changes the slave's settings, as another program might behind the library's back; false
  // when tcsetattr reports failure (a pty refusing parity says EINVAL, having applied the rest).
  bool ChangeSlave(const std::function<void(termios&)>& Edit);
  // What `stty sane` does to the slave: cooked input, line editing, echo.
  void CookSlave();
  // Bits per second (termios2, so arbitrary rates too; where the system does not answer
  // termios2, the standard rates from the plain settings).
  uint32_t SlaveOutputRate() const;
  uint32_t SlaveInputRate() const;

  // Empty when the system answers Request on the slave, else why not: qemu-user, which runs the
  // tests of other machines, does not translate some terminal requests (ENOSYS).
  std::string UnansweredRequest(TTerminalRequest Request) const;

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
};

// Skips the running test, saying why, when the system does not answer Request on Pty's slave.
#define QUILLON_SKIP_UNLESS_ANSWERED(Pty, Request)                                             \
  do {                                                                                       \
    if (const std::string why_ = (Pty).UnansweredRequest(Request); !why_.empty()) GTEST_SKIP() << why_; \
  } while (0)

// Entries of /proc/self/fd: compare before and after to find leaked descriptors.
size_t CountOpenDescriptors();

}  // namespace quillon::test
