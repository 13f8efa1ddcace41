// Protocol and setting types shared by every component.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quillon/export.h"

namespace quillon {

// "Quillon <version>".
QUILLON_API const char* QuillonVersionLine();

// Outcome of a transaction; the order is part of the contract (Reply > srUnexpectedReply
// means a frame from the queried server was received and classified).
enum TServerReply {
  srNone,
  srInvalidFrame,
  srUnexpectedReply,
  srUnmatchedReply,
  srExceptionReply,
  srNormalReply,
};

// Why a client's request will never complete (TModbusClient::OnTransactionAbandoned).
enum TAbandonReason {
  arDiscarded,         // taken from the queue: DiscardPendingTransactions, a new ServerAddress, another connection
  arConnectionClosed,  // the connection closed (or entered the design or loading state) first
  arLineLost,          // the worker ended on an error (a device unplugged) and the connection closed
};

// Modbus exception codes: the ordinal of each value is the code on the line.
enum TServerException {
  seUnknown,
  seIllegalCommand,
  seIllegalDataAddress,
  seIllegalDataValue,
  seServerFailure,
  seAcknowledge,
  seServerBusy,
  seNegativeAcknowledge,
  seMemoryParityError,
};

// Codes 1 to 8 map to the value of that ordinal, every other code to seUnknown.
inline TServerException ExceptionFromCode(uint8_t Code) {
  return (Code >= 1 && Code <= 8) ? static_cast<TServerException>(Code) : seUnknown;
}

enum TBaudRate {
  br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400,
  br56000, br57600, br115200, br128000, br256000, brCustom,
};
// Bits per second of a named rate (0 for brCustom).
QUILLON_API uint32_t BaudRateValue(TBaudRate Rate);
// The rate in bits per second that the settings give: CustomBaudRate for brCustom.
QUILLON_API uint32_t EffectiveBaudRate(TBaudRate Rate, uint32_t CustomBaudRate);

enum TConnectionMode { cmClient, cmServer, cmMonitor };
enum TDataBits { db7, db8 };
enum TParityScheme { psNone, psOdd, psEven };
enum TStopBits { sb1, sb2 };
// Bits one character takes on the line: start, data, parity and stop bits.
QUILLON_API uint32_t BitsPerCharacter(TDataBits DataBits, TParityScheme Parity, TStopBits StopBits);
enum TFlowControl { fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr };
enum TTransmissionMode { tmRTU, tmASCII };
// Direction control of an RS-485 driver by the operating system (Linux: TIOCSRS485), exact at
// the last stop bit where user-space RTS toggling is not: off, RTS on (logical) while sending,
// or RTS on after sending (an inverted transceiver).
enum TRS485Mode { rmOff, rmRtsOnSend, rmRtsAfterSend };
// Kernel RS-485 settings as asked or as a driver accepted them; delays in milliseconds.
struct TRS485Settings {
  TRS485Mode Mode = rmOff;
  uint32_t DelayBeforeSend = 0;
  uint32_t DelayAfterSend = 0;
  bool operator==(const TRS485Settings&) const = default;
};
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

using TMaxRetries = uint32_t;  // 1 .. 4294967295
using TSerialPort = std::string;

using TFrameData = std::vector<uint8_t>;
using TBitValues = std::vector<bool>;
using TRegValues = std::vector<uint16_t>;
using TExceptionStatusValues = std::vector<bool>;
using TServerIdentificationData = std::vector<uint8_t>;
// Device identification objects (command 0x2B / 0x0E) by object id: 0 vendor name, 1 product
// code, 2 revision (basic); 3 to 0x7F regular; 0x80 to 0xFF extended.
using TDeviceIdentificationObjects = std::map<uint8_t, std::string>;

// Read Device ID codes of command 0x2B / 0x0E: stream access by category, or one object.
enum TDeviceIdAccess : uint8_t { diaBasic = 1, diaRegular = 2, diaExtended = 3, diaIndividual = 4 };

// The record of one transaction: identity, send count and outcome.
struct TTransactionInfo {
  uint32_t ID = 0;
  uint8_t Address = 0;
  void* UserData = nullptr;
  uint32_t Retries = 0;
  TServerReply Reply = srNone;
  TServerException Exception = seUnknown;
  uint8_t ExceptionCode = 0;
};

}  // namespace quillon
