// Standard output of the command-line program: plain text lines, time-stamped log lines and
// JSON objects (one per line), written at once so that a reader of a pipe sees each line as
// it happens, and never waited for (see TStandardOutput).
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/types.h"

namespace quillon::cli {

// Local time of now as HH:MM:SS.mmm.
std::string TimeStamp();
// The broken-down local time, thread-safely (localtime_r / localtime_s: in posix/, win32/).
std::tm LocalTime(std::time_t Seconds);

// Every byte as two upper-case hex digits followed by a blank ("01 03 0A "); "<empty>" when
// there are none. This is the log's form; JSON uses the trimmed one.
std::string HexText(const std::vector<uint8_t>& Data);
std::string HexTrimmed(const std::vector<uint8_t>& Data);

// Outcome texts: "Response timeout expired", ... and a short key for JSON ("timeout", ...).
const char* ReplyText(TServerReply Reply);
const char* ReplyKey(TServerReply Reply);

// Name of a device identification object (command 2B / 0E) in the text map and in the output:
// "vendor-name", "product-code", ... for objects 0 to 6, "object-N" (N decimal) for the others.
std::string DeviceObjectName(uint8_t Id);
// The object id a name stands for: those names, or a number 0-255; false for anything else.
bool DeviceObjectId(const std::string& Name, uint8_t& Id);

// A JSON value under construction: an object or an array, appended to in order.
class TJson {
 public:
  static TJson Object() { return TJson('{', '}'); }
  static TJson Array() { return TJson('[', ']'); }

  TJson& Add(std::string_view Key, std::string_view Value);
  TJson& Add(std::string_view Key, const char* Value) { return Add(Key, std::string_view(Value)); }
  TJson& Add(std::string_view Key, long long Value);
  TJson& Add(std::string_view Key, unsigned long long Value);
  TJson& Add(std::string_view Key, int Value) { return Add(Key, static_cast<long long>(Value)); }
  TJson& Add(std::string_view Key, unsigned Value) { return Add(Key, static_cast<unsigned long long>(Value)); }
  TJson& Add(std::string_view Key, double Value);
  TJson& Add(std::string_view Key, bool Value);
  TJson& Add(std::string_view Key, const TJson& Value);
  // Arrays.
  TJson& Push(long long Value);
  TJson& Push(std::string_view Value);
  TJson& Push(const TJson& Value);
  // Appends the members of another object.
  TJson& Merge(const TJson& Other);
  bool Empty() const { return FEmpty; }

  std::string Text() const { return FText + FClose; }

 private:
  TJson(char Open, char Close) : FText(1, Open), FClose(Close) {}
  void Key(std::string_view Key);
  void Comma();

  std::string FText;
  char FClose;
  bool FEmpty = true;
};

std::string JsonString(std::string_view Text);

// Standard output that never holds up the program (a server answers from the main thread that
// writes its log): what the output does not take at once waits in a bounded queue and is written
// as the output drains, the event loop waiting for that beside its other work. Lines beyond the
// bound are dropped and counted, and the count is written once the queue has drained. A failed
// write (a reader that went away: EPIPE; a terminal that hung up: EIO) ends writing for good,
// and the event loop then ends the program in order.
class TStandardOutput {
 public:
  static TStandardOutput& Instance();
  // The form of the line that tells of dropped lines.
  void SetJson(bool Json) { FJson = Json; }
  // One line, with its line end.
  void Write(std::string Line);
  // Writes what the output takes now.
  void Flush();
  // While lines wait: what the event loop waits on for the output to take more (POSIX: a
  // descriptor to poll for POLLOUT); -1 when nothing waits or writes never wait.
  std::intptr_t PendingHandle() const;
  bool Failed() const { return !FError.empty(); }
  const std::string& Error() const { return FError; }
  // Lines that did not reach the output: dropped, or waiting still.
  uint64_t Unwritten() const { return FDropped + FQueue.size(); }

  // At most this many bytes wait; more lines are dropped.
  static constexpr size_t QueueBound = 64 * 1024;

 private:
  TStandardOutput() = default;
  void Fail(const std::string& Error);

  std::deque<std::string> FQueue;
  size_t FQueuedBytes = 0;
  size_t FWrittenOfFront = 0;
  uint64_t FDropped = 0;
  bool FJson = false;
  std::string FError;
};

// The system side of standard output (posix/, win32/). WriteSome writes what the output takes
// now of Data and returns how much that was, 0 when it takes nothing now; std::system_error when
// the write failed. OutputWaitHandle: as TStandardOutput::PendingHandle, -1 when writes never wait.
size_t WriteSomeOutput(const char* Data, size_t Size);
std::intptr_t OutputWaitHandle();

// Where the program's results go. In JSON mode only JSON objects are written.
class TOutput {
 public:
  explicit TOutput(bool Json) : FJson(Json) { TStandardOutput::Instance().SetJson(Json); }
  bool Json() const { return FJson; }

  // A line of text as it is (text mode only).
  void Line(const std::string& Text) const;
  // A log line: time stamp, blank, text (text mode only).
  void Log(const std::string& Text) const;
  // One JSON object on a line of its own (JSON mode only).
  void Object(const TJson& Object) const;

 private:
  bool FJson;
};

}  // namespace quillon::cli
