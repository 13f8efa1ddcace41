// TModbusClient: the Modbus master. Requests return a transaction identifier at once; the
// outcome arrives later as an event on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillon/component.h"
#include "quillon/connection.h"
#include "quillon/events.h"
#include "quillon/export.h"
#include "quillon/messages.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon {

class TModbusFileRecordList;

// Diagnostic actions of command 0x08, in the order of their sub-function table.
enum TDiagnosticAction : int {
  daReturnQueryData,
  daRestartCommsOption,
  daRestartCommsOptionAndClearEventLog,
  daReturnDiagnosticRegister,
  daForceListenOnlyMode,
  daClearCountersAndDiagnosticRegister,
  daReturnBusMessageCount,
  daReturnBusCommErrorCount,
  daReturnBusExceptionErrorCount,
  daReturnServerMessageCount,
  daReturnServerNoReplyCount,
  daReturnServerNegativeAcknowledgeCount,
  daReturnServerBusyCount,
  daReturnBusCharacterOverrunCount,
  daClearOverrunCounterAndFlag,
};

// Packed-bit encoding shared by client and server: element i is bit (i mod 8) of byte (i div 8).
// ceil(BitCount / 8); 0 for no bits.
QUILLON_API int32_t PackedBitsByteCount(int32_t BitCount);
// Writes the packed bytes at the cursor (the unused high bits of the last byte are 0).
QUILLON_API void PackBits(TModbusBuffer& Buffer, const TBitValues& Values);
// Unpacks Count bits at the cursor into Values (resized to Count, cleared first), moving the
// cursor past each byte read. On a buffer error the bits unpacked so far stay in Values.
QUILLON_API void UnpackBits(TModbusBuffer& Buffer, int32_t Count, TBitValues& Values);

// Limits of the bit and register commands: what fits a 253-byte PDU.
inline constexpr int32_t MaxReadBitCount = 2008;
inline constexpr int32_t MaxWriteBitCount = 1976;
inline constexpr int32_t MaxReadRegisterCount = 125;
inline constexpr int32_t MaxWriteRegisterCount = 123;
inline constexpr int32_t MaxReadWriteRegisterWriteCount = 121;
inline constexpr int32_t MaxCustomRequestDataSize = 252;

// Argument checks of the client's requests and the connection's broadcast writes, for a
// program that checks its input before queueing: the count must be 1 to Limit, and
// Start + Count - 1 must not pass 65535. EQuillonError otherwise.
QUILLON_API void CheckDiscreteRange(uint16_t Start, size_t Count, int32_t Limit);
QUILLON_API void CheckRegisterRange(uint16_t Start, size_t Count, int32_t Limit);

class QUILLON_API TModbusClient : public TComponent {
 public:
  explicit TModbusClient(TComponent* AOwner);
  ~TModbusClient() override;

  TModbusConnection* GetConnection() const;
  void SetConnection(TModbusConnection* Value);
  uint8_t GetServerAddress() const;
  void SetServerAddress(uint8_t Value);
  // Unique to this client within the process, unlike its address, which a later one may reuse.
  uint64_t GetSerial() const;
  int32_t GetMaxConsecutiveTimeouts() const;
  void SetMaxConsecutiveTimeouts(int32_t Value);
  uint32_t GetConsecutiveTimeoutCount() const;
  // Off by default: requests that will never complete (discarded, or queued or under way when the
  // connection closed or lost its line) are freed without a word. On: each of them raises
  // OnTransactionAbandoned once, on the main thread, after the call that caused it has returned;
  // never for a client that is being destroyed, and never for a broadcast. (A request already
  // under way when its client moves to another connection completes on the old one unseen.)
  bool GetReportAbandonedTransactions() const;
  void SetReportAbandonedTransactions(bool Value);

  void CheckConnected() const;
  void CheckDisconnected() const;
  void ClearConsecutiveTimeoutCounter();

  // Bits
  uint32_t ReadCoils(uint16_t StartBit, uint16_t BitCount, void* UserData = nullptr);
  uint32_t ReadDiscreteInputs(uint16_t StartBit, uint16_t BitCount, void* UserData = nullptr);
  uint32_t WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData = nullptr);
  uint32_t WriteMultipleCoils(uint16_t StartBit, const TBitValues& BitValues, void* UserData = nullptr);
  // Registers
  uint32_t ReadHoldingRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData = nullptr);
  uint32_t ReadInputRegisters(uint16_t StartReg, uint16_t RegCount, void* UserData = nullptr);
  uint32_t WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData = nullptr);
  uint32_t WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData = nullptr);
  uint32_t MaskWriteSingleRegister(uint16_t RegAddr, uint16_t AndMask, uint16_t OrMask, void* UserData = nullptr);
  uint32_t ReadWriteMultipleRegisters(uint16_t StartRegToRead, uint16_t RegCountToRead, uint16_t StartRegToWrite,
                                      const TRegValues& RegValuesToWrite, void* UserData = nullptr);
  // Diagnostics and identification
  uint32_t ReadExceptionStatus(void* UserData = nullptr);
  uint32_t Diagnostics(TDiagnosticAction Action, void* UserData = nullptr);
  uint32_t ReportServerID(void* UserData = nullptr);
  // Read Device Identification (0x2B / 0x0E) from ObjectID on (stream access) or of that one
  // object (diaIndividual). Each reply is its own transaction: when OnDeviceIdentificationRead
  // says more follows, ask again from the NextObjectID it gives.
  uint32_t ReadDeviceIdentification(TDeviceIdAccess Access, uint8_t ObjectID = 0, void* UserData = nullptr);
  // File records
  uint32_t ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
  uint32_t WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData = nullptr);
  // Any command code; the reply is handed over unparsed.
  uint32_t InitCustomTransaction(uint8_t Command, const std::vector<uint8_t>& RequestData, bool PromiscuousMode,
                                 void* UserData = nullptr);

  // The text of an exception code, as OnTranslateExceptionCode may change it.
  std::string ExceptionCodeToStr(uint8_t ExceptionCode);

  TMultipleBitsAccessEvent OnCoilsRead;
  TModbusClientNotifyEvent OnConsecutiveTimeoutLimitExceed;
  TCustomTransactionCompleteEvent OnCustomTransactionComplete;
  TDeviceIdentificationReadEvent OnDeviceIdentificationRead;
  TDiagnosticsEvent OnDiagnostics;
  TMultipleBitsAccessEvent OnDiscreteInputsRead;
  TExceptionStatusReadEvent OnExceptionStatusRead;
  TFileRecordAccessEvent OnFileRecordRead;
  TFileRecordAccessEvent OnFileRecordWrite;
  TMultipleRegistersAccessEvent OnHoldingRegistersRead;
  TMultipleRegistersAccessEvent OnInputRegistersRead;
  TMultipleBitsAccessEvent OnMultipleCoilsWrite;
  TMultipleRegistersReadWriteEvent OnMultipleRegistersReadWrite;
  TMultipleRegistersAccessEvent OnMultipleRegistersWrite;
  TServerIdentificationReportEvent OnServerIdentificationReport;
  TSingleCoilWriteEvent OnSingleCoilWrite;
  TSingleRegisterMaskWriteEvent OnSingleRegisterMaskWrite;
  TSingleRegisterWriteEvent OnSingleRegisterWrite;
  TTransactionAbandonedEvent OnTransactionAbandoned;
  TTransactionProcessedEvent OnTransactionProcessed;
  TTranslateExceptionCodeEvent OnTranslateExceptionCode;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void WriteProperties(TStoredProperties& Properties) const override;
  bool ReadProperty(const std::string& Name, const std::string& Value) override;

  virtual void DoCoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                           const TBitValues& BitValues);
  virtual void DoConsecutiveTimeoutLimitExceed();
  virtual void DoCustomTransactionComplete(TModbusTransaction& Transaction, uint8_t Command);
  virtual void DoDeviceIdentificationRead(const TTransactionInfo& Info, TDeviceIdAccess Access,
                                          uint8_t ConformityLevel, bool MoreFollows, uint8_t NextObjectID,
                                          const TDeviceIdentificationObjects& Objects);
  virtual void DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, uint16_t Result);
  virtual void DoDiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                    const TBitValues& BitValues);
  virtual void DoExceptionStatusRead(const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues);
  virtual void DoFileRecordRead(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList);
  virtual void DoFileRecordWrite(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList);
  virtual void DoHoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                      const TRegValues& RegValues);
  virtual void DoInputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                    const TRegValues& RegValues);
  virtual void DoMultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                    const TBitValues& BitValues);
  virtual void DoMultipleRegistersReadWrite(const TTransactionInfo& Info, uint16_t StartRegToRead,
                                            uint16_t RegCountToRead, const TRegValues& RegValuesToRead,
                                            uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                            const TRegValues& RegValuesToWrite);
  virtual void DoMultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                        const TRegValues& RegValues);
  virtual void DoServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                            const TServerIdentificationData& Data);
  virtual void DoSingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue);
  virtual void DoSingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t AndMask,
                                         uint16_t OrMask);
  virtual void DoSingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t RegValue);
  virtual void DoTransactionAbandoned(const TTransactionInfo& Info, uint8_t Command, TAbandonReason Reason);
  virtual void DoTransactionProcessed(const TTransactionInfo& Info, uint8_t Command, bool Custom);
  virtual void DoTranslateExceptionCode(uint8_t ExceptionCode, std::string& Description);

 private:
  struct TPrivate;
  friend class TCoreAccess;

  // Completion, on the main thread: parses the reply and raises the command's event.
  void DoneTransaction(TModbusTransaction& Transaction);
  // A request of this client that will never complete: reported when ReportAbandonedTransactions is on.
  void AbandonTransaction(const TModbusTransaction& Transaction, TAbandonReason Reason);
  // Request initiation: checks already made; builds header, Fields, error check; enqueues.
  uint32_t InitTransaction(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields, void* UserData,
                           bool Custom = false, bool Promiscuous = false);
  void AccountTimeouts(const TTransactionInfo& Info);
  // A normal reply's frame without its error check, in a buffer of its own that ends where the
  // data ends, cursor on the first data byte (position 2). A field read past the data then
  // raises a buffer error instead of yielding error-check bytes. Use inside ReadReplyChecked.
  TModbusBuffer* GetReplyData(const TModbusTransaction& T) const;
  uint32_t ReadBits(uint8_t Command, uint16_t StartBit, uint16_t BitCount, void* UserData);
  uint32_t ReadRegisters(uint8_t Command, uint16_t StartReg, uint16_t RegCount, void* UserData);

  // Reply parsers, one per command family; each fires its command's event.
  void ParseBitsRead(TModbusTransaction& T, uint8_t Command);
  void ParseSingleCoilWrite(TModbusTransaction& T);
  void ParseMultipleCoilsWrite(TModbusTransaction& T);
  void ParseRegistersRead(TModbusTransaction& T, uint8_t Command);
  void ParseSingleRegisterWrite(TModbusTransaction& T);
  void ParseMultipleRegistersWrite(TModbusTransaction& T);
  void ParseMaskWrite(TModbusTransaction& T);
  void ParseReadWriteRegisters(TModbusTransaction& T);
  void ParseExceptionStatus(TModbusTransaction& T);
  void ParseDiagnostics(TModbusTransaction& T);
  void ParseServerID(TModbusTransaction& T);
  void ParseDeviceIdentification(TModbusTransaction& T);
  void ParseFileRecordRead(TModbusTransaction& T);
  void ParseFileRecordWrite(TModbusTransaction& T);
  // Raises the event of the reply to Command; nothing touches the client after that event.
  void ParseReply(TModbusTransaction& Transaction, uint8_t Command);
  void ParseCustom(TModbusTransaction& T, uint8_t Command);

  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
