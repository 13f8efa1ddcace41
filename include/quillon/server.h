// TModbusServer: the Modbus slave. It holds no data of its own: whether an item exists, its
// value and whether a write is allowed are asked of the application, item by item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "quillon/component.h"
#include "quillon/connection.h"
#include "quillon/events.h"
#include "quillon/export.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon {

class TModbusDataImage;
namespace detail {
struct TDataImageCore;
}

enum TItemWriteStatus : int { iwsIllegalAddress, iwsIllegalValue, iwsAllowWrite };

// The counters of the diagnostics command (0x08, sub-functions 0x0B to 0x12), as the Modbus
// protocol defines them. They count from the server's creation, the last restart of
// communications (0x08 / 0x01) or the last clear (0x0A); each wraps at 65536.
struct TServerDiagnosticCounters {
  uint16_t BusMessages = 0;         // every frame seen on the line, for any address, valid or not
  uint16_t BusCommErrors = 0;       // frames discarded for a wrong error check or form
  uint16_t BusExceptionErrors = 0;  // exception replies this server sent
  uint16_t ServerMessages = 0;      // requests for this server's address or broadcast
  uint16_t ServerNoReplies = 0;     // of those, the ones it sent no reply to
  uint16_t ServerNaks = 0;          // exception replies with code 7
  uint16_t ServerBusy = 0;          // exception replies with code 6
  uint16_t BusCharacterOverruns = 0;  // the port reports none: stays 0
};

// Most bytes of Report Server ID (0x11) beside the run indicator, the server ID and the additional
// data together: the PDU's 253 bytes less the command code, the byte count and the run indicator.
inline constexpr size_t MaxServerIDSize = 250;
// Longest device identification object: what one reply of 0x2B / 0x0E can carry.
inline constexpr size_t MaxDeviceIdentificationObjectSize = 244;

class QUILLON_API TModbusServer : public TComponent {
 public:
  explicit TModbusServer(TComponent* AOwner);
  ~TModbusServer() override;

  // 1..247; uniqueness among the servers of a connection is not checked.
  uint8_t GetAddress() const;
  void SetAddress(uint8_t Value);
  TModbusConnection* GetConnection() const;
  void SetConnection(TModbusConnection* Value);

  // None by default: every request is served on the main thread through the item events below.
  // With an image, the connection's worker answers 01 to 06, 0F and 10 for this server's address
  // from it, without waiting for the main thread (a busy main thread delays no reply), and
  // OnAcceptCommand is not asked for them: an item outside the image, or a write the image's
  // range does not allow, is refused as the protocol says. Broadcasts, the extended commands and
  // listen-only mode are served on the main thread as without an image, but the image answers
  // every item question there too: the item events are never raised. The image may be shared by
  // several servers.
  TModbusDataImage* GetDataImage() const;
  void SetDataImage(TModbusDataImage* Value);

  // Off by default: the server serves 01 to 06, 0F and 10 only. On, it also serves 07, 08, 11,
  // 16, 17 and 2B / 0E. OnAcceptCommand is asked for each of them as for the others.
  bool GetExtendedCommands() const;
  void SetExtendedCommands(bool Value);
  // Report Server ID (0x11): the reply's data is the server ID, the run indicator (0xFF for on,
  // 0x00 for off), then the additional data; the server ID and the additional data hold at most
  // MaxServerIDSize bytes together (EQuillonError beyond). Default: server ID 0x01, on, and the
  // text "Quillon" as additional data; common masters read the ID from the first byte and the run
  // indicator from the second. Any other layout: a longer or empty server ID, no additional data.
  const TServerIdentificationData& GetServerID() const;
  void SetServerID(const TServerIdentificationData& Value);
  bool GetRunIndicator() const;
  void SetRunIndicator(bool Value);
  const TServerIdentificationData& GetAdditionalData() const;
  void SetAdditionalData(const TServerIdentificationData& Value);
  // Read Exception Status (0x07): the eight status bits, output 0 in the bit of weight 1, unless
  // OnGetExceptionStatus changes them. Default 0.
  uint8_t GetExceptionStatus() const;
  void SetExceptionStatus(uint8_t Value);
  // Read Device Identification (0x2B / 0x0E): the objects by id, each text at most
  // MaxDeviceIdentificationObjectSize bytes. Default: vendor "Quillon", product code
  // "Quillon server" and the library's version as the revision.
  const TDeviceIdentificationObjects& GetDeviceIdentification() const;
  void SetDeviceIdentification(const TDeviceIdentificationObjects& Value);
  // Diagnostics (0x08): listen-only mode (entered by sub-function 04, left by 01) and the
  // counters (those of requests answered on the worker included).
  bool GetListenOnly() const;
  const TServerDiagnosticCounters& GetDiagnosticCounters() const;

  // Raise unless bound to an active connection that is neither loading nor designing / unless a
  // request is being processed.
  void CheckConnected() const;
  void CheckActiveTransaction() const;
  // From inside an event handler while a request is processed: answer it with an exception.
  void EmitExceptionReply(TServerException Exception);

  // Events, on the main thread while a request is processed.
  // An exception raised in OnAcceptCommand, the OnCanRead... or the OnCanWrite... events is
  // not answered on the line: it leaves the request's processing, reaches the connection's
  // worker and closes the connection (OnFatalThreadException first). Refuse an item by the
  // event's answer, or with EmitExceptionReply, instead.
  TAcceptCommandEvent OnAcceptCommand;
  TCanReadDiscreteBitEvent OnCanReadCoil;
  TCanReadDiscreteBitEvent OnCanReadDiscreteInput;
  TCanReadRegisterEvent OnCanReadHoldingRegister;
  TCanReadRegisterEvent OnCanReadInputRegister;
  TCanWriteCoilEvent OnCanWriteCoil;
  TCanWriteRegisterEvent OnCanWriteHoldingRegister;
  TCommandHandlerExceptionEvent OnCommandHandlerException;
  // An exception raised in one of the value events below is answered with the exception reply
  // 04, server device failure (a broadcast gets none); the connection stays open.
  TGetDiscreteBitValueEvent OnGetCoilValue;
  TGetDiscreteBitValueEvent OnGetDiscreteInputValue;
  TGetRegisterValueEvent OnGetHoldingRegisterValue;
  TGetRegisterValueEvent OnGetInputRegisterValue;
  TSetCoilValueEvent OnSetCoilValue;
  TSetRegisterValueEvent OnSetHoldingRegisterValue;
  TGetExceptionStatusEvent OnGetExceptionStatus;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void WriteProperties(TStoredProperties& Properties) const override;
  bool ReadProperty(const std::string& Name, const std::string& Value) override;

  // Each presets the refusing default (false, 0, iwsIllegalAddress), raises its event and
  // returns the answer; a derived server may serve its items by overriding them. With a data
  // image, the item ones answer from it and raise no event.
  virtual bool DoAcceptCommand(uint8_t Command);
  virtual bool DoCanReadCoil(uint16_t BitAddr);
  virtual bool DoCanReadDiscreteInput(uint16_t BitAddr);
  virtual bool DoCanReadHoldingRegister(uint16_t RegAddr);
  virtual bool DoCanReadInputRegister(uint16_t RegAddr);
  virtual TItemWriteStatus DoCanWriteCoil(uint16_t BitAddr, bool BitValue);
  virtual TItemWriteStatus DoCanWriteHoldingRegister(uint16_t RegAddr, uint16_t RegValue);
  virtual void DoCommandHandlerException(uint8_t Command, TServerException Exception, uint8_t ExceptionCode);
  virtual bool DoGetCoilValue(uint16_t BitAddr);
  virtual bool DoGetDiscreteInputValue(uint16_t BitAddr);
  virtual uint16_t DoGetHoldingRegisterValue(uint16_t RegAddr);
  virtual uint16_t DoGetInputRegisterValue(uint16_t RegAddr);
  virtual void DoSetCoilValue(uint16_t BitAddr, bool BitValue);
  virtual void DoSetHoldingRegisterValue(uint16_t RegAddr, uint16_t RegValue);
  // Presets the ExceptionStatus property.
  virtual uint8_t DoGetExceptionStatus();

 private:
  struct TPrivate;
  friend class TCoreAccess;

  // Called by the connection for every frame it reads in server mode, whoever it is for.
  void CountBusFrame(bool Valid);
  // Called by the connection on the main thread for each request for this server or broadcast.
  void ProcessTransaction(TModbusTransaction& Transaction);
  // The data image's shared state; only while GetDataImage() is set.
  const std::shared_ptr<detail::TDataImageCore>& Image() const;
  // The bound connection; a handler that unbinds the server mid-request fails here.
  TModbusConnection& BoundConnection() const;
  // The request's own bytes: the decoded frame without its error check.
  int32_t PayloadSize(const TModbusBuffer& Query) const;
  // Empties Buffer and builds the exception reply for Command, then raises
  // OnCommandHandlerException.
  void EmitExceptionFrame(TModbusBuffer& Buffer, uint8_t Command, TServerException Exception);

  // Command handlers: each validates the request, asks the application item by item and
  // leaves a normal or an exception reply in the transaction's reply buffer.
  template <typename TValue, typename TCanRead, typename TGetValue, typename TPutValues>
  void HandleReadItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity, TCanRead CanRead,
                       TGetValue GetValue, TPutValues PutValues);
  void HandleReadBits(TModbusTransaction& Transaction, bool Coils);
  void HandleReadRegisters(TModbusTransaction& Transaction, bool Holding);
  void HandleWriteSingle(TModbusTransaction& Transaction, bool Coil);
  template <typename TValues, typename TTakeValues, typename TCanWrite, typename TSetValue>
  // BytesPerItem: 2 for registers, 0 for bits (packed eight to a byte).
  void HandleWriteItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity, uint32_t BytesPerItem,
                        TTakeValues TakeValues, TCanWrite CanWrite, TSetValue SetValue);
  void HandleWriteMultipleCoils(TModbusTransaction& Transaction);
  void HandleWriteMultipleRegisters(TModbusTransaction& Transaction);
  // The commands served with ExtendedCommands on (server_handlers_extra.cpp,
  // server_diagnostics.cpp, server_device_id.cpp).
  void HandleExtendedCommand(TModbusTransaction& Transaction, uint8_t Command);
  void HandleMaskWriteRegister(TModbusTransaction& Transaction);
  void HandleReadWriteRegisters(TModbusTransaction& Transaction);
  void HandleReadExceptionStatus(TModbusTransaction& Transaction);
  void HandleReportServerID(TModbusTransaction& Transaction);
  void HandleDiagnostics(TModbusTransaction& Transaction);
  void HandleReadDeviceIdentification(TModbusTransaction& Transaction);
  // In listen-only mode: acts on a restart of communications only, and never replies.
  void HandleListenOnly(TModbusTransaction& Transaction, uint8_t Command);
  // Builds the normal reply (header, Command, Fields, error check) unless the request is a
  // broadcast or a reply is already there (an application's EmitExceptionReply).
  void EmitNormalReply(TModbusTransaction& Transaction, uint8_t Command,
                       const std::function<void(TModbusBuffer&)>& Fields);
  // An exception reply for a unicast request; nothing for a broadcast.
  void RefuseUnicast(TModbusTransaction& Transaction, uint8_t Command, TServerException Exception);
  // After a request for this server: what the counters make of its reply.
  void CountReply(const TModbusTransaction& Transaction);

  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
