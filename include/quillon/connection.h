// TModbusConnection: one serial line, its settings, its worker thread and the registry of
// the clients and servers bound to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/codec.h"
#include "quillon/component.h"
#include "quillon/events.h"
#include "quillon/export.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon {

class TModbusClient;
class TModbusServer;

class QUILLON_API TModbusConnection : public TComponent {
 public:
  explicit TModbusConnection(TComponent* AOwner);
  ~TModbusConnection() override;

  // Published properties. "Inactive only" ones raise when changed while the connection is active
  // or its port is open; line settings and timeouts take effect on an open port at once.
  bool GetActive() const;
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // Opens as Open does, on a socket the application has connected (for instance without
  // waiting) to the serial device server that Port names (tcp://HOST:PORT), in place of Open's
  // own connect. The connection owns Socket from this call on: it closes it with the port, and
  // at once when it does not open on it (already active, a failure, a socket that is not a
  // connected TCP one: "Could not open serial port: <port>: not a connected TCP socket").
  void OpenConnected(TPortHandle Socket);

  TBaudRate GetBaudRate() const;
  void SetBaudRate(TBaudRate Value);
  TConnectionMode GetConnectionMode() const;
  void SetConnectionMode(TConnectionMode Value);
  uint32_t GetCustomBaudRate() const;
  void SetCustomBaudRate(uint32_t Value);
  TDataBits GetDataBits() const;
  void SetDataBits(TDataBits Value);
  bool GetDTREnabled() const;
  void SetDTREnabled(bool Value);
  // Client mode: the query's echo (a half-duplex converter) is read and dropped before the reply.
  bool GetEchoQueryBeforeReply() const;
  void SetEchoQueryBeforeReply(bool Value);
  // Beyond the classic framing, off by default: a read ends as soon as its bytes form a whole
  // frame (its length known from the command code, RTU CRC correct; ASCII at CR LF) instead of
  // after the silent interval, and silence does not cut a frame that is under way short unless
  // the rest stays away for a grace period longer. Commands without a length rule, and garbage,
  // still end on silence. Takes effect on the next read, also while active.
  bool GetEarlyFrameCompletion() const;
  void SetEarlyFrameCompletion(bool Value);
  // RTU: the silence kept on the line before every transmission (a query, a retry, a reply),
  // after the last byte received or sent: 3.5 character times, 1750 microseconds above 19200
  // bit/s. This limit, in microseconds, may shorten it (0: none) on a point-to-point link whose
  // peer does not frame by silence; by default the gap is kept in full. ASCII needs no gap.
  uint32_t GetInterFrameGapLimit() const;
  void SetInterFrameGapLimit(uint32_t Value);
  TFlowControl GetFlowControl() const;
  void SetFlowControl(TFlowControl Value);
  bool GetHookExistingPort() const;
  void SetHookExistingPort(bool Value);
  int32_t GetInputBufferSize() const;
  void SetInputBufferSize(int32_t Value);
  TMaxRetries GetMaxRetries() const;
  void SetMaxRetries(TMaxRetries Value);
  int32_t GetOutputBufferSize() const;
  void SetOutputBufferSize(int32_t Value);
  TParityScheme GetParity() const;
  void SetParity(TParityScheme Value);
  const TSerialPort& GetPort() const;
  void SetPortProperty(const TSerialPort& Value);
  // Milliseconds (default 1000) a client's read of a reply may last, counted from the moment
  // the query has left the port.
  uint32_t GetReceiveTimeout() const;
  void SetReceiveTimeout(uint32_t Value);
  // Milliseconds (default 0) a client pauses after each attempt of a transaction, before the
  // next attempt or request.
  uint32_t GetRefetchDelay() const;
  void SetRefetchDelay(uint32_t Value);
  bool GetRTSEnabled() const;
  void SetRTSEnabled(bool Value);
  // Milliseconds (default 0) that RTS stays raised after the last byte has left, with
  // fcRtsToggle; in RS-485 mode the driver's delay after send (taken at the opening).
  uint32_t GetRTSHoldDelay() const;
  void SetRTSHoldDelay(uint32_t Value);
  // Inactive only. RS-485 direction control by the operating system (default rmOff): the
  // driver switches RTS at the last stop bit, with RS485DelayBeforeSend and RTSHoldDelay as its
  // delays; RTS is then the driver's alone (RTSEnabled, ChangeRTS and toggling do not apply, and
  // fcRtsCts cannot be combined with it). A driver that refuses fails the opening with
  // EQuillonError "Could not open serial port: <port>: RS-485 mode refused: <reason>"; closing
  // gives the driver back its earlier settings. Linux only: elsewhere the opening fails so.
  TRS485Mode GetRS485Mode() const;
  void SetRS485Mode(TRS485Mode Value);
  // Milliseconds (default 0) the driver keeps RTS switched before the first bit, in RS-485 mode.
  uint32_t GetRS485DelayBeforeSend() const;
  void SetRS485DelayBeforeSend(uint32_t Value);
  // What the driver accepted at this opening (it may shorten the delays); rmOff while closed
  // or when RS485Mode is rmOff.
  TRS485Settings GetRS485Accepted() const;
  // Milliseconds (default 1000) a frame may take to leave the port (with fcDtrDsr: including
  // the wait for DSR); a send that takes longer fails.
  uint32_t GetSendTimeout() const;
  void SetSendTimeout(uint32_t Value);
  // The silence that ends a frame being read (default 4). RTU: in character times at the line's
  // settings; ASCII: in milliseconds. RealSilentInterval gives the result in milliseconds.
  // std::overflow_error when the RTU length in bit times passes 32 bits.
  uint32_t GetSilentInterval() const;
  void SetSilentInterval(uint32_t Value);
  TStopBits GetStopBits() const;
  void SetStopBits(TStopBits Value);
  TThreadPriority GetThreadPriority() const;
  void SetThreadPriority(TThreadPriority Value);
  TTransmissionMode GetTransmissionMode() const;
  void SetTransmissionMode(TTransmissionMode Value);
  // Milliseconds (default 100) a client waits after a broadcast, which gets no reply, before
  // the next transmission.
  uint32_t GetTurnaroundDelay() const;
  void SetTurnaroundDelay(uint32_t Value);

  // Public properties.
  // Milliseconds (default 50): the real silent interval is never shorter.
  uint32_t GetMinimumSilentInterval() const;
  void SetMinimumSilentInterval(uint32_t Value);
  // Milliseconds: SilentInterval converted (RTU: rounded up) and at least
  // MinimumSilentInterval.
  uint32_t GetRealSilentInterval() const;
  // The gap kept, in microseconds, from the line settings and InterFrameGapLimit.
  uint32_t GetRealInterFrameGap() const;
  // Frame notifications (OnFrameSend, OnFrameReceive, OnInspectCapturedFrame) a connection may
  // have waiting for the main thread; past that, new ones are dropped and counted, so that a
  // main thread that cannot keep up with the line never lets memory grow without bound.
  static constexpr int32_t MaxPendingFrames = 4096;
  // Dropped since the last opening; any thread.
  uint64_t GetDroppedFrameCount() const;
  // Server mode: replies built but not sent since the last opening, because newer bytes had come
  // in on the line since their request (the master moved on), or because building them took
  // longer than three receive timeouts (none when ReceiveTimeout is 0). Any thread.
  uint64_t GetStaleReplyCount() const;
  // Requests a connection holds queued for its line; one more fails at the call.
  static constexpr int32_t MaxQueuedTransactions = 1024;
  int32_t GetClientCount() const;
  int32_t GetServerCount() const;
  TModbusClient* GetClients(int32_t Index) const;
  TModbusServer* GetServers(int32_t Index) const;

  // Requests queued for the line and not yet under way: all of them, or those for Client's
  // server address (whichever client queued them). 0 while not operational.
  int32_t CountPendingTransactions(const TModbusClient* Client = nullptr) const;
  // Client mode, operational: frees every queued request unrun; nobody is told of them.
  void DiscardPendingTransactions();

  // EQuillonError unless the connection is active and neither loading nor designing.
  void CheckActive() const;
  // Raises while the connection is operational or its port is open, in any component state.
  void CheckInactive() const;
  // Active and neither loading nor designing.
  bool IsOperational() const;

  // The codec of the transmission and connection modes (fixed while active).
  const TFrameCodec& GetCodec() const;

  // Modem lines by hand.
  void ChangeDTR(bool AValue);
  void ChangeRTS(bool AValue);

  // Broadcast writes (address 0, no event).
  uint32_t WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData);
  uint32_t WriteMultipleCoils(uint16_t StartBit, const TBitValues& BitValues, void* UserData);
  uint32_t WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData);
  uint32_t WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData);

  // Events. OnBeforeFrameSendAsync, OnAfterFrameSendAsync and OnPreprocessIncomingFrame run
  // on the worker thread, all others on the main thread. The worker uses its handlers as they
  // were when the port opened: assigning them while open takes effect at the next opening.
  TNotifyEvent OnAfterClose;
  TNotifyEvent OnAfterOpen;
  TNotifyEvent OnBeforeClose;
  TNotifyEvent OnBeforeOpen;
  TNotifyEvent OnBeforeFrameSendAsync;
  TNotifyEvent OnAfterFrameSendAsync;
  TWatchedEvent<TFrameDataEvent> OnFrameSend;
  TWatchedEvent<TFrameDataEvent> OnFrameReceive;
  TPreprocessIncomingFrameEvent OnPreprocessIncomingFrame;
  TNotifyEvent OnInvalidFrameDiscard;
  TInspectCapturedFrameEvent OnInspectCapturedFrame;
  TFatalThreadExceptionEvent OnFatalThreadException;
  TGetHookedPortHandleEvent OnGetHookedPortHandle;
  // Another program (a getty, a modem manager, `stty`) had changed the open port's line
  // settings; the worker noticed on an idle read, applied them again and dropped the input
  // received meanwhile. Worth a line in a log: frames may have been lost. Not raised for a
  // client waiting for work, which notices at its next reply time-out.
  TNotifyEvent OnPortSettingsRestored;

 protected:
  void Loaded() override;
  void DesigningChanged() override;
  void LoadingChanged() override;
  void WriteProperties(TStoredProperties& Properties) const override;
  bool ReadProperty(const std::string& Name, const std::string& Value) override;

  virtual void DoAfterClose();
  virtual void DoAfterFrameSendAsync();
  virtual void DoAfterOpen();
  virtual void DoBeforeClose();
  virtual void DoBeforeFrameSendAsync();
  virtual void DoBeforeOpen();
  virtual void DoFatalThreadException(const std::exception& E);
  virtual void DoFrameReceive(const TFrameData& Data);
  virtual void DoFrameSend(const TFrameData& Data);
  virtual TPortHandle DoGetHookedPortHandle();
  virtual void DoInspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const TFrameData& CommandData);
  virtual void DoInvalidFrameDiscard();
  virtual void DoPreprocessIncomingFrame(uint8_t* Buffer, int32_t Capacity, int32_t& DataSize);
  virtual void DoPortSettingsRestored();

 private:
  struct TPrivate;
  class TSink;  // the worker's way back: posts and calls onto the main thread
  friend class TCoreAccess;

  void OpenPort();
  void ClosePort();
  // The worker runs or the port is open.
  bool IsPortOpen() const;
  // Closes the port with its events, leaving Active as it is, when the component enters a state
  // in which no port may be open.
  void ClosePortForState();
  void UpdateTimeouts();
  void UpdateDeviceControlBlock();
  void UpdateRealSilentInterval();
  void ApplyLineSettingChange();
  bool ShouldReapply() const;

  // Main-thread handlers of the worker's notifications. Session: the opening the worker belongs
  // to; what an earlier session posted is not delivered to a later one.
  void HandleTransactionDone(const TModbusTransaction* Transaction);
  void HandleFrameData(const TFrameData& Data, bool Sent, uint64_t Session);
  void HandleCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const TFrameData& CommandData,
                           uint64_t Session);
  void HandleFatalError(std::exception_ptr Error, uint64_t Session);
  // A client's request that will never complete: its client hears of it if it asked to.
  void ReportAbandoned(const TModbusTransaction& Transaction, TAbandonReason Reason);

  uint32_t BroadcastWrite(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields, void* UserData);

  // Settings, registries and the worker's state.
  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
