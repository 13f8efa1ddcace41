// The parts of a connection that the public header does not show.
#pragma once

#include <atomic>
#include <memory>

#include "quillon/connection.h"
#include "quillon/events.h"
#include "serial_device.h"
#include "session.h"
#include "transaction_thread.h"

namespace quillon::detail {

struct TConnectionPrivate {
  // Shared with the session of the opening, which may outlive the connection when its worker
  // was abandoned from inside one of its own calls.
  std::shared_ptr<TSerialDevice> Device = std::make_shared<TSerialDevice>();
  std::shared_ptr<TLiveSettings> Live = std::make_shared<TLiveSettings>();
  std::unique_ptr<TTransactionThread> Thread;
  // Counts openings, so that what an earlier session posted is recognised and dropped.
  uint64_t Session = 0;
  // The worker-thread events as assigned when the port opened: the worker calls these copies,
  // so that assigning the public members while open races with nothing.
  TNotifyEvent BeforeFrameSend;
  TNotifyEvent AfterFrameSend;
  TPreprocessIncomingFrameEvent PreprocessIncomingFrame;
  // Frame notifications (frame data, captured frames) posted and not yet run or discarded (shared
  // with them: one may outlive the connection, which its own handler may destroy), and those
  // dropped since the opening because too many were.
  std::shared_ptr<std::atomic<int32_t>> PendingFrames = std::make_shared<std::atomic<int32_t>>(0);
  std::atomic<uint64_t> DroppedFrames{0};
  // Server mode: replies not sent since the opening because they had gone stale.
  std::atomic<uint64_t> StaleReplies{0};
};

}  // namespace quillon::detail

namespace quillon {

struct TModbusConnection::TPrivate : detail::TConnectionPrivate {};

}  // namespace quillon
