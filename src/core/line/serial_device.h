// The serial device behind a connection: reads end on the silence that separates frames, and
// writes when their bytes have left. The timing rules live in serial_device.cpp; what talks to
// the system lives in the backends beside it: posix/ (a terminal made raw, waited on with
// poll(), or a TCP connection to a serial device server) and win32/ (a COM port with
// overlapped I/O, or a Winsock connection to a device server). Private to the core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_judge.h"
#include "quillon/native_handles.h"
#include "quillon/serial_ports.h"
#include "quillon/types.h"
#include "tcp_address.h"

namespace quillon::detail {

// What the device control block holds.
struct TLineSettings {
  uint32_t BaudRate = 19200;  // bits per second; on Linux rates without a Bxxx constant go through termios2
  TDataBits DataBits = db8;
  TParityScheme Parity = psEven;
  TStopBits StopBits = sb1;
  TFlowControl FlowControl = fcNone;
  bool RTSEnabled = true;
  bool DTREnabled = true;
};

// Milliseconds. ReadIntervalMs: silence after a byte that ends a read; ReadTotalMs: longest
// read from its start (0: no limit); WriteTotalMs: longest write, until its bytes have left the
// port (0: no limit). InterFrameGapUs: the silence kept on the line before a transmission, after
// the last byte received or sent (microseconds).
struct TPortTimeouts {
  uint32_t ReadIntervalMs = 50;
  uint32_t ReadTotalMs = 1000;
  uint32_t WriteTotalMs = 1000;
  uint32_t InterFrameGapUs = 0;
};

// What a device can tell of the bytes it has yet to send, learnt once when it opens: a pseudo-
// terminal and most USB adapters tell nothing useful, and asking them every frame costs a
// failing call.
struct TOutputReports {
  bool Queue = false;        // the driver's output queue (TIOCOUTQ, ClearCommError)
  bool Transmitter = false;  // whether the shift register still holds a character (TIOCSERGETLSR)
  bool Any() const { return Queue || Transmitter; }
};

// The modem lines, behind a seam: a pseudo-terminal has none, so tests record the changes.
class TModemLines {
 public:
  virtual ~TModemLines() = default;
  // std::system_error on failure; std::errc::inappropriate_io_control_operation when the
  // device has no modem lines (ENOTTY on Linux, error 50 on Windows).
  virtual void SetRTS(TPortHandle Port, bool On) = 0;
  virtual void SetDTR(TPortHandle Port, bool On) = 0;
  // True when DSR is on, or when the device has no modem lines at all.
  virtual bool GetDSR(TPortHandle Port) = 0;
  // What the device can report of its output, asked once when it opens.
  virtual TOutputReports ProbeOutputReports(TPortHandle) { return {true, true}; }
  // Bytes written but not yet sent: the driver's output queue, plus one while the transmitter
  // still shifts a character out, asking only what Reports says the device tells. 0 where it
  // cannot tell: the writer then relies on the line's own timing.
  virtual int32_t OutputPending(TPortHandle Port, TOutputReports Reports) = 0;
};

// Linux: TIOCMBIS / TIOCMBIC / TIOCMGET / TIOCOUTQ with TIOCSERGETLSR. Windows:
// EscapeCommFunction / GetCommModemStatus / ClearCommError.
std::shared_ptr<TModemLines> RealModemLines();
// Devices created afterwards use Lines; nullptr restores the real ones.
void SetModemLinesForTesting(std::shared_ptr<TModemLines> Lines);
// What a device created now uses.
std::shared_ptr<TModemLines> CurrentModemLines();

// One serial device. Open, Hook, Configure, Close and the line setters belong to one thread
// (the main thread); Read, Write, WaitForGap and Purge to one other (the worker). SetTimeouts,
// Cancel and the flow control set by Configure may change while the worker is inside a call.
class TSerialDevice {
 public:
  TSerialDevice();  // std::system_error when no cancel event can be had
  ~TSerialDevice();
  TSerialDevice(const TSerialDevice&) = delete;
  TSerialDevice& operator=(const TSerialDevice&) = delete;

  // DevicePath(Port), exclusively. Linux: an advisory flock beside TIOCEXCL, since TIOCEXCL
  // does not bind a privileged opener; a port another program holds either way is refused.
  // Windows: no sharing. EQuillonError "Could not open serial port: <path>: <reason>" when it
  // cannot be opened, is in use or is no serial device.
  // A tcp://HOST:PORT name connects to a serial device server instead (see FramesByLength):
  // within TcpConnectLimitMs, cut short by Cancel().
  void Open(const std::string& Port);
  // Adopts the application's descriptor (Windows: a handle opened for overlapped I/O), which
  // stays the application's: Close only forgets it. An invalid one or one that is no serial
  // device: EQuillonError "Could not open serial port".
  void Hook(TPortHandle Port);
  // Opens on a socket connected to the device server Port names, which it owns from the call
  // on (closing it when it refuses it): a TCP line as Open makes one, without Open's connect.
  // EQuillonError "Could not open serial port: <port>: not a connected TCP socket".
  void AdoptSocket(const std::string& Port, TPortHandle Socket);
  bool IsOpen() const;
  // The descriptor or handle; a TCP line's socket (on Windows the SOCKET, cast).
  TPortHandle GetHandle() const;
  bool IsHooked() const;
  // A TCP line: its bytes arrive in segments whose pauses say nothing of where frames end, so
  // frames are delimited by their length, and the inter-frame gap is kept by the device server
  // (none here). Its line settings, modem lines and RS-485 mode are the device server's: not
  // applied, absent (as on a pseudo-terminal) and refused.
  bool FramesByLength() const { return FTcpLine; }

  // Windows: SetupComm (EQuillonError "Failed to initialize serial I/O buffers" when refused).
  // Linux has no driver queue sizes to set: only checked. Negative: std::range_error.
  void SetQueueSizes(int32_t Input, int32_t Output);
  void SetTimeouts(const TPortTimeouts& Timeouts);
  TPortTimeouts GetTimeouts() const;
  // Raw mode and the line settings; RTS and DTR as the flow control asks. Nothing when closed.
  // EQuillonError "Failed to update device control block" when the device refuses them.
  void Configure(const TLineSettings& Settings);
  // Worker thread, when a read ended with nothing: whether another program changed the line
  // settings under us (a getty, a modem manager, `stty`), one read of them compared with what
  // the system kept when Configure applied them. If so, applies them again and drops the input
  // received meanwhile, and returns true. EQuillonError "Failed to update device control
  // block" when they cannot be applied again.
  bool RestoreLineSettings();

  // Returns at the first of: Capacity bytes; more than ReadIntervalMs of silence after a byte;
  // ReadTotalMs since the start (maybe 0 bytes); Cancel(). End of file, hang-up and other
  // failures: std::system_error (EIO for the first two).
  // With a Judge, it also returns as soon as the bytes hold a whole frame, keeping any bytes
  // after it for the next read; while a frame is under way, silence ends it only after a
  // further GraceMs. When the bytes do not make a whole frame but those that came after a silence
  // of at least the inter-frame gap do, the read ends before them: they are the next read's.
  int32_t Read(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge = nullptr, uint32_t GraceMs = 0);
  // Writes, then waits while the driver still holds some of the bytes; once it holds none,
  // records when the last one will have left at the configured rate (SentUntil: a pseudo-
  // terminal or a USB adapter takes them long before) and returns, so that the caller can
  // watch the port meanwhile. What must follow the last byte waits for that moment: reads count
  // their total time from it, the inter-frame gap follows it, AwaitSent waits for it. All within
  // WriteTotalMs; returns the count that left (or will have left: a frame whose time on the wire
  // exceeds WriteTotalMs is waited through and counted by its rate). A write cut short leaves
  // nothing behind in the output queue to run into the next frame. Cancel() ends a wait for
  // DSR or for room at once, but a frame already being sent is let finish (bounded by
  // WriteTotalMs and by its own time on the wire). With fcDtrDsr first waits for DSR within the
  // same limit.
  int32_t Write(const uint8_t* Buffer, int32_t Count);
  // When the last byte written will have left the port. Both belong to the worker, or to the
  // main thread once the worker has ended.
  std::chrono::steady_clock::time_point SentUntil() const { return FSentUntil; }
  // Sleeps until SentUntil(); when cancelled (closing) at most a frame's margin more, as a
  // write waited before.
  void AwaitSent();
  // Waits, watching the port, until the line has been silent for the inter-frame gap since the
  // last byte received or sent: a byte that arrives meanwhile restarts the wait. What arrived,
  // and whatever input is pending when the wait ends, is discarded, so that it cannot become the
  // start of the next exchange. Without a gap (ASCII) only the pending input is discarded. Cut
  // short by Cancel(), and ended by WriteTotalMs on a line that never falls silent. Returns
  // whether any input was discarded.
  bool WaitForGap();
  // Discards pending input (bytes kept after a judged frame included) and/or output, in one
  // call to the system where it can (tcflush, PurgeComm); std::system_error on failure.
  void Purge(bool Input, bool Output);
  // After Open or Hook: the driver's RS-485 direction control as asked (rmOff: nothing is
  // asked of the driver); returns what it accepted. While it is on, RTS is the driver's:
  // Configure leaves it alone, and Close gives the driver back its earlier RS-485 settings.
  // EQuillonError "Could not open serial port: <path>: RS-485 mode refused: <reason>".
  TRS485Settings SetRS485(const TRS485Settings& Wanted);
  void SetRTS(bool On);  // through the modem-lines seam: std::system_error on failure
  void SetDTR(bool On);
  // Closes an own descriptor, forgets a hooked one (on Linux restoring its file status flags).
  void Close();

  // Any thread: a blocked or later Read returns at once with what it has, and waits for DSR,
  // for room to write or in SleepCancellable end, until ResetCancel (Open and Hook call it).
  void Cancel();
  void ResetCancel();
  bool IsCancelled() const { return FCancelled.load(); }
  // Sleeps up to Ms milliseconds, less when cancelled; 0 only yields the processor.
  void SleepCancellable(uint32_t Ms);
  // Sleeps until the absolute Deadline, less when cancelled unless IgnoreCancel.
  void SleepUntilCancellable(std::chrono::steady_clock::time_point Deadline, bool IgnoreCancel = false) {
    SleepUntil(Deadline, IgnoreCancel);
  }

 private:
  using TDeadline = std::optional<std::chrono::steady_clock::time_point>;
  struct TNative;  // the backend's state: descriptor or handle, cancel event, ...

  void Adopt();
  bool WaitForDSR(TDeadline Deadline);
  // Waits until the Count bytes written since Start have left; returns how many did.
  int32_t WaitUntilSent(int32_t Count, std::chrono::steady_clock::time_point Start, TDeadline Deadline);

  // The backend (posix/ or win32/). Open/Hook leave it open or throw EQuillonError.
  void NativeOpen(const std::string& Path);
  // A connected socket (Port: the name, for messages).
  void NativeConnect(const std::string& Port, const TTcpAddress& Address);
  // Takes Socket as the connected socket of a TCP line, or closes it and throws.
  void NativeAdoptSocket(const std::string& Port, TPortHandle Socket);
  void NativeHook(TPortHandle Port);
  void NativeClose() noexcept;
  // Asks the driver for RS-485 mode; std::system_error when it refuses.
  TRS485Settings NativeSetRS485(const TRS485Settings& Wanted);
  void SetDriverQueues(int32_t Input, int32_t Output);
  // The line settings alone (not RTS/DTR), keeping what the system then holds for
  // LineSettingsChanged; EQuillonError "Failed to update device control block". Neither is
  // called on a TCP line, whose settings are the device server's.
  void ConfigureLine(const TLineSettings& Settings);
  // Whether the settings the system holds now differ from those kept by ConfigureLine.
  bool LineSettingsChanged();
  // Waits until bytes arrive, Deadline passes or Cancel(), then takes what is there: returns
  // the count, 0 at the deadline or on cancel, -1 when the device hung up and gave nothing.
  int32_t ReadAvailable(uint8_t* Buffer, int32_t Capacity, TDeadline Deadline);
  // Hands the bytes to the driver, waiting for room until Deadline or Cancel(); returns how
  // many it took.
  int32_t WriteToDriver(const uint8_t* Buffer, int32_t Count, TDeadline Deadline);
  // Discards the input the system holds; returns whether there was any. One call when none.
  bool DiscardInput();
  void DiscardQueues(bool Input, bool Output);  // std::system_error on failure
  // Sleeps until Deadline (none: without limit), less when cancelled unless IgnoreCancel; an
  // absolute deadline, so that repeated sleeps do not drift.
  void SleepUntil(TDeadline Deadline, bool IgnoreCancel);
  void SignalCancel() noexcept;
  void ClearCancel() noexcept;
  // The modem lines of this opening: none on a TCP line.
  TModemLines& Lines() const;
  uint32_t InterFrameGapUs() const { return FTcpLine ? 0 : FInterFrameGapUs.load(); }

  std::unique_ptr<TNative> N;
  std::shared_ptr<TModemLines> FLines;
  std::string FPath;  // what Open opened, for messages
  bool FKernelRS485 = false;  // main thread
  bool FTcpLine = false;  // set while closed: the worker only reads it
  std::atomic<bool> FCancelled{false};
  std::atomic<uint32_t> FReadIntervalMs{50};
  std::atomic<uint32_t> FReadTotalMs{1000};
  std::atomic<uint32_t> FWriteTotalMs{1000};
  std::atomic<uint32_t> FInterFrameGapUs{0};
  std::atomic<TFlowControl> FFlowControl{fcNone};
  std::atomic<int64_t> FCharacterNs{0};  // one character's time on the wire, from Configure
  TOutputReports FOutputReports;  // learnt at Open and Hook
  // Configure (main thread) and RestoreLineSettings (worker) meet here; held only across the
  // terminal-settings calls, which never wait for the line.
  std::mutex FLineLock;
  std::optional<TLineSettings> FApplied;  // guarded by FLineLock
  // When the line was last heard or spoken on (worker thread only).
  // Later than now while the last frame written is still on its way out.
  std::chrono::steady_clock::time_point FLastActivity{};
  std::chrono::steady_clock::time_point FSentUntil{};  // see SentUntil
  std::vector<uint8_t> FSurplus;  // read past a judged frame's end; the next read's first bytes
};

// Closes a socket handed to a connection that did not open on it.
void CloseSocketHandle(TPortHandle Socket) noexcept;

// Linux: a bare name (ttyUSB0) names a device under /dev; a name with a slash or a leading dot
// is a path, absolute or relative, as it stands. Windows: COM1, COM10 become \\.\COM1,
// \\.\COM10; a name starting with a backslash is a device path as it stands.
std::string DevicePath(const std::string& Port);

// Linux only: the ports under ClassTtyDir (normally /sys/class/tty) as ScanSerialPorts finds
// them, each with the links under DevDir/serial/by-id (normally /dev) that name it and what sysfs
// tells of the adapter behind it.
std::vector<TSerialPortInfo> ScanSerialPortInfo(const std::filesystem::path& ClassTtyDir,
                                                const std::filesystem::path& DevDir);

// Linux only: the ports under ClassTtyDir (normally /sys/class/tty) with a device behind them, as bare
// names in natural order (ttyS2 before ttyS10). A missing directory gives an empty list.
std::vector<std::string> ScanSerialPorts(const std::filesystem::path& ClassTtyDir);

// "ttyS2" < "ttyS10": digit runs compare as numbers.
bool NaturalLess(const std::string& A, const std::string& B);

}  // namespace quillon::detail
