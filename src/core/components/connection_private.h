// The parts of a connection that the public header does not show.
#pragma once

#include <atomic>
#include <memory>

#include "serial_device.h"
#include "settings_lock.h"
#include "transaction_thread.h"

namespace quillon::detail {

struct TConnectionPrivate {
  TSettingsLock Lock;
  TSerialDevice Device;
  std::unique_ptr<TTransactionThread> Thread;
  // Counts openings, so that a late fatal notification of an earlier session is recognised.
  uint64_t Session = 0;
  // Frame notifications (frame data, captured frames) posted and not yet run or discarded (shared
  // with them: one may outlive the connection, which its own handler may destroy), and those
  // dropped since the opening because too many were.
  std::shared_ptr<std::atomic<int32_t>> PendingFrames = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<uint64_t> DroppedFrames{0};
};

}  // namespace quillon::detail
