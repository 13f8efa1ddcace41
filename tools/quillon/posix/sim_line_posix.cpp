// The simulated device's line on POSIX: a pseudo-terminal whose master end the connection
// hooks, or a paced line whose far end it opens.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "paced_line.h"
#include "quillon/types.h"
#include "sim_line.h"
#include "virtual_line.h"

namespace quillon::cli {

const char* const SimDescription = "A simulated server device on a new virtual serial line (no hardware needed)";

namespace {

class TPtySimLine final : public TSimLine {
 public:
  std::unique_ptr<TVirtualLine> Line;
  std::unique_ptr<paced::TPacedLine> Paced;
  std::unique_ptr<TVirtualLine> Tap;

  // Never blocks: with nobody reading the tap, its buffer fills and further frames are dropped.
  void CopyToTap(const TFrameData& Frame) override {
    if (!Tap || Frame.empty()) return;
    // The tap is read-only: whatever a program writes into it is thrown away.
    uint8_t discard[256];
    while (::read(Tap->MasterFd(), discard, sizeof discard) > 0) {
    }
    const ssize_t written = ::write(Tap->MasterFd(), Frame.data(), Frame.size());
    (void)written;
  }
};

// The tap's line: raw from the start, so that nothing is echoed or changed before a monitor
// opens it, and its master end never blocks the simulator.
std::unique_ptr<TVirtualLine> MakeTap(const std::string& Link) {
  auto tap = std::make_unique<TVirtualLine>(Link, "--tap");
  termios settings {};
  if (tcgetattr(tap->SlaveFd(), &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(tap->SlaveFd(), TCSANOW, &settings);
  }
  const int flags = fcntl(tap->MasterFd(), F_GETFL);
  if (flags < 0 || fcntl(tap->MasterFd(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw TRunError("--tap: cannot make the tap's line non-blocking");
  return tap;
}

// A paced line at the simulator's line settings: the user's master opens end A (through the
// link, when given), the simulator end B.
std::unique_ptr<paced::TPacedLine> MakePacedLine(const TSimLineOptions& O) {
  paced::TPacedLineOptions options;
  options.BaudRate = ParseNumber("--baud", O.Line.Baud, 1, UINT32_MAX);
  // Only whether there is a parity bit counts, not which.
  options.BitsPerCharacter = BitsPerCharacter(O.Line.Data == "7" ? db7 : db8, O.Line.Parity == "none" ? psNone : psEven,
                                              O.Line.Stop == "2" ? sb2 : sb1);
  options.Echo = O.PaceEcho;
  // The simulated device does not hear its own replies (it would take them for requests), as a
  // device whose transceiver mutes its receiver while it sends.
  options.EchoAtB = false;
  options.BatchPeriod = std::chrono::milliseconds(ParseNumber("--batch", O.Batch, 0, 60000));
  struct stat st {};
  if (!O.Link.empty() && lstat(O.Link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    throw TUsageError("--link: " + O.Link + " exists and is not a symbolic link");
  try {
    return std::make_unique<paced::TPacedLine>(options, O.Link);
  } catch (const std::system_error& e) {
    throw TRunError(std::string("cannot make the paced line: ") + e.what());
  }
}

}  // namespace

std::unique_ptr<TSimLine> OpenSimLine(TModbusConnection& Connection, const TSimLineOptions& O) {
  auto line = std::make_unique<TPtySimLine>();
  if (O.Pace) {
    line->Paced = MakePacedLine(O);
    // An ordinary open of end B: the paced line stands where a serial port would.
    Connection.SetPortProperty(line->Paced->DevicePath(paced::TLineEnd::B));
    line->Device = line->Paced->DevicePath(paced::TLineEnd::A);
    line->UserPath = line->Paced->PathA();
  } else {
    line->Line = std::make_unique<TVirtualLine>(O.Link);
    const int master = line->Line->MasterFd();
    Connection.SetHookExistingPort(true);
    Connection.OnGetHookedPortHandle = [master](TObject&, TPortHandle& Handle) { Handle = master; };
    Connection.SetPortProperty(line->Line->SlavePath());
    line->Device = line->Line->SlavePath();
    line->UserPath = line->Line->UserPath();
  }
  if (!O.Tap.empty()) {
    line->Tap = MakeTap(O.Tap);
    line->TapDevice = line->Tap->SlavePath();
  }
  return line;
}

}  // namespace quillon::cli
