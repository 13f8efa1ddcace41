#include "serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quillon/messages.h"
#include "serial_custom_rate.h"

namespace quillon::detail {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(int Error, const char* What) {
  throw std::system_error(Error, std::generic_category(), What);
}

class TRealModemLines final : public TModemLines {
 public:
  void SetRTS(int Fd, bool On) override { Change(Fd, TIOCM_RTS, On, "RTS"); }
  void SetDTR(int Fd, bool On) override { Change(Fd, TIOCM_DTR, On, "DTR"); }
  bool GetDSR(int Fd) override {
    int bits = 0;
    if (ioctl(Fd, TIOCMGET, &bits) == 0) return (bits & TIOCM_DSR) != 0;
    if (errno == ENOTTY || errno == EINVAL) return true;  // no modem lines to wait for
    ThrowErrno(errno, "TIOCMGET");
  }
  int32_t OutputPending(int Fd) override {
    int queued = 0;
    if (ioctl(Fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    // The 8250 family also tells whether its shift register is empty; others say nothing.
    unsigned int status = 0;
    const bool shifting = ioctl(Fd, TIOCSERGETLSR, &status) == 0 && !(status & TIOCSER_TEMT);
    return queued + (shifting ? 1 : 0);
  }

 private:
  static void Change(int Fd, int Bit, bool On, const char* Line) {
    if (ioctl(Fd, On ? TIOCMBIS : TIOCMBIC, &Bit) != 0) ThrowErrno(errno, Line);
  }
};

std::mutex GLinesMutex;
std::shared_ptr<TModemLines> GLinesForTesting;

std::shared_ptr<TModemLines> CurrentModemLines() {
  std::lock_guard<std::mutex> lock(GLinesMutex);
  return GLinesForTesting ? GLinesForTesting : RealModemLines();
}

// Waits on Fds until one is ready or Deadline (none: no limit) has passed. Returns poll's
// count, 0 on time-out. Nanosecond time-outs keep silences of a millisecond or two accurate.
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

std::optional<Clock::time_point> DeadlineAfter(Clock::time_point Start, uint32_t Ms) {
  if (Ms == 0) return std::nullopt;
  return Start + std::chrono::milliseconds(Ms);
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

// Unix98 pty slaves have majors 136-143, the old BSD ones 3.
bool IsPseudoTerminal(int Fd) {
  struct stat st {};
  if (fstat(Fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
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
  Tio.c_iflag &= ~(IXOFF | IXANY | IMAXBEL | INPCK | IGNPAR | IUCLC);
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

}  // namespace

std::string DevicePath(const std::string& Port) {
  if (Port.find('/') != std::string::npos || Port.front() == '.') return Port;
  return "/dev/" + Port;
}

std::shared_ptr<TModemLines> RealModemLines() {
  static const std::shared_ptr<TModemLines> Lines = std::make_shared<TRealModemLines>();
  return Lines;
}

void SetModemLinesForTesting(std::shared_ptr<TModemLines> Lines) {
  std::lock_guard<std::mutex> lock(GLinesMutex);
  GLinesForTesting = std::move(Lines);
}

TSerialDevice::TSerialDevice() : FLines(CurrentModemLines()) {
  FCancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FCancelFd < 0) ThrowErrno(errno, "eventfd");
}

TSerialDevice::~TSerialDevice() {
  Close();
  ::close(FCancelFd);
}

void TSerialDevice::Open(const std::string& Port) {
  Close();
  if (Port.empty()) throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": no port named");
  const std::string path = DevicePath(Port);
  // The library's message first, so that callers matching it still do; then what was tried
  // and why it failed.
  const auto fail = [&path](int Error) {
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + path + ": " +
                        std::strerror(Error));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno);
  if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error);
  }
  Adopt(fd, false);
}

void TSerialDevice::Hook(int Fd) {
  Close();
  const int flags = Fd < 0 ? -1 : fcntl(Fd, F_GETFL);
  if (flags < 0 || !isatty(Fd)) throw EQuillonError(SCouldNotOpenSerialPort);
  // Writes must not block beyond the send time-out; the flags go back on Close.
  if (!(flags & O_NONBLOCK) && fcntl(Fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw EQuillonError(SCouldNotOpenSerialPort);
  FHookedFlags = flags;
  Adopt(Fd, true);
}

void TSerialDevice::Adopt(int Fd, bool Hooked) {
  FFd = Fd;
  FHooked = Hooked;
  FSurplus.clear();
  FLastActivity = {};
  ResetCancel();
}

void TSerialDevice::Close() {
  if (FFd < 0) return;
  if (FHooked) {
    fcntl(FFd, F_SETFL, FHookedFlags);  // the application may have closed it already
  } else {
    ioctl(FFd, TIOCNXCL);
    ::close(FFd);
  }
  FFd = -1;
  FHooked = false;
  FSurplus.clear();
}

void TSerialDevice::SetQueueSizes(int32_t Input, int32_t Output) {
  if (Input < 0 || Output < 0) throw std::range_error("Serial queue size must not be negative");
}

void TSerialDevice::SetTimeouts(const TPortTimeouts& Timeouts) {
  FReadIntervalMs.store(Timeouts.ReadIntervalMs);
  FReadTotalMs.store(Timeouts.ReadTotalMs);
  FWriteTotalMs.store(Timeouts.WriteTotalMs);
  FInterFrameGapUs.store(Timeouts.InterFrameGapUs);
}

TPortTimeouts TSerialDevice::GetTimeouts() const {
  return {FReadIntervalMs.load(), FReadTotalMs.load(), FWriteTotalMs.load(), FInterFrameGapUs.load()};
}

void TSerialDevice::Configure(const TLineSettings& Settings) {
  if (FFd < 0) return;
  const auto fail = [] { throw EQuillonError(SFailedToUpdateDCB); };
  if (Settings.BaudRate == 0) fail();  // B0 would hang the line up

  termios tio{};
  if (tcgetattr(FFd, &tio) != 0) fail();
  MakeRaw(tio, Settings);
  speed_t code = B38400;
  const bool standard = StandardRate(Settings.BaudRate, code);
  // For an arbitrary rate the present one stays until termios2 sets it below.
  if (standard || cfgetospeed(&tio) == B0) {
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);
  }
  if (tcsetattr(FFd, TCSANOW, &tio) != 0 &&
      !(errno == EINVAL && IsPseudoTerminal(FFd) && PtyTookAllButFraming(FFd, tio)))
    fail();
  if (!standard && SetArbitraryBaudRate(FFd, Settings.BaudRate) != 0) fail();

  // RTS: the handshake keeps it on while there is room; with RTS toggling the writer raises
  // it. DTR: on for the DSR handshake, otherwise as asked.
  const TFlowControl fc = Settings.FlowControl;
  const bool rts = fc == fcRtsCts || (Settings.RTSEnabled && (fc == fcNone || fc == fcDtrDsr));
  const bool dtr = fc == fcDtrDsr || Settings.DTREnabled;
  const auto apply = [&](void (TModemLines::*Set)(int, bool), bool On) {
    try {
      ((*FLines).*Set)(FFd, On);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::inappropriate_io_control_operation) fail();
      // No modem lines (a pseudo-terminal): fine, unless the writes are to switch RTS.
      if (fc == fcRtsToggle && Set == &TModemLines::SetRTS)
        throw EQuillonError(std::string(QuillonMessage(SFailedToUpdateDCB)) +
                            ": RTS toggling needs a port with modem lines (" + e.what() + ")");
    }
  };
  apply(&TModemLines::SetRTS, rts);
  apply(&TModemLines::SetDTR, dtr);
  FFlowControl.store(fc);
  const int64_t bits = (Settings.DataBits == db7 ? 7 : 8) + 1 + (Settings.Parity != psNone ? 1 : 0) +
                       (Settings.StopBits == sb2 ? 2 : 1);
  FCharacterNs.store(bits * 1'000'000'000 / Settings.BaudRate);
}

int32_t TSerialDevice::Read(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge, uint32_t GraceMs) {
  if (FFd < 0) ThrowErrno(EBADF, "read from serial port");
  if (Capacity <= 0) return 0;
  const auto start = Clock::now();
  const auto totalEnd = DeadlineAfter(start, FReadTotalMs.load());
  const auto interval = std::chrono::milliseconds(FReadIntervalMs.load());
  const auto grace = std::chrono::milliseconds(GraceMs);
  Clock::time_point lastByte{};
  int32_t got = 0;
  bool underWay = false;  // the judge has the start of a frame and waits for its rest
  // Whether the bytes so far hold a whole frame; if so, what follows it is kept for later.
  auto complete = [&]() -> bool {
    if (!Judge) return false;
    const int32_t verdict = Judge->Judge(Buffer, got);
    underWay = verdict == 0;
    if (verdict <= 0 || verdict > got) return false;
    FSurplus.insert(FSurplus.begin(), Buffer + verdict, Buffer + got);
    got = verdict;
    return true;
  };
  if (!FSurplus.empty()) {
    got = static_cast<int32_t>(std::min<size_t>(FSurplus.size(), static_cast<size_t>(Capacity)));
    std::copy_n(FSurplus.begin(), got, Buffer);
    FSurplus.erase(FSurplus.begin(), FSurplus.begin() + got);
    lastByte = start;
    if (complete()) return got;
  }
  bool idleWake = false;  // the previous wake-up brought nothing
  while (got < Capacity && !FCancelled.load()) {
    // The total time is a hard end; a silence that ran out while this thread was held up
    // still collects what arrived meanwhile (a zero time-out poll), as it may be the same frame.
    if (totalEnd && Clock::now() >= *totalEnd) break;
    auto deadline = totalEnd;
    if (got > 0) {
      const auto silenceEnd = lastByte + interval + (underWay ? grace : Clock::duration::zero());
      if (!deadline || silenceEnd < *deadline) deadline = silenceEnd;
    }
    pollfd fds[2] = {{FFd, POLLIN, 0}, {FCancelFd, POLLIN, 0}};
    if (PollUntil(fds, 2, deadline) == 0 || fds[1].revents != 0) break;
    const short events = fds[0].revents;
    if (events & POLLNVAL) ThrowErrno(EBADF, "read from serial port");
    const ssize_t n = ::read(FFd, Buffer + got, static_cast<size_t>(Capacity - got));
    if (n > 0) {
      got += static_cast<int32_t>(n);
      lastByte = Clock::now();
      idleWake = false;
      if (complete()) break;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) ThrowErrno(errno, "read from serial port");
    // Nothing although poll said so: a hang-up (end of file), or twice in a row a device
    // that would otherwise keep us spinning. Bytes already read are still delivered.
    if ((events & (POLLHUP | POLLERR)) || idleWake) {
      if (got > 0) break;
      ThrowErrno(EIO, "serial port hung up");
    }
    idleWake = true;
  }
  if (got > 0) FLastActivity = std::max(FLastActivity, lastByte);
  return got;
}

bool TSerialDevice::WaitForDSR(std::optional<std::chrono::steady_clock::time_point> Deadline) {
  // Linux signals no DSR change through poll(); look every few milliseconds.
  constexpr auto Step = std::chrono::milliseconds(5);
  for (;;) {
    if (FLines->GetDSR(FFd)) return true;
    const auto now = Clock::now();
    if (FCancelled.load() || (Deadline && now >= *Deadline)) return false;
    auto next = now + Step;
    if (Deadline && *Deadline < next) next = *Deadline;
    pollfd fd{FCancelFd, POLLIN, 0};
    PollUntil(&fd, 1, next);
  }
}

int32_t TSerialDevice::Write(const uint8_t* Buffer, int32_t Count) {
  if (FFd < 0) ThrowErrno(EBADF, "write to serial port");
  if (Count <= 0) return 0;
  const auto deadline = DeadlineAfter(Clock::now(), FWriteTotalMs.load());
  if (FFlowControl.load() == fcDtrDsr && !WaitForDSR(deadline)) return 0;
  const auto start = Clock::now();
  int32_t done = 0;
  bool hungUp = false;
  while (done < Count) {
    const ssize_t n = ::write(FFd, Buffer + done, static_cast<size_t>(Count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) ThrowErrno(errno, "write to serial port");
    if (hungUp) ThrowErrno(EIO, "serial port hung up");
    pollfd fds[2] = {{FFd, POLLOUT, 0}, {FCancelFd, POLLIN, 0}};
    if (PollUntil(fds, 2, deadline) == 0 || fds[1].revents != 0) break;
    if (fds[0].revents & POLLNVAL) ThrowErrno(EBADF, "write to serial port");
    hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
  }
  return WaitUntilSent(done, start, deadline);
}

int32_t TSerialDevice::WaitUntilSent(int32_t Count, Clock::time_point Start, std::optional<Clock::time_point> Deadline) {
  if (Count <= 0) return 0;
  const auto character = std::chrono::nanoseconds(FCharacterNs.load());
  // No byte leaves faster than the line's rate, whatever the driver says.
  const auto onWire = Start + character * Count;
  std::optional<Clock::time_point> cancelledEnd;
  bool firstWait = true;
  for (;;) {
    const int32_t pending = std::clamp(FLines->OutputPending(FFd), 0, Count);
    const auto now = Clock::now();
    if (pending == 0 && now >= onWire) break;
    // Closing lets the frame finish, but a stalled line (CTS off) must not hold the close up.
    if (FCancelled.load() && !cancelledEnd)
      cancelledEnd = now + character * (2 * (pending + 1)) + std::chrono::milliseconds(20);
    auto end = Deadline;
    if (cancelledEnd && (!end || *cancelledEnd < *end)) end = cancelledEnd;
    if (end && now >= *end) {
      // Out of time: nothing may stay queued to run into the next frame.
      if (pending > 0) tcflush(FFd, TCOFLUSH);
      const auto leftByRate = static_cast<int32_t>(std::min<int64_t>(
          Count, character.count() > 0 ? (now - Start) / character : Count));
      FLastActivity = now;
      return std::min(Count - pending, leftByRate);
    }
    // Wake when the queued bytes should be gone at the line's rate; while the line stalls,
    // look again no more often than every millisecond.
    auto next = pending == 0 ? onWire : now + character * pending;
    if (pending > 0 && !firstWait) next = std::max(next, now + std::chrono::milliseconds(1));
    firstWait = false;
    if (end && *end < next) next = *end;
    if (cancelledEnd) {
      PollUntil(nullptr, 0, next);
    } else {
      pollfd fd{FCancelFd, POLLIN, 0};
      PollUntil(&fd, 1, next);
    }
  }
  FLastActivity = Clock::now();
  return Count;
}

void TSerialDevice::WaitForGap() {
  const auto gap = std::chrono::microseconds(FInterFrameGapUs.load());
  if (gap.count() == 0 || FLastActivity == Clock::time_point{}) return;
  const auto end = FLastActivity + gap;
  while (!FCancelled.load() && Clock::now() < end) {
    pollfd fd{FCancelFd, POLLIN, 0};
    PollUntil(&fd, 1, end);
  }
}

void TSerialDevice::Purge(bool Input, bool Output) {
  if (!Input && !Output) return;
  if (FFd < 0) ThrowErrno(EBADF, "tcflush");
  if (Input) {
    // Bytes thrown away were still heard on the line: the gap counts from now.
    int waiting = 0;
    if (!FSurplus.empty() || (ioctl(FFd, FIONREAD, &waiting) == 0 && waiting > 0)) FLastActivity = Clock::now();
    FSurplus.clear();
  }
  const int queue = (Input && Output) ? TCIOFLUSH : Input ? TCIFLUSH : TCOFLUSH;
  if (tcflush(FFd, queue) != 0) ThrowErrno(errno, "tcflush");
}

void TSerialDevice::SetRTS(bool On) {
  if (FFd < 0) ThrowErrno(EBADF, "RTS");
  FLines->SetRTS(FFd, On);
}

void TSerialDevice::SetDTR(bool On) {
  if (FFd < 0) ThrowErrno(EBADF, "DTR");
  FLines->SetDTR(FFd, On);
}

void TSerialDevice::Cancel() {
  FCancelled.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(FCancelFd, &one, sizeof one);
}

void TSerialDevice::ResetCancel() {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(FCancelFd, &value, sizeof value);
  FCancelled.store(false);
}

void TSerialDevice::SleepCancellable(uint32_t Ms) {
  if (Ms == 0) {
    std::this_thread::yield();
    return;
  }
  pollfd fd{FCancelFd, POLLIN, 0};
  PollUntil(&fd, 1, Clock::now() + std::chrono::milliseconds(Ms));
}

}  // namespace quillon::detail
