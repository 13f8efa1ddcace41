// A paced virtual line: two pseudo-terminals joined like a cable, except that every character
// takes as long as it would on a real line. A character written at time t starts on the wire at
// max(t, the end of the previous character in that direction) and is delivered when its last
// bit would arrive, one character time later (full duplex; Modbus uses one direction at a time).
// Each character is logged with both times, so tests and users can measure gaps and frames.
//
// Used by the line tests, the benchmarks and `quillon sim --pace`. Not part of the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillon::paced {

using TClock = std::chrono::steady_clock;

struct TPacedLineOptions {
  uint32_t BaudRate = 19200;
  // Start + data + parity + stop bits of one character: 8E1 is 11, 8N1 10, 7E2 11.
  uint32_t BitsPerCharacter = 11;
  // Each end also hears what it sends, as on a two-wire RS-485 adapter.
  bool Echo = false;
  // Non-zero: characters reach the far end only at whole multiples of this period after the
  // line started, as a USB adapter delivers them in batches (typically 16 ms).
  std::chrono::microseconds BatchPeriod{0};
  // With Echo, whether end B hears itself as well. A device's transceiver commonly mutes its
  // receiver while it sends; a server on B that cannot tell its own reply from a request
  // would otherwise answer it.
  bool EchoAtB = true;
};

// Which end wrote a character.
enum class TLineEnd { A, B };

struct TLineCharacter {
  TLineEnd From;
  uint8_t Byte;
  TClock::time_point Start;      // its first bit on the wire
  TClock::time_point Delivered;  // when the far end could read it (at or after Start + one character time)
};

class TPacedLine {
 public:
  // Makes both pseudo-terminals and starts the line on a thread of its own (best effort
  // real-time priority). With links given, keeps a symbolic link at each path to that end's
  // device. std::system_error when a pseudo-terminal or a link cannot be made.
  explicit TPacedLine(const TPacedLineOptions& Options, const std::string& LinkA = {}, const std::string& LinkB = {});
  // Stops the thread, removes the links and closes both ends.
  ~TPacedLine();
  TPacedLine(const TPacedLine&) = delete;
  TPacedLine& operator=(const TPacedLine&) = delete;

  // The device paths a connection or a peer opens (the links when given).
  const std::string& PathA() const;
  const std::string& PathB() const;
  std::chrono::nanoseconds CharacterTime() const;
  // The pseudo-terminal device of an end (/dev/pts/N), whether or not a link points to it.
  const std::string& DevicePath(TLineEnd End) const;
  // Whether the line's thread got real-time priority (refused to ordinary users).
  bool RunsRealtime() const;
  // When the line started: batch periods are counted from here.
  TClock::time_point StartTime() const;

  // Every character delivered so far, in order of delivery.
  std::vector<TLineCharacter> Log() const;
  void ClearLog();
  // Waits up to Bound until at least Count characters have been delivered; false on time-out.
  bool WaitForCharacters(size_t Count, std::chrono::milliseconds Bound) const;

  // The next character that From sends after AfterCount more of its characters starts Pause
  // later than it otherwise would: a pause inside a frame.
  void InjectPause(TLineEnd From, size_t AfterCount, std::chrono::microseconds Pause);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Groups a log into frames: a run of characters from one end whose starts follow the previous
// character's delivery by less than Silence.
struct TLineFrame {
  TLineEnd From;
  std::vector<uint8_t> Bytes;
  TClock::time_point Start;      // first character's start
  TClock::time_point Delivered;  // last character's delivery
};
std::vector<TLineFrame> SplitFrames(const std::vector<TLineCharacter>& Log, std::chrono::microseconds Silence);

}  // namespace quillon::paced
