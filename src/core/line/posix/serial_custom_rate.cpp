// Only the kernel's termios headers here; see serial_custom_rate.h.
#include "serial_custom_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

namespace quillon::detail {

int SetArbitraryBaudRate(int Fd, uint32_t Rate) {
  if (Rate == 0) return EINVAL;
  struct termios2 tio {};
  if (ioctl(Fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = Rate;
  tio.c_ospeed = Rate;
  if (ioctl(Fd, TCSETS2, &tio) != 0) return errno;
  // A real UART reports the rate its divisor gives; more than 3 % off garbles every character.
  uint32_t in = 0, out = 0;
  if (int err = GetLineRates(Fd, in, out)) return err;
  const uint64_t tolerance = Rate / 33u;
  const auto off = [&](uint32_t got) {
    return static_cast<uint64_t>(std::llabs(static_cast<long long>(got) - Rate)) > tolerance;
  };
  return (off(in) || off(out)) ? EINVAL : 0;
}

int GetLineRates(int Fd, uint32_t& Input, uint32_t& Output) {
  struct termios2 tio {};
  if (ioctl(Fd, TCGETS2, &tio) != 0) return errno;
  Input = tio.c_ispeed;
  Output = tio.c_ospeed;
  return 0;
}

}  // namespace quillon::detail
