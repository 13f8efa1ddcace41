// RS-485 mode and the low-latency flag through the driver's own requests.
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "quillon/types.h"
#include "serial_driver.h"

namespace quillon::detail {

namespace {

// Error arrives as a value, so errno is read right after the failed ioctl, before building the
// exception can change it.
[[noreturn]] void ThrowRequestError(int Error, const char* What) {
  throw std::system_error(Error == ENOSYS ? ENOTTY : Error, std::generic_category(), What);
}

class TRealSerialDriver final : public TSerialDriver {
 public:
  void GetRS485(int Fd, serial_rs485& Config) override {
    if (ioctl(Fd, TIOCGRS485, &Config) != 0) ThrowRequestError(errno, "TIOCGRS485");
  }
  void SetRS485(int Fd, serial_rs485& Config) override {
    if (ioctl(Fd, TIOCSRS485, &Config) != 0) ThrowRequestError(errno, "TIOCSRS485");
  }
  std::optional<bool> GetLowLatency(int Fd) override {
    serial_struct info{};
    // A refusal must not pass for "off", which the zeroed flags would otherwise say.
    if (ioctl(Fd, TIOCGSERIAL, &info) != 0) return std::nullopt;
    return (info.flags & ASYNC_LOW_LATENCY) != 0;
  }
  bool SetLowLatency(int Fd, bool On) override {
    serial_struct info{};
    // TIOCSSERIAL takes the whole structure, so the current one is read first; otherwise the other
    // settings would go back as zeros.
    if (ioctl(Fd, TIOCGSERIAL, &info) != 0) return false;
    info.flags = On ? (info.flags | ASYNC_LOW_LATENCY) : (info.flags & ~ASYNC_LOW_LATENCY);
    return ioctl(Fd, TIOCSSERIAL, &info) == 0;
  }
};

std::mutex GDriverMutex;
std::shared_ptr<TSerialDriver> GDriverForTesting;

}  // namespace

serial_rs485 KernelRS485(const TRS485Settings& Wanted) {
  serial_rs485 config{};
  // Exactly one RTS flag is set. Any mode but rmRtsAfterSend ends up as on-send, rmOff too, so
  // callers must filter that out.
  config.flags = SER_RS485_ENABLED |
                 (Wanted.Mode == rmRtsAfterSend ? SER_RS485_RTS_AFTER_SEND : SER_RS485_RTS_ON_SEND);
  config.delay_rts_before_send = Wanted.DelayBeforeSend;
  config.delay_rts_after_send = Wanted.DelayAfterSend;
  return config;
}

TRS485Settings FromKernelRS485(const serial_rs485& Accepted) {
  TRS485Settings settings;
  // Without the enabled flag Mode keeps its default. If the driver reports both RTS flags, on-send
  // wins; with neither, it is after-send.
  if (Accepted.flags & SER_RS485_ENABLED)
    settings.Mode = (Accepted.flags & SER_RS485_RTS_ON_SEND) ? rmRtsOnSend : rmRtsAfterSend;
  settings.DelayBeforeSend = Accepted.delay_rts_before_send;
  settings.DelayAfterSend = Accepted.delay_rts_after_send;
  return settings;
}

std::shared_ptr<TSerialDriver> RealSerialDriver() {
  static const std::shared_ptr<TSerialDriver> Driver = std::make_shared<TRealSerialDriver>();
  return Driver;
}

void SetSerialDriverForTesting(std::shared_ptr<TSerialDriver> Driver) {
  std::lock_guard<std::mutex> lock(GDriverMutex);
  // The replaced driver may be destroyed here with the mutex held, so its destructor must not call
  // these functions.
  GDriverForTesting = std::move(Driver);
}

std::shared_ptr<TSerialDriver> CurrentSerialDriver() {
  std::lock_guard<std::mutex> lock(GDriverMutex);
  // The caller gets its own reference, which stays valid if another thread swaps the driver.
  return GDriverForTesting ? GDriverForTesting : RealSerialDriver();
}

}  // namespace quillon::detail
