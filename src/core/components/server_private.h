// The server's state, which the public header does not show.
#pragma once

#include <cstdint>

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
};

}  // namespace quillon
