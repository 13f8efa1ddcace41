/*
 * Maps message numbers to English texts and fills in their numeric arguments. QuillonMessage looks
 * a text up in a constant table, and FormatQuillonMessage copies it, replacing placeholders with
 * the arguments from left to right. Neither reports an error: an unknown number simply gives an
 * empty text.
 */
#include "quillon/messages.h"

#include <cstring>

namespace quillon {

namespace {

struct TMessageEntry {
  int Id;
  const char* Text;
};

// Lookup is by Id, so the order of rows is free, but among rows with the same Id the first wins.
// %d is the one placeholder the formatter knows, and a text's placeholders must stand in the order
// in which callers pass the arguments.
constexpr TMessageEntry MessageTable[] = {
    {SConnectionMustBeActive, "Connection MUST be active for the requested action to be performed"},
    {SFailedToEncodeFrame, "Failed to encode frame"},
    {SFailedToDecodeFrame, "Failed to decode frame"},
    {SFlowControlNotValid, "Flow control is not valid for the requested action to be performed"},
    {SFailedToSendFrame, "Failed to send frame. %d bytes sent, but only %d were actually written."},
    {SFileRecordListInvalid, "File record list is empty or invalid"},
    {SInvalidRequestDataSize, "Invalid request data size (%d)"},
    {SUnknownExceptionCode, "Unknown exception code"},
    {SIllegalCommand, "Illegal command"},
    {SIllegalDataAddress, "Illegal data address"},
    {SIllegalDataValue, "Illegal data value"},
    {SServerFailure, "Server failure"},
    {SAcknowledge, "Acknowledge"},
    {SServerIsBusy, "Server is busy"},
    {SNegativeAcknowledge, "Negative acknowledge"},
    {SMemoryParityError, "Memory parity error"},
    {SCouldNotOpenSerialPort, "Could not open serial port"},
    {SFailedToInitSerialBuffers, "Failed to initialize serial I/O buffers"},
    {SFailedToInitTimeouts, "Failed to initialize communication timeouts"},
    {SFailedToUpdateDCB, "Failed to update device control block"},
    {SConnectionMustNotBeActive, "Connection must NOT be active for the requested action to be performed"},
    {SInternalError, "Internal error"},
    {SNotEnoughSpaceInBuffer, "There is not enough space in the buffer to perform the requested action"},
    {SBufferPositionInvalid, "Buffer position is invalid (%d)"},
    {SBufferSizeInvalid, "Buffer size is invalid (%d)"},
    {SStartingRegisterIndexInvalid, "Starting register index is invalid (%d)"},
    {SRegisterIndexInvalid, "Register index is invalid (%d)"},
    {SNoActiveConnection, "There is no active connection"},
    {SClientMustBeDisconnected, "Client must be disconnected"},
    {SNoActiveTransaction, "There is no active transaction"},
    {SValueMustBeBetween, "Value must be between %d and %d"},
    {SDiagnosticActionNotRecognized, "Diagnostic action was not recognized"},
    {SStartingDiscreteIndexInvalid, "Starting discrete i/o index is invalid (%d)"},
    {SDiscreteCountMustBeBetween, "Discrete i/o count must be between 1 and %d"},
    {SRegisterCountMustBeBetween, "Register count must be between 1 and %d"},
};

}  // namespace

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed. It
// is never null, which lets the formatter walk it unchecked.
const char* QuillonMessage(int id) {
  for (const auto& entry : MessageTable)
    if (entry.Id == id) return entry.Text;
  return "";
}

std::string FormatQuillonMessage(int id, std::initializer_list<long long> args) {
  const char* text = QuillonMessage(id);
  std::string result;
  auto arg = args.begin();
  for (const char* p = text; *p; ++p) {
    // With 1 and 125, "between %d and %d" becomes "between 1 and 125". Once the arguments run out,
    // a remaining %d is copied as it stands; surplus arguments are ignored. Looking at p[1] stays
    // in bounds, as a final % is followed by the terminating null.
    if (p[0] == '%' && p[1] == 'd' && arg != args.end()) {
      result += std::to_string(*arg++);
      // Skips the d; the loop's own step passes the percent sign.
      ++p;
    } else {
      result += *p;
    }
  }
  return result;
}

}  // namespace quillon
