#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "pty_rates.h"

namespace quillon::test {

namespace {

[[noreturn]] void ThrowErrno(const char* What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// Milliseconds left until Deadline, at least 0, for poll().
int MsLeft(std::chrono::steady_clock::time_point Deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Deadline - std::chrono::steady_clock::now());
  // The cast drops the fraction, so 1 is added to avoid waking early: 1.7 ms left counts as 1 and
  // gives 2.
  return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

}  // namespace

TPtyPair::TPtyPair() {
  char name[256] = {};
  if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0) ThrowErrno("openpty");
  FSlavePath = name;
  // Programs started by a test must not inherit either end, or the line would stay open in them
  // after it is closed here.
  fcntl(FMaster, F_SETFD, FD_CLOEXEC);
  fcntl(FSlave, F_SETFD, FD_CLOEXEC);
  // Without O_NONBLOCK a write to a full pty would block in the kernel, out of reach of the
  // deadline in WriteMaster.
  fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
  // The master passes bytes as they are: no echo, no line editing, no CR/LF changes.
  termios tio{};
  tcgetattr(FMaster, &tio);
  cfmakeraw(&tio);
  tcsetattr(FMaster, TCSANOW, &tio);
}

TPtyPair::~TPtyPair() {
  CloseMaster();
  if (FSlave >= 0) close(FSlave);
}

void TPtyPair::WriteMaster(const std::vector<uint8_t>& Data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = write(FMaster, Data.data() + done, Data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full queue or a signal is no failure; both go on to the poll below and then try again from
    // done.
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno("write to pty master");
    pollfd fd{FMaster, POLLOUT, 0};
    if (poll(&fd, 1, MsLeft(deadline)) == 0) throw std::runtime_error("pty master stays full");
  }
}

std::vector<uint8_t> TPtyPair::ReadMaster(size_t Count, std::chrono::milliseconds Bound) {
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  std::vector<uint8_t> data;
  uint8_t chunk[4096];
  while (data.size() < Count) {
    pollfd fd{FMaster, POLLIN, 0};
    const int rc = poll(&fd, 1, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    // Asking for no more than is still missing leaves later bytes queued for the next call.
    const size_t want = std::min(sizeof chunk, Count - data.size());
    const ssize_t n = read(FMaster, chunk, want);
    if (n > 0) {
      data.insert(data.end(), chunk, chunk + n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;  // the slave side is gone (EIO)
    }
  }
  return data;
}

bool TPtyPair::WaitSlaveInput(std::chrono::milliseconds Bound) {
  // The slave is polled but not read, so the input stays there for the device.
  const auto deadline = std::chrono::steady_clock::now() + Bound;
  for (;;) {
    pollfd fd{FSlave, POLLIN, 0};
    const int rc = poll(&fd, 1, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

void TPtyPair::CloseMaster() {
  if (FMaster >= 0) close(FMaster);
  // Marks the end as closed, so that the destructor does not close a descriptor number that may
  // have been reused since.
  FMaster = -1;
}

termios TPtyPair::SlaveTermios() const {
  termios tio{};
  if (tcgetattr(FSlave, &tio) != 0) ThrowErrno("tcgetattr");
  return tio;
}

bool TPtyPair::ChangeSlave(const std::function<void(termios&)>& Edit) {
  termios tio = SlaveTermios();
  Edit(tio);
  return tcsetattr(FSlave, TCSANOW, &tio) == 0;
}

void TPtyPair::CookSlave() {
  const bool applied = ChangeSlave([](termios& Tio) {
    Tio.c_iflag |= BRKINT | ICRNL | IXON | IMAXBEL | IUTF8;
    Tio.c_oflag |= OPOST | ONLCR;
    Tio.c_lflag |= ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    Tio.c_cc[VMIN] = 1;
  });
  if (!applied) ThrowErrno("tcsetattr");
}

namespace {

// The rate a standard speed code stands for; 0 for another code (BOTHER: an arbitrary rate).
uint32_t StandardRate(speed_t Code) {
  static const struct {
    speed_t Code;
    uint32_t Rate;
  } rates[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1500000, 1500000},
      {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
  };
  for (const auto& r : rates)
    if (r.Code == Code) return r.Rate;
  return 0;
}

// Where termios2 is not answered, the plain settings still hold a standard rate exactly.
void ReadSlaveRates(int Fd, const termios& Plain, uint32_t& In, uint32_t& Out) {
  const int err = ReadLineRates(Fd, In, Out);
  if (err == 0) return;
  In = StandardRate(cfgetispeed(&Plain));
  Out = StandardRate(cfgetospeed(&Plain));
  if (err != ENOSYS || In == 0 || Out == 0) throw std::system_error(err, std::generic_category(), "TCGETS2");
}

}  // namespace

uint32_t TPtyPair::SlaveOutputRate() const {
  uint32_t in = 0, out = 0;
  ReadSlaveRates(FSlave, SlaveTermios(), in, out);
  return out;
}

uint32_t TPtyPair::SlaveInputRate() const {
  uint32_t in = 0, out = 0;
  ReadSlaveRates(FSlave, SlaveTermios(), in, out);
  return in;
}

std::string TPtyPair::UnansweredRequest(TTerminalRequest Request) const {
  int err = 0;
  const char* name = "";
  switch (Request) {
    case TTerminalRequest::ExclusiveState: {
      name = "TIOCGEXCL";
      int exclusive = 0;
      if (ioctl(FSlave, TIOCGEXCL, &exclusive) != 0) err = errno;
      break;
    }
    case TTerminalRequest::LineRates: {
      name = "TCGETS2";
      uint32_t in = 0, out = 0;
      err = ReadLineRates(FSlave, in, out);
      break;
    }
  }
  // Only the emulator's want skips: any other failure is the test's to report.
  if (err != ENOSYS) return {};
  return std::string(name) + " is not answered here (" + std::strerror(err) +
         "; qemu-user does not translate it)";
}

size_t CountOpenDescriptors() {
  size_t count = 0;
  // The iterator's own descriptor is counted too; it cancels out when two counts are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace quillon::test
