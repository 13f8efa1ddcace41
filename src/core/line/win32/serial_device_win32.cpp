// The serial device on Windows: a COM port opened for overlapped I/O, or a TCP connection to a
// serial device server. Every read or write of a COM port waits on its own completion event
// together with the cancel event that Cancel() sets; the driver's time-outs (COMMTIMEOUTS) bound
// each operation to the deadline the timing rules ask for. Never the MAXDWORD "return at once"
// modes: not every driver completes them on overlapped handles (Wine does not). A socket is
// non-blocking, its network events waited on together with the cancel event.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "quillon/messages.h"
#include "serial_device.h"
#include "tcp_line.h"
#include "windows_error.h"

namespace quillon::detail {

struct TSerialDevice::TNative {
  HANDLE Port = INVALID_HANDLE_VALUE;  // a TCP line's SOCKET, cast (INVALID_SOCKET is the same -1)
  bool Hooked = false;
  bool Socket = false;  // a TCP line: no DCB, no COMMTIMEOUTS, no driver queues or purges
  HANDLE CancelEvent = nullptr;  // manual reset: stays set until ResetCancel
  HANDLE ReadEvent = nullptr;
  HANDLE WriteEvent = nullptr;
  HANDLE NetEvent = nullptr;  // a socket's FD_READ, FD_WRITE and FD_CLOSE
  COMMTIMEOUTS Timeouts{};  // as last given to the driver
  DCB Kept{};  // the line settings as the driver held them after ConfigureLine
  bool TimeoutsKnown = false;
  ~TNative() {
    for (HANDLE h : {CancelEvent, ReadEvent, WriteEvent, NetEvent})
      if (h) ::CloseHandle(h);
  }
  SOCKET AsSocket() const { return reinterpret_cast<SOCKET>(Port); }
};

namespace {

using Clock = std::chrono::steady_clock;

// A device without modem lines answers ERROR_NOT_SUPPORTED (a COM port on a pseudo-terminal
// under Wine) or ERROR_INVALID_FUNCTION: reported as Linux reports ENOTTY, so that the
// timing rules treat both alike.
[[noreturn]] void ThrowWindowsError(DWORD Error, const std::string& What) {
  if (Error == ERROR_NOT_SUPPORTED || Error == ERROR_INVALID_FUNCTION)
    throw std::system_error(std::make_error_code(std::errc::inappropriate_io_control_operation),
                            What + ": " + WindowsErrorText(Error));
  throw std::system_error(static_cast<int>(Error), std::system_category(), What + ": " + WindowsErrorText(Error));
}

HANDLE AsHandle(TPortHandle Port) { return reinterpret_cast<HANDLE>(Port); }

// Errors of a TCP line that mean its peer is gone: reported as a serial device that vanished.
bool PeerGone(int Error) {
  return Error == WSAECONNRESET || Error == WSAECONNABORTED || Error == WSAENETRESET || Error == WSAESHUTDOWN ||
         Error == WSAENOTCONN || Error == WSAETIMEDOUT || Error == WSAEHOSTUNREACH || Error == WSAENETUNREACH;
}

class TRealModemLines final : public TModemLines {
 public:
  void SetRTS(TPortHandle Port, bool On) override { Escape(Port, On ? SETRTS : CLRRTS, "RTS"); }
  void SetDTR(TPortHandle Port, bool On) override { Escape(Port, On ? SETDTR : CLRDTR, "DTR"); }
  bool GetDSR(TPortHandle Port) override {
    DWORD status = 0;
    if (::GetCommModemStatus(AsHandle(Port), &status)) return (status & MS_DSR_ON) != 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return true;  // no lines to wait for
    ThrowWindowsError(error, "GetCommModemStatus");
  }
  // ClearCommError tells the driver's output queue; no transmitter-empty state to ask.
  TOutputReports ProbeOutputReports(TPortHandle) override { return {true, false}; }
  int32_t OutputPending(TPortHandle Port, TOutputReports Reports) override {
    if (!Reports.Queue) return 0;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(AsHandle(Port), &errors, &stat)) return 0;
    return static_cast<int32_t>(std::min<DWORD>(stat.cbOutQue, 0x7FFFFFFF));
  }

 private:
  static void Escape(TPortHandle Port, DWORD Function, const char* Line) {
    if (!::EscapeCommFunction(AsHandle(Port), Function)) ThrowWindowsError(::GetLastError(), Line);
  }
};

// Whole milliseconds until Deadline, rounded up so that no wait ends before it; at least 1
// (0 would mean "no time-out" to the driver).
DWORD MsUntil(Clock::time_point Deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 1, 0x7FFFFFFE));
}

std::wstring Widen(const std::string& Text) {
  if (Text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), n);
  return wide;
}

HANDLE NewEvent() {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) ThrowWindowsError(::GetLastError(), "CreateEvent");
  return event;
}

// Ends an overlapped operation: waits for it (or for Cancel's event, then for LetFinishMs more
// before cancelling it) and returns the bytes it moved. A time-out or a cancellation moves
// what it moved: no error.
DWORD Complete(HANDLE Port, OVERLAPPED& Op, HANDLE CancelEvent, DWORD LimitMs, DWORD LetFinishMs, const char* What) {
  const HANDLE waits[2] = {Op.hEvent, CancelEvent};
  DWORD result = ::WaitForMultipleObjects(2, waits, FALSE, LimitMs);
  if (result == WAIT_OBJECT_0 + 1 && LetFinishMs > 0) result = ::WaitForSingleObject(Op.hEvent, LetFinishMs);
  if (result != WAIT_OBJECT_0) ::CancelIoEx(Port, &Op);
  DWORD n = 0;
  if (!::GetOverlappedResult(Port, &Op, &n, TRUE)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_OPERATION_ABORTED && error != ERROR_TIMEOUT) ThrowWindowsError(error, What);
  }
  return n;
}

// Waits until the socket signals a network event, Deadline (none: without limit) passes or the
// cancel event is set; true for the first. Clears the event: Winsock signals again only after
// the call that the last event asked for (recv, send) has been made, so the caller makes it.
bool AwaitSocket(SOCKET Socket, HANDLE NetEvent, HANDLE CancelEvent, std::optional<Clock::time_point> Deadline) {
  const HANDLE waits[2] = {CancelEvent, NetEvent};  // cancel first: it wins when both are set
  const DWORD ms = Deadline ? (Clock::now() >= *Deadline ? 0 : MsUntil(*Deadline)) : INFINITE;
  if (::WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0 + 1) return false;
  WSANETWORKEVENTS events{};
  ::WSAEnumNetworkEvents(Socket, NetEvent, &events);
  return true;
}

// No purge for a socket: what it holds is read and dropped. A closed or reset connection is
// left for the next read or write to report.
bool DrainSocket(SOCKET Socket) {
  char scratch[512];
  bool any = false;
  while (::recv(Socket, scratch, sizeof scratch, 0) > 0) any = true;
  return any;
}

}  // namespace

std::string DevicePath(const std::string& Port) {
  if (Port.front() == '\\' || Port.front() == '/') return Port;
  return "\\\\.\\" + Port;  // also what COM10 and above need
}

std::shared_ptr<TModemLines> RealModemLines() {
  static const std::shared_ptr<TModemLines> Lines = std::make_shared<TRealModemLines>();
  return Lines;
}

TSerialDevice::TSerialDevice() : N(std::make_unique<TNative>()), FLines(CurrentModemLines()) {
  N->CancelEvent = NewEvent();
  N->ReadEvent = NewEvent();
  N->WriteEvent = NewEvent();
  N->NetEvent = NewEvent();
}

TSerialDevice::~TSerialDevice() { Close(); }

bool TSerialDevice::IsOpen() const { return N->Port != INVALID_HANDLE_VALUE; }
TPortHandle TSerialDevice::GetHandle() const { return reinterpret_cast<TPortHandle>(N->Port); }
bool TSerialDevice::IsHooked() const { return N->Hooked; }

void TSerialDevice::NativeConnect(const std::string& Port, const TTcpAddress& Address) {
  SOCKET socket = INVALID_SOCKET;
  try {
    socket = ConnectTcp(Address, N->NetEvent, N->CancelEvent, TcpConnectLimitMs);
  } catch (const std::runtime_error& e) {
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Port + ": " + e.what());
  }
  N->Port = reinterpret_cast<HANDLE>(socket);
  N->Socket = true;
  N->Hooked = false;
  N->TimeoutsKnown = false;
}

void TSerialDevice::NativeAdoptSocket(const std::string& Port, TPortHandle Handle) {
  const SOCKET socket = static_cast<SOCKET>(Handle);
  try {
    AdoptTcpSocket(socket, N->NetEvent);
  } catch (const std::runtime_error& e) {
    CloseSocketHandle(Handle);
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Port + ": " + e.what());
  }
  N->Port = reinterpret_cast<HANDLE>(socket);
  N->Socket = true;
  N->Hooked = false;
  N->TimeoutsKnown = false;
}

void CloseSocketHandle(TPortHandle Socket) noexcept {
  if (Socket != NoPortHandle && Socket != 0) ::closesocket(static_cast<SOCKET>(Socket));
}

void TSerialDevice::NativeOpen(const std::string& Path) {
  const auto fail = [&Path](DWORD Error) {
    throw EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + Path + ": " +
                        WindowsErrorText(Error));
  };
  // No sharing: the port is this connection's alone, as TIOCEXCL makes it on Linux.
  const HANDLE port = ::CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) fail(::GetLastError());
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(port, &dcb)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(port);
    fail(error);
  }
  N->Port = port;
  N->Hooked = false;
  N->TimeoutsKnown = false;
}

void TSerialDevice::NativeHook(TPortHandle Port) {
  const HANDLE port = AsHandle(Port);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (Port == NoPortHandle || Port == 0 || ::GetFileType(port) != FILE_TYPE_CHAR || !::GetCommState(port, &dcb))
    throw EQuillonError(SCouldNotOpenSerialPort);
  N->Port = port;
  N->Hooked = true;
  N->TimeoutsKnown = false;
}

TRS485Settings TSerialDevice::NativeSetRS485(const TRS485Settings&) {
  // The Windows driver interface has no RS-485 request; its nearest, RTS_CONTROL_TOGGLE, is
  // honoured by few drivers and has no delays.
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "not offered by the Windows serial driver interface");
}

void TSerialDevice::NativeClose() noexcept {
  if (N->Socket) {
    ::closesocket(N->AsSocket());
    N->Port = INVALID_HANDLE_VALUE;
    N->Socket = false;
    return;
  }
  // A hooked handle goes back to the application with no event mask left behind.
  ::SetCommMask(N->Port, 0);
  if (!N->Hooked) ::CloseHandle(N->Port);
  N->Port = INVALID_HANDLE_VALUE;
  N->Hooked = false;
}

void TSerialDevice::SetDriverQueues(int32_t Input, int32_t Output) {
  if (N->Socket) return;  // the system sizes a socket's buffers
  if (!::SetupComm(N->Port, static_cast<DWORD>(Input), static_cast<DWORD>(Output)))
    throw EQuillonError(SFailedToInitSerialBuffers);
}

void TSerialDevice::ConfigureLine(const TLineSettings& Settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(N->Port, &dcb)) throw EQuillonError(SFailedToUpdateDCB);
  const TFlowControl fc = Settings.FlowControl;
  dcb.BaudRate = Settings.BaudRate;
  dcb.ByteSize = Settings.DataBits == db7 ? 7 : 8;
  dcb.Parity = Settings.Parity == psNone ? NOPARITY : Settings.Parity == psOdd ? ODDPARITY : EVENPARITY;
  dcb.StopBits = Settings.StopBits == sb2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = Settings.Parity != psNone;
  dcb.fOutxCtsFlow = fc == fcRtsCts;
  // DSR is waited for by the writer, as on Linux, so that the wait can be cancelled.
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = (fc == fcDtrDsr || Settings.DTREnabled) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  // RTS toggling is done by the writer around each frame (as on Linux), so that the hold
  // delay after the last byte is the library's.
  dcb.fRtsControl = fc == fcRtsCts                                       ? RTS_CONTROL_HANDSHAKE
                    : (Settings.RTSEnabled && (fc == fcNone || fc == fcDtrDsr)) ? RTS_CONTROL_ENABLE
                                                                                : RTS_CONTROL_DISABLE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  // A framing or parity error must not stall every later read until ClearCommError.
  dcb.fAbortOnError = FALSE;
  dcb.XonChar = 0x11;  // XON/XOFF characters defined, software flow control stays off
  dcb.XoffChar = 0x13;
  if (!::SetCommState(N->Port, &dcb)) throw EQuillonError(SFailedToUpdateDCB);
  // What the driver made of it (Wine on a pty keeps no parity) is what later checks compare with.
  N->Kept.DCBlength = sizeof N->Kept;
  if (!::GetCommState(N->Port, &N->Kept)) throw EQuillonError(SFailedToUpdateDCB);
}

bool TSerialDevice::LineSettingsChanged() {
  DCB now{};
  now.DCBlength = sizeof now;
  // Unreadable: the port is gone, which the next read or write reports.
  if (!::GetCommState(N->Port, &now)) return false;
  const DCB& kept = N->Kept;
  // Not the RTS and DTR controls: Wine reports the lines' present state there, which
  // ChangeRTS and ChangeDTR alter on purpose.
  return now.BaudRate != kept.BaudRate || now.ByteSize != kept.ByteSize || now.Parity != kept.Parity ||
         now.StopBits != kept.StopBits || now.fBinary != kept.fBinary || now.fParity != kept.fParity ||
         now.fOutxCtsFlow != kept.fOutxCtsFlow || now.fOutxDsrFlow != kept.fOutxDsrFlow ||
         now.fOutX != kept.fOutX || now.fInX != kept.fInX || now.fAbortOnError != kept.fAbortOnError;
}

namespace {

void ApplyTimeouts(HANDLE Port, COMMTIMEOUTS& Current, bool& Known, const COMMTIMEOUTS& Wanted) {
  if (Known && std::memcmp(&Current, &Wanted, sizeof Wanted) == 0) return;
  if (!::SetCommTimeouts(Port, const_cast<COMMTIMEOUTS*>(&Wanted))) ThrowWindowsError(::GetLastError(), "SetCommTimeouts");
  Current = Wanted;
  Known = true;
}

}  // namespace

int32_t TSerialDevice::ReadAvailable(uint8_t* Buffer, int32_t Capacity, TDeadline Deadline) {
  if (N->Socket) {
    for (;;) {
      const int n = ::recv(N->AsSocket(), reinterpret_cast<char*>(Buffer), Capacity, 0);
      if (n > 0) return n;
      // The device server closed the connection or reset it: the line is gone.
      if (n == 0) return -1;
      const int error = ::WSAGetLastError();
      if (PeerGone(error)) return -1;
      if (error != WSAEWOULDBLOCK) ThrowWindowsError(static_cast<DWORD>(error), "read from serial port");
      if (!AwaitSocket(N->AsSocket(), N->NetEvent, N->CancelEvent, Deadline)) return 0;
    }
  }
  // An interval of 1 ms hands over each burst as it comes, so that the silence and the frame's
  // end are judged here, as on Linux; the total bounds the wait for the first byte.
  COMMTIMEOUTS wanted = N->TimeoutsKnown ? N->Timeouts : COMMTIMEOUTS{};
  wanted.ReadIntervalTimeout = 1;
  wanted.ReadTotalTimeoutMultiplier = 0;
  wanted.ReadTotalTimeoutConstant = Deadline ? MsUntil(*Deadline) : 0;
  ApplyTimeouts(N->Port, N->Timeouts, N->TimeoutsKnown, wanted);

  OVERLAPPED op{};
  op.hEvent = N->ReadEvent;
  ::ResetEvent(op.hEvent);
  DWORD n = 0;
  if (::ReadFile(N->Port, Buffer, static_cast<DWORD>(Capacity), &n, &op)) return static_cast<int32_t>(n);
  const DWORD error = ::GetLastError();
  // Windows reports a time-out with nothing read as success with 0 bytes, Wine as ERROR_TIMEOUT.
  if (error == ERROR_TIMEOUT) return 0;
  if (error != ERROR_IO_PENDING) ThrowWindowsError(error, "read from serial port");
  // The driver ends the read at the deadline; a second past it, it is cancelled regardless.
  const DWORD limit = Deadline ? MsUntil(*Deadline) + 1000 : INFINITE;
  return static_cast<int32_t>(Complete(N->Port, op, N->CancelEvent, limit, 0, "read from serial port"));
}

int32_t TSerialDevice::WriteToDriver(const uint8_t* Buffer, int32_t Count, TDeadline Deadline) {
  if (N->Socket) {
    int32_t done = 0;
    while (done < Count) {
      const int n = ::send(N->AsSocket(), reinterpret_cast<const char*>(Buffer) + done, Count - done, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) break;
      const int error = ::WSAGetLastError();
      if (PeerGone(error)) throw std::system_error(std::make_error_code(std::errc::io_error), "serial port hung up");
      if (error != WSAEWOULDBLOCK) ThrowWindowsError(static_cast<DWORD>(error), "write to serial port");
      if (!AwaitSocket(N->AsSocket(), N->NetEvent, N->CancelEvent, Deadline)) break;
    }
    return done;
  }
  COMMTIMEOUTS wanted = N->TimeoutsKnown ? N->Timeouts : COMMTIMEOUTS{};
  if (!N->TimeoutsKnown) wanted.ReadIntervalTimeout = 1;
  wanted.WriteTotalTimeoutMultiplier = 0;
  wanted.WriteTotalTimeoutConstant = Deadline ? MsUntil(*Deadline) : 0;
  ApplyTimeouts(N->Port, N->Timeouts, N->TimeoutsKnown, wanted);

  OVERLAPPED op{};
  op.hEvent = N->WriteEvent;
  ::ResetEvent(op.hEvent);
  DWORD n = 0;
  if (::WriteFile(N->Port, Buffer, static_cast<DWORD>(Count), &n, &op)) return static_cast<int32_t>(n);
  const DWORD error = ::GetLastError();
  if (error == ERROR_TIMEOUT) return 0;
  if (error != ERROR_IO_PENDING) ThrowWindowsError(error, "write to serial port");
  // Closing lets a frame under way finish: twice its time on the wire and 20 ms, as the wait
  // for the bytes to leave allows.
  const int64_t characterNs = FCharacterNs.load();
  const DWORD letFinish = static_cast<DWORD>(characterNs * 2 * (Count + 1) / 1'000'000 + 20);
  const DWORD limit = Deadline ? MsUntil(*Deadline) + 1000 : INFINITE;
  return static_cast<int32_t>(Complete(N->Port, op, N->CancelEvent, limit, letFinish, "write to serial port"));
}

bool TSerialDevice::DiscardInput() {
  if (N->Socket) return DrainSocket(N->AsSocket());
  DWORD errors = 0;
  COMSTAT stat{};
  const bool waiting = ::ClearCommError(N->Port, &errors, &stat) && stat.cbInQue > 0;
  DiscardQueues(true, false);
  return waiting;
}

void TSerialDevice::DiscardQueues(bool Input, bool Output) {
  // What a socket has sent is on its way: there is no taking it back, and no harm in that.
  if (N->Socket) {
    if (Input) DrainSocket(N->AsSocket());
    return;
  }
  const DWORD flags = (Input ? PURGE_RXABORT | PURGE_RXCLEAR : 0) | (Output ? PURGE_TXABORT | PURGE_TXCLEAR : 0);
  if (!::PurgeComm(N->Port, flags)) ThrowWindowsError(::GetLastError(), "PurgeComm");
}

void TSerialDevice::SleepUntil(TDeadline Deadline, bool IgnoreCancel) {
  const DWORD ms = Deadline ? (Clock::now() >= *Deadline ? 0 : MsUntil(*Deadline)) : INFINITE;
  if (IgnoreCancel)
    ::Sleep(ms);
  else
    ::WaitForSingleObject(N->CancelEvent, ms);
}

void TSerialDevice::SignalCancel() noexcept { ::SetEvent(N->CancelEvent); }

void TSerialDevice::ClearCancel() noexcept { ::ResetEvent(N->CancelEvent); }

}  // namespace quillon::detail
