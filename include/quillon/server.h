// TModbusServer: the Modbus slave. It holds no data of its own: whether an item exists, its
// value and whether a write is allowed are asked of the application, item by item.
#pragma once

#include <cstdint>

#include "quillon/component.h"
#include "quillon/connection.h"
#include "quillon/events.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon {

enum TItemWriteStatus : int { iwsIllegalAddress, iwsIllegalValue, iwsAllowWrite };

class TModbusServer : public TComponent {
 public:
  explicit TModbusServer(TComponent* AOwner);
  ~TModbusServer() override;

  // 1..247; uniqueness among the servers of a connection is not checked.
  uint8_t GetAddress() const { return FAddress; }
  void SetAddress(uint8_t Value);
  TModbusConnection* GetConnection() const { return FConnection; }
  void SetConnection(TModbusConnection* Value);

  // Raise unless bound to an active connection that is neither loading nor designing / unless a
  // request is being processed.
  void CheckConnected() const;
  void CheckActiveTransaction() const;
  // From inside an event handler while a request is processed: answer it with an exception.
  void EmitExceptionReply(TServerException Exception);
  // Called by the connection on the main thread for each request for this server or broadcast.
  void ProcessTransaction(TModbusTransaction& Transaction);

  TAcceptCommandEvent OnAcceptCommand;
  TCanReadDiscreteBitEvent OnCanReadCoil;
  TCanReadDiscreteBitEvent OnCanReadDiscreteInput;
  TCanReadRegisterEvent OnCanReadHoldingRegister;
  TCanReadRegisterEvent OnCanReadInputRegister;
  TCanWriteCoilEvent OnCanWriteCoil;
  TCanWriteRegisterEvent OnCanWriteHoldingRegister;
  TCommandHandlerExceptionEvent OnCommandHandlerException;
  TGetDiscreteBitValueEvent OnGetCoilValue;
  TGetDiscreteBitValueEvent OnGetDiscreteInputValue;
  TGetRegisterValueEvent OnGetHoldingRegisterValue;
  TGetRegisterValueEvent OnGetInputRegisterValue;
  TSetCoilValueEvent OnSetCoilValue;
  TSetRegisterValueEvent OnSetHoldingRegisterValue;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void WriteProperties(TStoredProperties& Properties) const override;
  bool ReadProperty(const std::string& Name, const std::string& Value) override;

  // Each presets the refusing default (false, 0, iwsIllegalAddress), raises its event and
  // returns the answer; a derived server may serve its items by overriding them.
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

 private:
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
  void HandleWriteSingleCoil(TModbusTransaction& Transaction);
  void HandleWriteSingleRegister(TModbusTransaction& Transaction);
  template <typename TValues, typename TTakeValues, typename TCanWrite, typename TSetValue>
  // BytesPerItem: 2 for registers, 0 for bits (packed eight to a byte).
  void HandleWriteItems(TModbusTransaction& Transaction, uint8_t Command, uint32_t MaxQuantity, uint32_t BytesPerItem,
                        TTakeValues TakeValues, TCanWrite CanWrite, TSetValue SetValue);
  void HandleWriteMultipleCoils(TModbusTransaction& Transaction);
  void HandleWriteMultipleRegisters(TModbusTransaction& Transaction);

  TModbusTransaction* FActiveTransaction = nullptr;
  uint8_t FAddress = 1;
  TModbusConnection* FConnection = nullptr;
};

}  // namespace quillon
