/*
 * Breaks epoch seconds into local calendar fields, in caller-owned storage.
 */
#include "output.h"

namespace quillon::cli {

std::tm LocalTime(std::time_t Seconds) {
  std::tm local{};
  // Microsoft's order: destination first, the reverse of C11's.
  localtime_s(&local, &Seconds);
  return local;
}

}  // namespace quillon::cli
