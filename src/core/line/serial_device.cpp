// The serial device's timing rules, the same on every system: reads that end on silence or on a
// whole frame, writes that end when their bytes have left, the inter-frame gap. The system's
// side (open, configure, wait, read, write) is in the backend: posix/ or win32/.
#include "serial_device.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quillon/messages.h"

namespace quillon::detail {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowError(std::errc Error, const char* What) {
  throw std::system_error(std::make_error_code(Error), What);
}

std::mutex GLinesMutex;
std::shared_ptr<TModemLines> GLinesForTesting;

// A TCP line's: the device server has them, or none.
class TNoModemLines final : public TModemLines {
 public:
  void SetRTS(TPortHandle, bool) override { Absent("RTS"); }
  void SetDTR(TPortHandle, bool) override { Absent("DTR"); }
  bool GetDSR(TPortHandle) override { return true; }
  TOutputReports ProbeOutputReports(TPortHandle) override { return {}; }
  int32_t OutputPending(TPortHandle, TOutputReports) override { return 0; }

 private:
  [[noreturn]] static void Absent(const char* Line) {
    ThrowError(std::errc::inappropriate_io_control_operation, Line);
  }
};

std::optional<Clock::time_point> DeadlineAfter(Clock::time_point Start, uint32_t Ms) {
  if (Ms == 0) return std::nullopt;
  return Start + std::chrono::milliseconds(Ms);
}

}  // namespace

void SetModemLinesForTesting(std::shared_ptr<TModemLines> Lines) {
  std::lock_guard<std::mutex> lock(GLinesMutex);
  GLinesForTesting = std::move(Lines);
}

std::shared_ptr<TModemLines> CurrentModemLines() {
  std::lock_guard<std::mutex> lock(GLinesMutex);
  return GLinesForTesting ? GLinesForTesting : RealModemLines();
}

TModemLines& TSerialDevice::Lines() const {
  static TNoModemLines None;
  return FTcpLine ? None : *FLines;
}

void TSerialDevice::Open(const std::string& Port) {
  Close();
  const std::string failed = std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": ";
  if (Port.empty()) throw EQuillonError(failed + "no port named");
  if (IsTcpPort(Port)) {
    TTcpAddress address;
    try {
      address = ParseTcpPort(Port);
    } catch (const std::invalid_argument& e) {
      throw EQuillonError(failed + Port + ": " + e.what());
    }
    // The connect waits on the cancel event: one left from the last opening must not end it.
    ResetCancel();
    NativeConnect(Port, address);
    FTcpLine = true;
    FPath = Port;
  } else {
    NativeOpen(DevicePath(Port));
    FPath = DevicePath(Port);
  }
  Adopt();
}

void TSerialDevice::AdoptSocket(const std::string& Port, TPortHandle Socket) {
  Close();
  NativeAdoptSocket(Port, Socket);
  FTcpLine = true;
  FPath = Port;
  Adopt();
}

void TSerialDevice::Hook(TPortHandle Port) {
  Close();
  NativeHook(Port);
  FPath = "hooked port";
  Adopt();
}

TRS485Settings TSerialDevice::SetRS485(const TRS485Settings& Wanted) {
  if (!IsOpen() || Wanted.Mode == rmOff) return {};
  const auto refused = [this](const std::string& Reason) {
    return EQuillonError(std::string(QuillonMessage(SCouldNotOpenSerialPort)) + ": " + FPath +
                         ": RS-485 mode refused: " + Reason);
  };
  if (FTcpLine) throw refused("a TCP line has no RS-485 driver (the device server drives its own line)");
  TRS485Settings accepted;
  try {
    accepted = NativeSetRS485(Wanted);
  } catch (const std::system_error& e) {
    throw refused(e.code().message());
  }
  // Close gives the driver its earlier settings back, whatever it made of ours.
  if (accepted.Mode == rmOff) throw refused("the driver left it off");
  FKernelRS485 = true;
  return accepted;
}

void TSerialDevice::Adopt() {
  FSurplus.clear();
  FLastActivity = {};
  FSentUntil = {};
  FOutputReports = Lines().ProbeOutputReports(GetHandle());
  ResetCancel();
}

void TSerialDevice::Close() {
  if (!IsOpen()) return;
  NativeClose();
  FKernelRS485 = false;
  FTcpLine = false;
  FSurplus.clear();
  std::lock_guard<std::mutex> lock(FLineLock);
  FApplied.reset();
}

bool TSerialDevice::RestoreLineSettings() {
  {
    std::lock_guard<std::mutex> lock(FLineLock);
    if (!IsOpen() || FTcpLine || !FApplied || !LineSettingsChanged()) return false;
    ConfigureLine(*FApplied);
  }
  // What came in under the wrong settings is garbage or half a frame.
  Purge(true, false);
  return true;
}

void TSerialDevice::SetQueueSizes(int32_t Input, int32_t Output) {
  if (Input < 0 || Output < 0) throw std::range_error("Serial queue size must not be negative");
  if (IsOpen()) SetDriverQueues(Input, Output);
}

void TSerialDevice::SetTimeouts(const TPortTimeouts& Timeouts) {
  FReadIntervalMs.store(Timeouts.ReadIntervalMs);
  FReadTotalMs.store(Timeouts.ReadTotalMs);
  FWriteTotalMs.store(Timeouts.WriteTotalMs);
  FInterFrameGapUs.store(Timeouts.InterFrameGapUs);
}

TPortTimeouts TSerialDevice::GetTimeouts() const {
  return {FReadIntervalMs.load(), FReadTotalMs.load(), FWriteTotalMs.load(), FInterFrameGapUs.load()};
}

void TSerialDevice::Configure(const TLineSettings& Settings) {
  if (!IsOpen()) return;
  const auto fail = [] { throw EQuillonError(SFailedToUpdateDCB); };
  if (Settings.BaudRate == 0) fail();  // B0 would hang the line up
  {
    std::lock_guard<std::mutex> lock(FLineLock);
    FApplied.reset();  // a refused change leaves nothing to restore
    if (!FTcpLine) ConfigureLine(Settings);  // the far side's settings are the device server's
    FApplied = Settings;
  }

  // RTS: the handshake keeps it on while there is room; with RTS toggling the writer raises
  // it. DTR: on for the DSR handshake, otherwise as asked.
  const TFlowControl fc = Settings.FlowControl;
  const bool rts = fc == fcRtsCts || (Settings.RTSEnabled && (fc == fcNone || fc == fcDtrDsr));
  const bool dtr = fc == fcDtrDsr || Settings.DTREnabled;
  const TPortHandle port = GetHandle();
  const auto apply = [&](void (TModemLines::*Set)(TPortHandle, bool), bool On) {
    try {
      (Lines().*Set)(port, On);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::inappropriate_io_control_operation) fail();
      // No modem lines (a pseudo-terminal): fine, unless the writes are to switch RTS.
      if (fc == fcRtsToggle && Set == &TModemLines::SetRTS)
        throw EQuillonError(std::string(QuillonMessage(SFailedToUpdateDCB)) +
                            ": RTS toggling needs a port with modem lines (" + e.what() + ")");
    }
  };
  // In RS-485 mode the driver switches RTS itself, and would be put out by a change from here.
  if (!FKernelRS485) apply(&TModemLines::SetRTS, rts);
  apply(&TModemLines::SetDTR, dtr);
  FFlowControl.store(fc);
  // A TCP line's bytes have left once the socket took them: what the device server's line then
  // takes is part of the reply's time, as the rate here may not be the far side's.
  const int64_t bits = BitsPerCharacter(Settings.DataBits, Settings.Parity, Settings.StopBits);
  FCharacterNs.store(FTcpLine ? 0 : bits * 1'000'000'000 / Settings.BaudRate);
}

int32_t TSerialDevice::Read(uint8_t* Buffer, int32_t Capacity, const TFrameJudge* Judge, uint32_t GraceMs) {
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "read from serial port");
  if (Capacity <= 0) return 0;
  const auto start = Clock::now();
  // A reply cannot begin before the query has left: the total time counts from then.
  const auto totalEnd = DeadlineAfter(std::max(start, FSentUntil), FReadTotalMs.load());
  const auto interval = std::chrono::milliseconds(FReadIntervalMs.load());
  const auto grace = std::chrono::milliseconds(GraceMs);
  const auto gap = std::chrono::microseconds(InterFrameGapUs());
  Clock::time_point lastByte{};
  int32_t got = 0;
  bool underWay = false;  // the judge has the start of a frame and waits for its rest
  std::vector<int32_t> afterSilence;  // where bytes came after a silence of at least the gap
  // Ends the read at Length, keeping what follows for the next one.
  auto endAt = [&](int32_t Length) {
    FSurplus.insert(FSurplus.begin(), Buffer + Length, Buffer + got);
    got = Length;
    return true;
  };
  // Whether the bytes so far hold a whole frame; if so, what follows it is kept for later.
  auto complete = [&]() -> bool {
    if (!Judge) return false;
    const int32_t verdict = Judge->Judge(Buffer, got);
    underWay = verdict == 0;
    if (verdict > 0 && verdict <= got) return endAt(verdict);
    // The frame under way was cut off: a whole frame that began after a gap's silence is a new
    // one, and the bytes before it end this read on their own.
    for (const int32_t at : afterSilence) {
      const int32_t next = Judge->Judge(Buffer + at, got - at);
      if (next > 0 && next <= got - at) return endAt(at);
    }
    return false;
  };
  if (!FSurplus.empty()) {
    got = static_cast<int32_t>(std::min<size_t>(FSurplus.size(), static_cast<size_t>(Capacity)));
    std::copy_n(FSurplus.begin(), got, Buffer);
    FSurplus.erase(FSurplus.begin(), FSurplus.begin() + got);
    lastByte = start;
    if (complete()) return got;
  }
  while (got < Capacity && !FCancelled.load()) {
    // The total time is a hard end; a silence that ran out while this thread was held up
    // still collects what arrived meanwhile (a wait that ends at once), as it may be the same
    // frame.
    if (totalEnd && Clock::now() >= *totalEnd) break;
    auto deadline = totalEnd;
    if (got > 0) {
      const auto silenceEnd = lastByte + interval + (underWay ? grace : Clock::duration::zero());
      if (!deadline || silenceEnd < *deadline) deadline = silenceEnd;
    }
    const int32_t n = ReadAvailable(Buffer + got, Capacity - got, deadline);
    if (n == 0) break;
    if (n < 0) {
      // Bytes already read are still delivered.
      if (got > 0) break;
      ThrowError(std::errc::io_error, "serial port hung up");
    }
    const auto now = Clock::now();
    if (Judge && got > 0 && gap.count() > 0 && now - lastByte >= gap) afterSilence.push_back(got);
    got += n;
    lastByte = now;
    if (complete()) break;
  }
  if (got > 0) FLastActivity = std::max(FLastActivity, lastByte);
  return got;
}

bool TSerialDevice::WaitForDSR(TDeadline Deadline) {
  // Neither system signals a DSR change to a waiting writer here; look every few milliseconds.
  constexpr auto Step = std::chrono::milliseconds(5);
  for (;;) {
    if (Lines().GetDSR(GetHandle())) return true;
    const auto now = Clock::now();
    if (FCancelled.load() || (Deadline && now >= *Deadline)) return false;
    auto next = now + Step;
    if (Deadline && *Deadline < next) next = *Deadline;
    SleepUntil(next, false);
  }
}

int32_t TSerialDevice::Write(const uint8_t* Buffer, int32_t Count) {
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "write to serial port");
  if (Count <= 0) return 0;
  const auto deadline = DeadlineAfter(Clock::now(), FWriteTotalMs.load());
  if (FFlowControl.load() == fcDtrDsr && !WaitForDSR(deadline)) return 0;
  const auto start = Clock::now();
  const int32_t done = WriteToDriver(Buffer, Count, deadline);
  return WaitUntilSent(done, start, deadline);
}

int32_t TSerialDevice::WaitUntilSent(int32_t Count, Clock::time_point Start, TDeadline Deadline) {
  if (Count <= 0) return 0;
  const auto character = std::chrono::nanoseconds(FCharacterNs.load());
  // No byte leaves faster than the line's rate, whatever the driver says.
  const auto onWire = Start + character * Count;
  // Once the driver holds nothing, the rest is the line's own time: recorded, not slept through,
  // unless the send time-out ends first (then the count that left by then is the answer).
  const auto record = [&](Clock::time_point Now) {
    FSentUntil = std::max(onWire, Now);
    FLastActivity = std::max(FLastActivity, FSentUntil);
    return Count;
  };
  const bool fitsTimeout = !Deadline || onWire <= *Deadline;
  if (!FOutputReports.Any() && fitsTimeout) return record(Clock::now());
  std::optional<Clock::time_point> cancelledEnd;
  bool firstWait = true;
  for (;;) {
    const int32_t pending =
        FOutputReports.Any() ? std::clamp(Lines().OutputPending(GetHandle(), FOutputReports), 0, Count) : 0;
    const auto now = Clock::now();
    if (pending == 0 && (fitsTimeout || now >= onWire)) return record(now);
    // Closing lets the frame finish, but a stalled line (CTS off) must not hold the close up.
    if (FCancelled.load() && !cancelledEnd)
      cancelledEnd = now + character * (2 * (pending + 1)) + std::chrono::milliseconds(20);
    auto end = Deadline;
    if (cancelledEnd && (!end || *cancelledEnd < *end)) end = cancelledEnd;
    if (end && now >= *end) {
      // Out of time: nothing may stay queued to run into the next frame.
      if (pending > 0) {
        try {
          DiscardQueues(false, true);
        } catch (const std::system_error&) {
          // The count returned below tells the caller already.
        }
      }
      const auto leftByRate = static_cast<int32_t>(std::min<int64_t>(
          Count, character.count() > 0 ? (now - Start) / character : Count));
      FSentUntil = now;
      FLastActivity = std::max(FLastActivity, now);
      return std::min(Count - pending, leftByRate);
    }
    // Wake when the queued bytes should be gone at the line's rate; while the line stalls,
    // look again no more often than every millisecond.
    auto next = pending == 0 ? onWire : now + character * pending;
    if (pending > 0 && !firstWait) next = std::max(next, now + std::chrono::milliseconds(1));
    firstWait = false;
    if (end && *end < next) next = *end;
    SleepUntil(next, cancelledEnd.has_value());
  }
}

void TSerialDevice::AwaitSent() {
  if (!IsOpen()) return;
  const auto character = std::chrono::nanoseconds(FCharacterNs.load());
  for (;;) {
    const auto now = Clock::now();
    if (now >= FSentUntil) return;
    if (FCancelled.load()) {
      // Closing lets the frame finish within a margin, as Write did while it waited.
      SleepUntil(std::min(FSentUntil, now + character * 2 + std::chrono::milliseconds(20)), true);
      return;
    }
    SleepUntil(FSentUntil, false);
  }
}

bool TSerialDevice::WaitForGap() {
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "wait for silence on serial port");
  const auto gap = std::chrono::microseconds(InterFrameGapUs());
  bool discarded = !FSurplus.empty();
  FSurplus.clear();
  // Bytes already waiting arrived at some time unknown: the gap counts from now for them.
  if (DiscardInput()) {
    discarded = true;
    FLastActivity = std::max(FLastActivity, Clock::now());
  }
  if (gap.count() > 0) {
    uint8_t scratch[256];
    // A line that never falls silent must not hold the frame forever: it goes within the send
    // time-out, as the bus is then unusable anyway.
    const auto limit = DeadlineAfter(Clock::now(), FWriteTotalMs.load());
    bool heardLast = false;  // the last look at the port found bytes: some may follow unread
    while (!FCancelled.load() && FLastActivity != Clock::time_point{}) {
      auto end = FLastActivity + gap;
      if (limit && *limit < end) end = *limit;
      if (Clock::now() >= end) break;
      const int32_t n = ReadAvailable(scratch, static_cast<int32_t>(sizeof scratch), end);
      heardLast = n > 0;
      if (n < 0) break;  // hung up: the write reports it
      if (n == 0) continue;
      discarded = true;
      // Our own frame's echo may still be on its way out: the gap counts from the later moment.
      FLastActivity = std::max(FLastActivity, Clock::now());
    }
    // A wait that ended in silence has nothing to throw away; one cut short by a busy line may.
    if (heardLast && DiscardInput()) discarded = true;
  }
  return discarded;
}

void TSerialDevice::Purge(bool Input, bool Output) {
  if (!Input && !Output) return;
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "purge serial port");
  bool heard = false;
  if (Input) {
    heard = !FSurplus.empty();
    FSurplus.clear();
  }
  if (Output) {
    // One call for both queues; what input it dropped is not known, so the gap counts from now.
    DiscardQueues(Input, true);
    heard = heard || Input;
  } else if (DiscardInput()) {
    heard = true;
  }
  // Bytes thrown away were still heard on the line: the gap counts from now.
  if (heard) FLastActivity = std::max(FLastActivity, Clock::now());
}

void TSerialDevice::SetRTS(bool On) {
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "RTS");
  Lines().SetRTS(GetHandle(), On);
}

void TSerialDevice::SetDTR(bool On) {
  if (!IsOpen()) ThrowError(std::errc::bad_file_descriptor, "DTR");
  Lines().SetDTR(GetHandle(), On);
}

void TSerialDevice::Cancel() {
  FCancelled.store(true);
  SignalCancel();
}

void TSerialDevice::ResetCancel() {
  ClearCancel();
  FCancelled.store(false);
}

void TSerialDevice::SleepCancellable(uint32_t Ms) {
  if (Ms == 0) {
    std::this_thread::yield();
    return;
  }
  SleepUntil(Clock::now() + std::chrono::milliseconds(Ms), false);
}

}  // namespace quillon::detail
