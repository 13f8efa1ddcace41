// The parts of a connection that the public header does not show.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/connection.h"
#include "quillon/events.h"
#include "data_image_core.h"
#include "serial_device.h"
#include "session.h"
#include "transaction_thread.h"

namespace quillon::detail {

struct TConnectionPrivate {
  // Settings, as the published properties show them; the timings the worker reads while open
  // are in Live.
  bool FActive = false;
  TBaudRate FBaudRate = br19200;
  TConnectionMode FConnectionMode = cmClient;
  uint32_t FCustomBaudRate = 19200;
  TDataBits FDataBits = db8;
  bool FDTREnabled = true;
  TFlowControl FFlowControl = fcNone;
  bool FHookExistingPort = false;
  std::optional<TPortHandle> FConnectedSocket;  // OpenConnected's, until the opening takes it
  int32_t FInputBufferSize = 1024;
  uint32_t FInterFrameGapLimit = 0xFFFFFFFFu;
  uint32_t FMinimumSilentInterval = 50;
  int32_t FOutputBufferSize = 1024;
  TParityScheme FParity = psEven;
  TSerialPort FPort = "COM1";
  bool FRTSEnabled = true;
  TRS485Mode FRS485Mode = rmOff;
  uint32_t FRS485DelayBeforeSend = 0;
  TRS485Settings FRS485Accepted;  // what the driver accepted at this opening
  uint32_t FSilentInterval = 4;
  TStopBits FStopBits = sb1;
  // Active as a stored description being loaded says, applied by Loaded().
  bool FStreamedActive = false;
  TTransmissionMode FTransmissionMode = tmRTU;
  TFrameCodec FCodec;
  // The registries, in registration order; main thread only.
  std::vector<TModbusClient*> FClientList;
  std::vector<TModbusServer*> FServerList;
  uint32_t FNextUniqueID = 0;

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
  // Why the port is being closed, and why the last opening ended: results of that opening that
  // arrive afterwards are reported abandoned for that reason.
  TAbandonReason ClosingReason = arConnectionClosed;
  uint64_t ClosedSession = 0;
  TAbandonReason ClosedReason = arConnectionClosed;
  // Results the worker posted that the main thread has not handled yet: those a destroyed
  // connection never runs are still reported abandoned. The worker adds, the main thread removes.
  struct TPostedResult {
    std::unique_ptr<TModbusTransaction> Transaction;
    uint64_t Session;
  };
  std::mutex PostedResultsLock;
  std::vector<TPostedResult> PostedResults;
  // Handled transactions kept for the next requests, so that a steady flow allocates nothing;
  // main thread only.
  std::vector<std::unique_ptr<TModbusTransaction>> SpareTransactions;
  static constexpr size_t MaxSpareTransactions = 8;
  // Server mode: replies not sent since the opening because they had gone stale.
  std::atomic<uint64_t> StaleReplies{0};
  // The servers the worker answers for itself (TCoreAccess::UpdateServerRoutes).
  TServerRoutes Routes;
};

}  // namespace quillon::detail

namespace quillon {

struct TModbusConnection::TPrivate : detail::TConnectionPrivate {};

}  // namespace quillon
