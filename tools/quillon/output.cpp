/*
 * Turns program results into bytes on standard output without waiting for a reader. TOutput drops
 * the calls that don't suit its mode and hands finished lines to the single TStandardOutput, which
 * queues each one and tries to write it at once. What the output doesn't take stays queued until a
 * later Flush, called by the next Write or by the event loop. TJson and the text helpers build the
 * lines, and the device object helpers map ids to names and back.
 */
#include "output.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <system_error>
#include <utility>

namespace quillon::cli {

std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds since the epoch modulo 1000 give the part within the second: 1700000000042 yields
  // 042.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = LocalTime(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

std::string HexText(const std::vector<uint8_t>& Data) {
  if (Data.empty()) return "<empty>";
  std::string text;
  text.reserve(Data.size() * 3);
  for (const uint8_t byte : Data) {
    // Room for two digits, the blank and the terminating zero.
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  return text;
}

// The empty case must be caught first: HexText would return "<empty>", and pop_back would cut its
// last character.
std::string HexTrimmed(const std::vector<uint8_t>& Data) {
  if (Data.empty()) return "";
  std::string text = HexText(Data);
  text.pop_back();
  return text;
}

const char* ReplyText(TServerReply Reply) {
  switch (Reply) {
    case srNone:
      return "Response timeout expired";
    case srInvalidFrame:
      return "Response frame corrupted";
    case srUnexpectedReply:
      return "Mistargeted response";
    case srUnmatchedReply:
      return "Unmatched response";
    case srExceptionReply:
      return "Modbus exception response";
    case srNormalReply:
      return "Normal response";
  }
  return "Unknown outcome";
}

const char* ReplyKey(TServerReply Reply) {
  switch (Reply) {
    case srNone:
      return "timeout";
    case srInvalidFrame:
      return "corrupted";
    case srUnexpectedReply:
      return "mistargeted";
    case srUnmatchedReply:
      return "unmatched";
    case srExceptionReply:
      return "exception";
    case srNormalReply:
      return "normal";
  }
  return "unknown";
}

namespace {

// The objects the Modbus protocol names, by id.
constexpr const char* DeviceObjectNames[] = {"vendor-name",  "product-code", "revision",
                                             "vendor-url",   "product-name", "model-name",
                                             "user-application-name"};

}  // namespace

std::string DeviceObjectName(uint8_t Id) {
  if (Id < std::size(DeviceObjectNames)) return DeviceObjectNames[Id];
  return "object-" + std::to_string(Id);
}

// Known names are tried first, then a number with or without the "object-" prefix. "object-7" and
// "7" both give 7, "object-0" gives the same id as "vendor-name", and Id is left untouched when
// the result is false.
bool DeviceObjectId(const std::string& Name, uint8_t& Id) {
  for (size_t i = 0; i < std::size(DeviceObjectNames); ++i)
    if (Name == DeviceObjectNames[i]) {
      Id = static_cast<uint8_t>(i);
      return true;
    }
  const std::string digits = Name.rfind("object-", 0) == 0 ? Name.substr(7) : Name;
  // With one to three digits and nothing else, stoi below cannot throw; the largest value it can
  // see is 999, which the range check then refuses.
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(digits);
  if (value > 255) return false;
  Id = static_cast<uint8_t>(value);
  return true;
}

std::string JsonString(std::string_view Text) {
  std::string out = "\"";
  for (const char c : Text) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, don't compare as negative
    // and get escaped as control characters; they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Call once before each member or element: the first call writes no comma and merely clears
// FEmpty, which Merge also relies on.
void TJson::Comma() {
  if (!FEmpty) FText += ',';
  FEmpty = false;
}

void TJson::Key(std::string_view Key) {
  Comma();
  FText += JsonString(Key);
  FText += ':';
}

TJson& TJson::Add(std::string_view Key, std::string_view Value) {
  // The parameter hides the method of the same name, hence this->.
  this->Key(Key);
  FText += JsonString(Value);
  return *this;
}

TJson& TJson::Add(std::string_view Key, long long Value) {
  this->Key(Key);
  FText += std::to_string(Value);
  return *this;
}

TJson& TJson::Add(std::string_view Key, unsigned long long Value) {
  this->Key(Key);
  FText += std::to_string(Value);
  return *this;
}

TJson& TJson::Add(std::string_view Key, double Value) {
  this->Key(Key);
  // JSON has no form for NaN or the infinities. Finite values get three decimals, so 2.5 becomes
  // 2.500.
  if (!std::isfinite(Value)) {
    FText += "null";
  } else {
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", Value);
    FText += number;
  }
  return *this;
}

TJson& TJson::Add(std::string_view Key, bool Value) {
  this->Key(Key);
  FText += Value ? "true" : "false";
  return *this;
}

TJson& TJson::Add(std::string_view Key, const TJson& Value) {
  this->Key(Key);
  // Text() adds the closing bracket to a copy, so the nested value is complete here and can still
  // be extended afterwards, without effect on this one.
  FText += Value.Text();
  return *this;
}

TJson& TJson::Push(long long Value) {
  Comma();
  FText += std::to_string(Value);
  return *this;
}

TJson& TJson::Push(std::string_view Value) {
  Comma();
  FText += JsonString(Value);
  return *this;
}

TJson& TJson::Push(const TJson& Value) {
  Comma();
  FText += Value.Text();
  return *this;
}

// FText holds the opening bracket but not the closing one, so copying from index 1 yields bare
// members: merging {"b":2} into {"a":1} gives {"a":1,"b":2}. An empty Other must return early, or
// a stray comma would remain.
TJson& TJson::Merge(const TJson& Other) {
  if (Other.FEmpty) return *this;
  Comma();
  FText.append(Other.FText, 1, std::string::npos);
  return *this;
}

TStandardOutput& TStandardOutput::Instance() {
  static TStandardOutput output;
  return output;
}

void TStandardOutput::Write(std::string Line) {
  if (Failed()) return;
  // The oldest lines are kept, so that what is read has a gap and no reordering.
  if (!FQueue.empty() && FQueuedBytes + Line.size() > QueueBound) {
    // With 65000 bytes waiting, a 600-byte line would pass the bound of 65536 and is counted here.
    // An empty queue accepts a line of any length, so a single long line still gets out.
    ++FDropped;
    return;
  }
  FQueuedBytes += Line.size();
  FQueue.push_back(std::move(Line));
  Flush();
}

void TStandardOutput::Flush() {
  while (!FQueue.empty() && !Failed()) {
    const std::string& front = FQueue.front();
    size_t written = 0;
    try {
      written = WriteSomeOutput(front.data() + FWrittenOfFront, front.size() - FWrittenOfFront);
    } catch (const std::system_error& e) {
      // Fail clears the queue and so invalidates front; nothing may touch it after this.
      return Fail(e.code().message());
    }
    // The output is full for now. FWrittenOfFront keeps the position, so the next Flush resumes in
    // the middle of the line.
    if (written == 0) return;
    FWrittenOfFront += written;
    if (FWrittenOfFront < front.size()) continue;
    // A line's bytes count in full until its last one is written, matching what Write added.
    FQueuedBytes -= front.size();
    FQueue.pop_front();
    FWrittenOfFront = 0;
    if (FQueue.empty() && FDropped != 0) {
      // The count restarts at zero before the notice is queued, so lines dropped while the notice
      // waits go into a later one. The notice bypasses Write and its bound, and the loop goes on
      // to write it.
      const unsigned long long dropped = std::exchange(FDropped, 0);
      const std::string notice =
          FJson ? TJson::Object().Add("time", TimeStamp()).Add("event", "dropped-output").Add("lines", dropped).Text()
                : TimeStamp() + " Dropped " + std::to_string(dropped) + " lines of output: it was not read in time";
      FQueuedBytes += notice.size() + 1;
      FQueue.push_back(notice + "\n");
    }
  }
}

std::intptr_t TStandardOutput::PendingHandle() const {
  return FQueue.empty() || Failed() ? -1 : OutputWaitHandle();
}

// A non-empty FError is what makes Failed() true, which stops further writes. The waiting lines
// move into FDropped before the queue is cleared, so Unwritten() keeps its total.
void TStandardOutput::Fail(const std::string& Error) {
  FError = Error;
  FDropped += FQueue.size();
  FQueue.clear();
  FQueuedBytes = 0;
  FWrittenOfFront = 0;
}

void TOutput::Line(const std::string& Text) const {
  if (FJson) return;
  TStandardOutput::Instance().Write(Text + "\n");
}

void TOutput::Log(const std::string& Text) const {
  // Line makes the same test; testing here spares building the time stamp in JSON mode.
  if (FJson) return;
  Line(TimeStamp() + " " + Text);
}

void TOutput::Object(const TJson& Object) const {
  if (!FJson) return;
  TStandardOutput::Instance().Write(Object.Text() + "\n");
}

}  // namespace quillon::cli
