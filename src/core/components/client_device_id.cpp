// Read Device Identification (0x2B with MEI type 0x0E). One request is one reply: a list that
// does not fit one reply is read by asking again from the next object id the reply gives, so
// that every transaction keeps its own identifier, retries and outcome.
#include <stdexcept>
#include <string>

#include "client_fields.h"
#include "quillon/client.h"

namespace quillon {

using detail::ExpectReply;
using detail::TakeByte;

namespace {

constexpr uint8_t CmdEncapsulated = 0x2B;
constexpr uint8_t MeiReadDeviceId = 0x0E;
constexpr int32_t AccessAt = 3;  // after the address, the command code and the MEI type
constexpr uint8_t MoreFollowsFlag = 0xFF;

}  // namespace

uint32_t TModbusClient::ReadDeviceIdentification(TDeviceIdAccess Access, uint8_t ObjectID, void* UserData) {
  CheckConnected();
  if (Access < diaBasic || Access > diaIndividual)
    throw std::range_error("Read Device ID code out of range (" + std::to_string(static_cast<int>(Access)) + ")");
  return InitTransaction(
      CmdEncapsulated,
      [&](TModbusBuffer& Buffer) {
        Buffer.PutByte(MeiReadDeviceId);
        Buffer.PutByte(static_cast<uint8_t>(Access));
        Buffer.PutByte(ObjectID);
      },
      UserData);
}

void TModbusClient::ParseDeviceIdentification(TModbusTransaction& T) {
  TModbusBuffer& query = T.GetQueryBuffer();
  query.SetPosition(AccessAt);
  const auto access = static_cast<TDeviceIdAccess>(query.GetByte());
  uint8_t conformity = 0;
  bool more = false;
  uint8_t next = 0;
  TDeviceIdentificationObjects objects;
  detail::ReadReplyChecked(T.Info, [&] {
    auto reply = GetReplyData(T);
    ExpectReply(TakeByte(*reply) == MeiReadDeviceId);
    ExpectReply(TakeByte(*reply) == access);
    conformity = TakeByte(*reply);
    more = TakeByte(*reply) == MoreFollowsFlag;
    next = TakeByte(*reply);
    const uint8_t count = TakeByte(*reply);
    for (uint8_t i = 0; i < count; ++i) {
      const uint8_t id = TakeByte(*reply);
      std::string text(TakeByte(*reply), '\0');
      for (char& c : text) c = static_cast<char>(TakeByte(*reply));
      objects[id] = std::move(text);
    }
  });
  if (T.Info.Reply != srNormalReply) {
    // Nothing half-read is handed on.
    objects.clear();
    conformity = next = 0;
    more = false;
  }
  DoDeviceIdentificationRead(T.Info, access, conformity, more, next, objects);
}

void TModbusClient::DoDeviceIdentificationRead(const TTransactionInfo& Info, TDeviceIdAccess Access,
                                               uint8_t ConformityLevel, bool MoreFollows, uint8_t NextObjectID,
                                               const TDeviceIdentificationObjects& Objects) {
  if (OnDeviceIdentificationRead)
    OnDeviceIdentificationRead(*this, Info, Access, ConformityLevel, MoreFollows, NextObjectID, Objects);
}

}  // namespace quillon
