// The serial ports of a Linux machine, from sysfs.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "quillon/serial_ports.h"
#include "serial_device.h"

namespace quillon::detail {

namespace {

bool StartsWith(const std::string& Text, const char* Prefix) { return Text.rfind(Prefix, 0) == 0; }

// The 8250 driver registers ttyS0..ttySn whether or not a UART answers; sysfs reports the
// type it found, and 0 (PORT_UNKNOWN) means none. Read here rather than opening the port.
bool HasWorkingUart(const std::filesystem::path& Entry) {
  std::ifstream in(Entry / "type");
  long type = 0;
  return static_cast<bool>(in >> type) && type != 0;
}

}  // namespace

std::vector<std::string> ScanSerialPorts(const std::filesystem::path& ClassTtyDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(ClassTtyDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    std::string name = entry.filename().string();
    std::error_code linkError;
    // Virtual terminals, pty masters and the console have no device behind them. An rfcomm
    // port has one only while its Bluetooth link is up, yet it is a port all the same.
    if (!fs::exists(entry / "device", linkError) && !StartsWith(name, "rfcomm")) continue;
    if (StartsWith(name, "ttyS") && name.size() > 4 &&
        std::isdigit(static_cast<unsigned char>(name[4])) && !HasWorkingUart(entry))
      continue;
    std::replace(name.begin(), name.end(), '!', '/');  // sysfs spells a '/' of /dev as '!'
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

}  // namespace quillon::detail

namespace quillon {

std::vector<std::string> EnumSerialPorts() { return detail::ScanSerialPorts("/sys/class/tty"); }

}  // namespace quillon
