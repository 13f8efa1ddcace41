// Arbitrary line rates through the kernel's termios2 interface. Kept apart from <termios.h>:
// the kernel's <asm/termbits.h> declares a different struct termios of the same name.
#pragma once

#include <cstdint>

namespace quillon::detail {

// Programs Rate bits per second for both directions (BOTHER), leaving every other setting as
// it is. Returns 0, or the errno of the failure (EINVAL when the driver cannot come within 3 %).
int SetArbitraryBaudRate(int Fd, uint32_t Rate);

// The rates the kernel holds for the line, in bits per second. Returns 0 or the errno.
int GetLineRates(int Fd, uint32_t& Input, uint32_t& Output);

}  // namespace quillon::detail
