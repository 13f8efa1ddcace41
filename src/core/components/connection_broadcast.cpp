// The connection's own broadcast writes: address 0, no originator, no completion event.
#include <memory>
#include <utility>

#include "client_fields.h"
#include "core_access.h"
#include "quillon/client.h"
#include "quillon/connection.h"

namespace quillon {

uint32_t TModbusConnection::BroadcastWrite(uint8_t Command, const std::function<void(TModbusBuffer&)>& Fields,
                                           void* UserData) {
  // Freed by the unique_ptr if anything below raises before the queue has taken it.
  auto transaction = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(GetCodec().GetFrameCapacity()));
  const uint32_t id = TCoreAccess::GetNextUniqueID(*this);
  transaction->Info = TTransactionInfo{};
  transaction->Info.ID = id;
  transaction->Info.Address = 0;
  transaction->Info.UserData = UserData;
  TModbusBuffer& query = transaction->GetQueryBuffer();
  TCoreAccess::EmitHeader(nullptr, query);
  query.PutByte(Command);
  Fields(query);
  GetCodec().EmitErrorCheck(query);
  TCoreAccess::EnqueueTransaction(*this, std::move(transaction), nullptr);
  return id;
}

uint32_t TModbusConnection::WriteSingleCoil(uint16_t BitAddr, bool BitValue, void* UserData) {
  CheckActive();
  return BroadcastWrite(
      0x05,
      [&](TModbusBuffer& B) {
        B.PutWordHiLo(BitAddr);
        B.PutWordHiLo(BitValue ? 0xFF00 : 0x0000);
      },
      UserData);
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
  return BroadcastWrite(
      0x06,
      [&](TModbusBuffer& B) {
        B.PutWordHiLo(RegAddr);
        B.PutWordHiLo(RegValue);
      },
      UserData);
}

uint32_t TModbusConnection::WriteMultipleRegisters(uint16_t StartReg, const TRegValues& RegValues, void* UserData) {
  CheckActive();
  CheckRegisterRange(StartReg, RegValues.size(), MaxWriteRegisterCount);
  return BroadcastWrite(
      0x10, [&](TModbusBuffer& B) { detail::PutMultipleRegistersFields(B, StartReg, RegValues); }, UserData);
}

}  // namespace quillon
