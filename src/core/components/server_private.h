// The server's state, which the public header does not show.
#pragma once

#include <cstdint>
#include <memory>

#include "core_access.h"
#include "data_image_core.h"

#include "quillon/data_image.h"
#include "quillon/server.h"

namespace quillon {

struct TModbusServer::TPrivate {
  // The request being processed, for EmitExceptionReply; null while idle.
  TModbusTransaction* FActiveTransaction = nullptr;
  uint8_t FAddress = 1;
  TModbusConnection* FConnection = nullptr;
  bool FExtendedCommands = false;
  TServerIdentificationData FServerID{0x01};
  bool FRunIndicator = true;
  TServerIdentificationData FAdditionalData{'Q', 'u', 'i', 'l', 'l', 'o', 'n'};
  uint8_t FExceptionStatus = 0;
  TDeviceIdentificationObjects FDeviceIdentification{
      {0x00, "Quillon"}, {0x01, "Quillon server"}, {0x02, QUILLON_VERSION}};
  bool FListenOnly = false;
  TServerDiagnosticCounters FCounters;
  // Answered from on the worker when set (and not in listen-only mode).
  TModbusDataImage* FDataImage = nullptr;
  // The requests the worker answered, not yet folded into FCounters.
  std::shared_ptr<detail::TWorkerCounts> FWorkerCounts = std::make_shared<detail::TWorkerCounts>();
};

// After a change to what the worker may answer for this server: its binding, address, image or
// listen-only mode.
inline void ServerRouteChanged(TModbusConnection* Connection) {
  if (Connection) TCoreAccess::UpdateServerRoutes(*Connection);
}

}  // namespace quillon
