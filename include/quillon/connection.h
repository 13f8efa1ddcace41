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
  bool GetActive() const { return FActive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TBaudRate GetBaudRate() const { return FBaudRate; }
  void SetBaudRate(TBaudRate Value);
  TConnectionMode GetConnectionMode() const { return FConnectionMode; }
  void SetConnectionMode(TConnectionMode Value);
  uint32_t GetCustomBaudRate() const { return FCustomBaudRate; }
  void SetCustomBaudRate(uint32_t Value);
  TDataBits GetDataBits() const { return FDataBits; }
  void SetDataBits(TDataBits Value);
  bool GetDTREnabled() const { return FDTREnabled; }
  void SetDTREnabled(bool Value);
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
  uint32_t GetInterFrameGapLimit() const { return FInterFrameGapLimit; }
  void SetInterFrameGapLimit(uint32_t Value);
  TFlowControl GetFlowControl() const { return FFlowControl; }
  void SetFlowControl(TFlowControl Value);
  bool GetHookExistingPort() const { return FHookExistingPort; }
  void SetHookExistingPort(bool Value);
  int32_t GetInputBufferSize() const { return FInputBufferSize; }
  void SetInputBufferSize(int32_t Value);
  TMaxRetries GetMaxRetries() const;
  void SetMaxRetries(TMaxRetries Value);
  int32_t GetOutputBufferSize() const { return FOutputBufferSize; }
  void SetOutputBufferSize(int32_t Value);
  TParityScheme GetParity() const { return FParity; }
  void SetParity(TParityScheme Value);
  const TSerialPort& GetPort() const { return FPort; }
  void SetPortProperty(const TSerialPort& Value);
  uint32_t GetReceiveTimeout() const;
  void SetReceiveTimeout(uint32_t Value);
  uint32_t GetRefetchDelay() const;
  void SetRefetchDelay(uint32_t Value);
  bool GetRTSEnabled() const { return FRTSEnabled; }
  void SetRTSEnabled(bool Value);
  uint32_t GetRTSHoldDelay() const;
  void SetRTSHoldDelay(uint32_t Value);
  uint32_t GetSendTimeout() const;
  void SetSendTimeout(uint32_t Value);
  uint32_t GetSilentInterval() const { return FSilentInterval; }
  void SetSilentInterval(uint32_t Value);
  TStopBits GetStopBits() const { return FStopBits; }
  void SetStopBits(TStopBits Value);
  TThreadPriority GetThreadPriority() const;
  void SetThreadPriority(TThreadPriority Value);
  TTransmissionMode GetTransmissionMode() const { return FTransmissionMode; }
  void SetTransmissionMode(TTransmissionMode Value);
  uint32_t GetTurnaroundDelay() const;
  void SetTurnaroundDelay(uint32_t Value);

  // Public properties.
  uint32_t GetMinimumSilentInterval() const { return FMinimumSilentInterval; }
  void SetMinimumSilentInterval(uint32_t Value);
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
  int32_t GetClientCount() const { return static_cast<int32_t>(FClientList.size()); }
  int32_t GetServerCount() const { return static_cast<int32_t>(FServerList.size()); }
  TModbusClient* GetClients(int32_t Index) const;
  TModbusServer* GetServers(int32_t Index) const;

  // Registries, kept by the clients' and servers' Connection setters.
  void RegisterClient(TModbusClient* Client);
  void RegisterServer(TModbusServer* Server);
  void UnregisterClient(TModbusClient* Client);
  void UnregisterServer(TModbusServer* Server);
  bool IsClientRegistered(const TModbusClient* Client) const;

  // Transactions. GetNextUniqueID belongs to the main thread.
  uint32_t GetNextUniqueID();
  void EnqueueTransaction(std::unique_ptr<TModbusTransaction> Transaction, TModbusClient* AOriginator);
  int32_t CountPendingTransactions(const TModbusClient* Client) const;
  void DiscardPendingTransactions(const TModbusClient* Client);
  void ProcessRemoteTransaction(TModbusTransaction& Transaction);

  void CheckActive() const;
  // Raises while the connection is operational or its port is open, in any component state.
  void CheckInactive() const;
  // Active and neither loading nor designing.
  bool IsOperational() const;

  // Codec, following the transmission and connection modes.
  const TFrameCodec& GetCodec() const { return FCodec; }
  void EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const;
  void EmitHeader(const TModbusServer& Server, TModbusBuffer& Buffer) const;
  void EmitErrorCheck(TModbusBuffer& Buffer) const { FCodec.EmitErrorCheck(Buffer); }
  int32_t EncodeFrame(const TModbusBuffer& Buffer, uint8_t* Dest, int32_t DestCapacity) const {
    return FCodec.EncodeFrame(Buffer, Dest, DestCapacity);
  }
  bool DecodeFrame(const uint8_t* Source, TModbusBuffer& Buffer, int32_t Count) const {
    return FCodec.DecodeFrame(Source, Buffer, Count);
  }
  bool VerifyErrorCheck(TModbusBuffer& Buffer) const { return FCodec.VerifyErrorCheck(Buffer); }
  int32_t GetHeaderSize() const { return FCodec.GetHeaderSize(); }
  int32_t GetErrorCheckSize() const { return FCodec.GetErrorCheckSize(); }
  int32_t GetFrameCapacity() const { return FCodec.GetFrameCapacity(); }
  int32_t GetInterimBufferSize() const { return FCodec.GetInterimBufferSize(); }
  int32_t GetMinimumReplySize() const { return FCodec.GetMinimumReplySize(); }
  int32_t GetMinimumQuerySize() const { return FCodec.GetMinimumQuerySize(); }
  int32_t GetMinimumFrameSize() const { return FCodec.GetMinimumFrameSize(); }

  // Modem lines by hand.
  void ChangeDTR(bool AValue);
  void ChangeRTS(bool AValue);

  // Broadcast writes (address 0, no event).
  uint32_t WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData);
  uint32_t WriteMultipleCoils(uint16_t StartBit, const TBitValues& BitValues, void* UserData);
  uint32_t WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData);
  uint32_t WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData);

  // Events. The two ...Async ones and OnPreprocessIncomingFrame run on the worker thread, the
  // others on the main thread. The worker uses the worker-thread handlers as they were when the
  // port opened: assigning them while open takes effect at the next opening.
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

 private:
  struct TPrivate;
  class TSink;  // the worker's way back: posts and calls onto the main thread

  // In server mode: a frame read but discarded, for the servers' diagnostic counters.
  void CountInvalidFrame();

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
  void HandleTransactionDone(TModbusTransaction& Transaction, uint64_t Session);
  void HandleFrameData(const TFrameData& Data, bool Sent, uint64_t Session);
  void HandleCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode, const TFrameData& CommandData,
                           uint64_t Session);
  void HandleFatalError(std::exception_ptr Error, uint64_t Session);

  uint32_t BroadcastWrite(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields, void* UserData);

  bool FActive = false;
  TBaudRate FBaudRate = br19200;
  std::vector<TModbusClient*> FClientList;
  TConnectionMode FConnectionMode = cmClient;
  uint32_t FCustomBaudRate = 19200;
  TDataBits FDataBits = db8;
  bool FDTREnabled = true;
  TFlowControl FFlowControl = fcNone;
  bool FHookExistingPort = false;
  int32_t FInputBufferSize = 1024;
  uint32_t FInterFrameGapLimit = 0xFFFFFFFFu;
  uint32_t FMinimumSilentInterval = 50;
  uint32_t FNextUniqueID = 0;
  int32_t FOutputBufferSize = 1024;
  TParityScheme FParity = psEven;
  TSerialPort FPort = "COM1";
  bool FRTSEnabled = true;
  std::vector<TModbusServer*> FServerList;
  uint32_t FSilentInterval = 4;
  TStopBits FStopBits = sb1;
  bool FStreamedActive = false;
  TTransmissionMode FTransmissionMode = tmRTU;
  TFrameCodec FCodec;
  // The timings the worker reads while open live there too.
  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
