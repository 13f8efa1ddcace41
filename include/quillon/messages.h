// The library's error type and its message table.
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

// Every condition the library itself detects is raised as EQuillonError.
class QUILLON_API EQuillonError : public std::runtime_error {
 public:
  explicit EQuillonError(const std::string& message) : std::runtime_error(message) {}
  explicit EQuillonError(int id) : std::runtime_error(QuillonMessage(id)) {}
  EQuillonError(int id, std::initializer_list<long long> args)
      : std::runtime_error(FormatQuillonMessage(id, args)) {}
};

}  // namespace quillon
