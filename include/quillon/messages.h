// The library's error type and its message table, and what the library throws.
//
// What is thrown, and when:
// - EQuillonError, with one of the messages below (or a text naming the value and what the
//   system said): every condition the library checks itself. Arguments outside their range,
//   a call in the wrong state (active / not active, no active connection or transaction), a
//   buffer read or written past its end, a port that cannot be opened or set up, a full
//   request queue (TModbusConnection::MaxQueuedTransactions).
// - std::system_error, with the system's error code and text: a system call that fails outside
//   those checks: creating the wake-up events of a main-thread queue or of a connection's
//   worker (Open), waiting on them, posting to the queue. The port's reads, writes, purges and
//   modem-line changes fail so on the worker thread, where the error reaches
//   OnFatalThreadException and the connection closes (ChangeDTR and ChangeRTS ignore a line
//   that cannot be changed).
// - std::overflow_error: a request once the connection's 2^32 transaction identifiers are used
//   up; a SilentInterval whose length in bit times passes 32 bits (its setter and those of the
//   line settings).
// - std::range_error: a TDiagnosticAction or TDeviceIdAccess outside its enumeration, a file
//   record with a negative register count, a negative InputBufferSize or OutputBufferSize (at
//   opening).
// - std::out_of_range: an index outside GetClients, GetServers or a file record list.
// - std::invalid_argument: a stored description with an unknown property, a malformed line or
//   value, or a connection name that is not found (LoadFromText); EditModbusConnection without
//   a connection.
// - std::logic_error: a main-thread queue's ProcessPending, WaitAndProcess or ProcessUntil
//   called outside its main thread.
// - std::runtime_error: TMainThreadQueue::Call of a worker whose queue is destroyed meanwhile.
// An exception that an application's event handler throws is its own, not one of these; the
// server's events say what becomes of it there. Outcomes on the line (timeouts, exception
// replies, broken frames) are never exceptions: they arrive in TTransactionInfo::Reply.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "quillon/export.h"

namespace quillon {

// Identifiers of the library's messages. The numbers only name the texts.
enum TMessageId : int {
  SConnectionMustBeActive = 65088,
  SFailedToEncodeFrame = 65089,
  SFailedToDecodeFrame = 65090,
  SFlowControlNotValid = 65091,
  SFailedToSendFrame = 65092,
  SFileRecordListInvalid = 65104,
  SInvalidRequestDataSize = 65105,
  SUnknownExceptionCode = 65106,
  SIllegalCommand = 65107,
  SIllegalDataAddress = 65108,
  SIllegalDataValue = 65109,
  SServerFailure = 65110,
  SAcknowledge = 65111,
  SServerIsBusy = 65112,
  SNegativeAcknowledge = 65113,
  SMemoryParityError = 65114,
  SCouldNotOpenSerialPort = 65115,
  SFailedToInitSerialBuffers = 65116,
  SFailedToInitTimeouts = 65117,
  SFailedToUpdateDCB = 65118,
  SConnectionMustNotBeActive = 65119,
  SInternalError = 65122,
  SNotEnoughSpaceInBuffer = 65123,
  SBufferPositionInvalid = 65124,
  SBufferSizeInvalid = 65125,
  SStartingRegisterIndexInvalid = 65126,
  SRegisterIndexInvalid = 65127,
  SNoActiveConnection = 65128,
  SClientMustBeDisconnected = 65129,
  SNoActiveTransaction = 65130,
  SValueMustBeBetween = 65131,
  SDiagnosticActionNotRecognized = 65132,
  SStartingDiscreteIndexInvalid = 65133,
  SDiscreteCountMustBeBetween = 65134,
  SRegisterCountMustBeBetween = 65135,
};

// The text stored under a message identifier ("" for an unknown one).
QUILLON_API const char* QuillonMessage(int id);

// The text with each %d replaced, in order, by the given integers.
QUILLON_API std::string FormatQuillonMessage(int id, std::initializer_list<long long> args);

// Every condition the library itself checks is raised as EQuillonError (see the list above for
// the standard exceptions it also throws).
class QUILLON_API EQuillonError : public std::runtime_error {
 public:
  explicit EQuillonError(const std::string& message) : std::runtime_error(message) {}
  explicit EQuillonError(int id) : std::runtime_error(QuillonMessage(id)) {}
  EQuillonError(int id, std::initializer_list<long long> args)
      : std::runtime_error(FormatQuillonMessage(id, args)) {}
};

}  // namespace quillon
