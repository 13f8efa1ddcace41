// Read Device Identification (0x2B with MEI type 0x0E), served with ExtendedCommands on from the
// DeviceIdentification property. Stream access (basic, regular, extended) sends the category's
// objects from the one asked for, as many as fit a reply, and says which one comes next; an
// object id the category does not hold restarts the stream at object 0. Individual access
// sends the one object, or code 2 when there is none of that id.
#include <cstdint>
#include <vector>

#include "quillon/client.h"
#include "protocol_limits.h"
#include "quillon/server.h"
#include "server_private.h"

namespace quillon {

namespace {

constexpr uint8_t CmdEncapsulated = 0x2B;
constexpr uint8_t MeiReadDeviceId = 0x0E;
constexpr int32_t ObjectsRoom = detail::MaxPduSize - 7;  // the PDU less its fields before the objects
constexpr uint8_t MoreFollows = 0xFF;

// The last object id of each stream access's category.
uint8_t LastObjectOf(uint8_t Access) {
  switch (Access) {
    case diaBasic: return 0x02;
    case diaRegular: return 0x7F;
    default: return 0xFF;
  }
}

// Basic, regular or extended, as the objects held reach; individual access always allowed.
uint8_t ConformityLevel(const TDeviceIdentificationObjects& Objects) {
  uint8_t level = 0x81;
  for (const auto& [id, text] : Objects) {
    if (id >= 0x80) return 0x83;
    if (id >= 0x03) level = 0x82;
  }
  return level;
}

}  // namespace

void TModbusServer::HandleReadDeviceIdentification(TModbusTransaction& Transaction) {
  const auto refuse = [&](TServerException Exception) { RefuseUnicast(Transaction, CmdEncapsulated, Exception); };
  TModbusBuffer& query = Transaction.GetQueryBuffer();
  const int32_t payload = PayloadSize(query);
  // Other encapsulated interfaces (such as CANopen's) are not served.
  if (payload < 3 || query.GetStartPtr()[2] != MeiReadDeviceId) return refuse(seIllegalCommand);
  if (payload < 5) return refuse(seIllegalDataValue);
  const uint8_t access = query.GetStartPtr()[3];
  const uint8_t objectId = query.GetStartPtr()[4];
  if (access < diaBasic || access > diaIndividual) return refuse(seIllegalDataValue);
  const TDeviceIdentificationObjects& objects = P->FDeviceIdentification;

  std::vector<TDeviceIdentificationObjects::const_iterator> sent;
  bool more = false;
  uint8_t next = 0;
  if (access == diaIndividual) {
    const auto it = objects.find(objectId);
    if (it == objects.end()) return refuse(seIllegalDataAddress);
    sent.push_back(it);
  } else {
    const uint8_t last = LastObjectOf(access);
    auto it = objectId <= last && objects.count(objectId) ? objects.find(objectId) : objects.begin();
    int32_t room = ObjectsRoom;
    for (; it != objects.end() && it->first <= last; ++it) {
      const auto size = static_cast<int32_t>(2 + it->second.size());
      if (size > room) {
        more = true;
        next = it->first;
        break;
      }
      room -= size;
      sent.push_back(it);
    }
  }

  EmitNormalReply(Transaction, CmdEncapsulated, [&](TModbusBuffer& Reply) {
    Reply.PutByte(MeiReadDeviceId);
    Reply.PutByte(access);
    Reply.PutByte(ConformityLevel(objects));
    Reply.PutByte(more ? MoreFollows : 0x00);
    Reply.PutByte(next);
    Reply.PutByte(static_cast<uint8_t>(sent.size()));
    for (const auto& it : sent) {
      Reply.PutByte(it->first);
      Reply.PutByte(static_cast<uint8_t>(it->second.size()));
      Reply.PutBlock(reinterpret_cast<const uint8_t*>(it->second.data()), static_cast<int32_t>(it->second.size()));
    }
  });
}

}  // namespace quillon
