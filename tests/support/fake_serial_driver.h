// The driver's RS-485 and low-latency requests for tests: a pseudo-terminal refuses them, so
// this records each structure asked for and answers as a driver would that takes them, or
// clamps the delays, or refuses.
#pragma once

#include <linux/serial.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "serial_driver.h"

namespace quillon::test {

class TFakeSerialDriver : public detail::TSerialDriver {
 public:
  void GetRS485(int, serial_rs485& Config) override {
    std::lock_guard<std::mutex> lock(FMutex);
    Config = Held;
  }
  void SetRS485(int, serial_rs485& Config) override {
    std::lock_guard<std::mutex> lock(FMutex);
    if (RefuseWith) throw std::system_error(RefuseWith, std::generic_category(), "TIOCSRS485");
    Sent.push_back(Config);
    if (Config.flags & SER_RS485_ENABLED) {
      Config.delay_rts_before_send = std::min(Config.delay_rts_before_send, MaxDelay);
      Config.delay_rts_after_send = std::min(Config.delay_rts_after_send, MaxDelay);
    }
    Held = Config;
  }
  std::optional<bool> GetLowLatency(int) override {
    std::lock_guard<std::mutex> lock(FMutex);
    return LowLatency;
  }
  bool SetLowLatency(int, bool On) override {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!LowLatency) return false;
    LowLatency = On;
    LowLatencyChanges.push_back(On);
    return true;
  }

  // Set up before use, read after.
  serial_rs485 Held{};  // what the driver holds: its own settings before the opening
  uint32_t MaxDelay = 100;  // the serial core's limit
  int RefuseWith = 0;
  std::optional<bool> LowLatency;  // nullopt: the driver has no such flag
  std::vector<serial_rs485> Sent;
  std::vector<bool> LowLatencyChanges;

 private:
  std::mutex FMutex;
};

// Installed for the devices created while it lives; the real driver again afterwards.
struct TFakeDriverInstalled {
  TFakeDriverInstalled() { detail::SetSerialDriverForTesting(Driver); }
  ~TFakeDriverInstalled() { detail::SetSerialDriverForTesting(nullptr); }
  TFakeDriverInstalled(const TFakeDriverInstalled&) = delete;
  TFakeDriverInstalled& operator=(const TFakeDriverInstalled&) = delete;
  std::shared_ptr<TFakeSerialDriver> Driver = std::make_shared<TFakeSerialDriver>();
};

}  // namespace quillon::test
