// The driver requests beyond termios and the modem lines, behind a seam like theirs: a
// pseudo-terminal refuses them all, so tests record what would have been asked.
#pragma once

#include <linux/serial.h>

#include <memory>
#include <optional>

#include "quillon/types.h"

namespace quillon::detail {

class TSerialDriver {
 public:
  virtual ~TSerialDriver() = default;
  // TIOCGRS485 / TIOCSRS485. Set leaves in Config what the driver accepted. std::system_error
  // when refused; ENOSYS (an emulator that does not pass the request on) is reported as ENOTTY,
  // which is what a device without RS-485 mode says.
  virtual void GetRS485(int Fd, serial_rs485& Config) = 0;
  virtual void SetRS485(int Fd, serial_rs485& Config) = 0;
  // The low-latency flag (TIOCGSERIAL / TIOCSSERIAL, ASYNC_LOW_LATENCY): nullopt where the
  // driver has no such settings; Set returns whether the driver took it.
  virtual std::optional<bool> GetLowLatency(int Fd) = 0;
  virtual bool SetLowLatency(int Fd, bool On) = 0;
};

// The structure asked of the driver for Wanted (not rmOff).
serial_rs485 KernelRS485(const TRS485Settings& Wanted);
// What an accepted structure means.
TRS485Settings FromKernelRS485(const serial_rs485& Accepted);

std::shared_ptr<TSerialDriver> RealSerialDriver();
// Devices created afterwards use Driver; nullptr restores the real one.
void SetSerialDriverForTesting(std::shared_ptr<TSerialDriver> Driver);
std::shared_ptr<TSerialDriver> CurrentSerialDriver();

}  // namespace quillon::detail
