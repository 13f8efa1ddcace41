// Modem lines for tests: a pseudo-terminal has none, so the device's seam records what is asked
// of RTS and DTR (with when), answers DSR as the test sets it, and can hold written bytes back
// as a UART stalled by CTS would.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "serial_device.h"

namespace quillon::test {

class TFakeModemLines : public detail::TModemLines {
 public:
  struct TChange {
    char Line;  // 'R' or 'D'
    bool On;
    std::chrono::steady_clock::time_point At;
    bool operator==(const std::pair<char, bool>& Other) const { return Line == Other.first && On == Other.second; }
  };

  void SetRTS(int, bool On) override { Record('R', On); }
  void SetDTR(int, bool On) override { Record('D', On); }
  bool GetDSR(int) override { return Dsr.load(); }
  // Bytes the "driver" still holds: above 0 stands for a line stalled by flow control.
  int32_t OutputPending(int, detail::TOutputReports) override { return Pending.load(); }

  std::optional<bool> Last(char Line) const {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = FLast.find(Line);
    return it == FLast.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::vector<TChange> Changes() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FChanges;
  }

  std::atomic<bool> Dsr{true};
  std::atomic<int32_t> Pending{0};

 private:
  void Record(char Line, bool On) {
    std::lock_guard<std::mutex> lock(FMutex);
    FLast[Line] = On;
    FChanges.push_back({Line, On, std::chrono::steady_clock::now()});
  }
  mutable std::mutex FMutex;
  std::map<char, bool> FLast;
  std::vector<TChange> FChanges;
};

// Installed for the devices created while it lives; the real lines again afterwards.
struct TFakeLinesInstalled {
  TFakeLinesInstalled() { detail::SetModemLinesForTesting(Lines); }
  ~TFakeLinesInstalled() { detail::SetModemLinesForTesting(nullptr); }
  TFakeLinesInstalled(const TFakeLinesInstalled&) = delete;
  TFakeLinesInstalled& operator=(const TFakeLinesInstalled&) = delete;
  std::shared_ptr<TFakeModemLines> Lines = std::make_shared<TFakeModemLines>();
};

}  // namespace quillon::test
