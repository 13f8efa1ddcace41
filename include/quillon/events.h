// Callback types of the components. An event is an optional std::function; an unassigned
// event is not raised. The sender comes first; in/out parameters are references.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "quillon/component.h"
#include "quillon/native_handles.h"
#include "quillon/types.h"

namespace quillon {

// The callback types below take this class and the next only by reference, so a declaration is
// enough here. A handler that uses their members must include the header that defines them, as
// file_records.h does for TModbusFileRecordList.
class TModbusTransaction;
class TModbusFileRecordList;
// Naming the underlying type lets this enum and the next be passed by value before their
// enumerators are known. Their definitions must repeat the same `: int`, or the program does not
// compile.
enum TDiagnosticAction : int;
enum TItemWriteStatus : int;

using TNotifyEvent = std::function<void(TObject& Sender)>;

// An event slot whose assignment state another thread may read safely: the worker thread
// asks whether a frame event is assigned before it copies frame data for the main thread.
template <typename F>
class TWatchedEvent {
 public:
  // A new slot is unassigned: the empty FHandler and the false FAssigned agree from the start.
  TWatchedEvent() = default;
  // A slot stays with the object that holds it. As neither copy nor move is available, a class
  // with such a member gets no usable default copy either.
  TWatchedEvent(const TWatchedEvent&) = delete;
  TWatchedEvent& operator=(const TWatchedEvent&) = delete;
  // Takes whatever F can be assigned from: a lambda, a function pointer, another F, or nullptr to
  // clear the slot. After `Slot = nullptr`, FHandler is empty and IsAssigned() returns false.
  template <typename G>
  TWatchedEvent& operator=(G&& Handler) {
    // This write is not guarded by a lock, so no other thread may be calling, testing with
    // operator bool or assigning the slot at the same time.
    FHandler = std::forward<G>(Handler);
    // The flag is taken from the stored function, not simply set to true, because a null function
    // pointer or an empty std::function also leaves FHandler empty. The release store pairs with
    // the acquire load in IsAssigned.
    FAssigned.store(static_cast<bool>(FHandler), std::memory_order_release);
    return *this;
  }
  // Reads FHandler itself, not the atomic flag, so it belongs on the thread that assigns the
  // handler; other threads ask IsAssigned.
  explicit operator bool() const { return static_cast<bool>(FHandler); }
  // Safe from any thread.
  bool IsAssigned() const { return FAssigned.load(std::memory_order_acquire); }
  // Test the slot first: calling an empty one throws std::bad_function_call. Arguments are
  // forwarded, so a variable passed for an in/out parameter, such as DataSize of
  // TPreprocessIncomingFrameEvent, is changed in place by the handler.
  template <typename... A>
  void operator()(A&&... Args) const {
    // The handler runs in place, not from a copy, so it must not assign to its own slot while
    // running: that would replace the function being executed.
    FHandler(std::forward<A>(Args)...);
  }

 private:
  // Plain data without synchronization; only FAssigned may be read while another thread assigns.
  F FHandler;
  // Mirrors whether FHandler holds a function, as of the last assignment. Another thread gets a
  // snapshot that can be outdated at once, so a true result does not replace the test of the slot
  // just before the call.
  std::atomic<bool> FAssigned{false};
};

// Connection
using TFrameDataEvent = std::function<void(TObject& Sender, const TFrameData& Data)>;
using TGetHookedPortHandleEvent = std::function<void(TObject& Sender, TPortHandle& HookHandle)>;
using TPreprocessIncomingFrameEvent =
    std::function<void(TObject& Sender, uint8_t* Buffer, int32_t Capacity, int32_t& DataSize)>;
using TInspectCapturedFrameEvent = std::function<void(TObject& Sender, uint8_t ServerAddress, uint8_t CommandCode,
                                                      const TFrameData& CommandData)>;
using TFatalThreadExceptionEvent = std::function<void(TObject& Sender, const std::exception& E)>;

// Client
using TMultipleBitsAccessEvent = std::function<void(TObject& Sender, const TTransactionInfo& Info, uint16_t StartBit,
                                                    uint16_t BitCount, const TBitValues& BitValues)>;
using TSingleCoilWriteEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue)>;
using TMultipleRegistersAccessEvent = std::function<void(TObject& Sender, const TTransactionInfo& Info,
                                                         uint16_t StartReg, uint16_t RegCount, const TRegValues& RegValues)>;
using TSingleRegisterWriteEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, uint16_t RegAddr, uint16_t RegValue)>;
using TSingleRegisterMaskWriteEvent = std::function<void(TObject& Sender, const TTransactionInfo& Info,
                                                         uint16_t RegAddr, uint16_t AndMask, uint16_t OrMask)>;
using TMultipleRegistersReadWriteEvent = std::function<void(
    TObject& Sender, const TTransactionInfo& Info, uint16_t StartRegToRead, uint16_t RegCountToRead,
    const TRegValues& RegValuesToRead, uint16_t StartRegToWrite, uint16_t RegCountToWrite,
    const TRegValues& RegValuesToWrite)>;
using TFileRecordAccessEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, TModbusFileRecordList& FileRecList)>;
using TExceptionStatusReadEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues)>;
using TServerIdentificationReportEvent = std::function<void(TObject& Sender, const TTransactionInfo& Info,
                                                            int32_t Count, const TServerIdentificationData& Data)>;
using TDiagnosticsEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, TDiagnosticAction Action, uint16_t Result)>;
// One reply of Read Device Identification: the objects it carries and, when MoreFollows, the
// object id to ask for next.
using TDeviceIdentificationReadEvent = std::function<void(
    TObject& Sender, const TTransactionInfo& Info, TDeviceIdAccess Access, uint8_t ConformityLevel,
    bool MoreFollows, uint8_t NextObjectID, const TDeviceIdentificationObjects& Objects)>;
using TCustomTransactionCompleteEvent =
    std::function<void(TObject& Sender, TModbusTransaction& Transaction, uint8_t Command)>;
using TTranslateExceptionCodeEvent =
    std::function<void(TObject& Sender, uint8_t ExceptionCode, std::string& Description)>;
using TTransactionProcessedEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, uint8_t Command, bool Custom)>;
using TModbusClientNotifyEvent = std::function<void(TObject& Sender)>;
// A request that will never complete: Info as queued (Reply srNone), its command code, and why.
using TTransactionAbandonedEvent =
    std::function<void(TObject& Sender, const TTransactionInfo& Info, uint8_t Command, TAbandonReason Reason)>;

// Server
using TAcceptCommandEvent = std::function<void(TObject& Sender, uint8_t Command, bool& Accept)>;
using TCommandHandlerExceptionEvent =
    std::function<void(TObject& Sender, uint8_t Command, TServerException Exception, uint8_t ExceptionCode)>;
using TCanReadDiscreteBitEvent = std::function<void(TObject& Sender, uint16_t BitAddr, bool& Allow)>;
using TCanWriteCoilEvent =
    std::function<void(TObject& Sender, uint16_t BitAddr, bool BitValue, TItemWriteStatus& Status)>;
using TGetDiscreteBitValueEvent = std::function<void(TObject& Sender, uint16_t BitAddr, bool& BitValue)>;
using TSetCoilValueEvent = std::function<void(TObject& Sender, uint16_t BitAddr, bool BitValue)>;
using TCanReadRegisterEvent = std::function<void(TObject& Sender, uint16_t RegAddr, bool& Allow)>;
using TCanWriteRegisterEvent =
    std::function<void(TObject& Sender, uint16_t RegAddr, uint16_t RegValue, TItemWriteStatus& Status)>;
using TGetRegisterValueEvent = std::function<void(TObject& Sender, uint16_t RegAddr, uint16_t& RegValue)>;
using TSetRegisterValueEvent = std::function<void(TObject& Sender, uint16_t RegAddr, uint16_t RegValue)>;
using TGetExceptionStatusEvent = std::function<void(TObject& Sender, uint8_t& Status)>;

}  // namespace quillon
