// The connection's own broadcast writes: address 0, no originator, no completion event.
#include <memory>
#include <utility>

#include "client_fields.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "transaction_builder.h"

namespace quillon {

uint32_t TModbusConnection::BroadcastWrite(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields,
                                           void* UserData) {
  auto transaction = detail::BuildTransaction(*this, nullptr, Command, Fields, UserData);
  const uint32_t id = transaction->Info.ID;
  TCoreAccess::EnqueueTransaction(*this, std::move(transaction), nullptr);
  return id;
}

uint32_t TModbusConnection::WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData) {
  CheckActive();
  return BroadcastWrite(0x05, detail::TwoWordFields(BitAddr, detail::CoilWord(BitValue)), UserData);
}

uint32_t TModbusConnection::WriteMultipleCoils(uint16_t StartBit, const TBitValues& BitValues, void* UserData) {
  // Activity first: a closed connection reports that even for bad arguments.
  CheckActive();
  CheckDiscreteRange(StartBit, BitValues.size(), MaxWriteBitCount);
  return BroadcastWrite(
      0x0F, [&](TModbusBuffer& B) { detail::PutMultipleCoilsFields(B, StartBit, BitValues); }, UserData);
}

uint32_t TModbusConnection::WriteSingleRegister(uint16_t RegAddr, uint16_t RegValue, void* UserData) {
  CheckActive();
  return BroadcastWrite(0x06, detail::TwoWordFields(RegAddr, RegValue), UserData);
}

uint32_t TModbusConnection::WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData) {
  CheckActive();
  // Checks the full vector size before PutMultipleRegistersFields narrows it to a 16-bit count and
  // an 8-bit byte count.
  CheckRegisterRange(StartReg, RegValues.size(), MaxWriteRegisterCount);
  return BroadcastWrite(
      0x10, [&](TModbusBuffer& B) { detail::PutMultipleRegistersFields(B, StartReg, RegValues); }, UserData);
}

}  // namespace quillon
