#include "transaction_builder.h"

#include "core_access.h"

namespace quillon::detail {

std::unique_ptr<TModbusTransaction> BuildTransaction(TModbusConnection& Connection, const TModbusClient* Client,
                                                     uint8_t Command,
                                                     const std::function<void(TModbusBuffer&)>& Fields,
                                                     void* UserData) {
  // Freed by the unique_ptr if anything below raises before the queue has taken it.
  auto transaction = TCoreAccess::TakeSpareTransaction(Connection, Connection.GetCodec().GetFrameCapacity());
  transaction->Info = TTransactionInfo{};
  transaction->Info.ID = TCoreAccess::GetNextUniqueID(Connection);
  transaction->Info.Address = Client ? Client->GetServerAddress() : 0;
  transaction->Info.UserData = UserData;
  TModbusBuffer& query = transaction->GetQueryBuffer();
  TCoreAccess::EmitHeader(Client, query);
  query.PutByte(Command);
  Fields(query);
  Connection.GetCodec().EmitErrorCheck(query);
  return transaction;
}

}  // namespace quillon::detail
