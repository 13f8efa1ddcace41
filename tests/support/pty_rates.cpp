// Only the kernel's termios headers here; see pty_rates.h.
#include "pty_rates.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace quillon::test {

int ReadLineRates(int Fd, uint32_t& Input, uint32_t& Output) {
  struct termios2 tio {};
  if (ioctl(Fd, TCGETS2, &tio) != 0) return errno;
  Input = tio.c_ispeed;
  Output = tio.c_ospeed;
  return 0;
}

}  // namespace quillon::test
