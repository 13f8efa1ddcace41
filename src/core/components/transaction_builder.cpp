#include "transaction_builder.h"

namespace quillon::detail {

std::unique_ptr<TModbusTransaction> BuildTransaction(TModbusConnection& Connection, const TModbusClient* Client,
                                                     uint8_t Command,
                                                     const std::function<void(TModbusBuffer&)>& Fields,
                                                     void* UserData) {
  // Freed by the unique_ptr if anything below raises before the queue has taken it.
  auto transaction = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(Connection.GetFrameCapacity()));
  transaction->Info = TTransactionInfo{};
  transaction->Info.ID = Connection.GetNextUniqueID();
  transaction->Info.Address = Client ? Client->GetServerAddress() : 0;
  transaction->Info.UserData = UserData;
  TModbusBuffer& query = transaction->GetQueryBuffer();
  Connection.EmitHeader(Client, query);
  query.PutByte(Command);
  Fields(query);
  Connection.EmitErrorCheck(query);
  return transaction;
}

}  // namespace quillon::detail
