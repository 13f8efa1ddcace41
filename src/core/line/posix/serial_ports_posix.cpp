// The serial ports of a Linux machine, from sysfs.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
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

// The first line of a sysfs attribute, empty when there is none.
std::string Attribute(const std::filesystem::path& File) {
  std::ifstream in(File);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The kernel names the links under DevDir/serial/by-id lead to, each with its links.
std::map<std::string, std::vector<std::string>> LinksById(const std::filesystem::path& DevDir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<std::string>> links;
  const fs::path dir = DevDir / "serial" / "by-id";
  const fs::path dev = DevDir.lexically_normal();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (linkError) continue;
    // udev's links are relative (../../ttyUSB0); the device they name need not be readable.
    const fs::path name = (target.is_absolute() ? target : dir / target).lexically_normal().lexically_relative(dev);
    if (name.empty() || *name.begin() == "..") continue;
    links[name.string()].push_back(it->path().string());
  }
  for (auto& [name, paths] : links) std::sort(paths.begin(), paths.end(), NaturalLess);
  return links;
}

// What sysfs tells of the device behind a port: its driver, the adapter's latency timer, and
// the USB device it belongs to, a few levels up (the interface, then the device).
void DescribeDevice(const std::filesystem::path& Entry, TSerialPortInfo& Info) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path device = fs::canonical(Entry / "device", ec);
  if (ec) return;
  // The serial core's own "port" and "ctrl" devices sit between a UART and its driver.
  fs::path node = device;
  for (int level = 0; level < 3 && node.has_relative_path(); ++level, node = node.parent_path()) {
    const std::string driver = fs::canonical(node / "driver", ec).filename().string();
    if (ec || driver == "port" || driver == "ctrl") continue;
    Info.Driver = driver;
    break;
  }
  const std::string latency = Attribute(device / "latency_timer");
  if (!latency.empty() && latency.size() < 6 &&
      std::all_of(latency.begin(), latency.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    Info.LatencyTimerMs = std::stoi(latency);
  node = device;
  for (int level = 0; level < 4 && node.has_relative_path(); ++level, node = node.parent_path()) {
    if (!fs::exists(node / "idVendor", ec)) continue;
    Info.UsbVendorId = Attribute(node / "idVendor");
    Info.UsbProductId = Attribute(node / "idProduct");
    Info.SerialNumber = Attribute(node / "serial");
    const std::string maker = Attribute(node / "manufacturer");
    const std::string product = Attribute(node / "product");
    Info.Description = maker.empty() || product.empty() ? maker + product : maker + " " + product;
    return;
  }
}

}  // namespace

std::vector<TSerialPortInfo> ScanSerialPortInfo(const std::filesystem::path& ClassTtyDir,
                                                const std::filesystem::path& DevDir) {
  auto links = LinksById(DevDir);
  std::vector<TSerialPortInfo> ports;
  for (std::string& name : ScanSerialPorts(ClassTtyDir)) {
    TSerialPortInfo info;
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '/', '!');
    DescribeDevice(ClassTtyDir / entry, info);
    if (auto found = links.find(name); found != links.end()) info.ById = std::move(found->second);
    info.Name = std::move(name);
    ports.push_back(std::move(info));
  }
  return ports;
}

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

std::vector<TSerialPortInfo> EnumSerialPortInfo() { return detail::ScanSerialPortInfo("/sys/class/tty", "/dev"); }

}  // namespace quillon
