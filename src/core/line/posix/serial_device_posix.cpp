// The serial device on POSIX: a terminal made raw, or a TCP connection to a serial device
// server, waited on with ppoll() together with an eventfd that Cancel() signals.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "quillon/messages.h"
#include "serial_custom_rate.h"
#include "serial_device.h"
#include "serial_driver.h"
#include "tcp_line.h"

namespace quillon::detail {

struct TSerialDevice::TNative {
  int Fd = -1;
  bool Hooked = false;
  bool Socket = false;  // a TCP line: no termios, no driver requests, end of file is the peer's close
  // A hooked pseudo-terminal master: its settings are those of the slave, which belong to the
  // program at the other end (a simulated device's client), not to another program's mischief.
  bool PtyMaster = false;
  int HookedFlags = 0;  // the hooked descriptor's file status flags, put back on Close
  bool OwnExclusive = false;  // this opener set TIOCEXCL, so it alone may clear it
  termios Kept{};  // the settings as the system held them after ConfigureLine
  int CancelFd = -1;
  std::shared_ptr<TSerialDriver> Driver = CurrentSerialDriver();
  bool OwnLowLatency = false;  // this opener set the flag, and clears it again
  std::optional<serial_rs485> EarlierRS485;  // the driver's own, put back on Close
  ~TNative() {
    if (CancelFd >= 0) ::close(CancelFd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(int Error, const char* What) {
  throw std::system_error(Error, std::generic_category(), What);
}

// Unix98 pty slaves have majors 136-143, the old BSD ones 3.
bool IsPseudoTerminal(int Fd) {
  struct stat st {};
  if (fstat(Fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
}

class TRealModemLines final : public TModemLines {
 public:
  void SetRTS(TPortHandle Fd, bool On) override { Change(Fd, TIOCM_RTS, On, "RTS"); }
  void SetDTR(TPortHandle Fd, bool On) override { Change(Fd, TIOCM_DTR, On, "DTR"); }
  bool GetDSR(TPortHandle Fd) override {
    int bits = 0;
    if (ioctl(Fd, TIOCMGET, &bits) == 0) return (bits & TIOCM_DSR) != 0;
    if (errno == ENOTTY || errno == EINVAL) return true;  // no modem lines to wait for
    ThrowErrno(errno, "TIOCMGET");
  }
  TOutputReports ProbeOutputReports(TPortHandle Fd) override {
    TOutputReports reports;
    int queued = 0;
    // A pseudo-terminal's queue is empty the moment write() returns: nothing to learn there.
    reports.Queue = ioctl(Fd, TIOCOUTQ, &queued) == 0 && !IsPseudoTerminal(Fd);
    // The 8250 family tells whether its shift register is empty; others fail (ENOTTY).
    unsigned int status = 0;
    reports.Transmitter = ioctl(Fd, TIOCSERGETLSR, &status) == 0;
    return reports;
  }
  int32_t OutputPending(TPortHandle Fd, TOutputReports Reports) override {
    int queued = 0;
    if (!Reports.Queue || ioctl(Fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    unsigned int status = 0;
    const bool shifting = Reports.Transmitter && ioctl(Fd, TIOCSERGETLSR, &status) == 0 && !(status & TIOCSER_TEMT);
    return queued + (shifting ? 1 : 0);
  }

 private:
  static void Change(int Fd, int Bit, bool On, const char* Line) {
    if (ioctl(Fd, On ? TIOCMBIS : TIOCMBIC, &Bit) != 0) ThrowErrno(errno, Line);
  }
};

// Waits on Fds until one is ready or Deadline (none: no limit) has passed. Returns poll's
// count, 0 on time-out. Nanosecond time-outs keep silences of a millisecond or two accurate.
// Errors of a TCP line that mean its peer is gone: reported as a serial device that vanished.
bool PeerGone(int Error) {
  return Error == ECONNRESET || Error == EPIPE || Error == ENOTCONN || Error == ETIMEDOUT ||
         Error == EHOSTUNREACH || Error == ENETUNREACH || Error == ECONNABORTED;
}

int PollUntil(pollfd* Fds, nfds_t Count, std::optional<Clock::time_point> Deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (Deadline) {
      const auto left = *Deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        ts = {0, 0};
      } else {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      timeout = &ts;
    }
    const int rc = ppoll(Fds, Count, timeout, nullptr);
    if (rc >= 0) return rc;
    if (errno != EINTR) ThrowErrno(errno, "poll");
  }
}

bool StandardRate(uint32_t Rate, speed_t& Code) {
  static constexpr struct { uint32_t Rate; speed_t Code; } Table[] = {
      {50, B50},         {75, B75},         {110, B110},         {134, B134},
      {150, B150},       {200, B200},       {300, B300},         {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& entry : Table)
    if (entry.Rate == Rate) {
      Code = entry.Code;
      return true;
    }
  return false;
}

// The kernel keeps a pty at 8 bits without parity, and glibc then reports EINVAL although
// the rest was applied: accept it when everything else did take effect.
bool PtyTookAllButFraming(int Fd, const termios& Wanted) {
  termios got{};
  if (tcgetattr(Fd, &got) != 0) return false;
  const tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR;
  return got.c_iflag == Wanted.c_iflag && got.c_oflag == Wanted.c_oflag &&
         got.c_lflag == Wanted.c_lflag &&
         (got.c_cflag & ~framing) == (Wanted.c_cflag & ~framing) &&
         got.c_cc[VMIN] == Wanted.c_cc[VMIN] && got.c_cc[VTIME] == Wanted.c_cc[VTIME];
}

void MakeRaw(termios& Tio, const TLineSettings& Settings) {
  cfmakeraw(&Tio);
  // Whatever another program left set, so that raw mode is the same from any earlier state.
  Tio.c_iflag &= ~(IXOFF | IXANY | IMAXBEL | INPCK | IGNPAR | IUCLC | IUTF8);
  if (Settings.Parity != psNone) Tio.c_iflag |= INPCK;
  // CIBAUD 0: input at the output rate (an earlier arbitrary rate may have left it set).
  Tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CIBAUD);
  Tio.c_cflag |= CLOCAL | CREAD | (Settings.DataBits == db7 ? CS7 : CS8);
  if (Settings.Parity != psNone) Tio.c_cflag |= PARENB;
  if (Settings.Parity == psOdd) Tio.c_cflag |= PARODD;
  if (Settings.StopBits == sb2) Tio.c_cflag |= CSTOPB;
  if (Settings.FlowControl == fcRtsCts) Tio.c_cflag |= CRTSCTS;
  // Reads are timed with poll(), never by the line discipline.
  Tio.c_cc[VMIN] = 0;
  Tio.c_cc[VTIME] = 0;
  Tio.c_cc[VSTART] = 0x11;  // XON/XOFF characters defined, software flow control stays off
  Tio.c_cc[VSTOP] = 0x13;
}

// No tcflush for a socket: what it holds is read and dropped. A closed or reset connection is
// left for the next read or write to report.
bool DrainSocket(int Fd) {
  uint8_t scratch[512];
  bool any = false;
  for (;;) {
    const ssize_t n = ::recv(Fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

std::string DevicePath(const std::string& Port) {
  if (Port.find('/') != std::string::npos || Port.front() == '.') return Port;
  return "/dev/" + Port;
}

std::shared_ptr<TModemLines> RealModemLines() {
  static const std::shared_ptr<TModemLines> Lines = std::make_shared<TRealModemLines>();
  return Lines;
}

TSerialDevice::TSerialDevice() : N(std::make_unique<TNative>()), FLines(CurrentModemLines()) {
  N->CancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (N->CancelFd < 0) ThrowErrno(errno, "eventfd");
}

TSerialDevice::~TSerialDevice() { Close(); }

bool TSerialDevice::IsOpen() const { return N->Fd >= 0; }
TPortHandle TSerialDevice::GetHandle() const { return N->Fd; }
bool TSerialDevice::IsHooked() const { return N->Hooked; }

void TSerialDevice::NativeOpen(const std::string& Path) {
  // The library's message first, so that callers matching it still do; then what was tried
  // and why it failed.
  const auto fail = [&Path](const std::string& Reason) {
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Path + ": " + Reason);
  };
  constexpr const char* InUse = "in use by another program";
  const int fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // EBUSY: another opener's TIOCEXCL keeps an unprivileged one out.
  if (fd < 0 && errno == EBUSY) fail(std::string(InUse) + " (" + std::strerror(EBUSY) + ")");
  if (fd < 0) fail(std::strerror(errno));
  const auto refuse = [&](const std::string& Reason) {
    ::close(fd);  // releases nothing another opener holds: neither its lock nor its TIOCEXCL
    fail(Reason);
  };
  if (!isatty(fd)) refuse(std::strerror(errno));
  // TIOCEXCL lets a privileged process in all the same; the lock keeps out every opener that
  // takes it too (the common serial libraries and tools do). Only a held lock refuses: where
  // the system keeps no locks for the device, TIOCEXCL alone guards it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) refuse(InUse);
  // Already set (by an opener that took no lock and let us in as root, or left behind on a
  // pseudo-terminal): it stays theirs to clear.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
  if (!exclusive && ioctl(fd, TIOCEXCL) != 0) refuse(std::strerror(errno));
  N->Fd = fd;
  N->Hooked = false;
  N->OwnExclusive = !exclusive;
  // A USB adapter's driver may then hand over received bytes without waiting out its timer;
  // drivers without the flag (a pseudo-terminal) are no error.
  const std::optional<bool> lowLatency = N->Driver->GetLowLatency(fd);
  N->OwnLowLatency = lowLatency && !*lowLatency && N->Driver->SetLowLatency(fd, true);
}

void TSerialDevice::NativeConnect(const std::string& Port, const TTcpAddress& Address) {
  try {
    N->Fd = ConnectTcp(Address, N->CancelFd, TcpConnectLimitMs);
  } catch (const std::runtime_error& e) {
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Port + ": " + e.what());
  }
  N->Socket = true;
}

void TSerialDevice::NativeAdoptSocket(const std::string& Port, int Fd) {
  int type = 0;
  socklen_t size = sizeof type;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  const bool connected = Fd >= 0 && getsockopt(Fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
                         getpeername(Fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
  const int flags = connected ? fcntl(Fd, F_GETFL) : -1;
  if (flags < 0 || fcntl(Fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(Fd, F_SETFD, FD_CLOEXEC) != 0) {
    CloseSocketHandle(Fd);
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Port +
                        ": not a connected TCP socket");
  }
  ConfigureTcpSocket(Fd);
  N->Fd = Fd;
  N->Socket = true;
}

void CloseSocketHandle(TPortHandle Socket) noexcept {
  if (Socket >= 0) ::close(Socket);
}

TRS485Settings TSerialDevice::NativeSetRS485(const TRS485Settings& Wanted) {
  serial_rs485 earlier{};
  N->Driver->GetRS485(N->Fd, earlier);
  serial_rs485 config = KernelRS485(Wanted);
  N->Driver->SetRS485(N->Fd, config);
  N->EarlierRS485 = earlier;
  return FromKernelRS485(config);
}

void TSerialDevice::NativeHook(TPortHandle Fd) {
  const int flags = Fd < 0 ? -1 : fcntl(Fd, F_GETFL);
  if (flags < 0 || !isatty(Fd)) throw EQuillonError(SCouldNotOpenSerialPort);
  // Writes must not block beyond the send time-out; the flags go back on Close.
  if (!(flags & O_NONBLOCK) && fcntl(Fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw EQuillonError(SCouldNotOpenSerialPort);
  N->HookedFlags = flags;
  N->Fd = Fd;
  N->Hooked = true;
  int ptyNumber = 0;
  N->PtyMaster = ioctl(Fd, TIOCGPTN, &ptyNumber) == 0;
}

void TSerialDevice::NativeClose() noexcept {
  try {
    if (N->EarlierRS485) N->Driver->SetRS485(N->Fd, *N->EarlierRS485);
  } catch (const std::exception&) {
    // The device may be gone already; closing goes on regardless.
  }
  if (N->OwnLowLatency) N->Driver->SetLowLatency(N->Fd, false);
  N->EarlierRS485.reset();
  N->OwnLowLatency = false;
  if (N->Hooked) {
    fcntl(N->Fd, F_SETFL, N->HookedFlags);  // the application may have closed it already
  } else {
    // A pseudo-terminal keeps the flag after its last close: cleared by whoever set it.
    if (N->OwnExclusive) ioctl(N->Fd, TIOCNXCL);
    ::close(N->Fd);  // and with it the lock
  }
  N->Fd = -1;
  N->Hooked = false;
  N->Socket = false;
  N->PtyMaster = false;
  N->OwnExclusive = false;
}

void TSerialDevice::SetDriverQueues(int32_t, int32_t) {}  // Linux sizes its queues itself

void TSerialDevice::ConfigureLine(const TLineSettings& Settings) {
  const int fd = N->Fd;
  const auto fail = [] { throw EQuillonError(SFailedToUpdateDCB); };
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail();
  MakeRaw(tio, Settings);
  speed_t code = B38400;
  const bool standard = StandardRate(Settings.BaudRate, code);
  // For an arbitrary rate the present one stays until termios2 sets it below.
  if (standard || cfgetospeed(&tio) == B0) {
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0 &&
      !(errno == EINVAL && IsPseudoTerminal(fd) && PtyTookAllButFraming(fd, tio)))
    fail();
  if (!standard && SetArbitraryBaudRate(fd, Settings.BaudRate) != 0) fail();
  // What the system made of it (a pty keeps 8N1) is what later checks compare with.
  if (tcgetattr(fd, &N->Kept) != 0) fail();
}

bool TSerialDevice::LineSettingsChanged() {
  if (N->PtyMaster) return false;
  termios now{};
  // Unreadable: the port is gone, which the next read or write reports.
  if (tcgetattr(N->Fd, &now) != 0) return false;
  const termios& kept = N->Kept;
  // The rate is in c_cflag; of the control characters only these two act in raw mode.
  return now.c_iflag != kept.c_iflag || now.c_oflag != kept.c_oflag || now.c_cflag != kept.c_cflag ||
         now.c_lflag != kept.c_lflag || now.c_cc[VMIN] != kept.c_cc[VMIN] || now.c_cc[VTIME] != kept.c_cc[VTIME];
}

int32_t TSerialDevice::ReadAvailable(uint8_t* Buffer, int32_t Capacity, TDeadline Deadline) {
  // Nothing although poll said so: a hang-up (end of file), or twice in a row a device that
  // would otherwise keep us spinning.
  bool idleWake = false;
  for (;;) {
    pollfd fds[2] = {{N->Fd, POLLIN, 0}, {N->CancelFd, POLLIN, 0}};
    if (PollUntil(fds, 2, Deadline) == 0 || fds[1].revents != 0) return 0;
    const short events = fds[0].revents;
    if (events & POLLNVAL) ThrowErrno(EBADF, "read from serial port");
    const ssize_t n = ::read(N->Fd, Buffer, static_cast<size_t>(Capacity));
    if (n > 0) return static_cast<int32_t>(n);
    // The device server closed the connection or reset it: the line is gone.
    if (N->Socket && (n == 0 || PeerGone(errno))) return -1;
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno(errno, "read from serial port");
    if ((events & (POLLHUP | POLLERR)) || idleWake) return -1;
    idleWake = true;
  }
}

int32_t TSerialDevice::WriteToDriver(const uint8_t* Buffer, int32_t Count, TDeadline Deadline) {
  int32_t done = 0;
  bool hungUp = false;
  while (done < Count) {
    // A socket whose peer has gone must not raise SIGPIPE.
    const ssize_t n = N->Socket ? ::send(N->Fd, Buffer + done, static_cast<size_t>(Count - done), MSG_NOSIGNAL)
                                : ::write(N->Fd, Buffer + done, static_cast<size_t>(Count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && N->Socket && PeerGone(errno)) ThrowErrno(EIO, "serial port hung up");
    if (n < 0 && errno != EAGAIN) ThrowErrno(errno, "write to serial port");
    if (hungUp) ThrowErrno(EIO, "serial port hung up");
    pollfd fds[2] = {{N->Fd, POLLOUT, 0}, {N->CancelFd, POLLIN, 0}};
    if (PollUntil(fds, 2, Deadline) == 0 || fds[1].revents != 0) break;
    if (fds[0].revents & POLLNVAL) ThrowErrno(EBADF, "write to serial port");
    hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
  }
  return done;
}

bool TSerialDevice::DiscardInput() {
  if (N->Socket) return DrainSocket(N->Fd);
  // A read finds out and takes the bytes in one call; only when it found some does tcflush
  // drop the rest.
  uint8_t scratch[64];
  for (;;) {
    const ssize_t n = ::read(N->Fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // Raw mode without a minimum count gives 0 for nothing waiting; a hang-up too, which the
    // next read or write reports.
    if (n == 0) return false;
    DiscardQueues(true, false);
    return n > 0;
  }
}

void TSerialDevice::DiscardQueues(bool Input, bool Output) {
  // What a socket has sent is on its way: there is no taking it back, and no harm in that.
  if (N->Socket) {
    if (Input) DrainSocket(N->Fd);
    return;
  }
  const int queue = (Input && Output) ? TCIOFLUSH : Input ? TCIFLUSH : TCOFLUSH;
  if (tcflush(N->Fd, queue) != 0) ThrowErrno(errno, "tcflush");
}

void TSerialDevice::SleepUntil(TDeadline Deadline, bool IgnoreCancel) {
  if (IgnoreCancel && Deadline) {
    // steady_clock is CLOCK_MONOTONIC: the deadline is slept to as it stands.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline->time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  } else if (IgnoreCancel) {
    PollUntil(nullptr, 0, Deadline);
  } else {
    pollfd fd{N->CancelFd, POLLIN, 0};
    PollUntil(&fd, 1, Deadline);
  }
}

void TSerialDevice::SignalCancel() noexcept {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(N->CancelFd, &one, sizeof one);
}

void TSerialDevice::ClearCancel() noexcept {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(N->CancelFd, &value, sizeof value);
}

}  // namespace quillon::detail
