// The rates the kernel holds for a terminal, read through termios2 (arbitrary rates too). Kept
// apart from <termios.h>: the kernel's <asm/termbits.h> declares a struct termios of its own.
// The tests read the rates themselves rather than through the library whose settings they check.
#pragma once

#include <cstdint>

namespace quillon::test {

// 0, or the errno of the failure.
int ReadLineRates(int Fd, uint32_t& Input, uint32_t& Output);

}  // namespace quillon::test
