// A fake sysfs tty class and /dev/serial/by-id folder in a temporary directory, shaped as the
// kernel and udev make them: an FTDI adapter (with its latency timer), a CDC ACM device, a
// UART behind the serial core's port and ctrl devices, and a ttyS without a UART.
#pragma once

#include <filesystem>

namespace quillon::test {

struct TFakeSysfs {
  TFakeSysfs();  // std::filesystem::filesystem_error when the tree cannot be made
  ~TFakeSysfs();
  TFakeSysfs(const TFakeSysfs&) = delete;
  TFakeSysfs& operator=(const TFakeSysfs&) = delete;

  std::filesystem::path Root;
  std::filesystem::path ClassTty;  // Root/sys/class/tty
  std::filesystem::path Dev;       // Root/dev
  std::filesystem::path ById;      // Root/dev/serial/by-id
};

}  // namespace quillon::test
