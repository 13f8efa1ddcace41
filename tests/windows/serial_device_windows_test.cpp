// The Win32 serial device on a COM port that loops back what is written (a pseudo-terminal
// whose far end is `cat`, set up by scripts/test-windows.sh and named in QUILLON_LOOPBACK_PORT).
// Skipped without one.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "quillon/messages.h"
#include "quillon/serial_ports.h"
#include "serial_device.h"
#include "thread_priority.h"

namespace quillon {
namespace {

using detail::TLineSettings;
using detail::TPortTimeouts;
using detail::TSerialDevice;

std::string LoopbackPortName() {
  const char* port = std::getenv("QUILLON_LOOPBACK_PORT");
  return port ? port : "";
}

class LoopbackPort : public ::testing::Test {
 protected:
  void SetUp() override {
    Port = LoopbackPortName();
    if (Port.empty()) GTEST_SKIP() << "no loopback COM port (QUILLON_LOOPBACK_PORT): run scripts/test-windows.sh";
    Device.Open(Port);
    TLineSettings settings;
    settings.BaudRate = 19200;
    settings.Parity = psNone;  // Wine keeps no parity on a pseudo-terminal
    Device.Configure(settings);
    Device.SetTimeouts({20, 500, 1000, 0});
    Device.Purge(true, true);
  }

  std::string Port;
  TSerialDevice Device;
};

TEST_F(LoopbackPort, IsListed) {
  const auto ports = EnumSerialPorts();
  EXPECT_NE(std::find(ports.begin(), ports.end(), Port), ports.end());
}

TEST_F(LoopbackPort, WrittenBytesComeBackInOneRead) {
  const std::vector<uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x05, 0x85, 0xC9};
  ASSERT_EQ(Device.Write(frame.data(), static_cast<int32_t>(frame.size())), 8);
  std::vector<uint8_t> got(256);
  const int32_t n = Device.Read(got.data(), static_cast<int32_t>(got.size()));
  got.resize(static_cast<size_t>(std::max(n, 0)));
  EXPECT_EQ(got, frame);
}

// Wine ends such a read with ERROR_TIMEOUT, Windows with success and 0 bytes: both are "nothing".
TEST_F(LoopbackPort, ReadWithNothingToReadEndsWithNoBytes) {
  uint8_t buffer[16];
  Device.SetTimeouts({20, 50, 1000, 0});
  EXPECT_EQ(Device.Read(buffer, sizeof buffer), 0);
}

TEST_F(LoopbackPort, CancelEndsAReadWithoutTimeLimit) {
  Device.SetTimeouts({20, 0, 1000, 0});
  auto reader = std::async(std::launch::async, [this] {
    uint8_t buffer[16];
    return Device.Read(buffer, sizeof buffer);
  });
  Device.Cancel();
  EXPECT_EQ(reader.get(), 0);
  Device.ResetCancel();
}

// Wine has no modem lines on a pseudo-terminal (error 50): reported as a port without them,
// never as a crash; a real port simply switches them.
TEST_F(LoopbackPort, ModemLinesWorkOrAreReportedMissing) {
  for (const bool on : {true, false}) {
    try {
      Device.SetRTS(on);
      Device.SetDTR(on);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::inappropriate_io_control_operation) << e.what();
    }
  }
  TLineSettings toggle;
  toggle.Parity = psNone;
  toggle.FlowControl = fcRtsToggle;
  try {
    Device.Configure(toggle);
  } catch (const EQuillonError& e) {
    EXPECT_NE(std::string(e.what()).find("RTS toggling needs a port with modem lines"), std::string::npos) << e.what();
  }
}

// The application's own handle: used as it is, and still the application's after closing.
TEST(SerialDeviceWindows, HookedHandleIsUsedAndLeftOpen) {
  const std::string port = LoopbackPortName();
  if (port.empty()) GTEST_SKIP() << "no loopback COM port (QUILLON_LOOPBACK_PORT): run scripts/test-windows.sh";
  const std::wstring path = L"\\\\.\\" + std::wstring(port.begin(), port.end());
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    TSerialDevice device;
    device.Hook(reinterpret_cast<TPortHandle>(handle));
    EXPECT_TRUE(device.IsHooked());
    TLineSettings settings;
    settings.Parity = psNone;
    device.Configure(settings);
    device.SetTimeouts({20, 500, 1000, 0});
    device.Purge(true, true);
    const uint8_t bytes[] = {0x11, 0x22, 0x33};
    ASSERT_EQ(device.Write(bytes, 3), 3);
    uint8_t got[8] = {};
    EXPECT_EQ(device.Read(got, sizeof got), 3);
    EXPECT_EQ(got[2], 0x33);
    device.Close();
    EXPECT_FALSE(device.IsOpen());
  }
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(handle, &flags)) << "closing the device closed the application's handle";
  EXPECT_TRUE(::CloseHandle(handle));
}

TEST(ThreadPriorityWindows, LevelsMapToTheWindowsOnes) {
  const uint64_t self = detail::CurrentThreadId();
  detail::SetThreadPriorityOf(self, tpLower);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
  detail::SetThreadPriorityOf(self, tpNormal);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

TEST(SerialDeviceWindows, PortNamesBecomeDevicePaths) {
  EXPECT_EQ(detail::DevicePath("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(detail::DevicePath("COM10"), "\\\\.\\COM10");
  EXPECT_EQ(detail::DevicePath("\\\\.\\COM7"), "\\\\.\\COM7");
}

TEST(SerialDeviceWindows, HookingNoPortIsRefused) {
  TSerialDevice device;
  EXPECT_THROW(device.Hook(NoPortHandle), EQuillonError);
  EXPECT_FALSE(device.IsOpen());
}

}  // namespace
}  // namespace quillon
