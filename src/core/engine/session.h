// One opening of a connection, as its worker sees it: what is fixed while the port is open, the
// timings the application may change meanwhile, the port itself, and the way back to the main
// thread. Made by the connection when it opens; the worker holds it until it ends, and touches
// nothing else of the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "frame_judge.h"
#include "quillon/codec.h"
#include "quillon/transaction.h"
#include "quillon/types.h"
#include "serial_device.h"

namespace quillon::detail {

// Settings that may change while the port is open. The main thread stores, the worker loads;
// each value stands alone, so plain atomics need no lock. Times in milliseconds.
struct TLiveSettings {
  std::atomic<uint32_t> ReceiveTimeout{1000};
  std::atomic<uint32_t> SendTimeout{1000};
  std::atomic<uint32_t> RealSilentInterval{50};
  std::atomic<uint32_t> RefetchDelay{0};
  std::atomic<uint32_t> RTSHoldDelay{0};
  std::atomic<uint32_t> TurnaroundDelay{100};
  std::atomic<TMaxRetries> MaxRetries{1};
  std::atomic<bool> EchoQueryBeforeReply{false};
  std::atomic<bool> EarlyFrameCompletion{false};
  std::atomic<TThreadPriority> Priority{tpNormal};
};

// The worker's way back to the main thread. Posts and reports return at once; ServeRequest
// waits until the main thread has run it. Implemented by the connection, which drops whatever
// an earlier opening posted.
class TSessionSink {
 public:
  virtual ~TSessionSink() = default;
  // OnFrameSend / OnFrameReceive, when assigned.
  virtual void PostFrame(const uint8_t* Data, int32_t Count, bool Sent) = 0;
  // A client's transaction is done: its outcome goes to its client.
  virtual void PostResult(std::unique_ptr<TModbusTransaction> Transaction) = 0;
  // Monitor mode: a frame heard on the line.
  virtual void PostCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const uint8_t* Data, int32_t Count) = 0;
  // The loop ended on an error: the connection reports it and closes.
  virtual void PostFatalError(std::exception_ptr Error) = 0;
  // Server mode: the servers build the reply to Transaction's query.
  virtual void ServeRequest(TModbusTransaction& Transaction) = 0;
  // Server mode, on the worker: true when the request was dealt with here, from a server's data
  // image (or as one for no server at all); false when the main thread must serve it.
  virtual bool ServeOnWorker(TModbusTransaction& Transaction, const TFrameCodec& Codec) = 0;
  // A frame read but not valid; Counted: the servers count it as a bus error.
  virtual void ReportInvalidFrame(bool Counted) = 0;
  // Another program had changed the port's line settings; they were applied again.
  virtual void PostPortSettingsRestored() = 0;
  // Server mode: a reply was built but not sent, as it had gone stale (see StaleReplyTimeouts).
  virtual void ReportStaleReply() = 0;
};

// A server's reply goes stale, and is not sent, when newer bytes have come in on the line since
// its request (the master has moved on or repeated itself), or when building it took longer than
// this many receive timeouts (no master still waits for it). No age limit when the receive
// time-out is 0.
constexpr uint32_t StaleReplyTimeouts = 3;

// The application's worker-thread events, as they were when the port opened.
struct TSessionHooks {
  std::function<void()> BeforeFrameSend;
  std::function<void()> AfterFrameSend;
  std::function<void(uint8_t* Buffer, int32_t Capacity, int32_t& DataSize)> PreprocessIncomingFrame;
};

// What is fixed for one opening.
struct TSessionSettings {
  TConnectionMode ConnectionMode = cmClient;
  TTransmissionMode TransmissionMode = tmRTU;
  TFlowControl FlowControl = fcNone;
  // Identifies the connection's items in the main-thread queue.
  const void* Owner = nullptr;
};

class TSession {
 public:
  TSession(const TSessionSettings& Settings, std::shared_ptr<TSerialDevice> Device,
           std::shared_ptr<const TLiveSettings> Live, TSessionHooks Hooks, std::unique_ptr<TSessionSink> Sink);
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  const TSessionSettings& Settings() const { return FSettings; }
  const TFrameCodec& Codec() const { return FCodec; }
  const TLiveSettings& Live() const { return *FLive; }
  TSessionSink& Sink() { return *FSink; }
  TSerialDevice& Device() { return *FDevice; }

  // Reads one frame (Judge: what a whole frame looks like, consulted under early completion
  // only), passed through the preprocessing event and clamped to Capacity. A read that ends
  // with nothing also restores line settings another program changed, and reports it.
  int32_t ReadFrame(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge);
  // Keeps the inter-frame gap (input heard meanwhile, and pending input, is discarded), toggles
  // RTS around the frame when asked, raises the send events. Returns once the driver holds none
  // of the bytes, when the last one leaves (the device's SentUntil) if something must follow
  // it: the after-send event, RTS release, an echo to read. A short write raises.
  // SilenceAwaited: AwaitSilence has just been called, with nothing read since.
  void WriteFrame(const uint8_t* Buffer, int32_t Count, bool SilenceAwaited = false);
  // Waits out the inter-frame gap as WriteFrame does; true when input was heard and discarded.
  bool AwaitSilence();
  // Sleeps up to Ms, less when the connection is closing.
  void Sleep(uint32_t Ms);
  // Sleeps until Ms after the last byte written has left, less when the connection is closing.
  void SleepAfterSent(uint32_t Ms);

 private:
  const TSessionSettings FSettings;
  const TFrameCodec FCodec;
  const std::shared_ptr<TSerialDevice> FDevice;
  const std::shared_ptr<const TLiveSettings> FLive;
  const TSessionHooks FHooks;
  const std::unique_ptr<TSessionSink> FSink;
};

}  // namespace quillon::detail
