// Standard output on Windows: written through the C library as ever (its text mode gives the
// console and files their CR LF). A console or a pipe write may wait there; nothing waits
// in the program's own queue.
#include <cstdio>

#include "output.h"

namespace quillon::cli {

size_t WriteSomeOutput(const char* Data, size_t Size) {
  std::fwrite(Data, 1, Size, stdout);
  std::fflush(stdout);
  return Size;
}

std::intptr_t OutputWaitHandle() { return -1; }

}  // namespace quillon::cli
