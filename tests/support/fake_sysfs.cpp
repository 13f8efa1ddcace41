#include "fake_sysfs.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

namespace quillon::test {

namespace fs = std::filesystem;

TFakeSysfs::TFakeSysfs() {
  static int Count = 0;
  Root = fs::temp_directory_path() / ("quillon-sysfs-" + std::to_string(getpid()) + "-" + std::to_string(++Count));
  fs::remove_all(Root);
  ClassTty = Root / "sys" / "class" / "tty";
  Dev = Root / "dev";
  ById = Dev / "serial" / "by-id";
  const fs::path usb = Root / "sys" / "devices" / "pci0000:00" / "usb1";
  const fs::path drivers = Root / "sys" / "bus" / "drivers";
  const auto write = [](const fs::path& File, const char* Text) {
    fs::create_directories(File.parent_path());
    std::ofstream(File) << Text << "\n";
  };
  const auto driver = [&](const fs::path& Device, const char* Name) {
    fs::create_directories(drivers / Name);
    fs::create_directories(Device);
    fs::create_directory_symlink(drivers / Name, Device / "driver");
  };
  const auto port = [&](const std::string& Name, const fs::path& Device, const char* Driver) {
    fs::create_directories(ClassTty / Name);
    driver(Device, Driver);
    fs::create_directory_symlink(Device, ClassTty / Name / "device");
  };
  // An FTDI adapter: tty -> usb-serial port (latency timer) -> interface -> device.
  const fs::path ftdi = usb / "1-1";
  write(ftdi / "idVendor", "0403");
  write(ftdi / "idProduct", "6001");
  write(ftdi / "serial", "A10K5QXY");
  write(ftdi / "manufacturer", "FTDI");
  write(ftdi / "product", "FT232R USB UART");
  port("ttyUSB0", ftdi / "1-1:1.0" / "ttyUSB0", "ftdi_sio");
  write(ftdi / "1-1:1.0" / "ttyUSB0" / "latency_timer", "16");
  // A CDC ACM device: tty -> interface -> device; no latency timer, no serial number.
  const fs::path acm = usb / "1-2";
  write(acm / "idVendor", "2e8a");
  write(acm / "idProduct", "000a");
  write(acm / "product", "Pico");
  port("ttyACM0", acm / "1-2:1.0", "cdc_acm");
  // A UART that answers, behind the serial core's port and ctrl devices, and a registered
  // ttyS without one.
  const fs::path uart = Root / "sys" / "devices" / "pnp0" / "00:01";
  port("ttyS0", uart / "00:01:0" / "00:01:0.0", "port");
  driver(uart / "00:01:0", "ctrl");
  driver(uart, "serial");
  write(ClassTty / "ttyS0" / "type", "4");
  port("ttyS1", Root / "sys" / "devices" / "platform" / "serial8250" / "tty1", "serial8250");
  write(ClassTty / "ttyS1" / "type", "0");
  // udev's links; one leads to a device that is gone.
  fs::create_directories(ById);
  fs::create_symlink("../../ttyUSB0", ById / "usb-FTDI_FT232R_USB_UART_A10K5QXY-if00-port0");
  fs::create_symlink("../../ttyACM0", ById / "usb-Raspberry_Pi_Pico_E6605838-if00");
  fs::create_symlink("../../ttyUSB7", ById / "usb-gone-if00-port0");
}

TFakeSysfs::~TFakeSysfs() {
  std::error_code ec;
  fs::remove_all(Root, ec);
}

}  // namespace quillon::test
