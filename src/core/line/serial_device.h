// The serial device behind a connection: a POSIX terminal made raw, read and written with
// poll() so that reads end on the silence that separates frames. Private to the core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillon/types.h"

namespace quillon::detail {

// What the device control block holds.
struct TLineSettings {
  uint32_t BaudRate = 19200;  // bits per second; rates without a Bxxx constant go through termios2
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

// Consulted by a read after each arrival: the length of the whole frame at the start of the
// bytes so far, 0 while a frame is under way (more bytes are due), -1 when silence must decide.
class TFrameJudge {
 public:
  virtual ~TFrameJudge() = default;
  virtual int32_t Judge(const uint8_t* Data, int32_t Count) const = 0;
};

// The modem lines, behind a seam: a pseudo-terminal has none, so tests record the changes.
class TModemLines {
 public:
  virtual ~TModemLines() = default;
  virtual void SetRTS(int Fd, bool On) = 0;  // std::system_error on failure
  virtual void SetDTR(int Fd, bool On) = 0;  // std::system_error on failure
  // True when DSR is on, or when the device has no modem lines at all.
  virtual bool GetDSR(int Fd) = 0;
  // Bytes written but not yet sent: the driver's output queue, plus one while the transmitter
  // still shifts a character out where the driver tells. 0 where the device cannot tell (a
  // pseudo-terminal, most USB adapters): the writer then relies on the line's own timing.
  virtual int32_t OutputPending(int Fd) = 0;
};

// TIOCMBIS / TIOCMBIC / TIOCMGET / TIOCOUTQ with TIOCSERGETLSR.
std::shared_ptr<TModemLines> RealModemLines();
// Devices created afterwards use Lines; nullptr restores the real ones.
void SetModemLinesForTesting(std::shared_ptr<TModemLines> Lines);

// One terminal device. Open, Hook, Configure, Close and the line setters belong to one thread
// (the main thread); Read, Write, WaitForGap and Purge to one other (the worker). SetTimeouts,
// Cancel and the flow control set by Configure may change while the worker is inside a call.
class TSerialDevice {
 public:
  TSerialDevice();  // std::system_error when no eventfd can be had
  ~TSerialDevice();
  TSerialDevice(const TSerialDevice&) = delete;
  TSerialDevice& operator=(const TSerialDevice&) = delete;

  // DevicePath(Port), exclusive (TIOCEXCL). EQuillonError "Could not open serial port: <path>:
  // <reason>" when it cannot be opened or is no terminal.
  void Open(const std::string& Port);
  // Adopts the application's descriptor, which stays the application's: Close only forgets it.
  // An invalid descriptor or one that is no terminal: EQuillonError "Could not open serial port".
  void Hook(int Fd);
  bool IsOpen() const { return FFd >= 0; }
  int GetHandle() const { return FFd; }
  bool IsHooked() const { return FHooked; }

  // Linux has no driver queue sizes to set: only checked. Negative: std::range_error.
  void SetQueueSizes(int32_t Input, int32_t Output);
  void SetTimeouts(const TPortTimeouts& Timeouts);
  TPortTimeouts GetTimeouts() const;
  // Raw mode and the line settings; RTS and DTR as the flow control asks. Nothing when closed.
  // EQuillonError "Failed to update device control block" when the device refuses them.
  void Configure(const TLineSettings& Settings);

  // Returns at the first of: Capacity bytes; more than ReadIntervalMs of silence after a byte;
  // ReadTotalMs since the start (maybe 0 bytes); Cancel(). End of file, hang-up and other
  // failures: std::system_error (EIO for the first two).
  // With a Judge, it also returns as soon as the bytes hold a whole frame, keeping any bytes
  // after it for the next read; while a frame is under way, silence ends it only after a
  // further GraceMs.
  int32_t Read(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge = nullptr, uint32_t GraceMs = 0);
  // Writes, then waits until the bytes have left the port: until the driver holds none of them
  // and at least their time on the wire at the configured rate has passed (a pseudo-terminal or
  // a USB adapter takes them long before). All within WriteTotalMs; returns the count that left.
  // A write cut short leaves nothing behind in the output queue to run into the next frame.
  // Cancel() ends a wait for DSR or for room at once, but a frame already being sent is let
  // finish (bounded by WriteTotalMs and by its own time on the wire).
  // With fcDtrDsr first waits for DSR within the same limit.
  int32_t Write(const uint8_t* Buffer, int32_t Count);
  // Sleeps until the inter-frame gap has passed since the last byte received or sent (cut short
  // by Cancel()).
  void WaitForGap();
  // Discards pending input (bytes kept after a judged frame included) and/or output (tcflush);
  // std::system_error on failure.
  void Purge(bool Input, bool Output);
  void SetRTS(bool On);  // through the modem-lines seam: std::system_error on failure
  void SetDTR(bool On);
  // Closes an own descriptor, forgets a hooked one (restoring its file status flags).
  void Close();

  // Any thread: a blocked or later Read returns at once with what it has, and waits for DSR,
  // for room to write or in SleepCancellable end, until ResetCancel (Open and Hook call it).
  void Cancel();
  void ResetCancel();
  bool IsCancelled() const { return FCancelled.load(); }
  // Sleeps up to Ms milliseconds, less when cancelled; 0 only yields the processor.
  void SleepCancellable(uint32_t Ms);

 private:
  void Adopt(int Fd, bool Hooked);
  bool WaitForDSR(std::optional<std::chrono::steady_clock::time_point> Deadline);
  // Waits until the Count bytes written since Start have left; returns how many did.
  int32_t WaitUntilSent(int32_t Count, std::chrono::steady_clock::time_point Start,
                        std::optional<std::chrono::steady_clock::time_point> Deadline);

  std::shared_ptr<TModemLines> FLines;
  int FFd = -1;
  bool FHooked = false;
  int FHookedFlags = 0;  // the hooked descriptor's file status flags, put back on Close
  int FCancelFd = -1;
  std::atomic<bool> FCancelled{false};
  std::atomic<uint32_t> FReadIntervalMs{50};
  std::atomic<uint32_t> FReadTotalMs{1000};
  std::atomic<uint32_t> FWriteTotalMs{1000};
  std::atomic<uint32_t> FInterFrameGapUs{0};
  std::atomic<TFlowControl> FFlowControl{fcNone};
  std::atomic<int64_t> FCharacterNs{0};  // one character's time on the wire, from Configure
  // When the line was last heard or spoken on (worker thread only).
  std::chrono::steady_clock::time_point FLastActivity{};
  std::vector<uint8_t> FSurplus;  // read past a judged frame's end; the next read's first bytes
};

// A bare name (ttyUSB0) names a device under /dev; a name with a slash or a leading dot is a
// path, absolute or relative, as it stands.
std::string DevicePath(const std::string& Port);

// The ports under ClassTtyDir (normally /sys/class/tty) with a device behind them, as bare
// names in natural order (ttyS2 before ttyS10). A missing directory gives an empty list.
std::vector<std::string> ScanSerialPorts(const std::filesystem::path& ClassTtyDir);

// "ttyS2" < "ttyS10": digit runs compare as numbers.
bool NaturalLess(const std::string& A, const std::string& B);

}  // namespace quillon::detail
