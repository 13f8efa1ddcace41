// The master's subcommands: one request each (or a poll of it), its outcome printed as values
// or as the outcome's text.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <utility>

#include "commands.h"
#include "diagnostic_action_titles.h"
#include "options.h"
#include "output.h"
#include "quillon/client.h"
#include "quillon/file_records.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"

namespace quillon::cli {

namespace {

using Clock = TEventLoop::Clock;

// Turns parsed command-line text into Modbus master requests, runs each one or polls it, and
// reports how it ended. AddClientCommands registers the subcommands; when one runs, its builder
// makes a TRequest from the stored strings, and RunRequest validates it, opens the line and starts
// it once per poll. Result events fill a TReport, which RunRequest waits for in the event loop,
// then prints and counts. The handlers must be bound before the first request starts and the
// report emptied before each one. A broadcast bypasses the client and ends once its frame is sent,
// since no reply follows.
struct TClientOptions {
  TLineOptions Line;
  // The numbers stay text until RunRequest parses them, so a bad value is reported under its
  // option's name and within the range that applies there.
  std::string Address;
  std::string Poll = "1";
  std::string Interval = "1000";
  bool Stats = false;
  bool Json = false;
  bool Frames = false;

  // Takes the default address from the library itself, so the two cannot drift apart. It has to be
  // set here, before AddClientOptions runs, because capture_default_str copies the value present
  // at that moment into the help text.
  TClientOptions() {
    const TModbusClient defaults(nullptr);
    Address = std::to_string(defaults.GetServerAddress());
  }
};

// What one request is: checks that need no line, how to start it, and (writes only) how to
// broadcast it.
struct TRequest {
  // The name printed under "command" in JSON. It can be finer than the subcommand typed: "read
  // coils" gives read-coils, and "id --device basic" gives device-id.
  std::string Command;
  // May be empty. RunRequest calls it once, before the port is opened, so a range error costs no
  // traffic on the line.
  std::function<void()> Check;
  // Called again for every poll, so it must not use up what it captured. The client's address is
  // set beforehand; the returned transaction id is not needed here, because completion is read
  // from the report.
  std::function<uint32_t(TModbusClient&)> Start;
  // Left empty for requests that cannot be broadcast; RunRequest takes an empty function as the
  // reason to refuse address 0.
  std::function<uint32_t(TModbusConnection&)> Broadcast;
  uint8_t DeviceObject = 0;  // Read Device Identification: the object asked for first
};

// One transaction's result as the client's events deliver it.
struct TReport {
  bool Done = false;
  TTransactionInfo Info;
  // The same result in two forms: Lines for the text output and Data for the JSON object. Handlers
  // fill both, and PrintReport uses them only for a normal reply.
  std::vector<std::string> Lines;
  TJson Data = TJson::Object();
  // Read Device Identification: the objects of the replies so far, whether the request for the
  // next part is under way, what the last request asked for, how many there were, and why the
  // chain was given up.
  TJson Objects = TJson::Array();
  // Set when a handler has already started the follow-up request. The processed event of the
  // current reply then clears it instead of marking the report done, so a chain counts as one
  // request.
  bool Continued = false;
  // RunRequest sets this to the first object right after Reset, and it moves on with each
  // follow-up. It has to match the object really requested, since replies are judged against it.
  uint8_t Asked = 0;
  uint32_t Requests = 0;
  std::set<uint8_t> Seen;
  std::string ChainError;

  // Assigning a fresh object clears every field, including ones added later. The handlers hold a
  // reference to this report, so it is emptied in place and not replaced by another object.
  void Reset() { *this = TReport{}; }
};

// The command-line name of an action: its title in lower case with dashes.
std::string DiagName(const items::TDiagnosticActionTitle& A) {
  // The same conversion serves the accepted ACTION values, the lookup of the chosen action and the
  // JSON output, so the three agree. Two titles that differ only in case, or in a space against a
  // dash, would get the same name.
  std::string name;
  for (const char* p = A.Title; *p; ++p) name += *p == ' ' ? '-' : static_cast<char>(std::tolower(*p));
  return name;
}

// A library refusal of the arguments is bad input.
template <typename F>
auto AsUsage(F&& Action) -> decltype(Action()) {
  // Works for actions that return a value and for void ones, because the return type is taken from
  // the call. Only these two exception types are turned into usage errors; others pass through
  // unchanged, so a failure of another kind is not blamed on the arguments.
  try {
    return Action();
  } catch (const EQuillonError& e) {
    throw TUsageError(e.what());
  } catch (const std::range_error& e) {
    throw TUsageError(e.what());
  }
}

// Stores one bit per line and the whole block as JSON. Start 10 with the bits on, off gives the
// lines "10: 1" and "11: 0", and start 10, count 2, values [1, 0]. The sum Start + i is wider than
// 16 bits, so the printed address does not wrap after 65535.
void AddBits(TReport& R, uint16_t Start, const TBitValues& Values) {
  TJson values = TJson::Array();
  for (size_t i = 0; i < Values.size(); ++i) {
    R.Lines.push_back(std::to_string(Start + i) + ": " + (Values[i] ? "1" : "0"));
    values.Push(Values[i] ? 1LL : 0LL);
  }
  R.Data.Add("start", static_cast<int>(Start)).Add("count", static_cast<int>(Values.size())).Add("values", values);
}

// The keys can be changed because a read/write transaction puts two register blocks into one JSON
// object. With Lines false the block adds no text and no "count" either, so the count beside it
// keeps describing the block that was read.
void AddRegisters(TReport& R, uint16_t Start, const TRegValues& Values, const char* StartKey = "start",
                  const char* ValuesKey = "values", bool Lines = true) {
  TJson values = TJson::Array();
  for (size_t i = 0; i < Values.size(); ++i) {
    if (Lines) R.Lines.push_back(std::to_string(Start + i) + ": " + std::to_string(Values[i]));
    values.Push(static_cast<long long>(Values[i]));
  }
  R.Data.Add(StartKey, static_cast<int>(Start));
  if (Lines) R.Data.Add("count", static_cast<int>(Values.size()));
  R.Data.Add(ValuesKey, values);
}

// Gives one text line per register but one JSON entry per record. A record of file 4 starting at
// register 7 with two values prints registers 7 and 8, while JSON holds file 4, start 7 and both
// values in one array. An empty list still adds an empty "records" array.
void AddFileRecords(TReport& R, TModbusFileRecordList& List) {
  TJson records = TJson::Array();
  for (int32_t i = 0; i < List.Count(); ++i) {
    const TModbusFileRecord& record = List.GetItem(i);
    TJson values = TJson::Array();
    for (int32_t k = 0; k < record.GetRegCount(); ++k) {
      const uint16_t value = record.GetRegValue(k);
      R.Lines.push_back("file " + std::to_string(record.GetFileID()) + ", register " +
                        std::to_string(record.GetStartReg() + k) + ": " + std::to_string(value));
      values.Push(static_cast<long long>(value));
    }
    records.Push(TJson::Object()
                     .Add("file", static_cast<int>(record.GetFileID()))
                     .Add("start", static_cast<int>(record.GetStartReg()))
                     .Add("values", values));
  }
  R.Data.Add("records", records);
}

// Object ids strictly increase along a chain of Read Device Identification requests, so one
// request per id is the most a well-behaved server needs.
constexpr uint32_t MaxDeviceIdRequests = 256;

// Why the objects of one Read Device Identification reply cannot be taken: an object outside
// the category asked for (a stream access covers its category and those below it; individual
// access the one object asked for), or one an earlier reply of the chain sent. Empty when fine.
std::string DeviceChainError(TDeviceIdAccess Access, uint8_t Asked, const std::set<uint8_t>& Seen,
                             const TDeviceIdentificationObjects& Objects) {
  // The number is the highest object id each category admits. Categories include the lower ones,
  // so an upper limit is enough: for regular access 0x01 passes and 0x80 is refused. Individual
  // access has no entry, so the lookup below finds nothing for it and the exact comparison decides
  // alone.
  static const std::map<TDeviceIdAccess, std::pair<const char*, uint8_t>> categories = {
      {diaBasic, {"basic", 0x02}}, {diaRegular, {"regular", 0x7F}}, {diaExtended, {"extended", 0xFF}}};
  char text[128];
  // The first offending object decides the message. The caller stores nothing from a reply that
  // fails here, so objects listed before the offending one are dropped as well.
  for (const auto& [id, value] : Objects) {
    if (Access == diaIndividual && id != Asked) {
      std::snprintf(text, sizeof text, "the server sent object 0x%02X for object 0x%02X", id, Asked);
      return text;
    }
    const auto category = categories.find(Access);
    if (category != categories.end() && id > category->second.second) {
      std::snprintf(text, sizeof text, "the server sent object 0x%02X, outside the %s objects (0x00-0x%02X)", id,
                    category->second.first, category->second.second);
      return text;
    }
    // Seen holds the ids from earlier replies of this chain; the caller adds the ids of the
    // present reply only after this check has passed.
    if (Seen.count(id)) {
      std::snprintf(text, sizeof text, "the server sent object 0x%02X again", id);
      return text;
    }
  }
  return "";
}

// Every result event of the client fills Report; OnTransactionProcessed, which follows each
// of them, marks it done.
void BindReport(TModbusClient& Client, TModbusConnection& Connection, TReport& Report) {
  // The handlers keep references to the report, and some also to the client or the connection, so
  // these objects must outlive the binding.
  TReport& R = Report;
  // Result events can also report a failed transaction, whose values mean nothing. The handlers
  // therefore skip such a reply, and the outcome reaches the report through the Info stored by
  // OnTransactionProcessed.
  const auto normal = [](const TTransactionInfo& Info) { return Info.Reply == srNormalReply; };
  const auto bits = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t,
                                 const TBitValues& Values) {
    if (normal(Info)) AddBits(R, Start, Values);
  };
  const auto registers = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t Start, uint16_t,
                                      const TRegValues& Values) {
    if (normal(Info)) AddRegisters(R, Start, Values);
  };
  Client.OnCoilsRead = bits;
  Client.OnDiscreteInputsRead = bits;
  Client.OnMultipleCoilsWrite = bits;
  Client.OnHoldingRegistersRead = registers;
  Client.OnInputRegistersRead = registers;
  Client.OnMultipleRegistersWrite = registers;
  Client.OnSingleCoilWrite = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t Addr, bool Value) {
    // A single value goes through the block formatter as a list of one, so a single write prints
    // in the same shape as a block write, with count 1.
    if (normal(Info)) AddBits(R, Addr, TBitValues{Value});
  };
  Client.OnSingleRegisterWrite = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t Addr, uint16_t Value) {
    if (normal(Info)) AddRegisters(R, Addr, TRegValues{Value});
  };
  Client.OnSingleRegisterMaskWrite = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t Addr, uint16_t And,
                                                  uint16_t Or) {
    if (!normal(Info)) return;
    char line[64];
    std::snprintf(line, sizeof line, "%u: AND 0x%04X OR 0x%04X", Addr, And, Or);
    R.Lines.push_back(line);
    R.Data.Add("register", static_cast<int>(Addr)).Add("and", static_cast<int>(And)).Add("or", static_cast<int>(Or));
  };
  Client.OnMultipleRegistersReadWrite = [&R, normal](TObject&, const TTransactionInfo& Info, uint16_t ReadStart,
                                                     uint16_t, const TRegValues& Read, uint16_t WriteStart, uint16_t,
                                                     const TRegValues& Written) {
    if (!normal(Info)) return;
    AddRegisters(R, ReadStart, Read);
    // Only the registers read appear as text lines; the written ones go to JSON under their own
    // keys, so the first call's "start" and "values" are not used twice.
    AddRegisters(R, WriteStart, Written, "write_start", "written", false);
  };
  Client.OnDiagnostics = [&R, normal](TObject&, const TTransactionInfo& Info, TDiagnosticAction Action,
                                      uint16_t Result) {
    if (!normal(Info)) return;
    R.Lines.push_back(items::DiagnosticResultText(Action, Result));
    R.Data.Add("action", DiagName(items::DiagnosticActionTitle(Action))).Add("result", static_cast<int>(Result));
  };
  Client.OnExceptionStatusRead = [&R, normal](TObject&, const TTransactionInfo& Info,
                                              const TExceptionStatusValues& Values) {
    // The status bits have no address of their own, so they are numbered from 0.
    if (normal(Info)) AddBits(R, 0, Values);
  };
  Client.OnServerIdentificationReport = [&R, normal](TObject&, const TTransactionInfo& Info, int32_t Count,
                                                     const TServerIdentificationData& Data) {
    if (!normal(Info)) return;
    R.Lines.push_back(HexTrimmed(Data));
    R.Data.Add("count", static_cast<int>(Count)).Add("data", HexTrimmed(Data));
    // The layout common masters read: a one-byte ID, the run indicator, then additional data.
    // Any other layout is the device's own, and only the bytes say it.
    if (Data.size() < 2 || (Data[1] != 0x00 && Data[1] != 0xFF)) return;
    char id[8];
    std::snprintf(id, sizeof id, "0x%02X", Data[0]);
    // Everything after the ID and the run indicator. For the bytes 11 FF 41 the lines are
    // server-id 0x11, run-indicator on and additional-data 41; for 11 00 the indicator is off and
    // no additional-data line is printed, though the JSON key is still added.
    const std::vector<uint8_t> additional(Data.begin() + 2, Data.end());
    R.Lines.push_back(std::string("server-id: ") + id);
    R.Lines.push_back(std::string("run-indicator: ") + (Data[1] == 0xFF ? "on" : "off"));
    if (!additional.empty()) R.Lines.push_back("additional-data: " + HexTrimmed(additional));
    R.Data.Add("server_id", static_cast<int>(Data[0]))
        .Add("run_indicator", Data[1] == 0xFF)
        .Add("additional_data", HexTrimmed(additional));
  };
  Client.OnDeviceIdentificationRead = [&R, &Client](TObject&, const TTransactionInfo& Info, TDeviceIdAccess Access,
                                                    uint8_t Conformity, bool More, uint8_t Next,
                                                    const TDeviceIdentificationObjects& Objects) {
    // A failed reply leaves Continued false, so the event that follows ends the chain with this
    // outcome. Objects gathered from earlier replies are then not printed, because PrintReport
    // shows lines for a normal reply only.
    if (Info.Reply != srNormalReply) return;
    ++R.Requests;
    R.ChainError = DeviceChainError(Access, R.Asked, R.Seen, Objects);
    // Returning with the error set and Continued still false lets the processed event mark the
    // report done. RunRequest then wakes up and throws the message.
    if (!R.ChainError.empty()) return;
    for (const auto& [id, text] : Objects) {
      R.Seen.insert(id);
      R.Lines.push_back(DeviceObjectName(id) + ": " + text);
      R.Objects.Push(TJson::Object().Add("id", static_cast<int>(id)).Add("name", DeviceObjectName(id)).Add("value", text));
    }
    // The rest of a long list, from where this part ends. A chain that does not move forward
    // would never end: the next object must come after those sent and the one asked for.
    if (More && Access != diaIndividual) {
      char text[128];
      // After objects 0x00 to 0x02 a next object of 0x03 is accepted, while 0x02 would repeat and
      // ends the chain. A reply with no objects that still announces more is refused too. The
      // first reply is compared only with the objects it sent: a request for 0x10 answered with
      // 0x00 to 0x02 may go on at 0x03. From the second reply on, the object asked for counts as
      // well.
      if (Objects.empty() || Next <= Objects.rbegin()->first || (R.Requests > 1 && Next <= R.Asked)) {
        std::snprintf(text, sizeof text, "the server's next object 0x%02X does not follow object 0x%02X", Next,
                      Objects.empty() ? R.Asked : std::max(R.Asked, Objects.rbegin()->first));
        R.ChainError = text;
        return;
      }
      // A second bound on the chain, independent of the ids: the reply to request 256 may still
      // complete the list, but it may not lead to another request.
      if (R.Requests >= MaxDeviceIdRequests) {
        std::snprintf(text, sizeof text, "the server's objects still go on after %u requests", R.Requests);
        R.ChainError = text;
        return;
      }
      // Asked must change before the next reply is handled, and Continued must be set before this
      // handler returns, because the processed event of the current transaction comes right after
      // it.
      R.Asked = Next;
      Client.ReadDeviceIdentification(Access, Next);
      R.Continued = true;
      return;
    }
    // Reached only by the last reply of a chain, or by an individual access whatever it says about
    // more objects. The conformity level and the collected objects are therefore added once, not
    // for each part.
    char level[8];
    std::snprintf(level, sizeof level, "0x%02X", Conformity);
    R.Lines.push_back(std::string("conformity-level: ") + level);
    R.Data.Add("conformity_level", static_cast<int>(Conformity)).Add("objects", R.Objects);
  };
  Client.OnFileRecordRead = [&R, normal](TObject&, const TTransactionInfo& Info, TModbusFileRecordList& List) {
    if (normal(Info)) AddFileRecords(R, List);
  };
  // Copies the handler assigned just above, so the order matters: placed before that assignment,
  // it would copy whatever the read event held earlier.
  Client.OnFileRecordWrite = Client.OnFileRecordRead;
  Client.OnCustomTransactionComplete = [&R, &Connection](TObject&, TModbusTransaction& T, uint8_t) {
    if (T.Info.Reply != srNormalReply) return;
    const TModbusBuffer& reply = T.GetReplyBuffer();
    // Drops the line's check bytes from the end, whose number depends on the codec in use. A
    // 7-byte reply with a 2-byte check shows 5 bytes; a reply shorter than its check gives 0
    // rather than a negative length, which would make an invalid range below.
    const int32_t size = std::max(reply.GetSize() - Connection.GetCodec().GetErrorCheckSize(), 0);
    const std::vector<uint8_t> bytes(reply.GetStartPtr(), reply.GetStartPtr() + size);
    R.Lines.push_back(HexTrimmed(bytes));
    R.Data.Add("reply", HexTrimmed(bytes));
  };
  Client.OnTransactionProcessed = [&R](TObject&, const TTransactionInfo& Info, uint8_t, bool) {
    // Reads and clears the flag in one step, so only the one event that belongs to a continued
    // reply is skipped. The follow-up transaction's own event then either continues again or
    // completes the report.
    if (std::exchange(R.Continued, false)) return;
    R.Info = Info;
    R.Done = true;
  };
}

// Builds the text and the JSON form together and hands both to Out, which was created with the
// --json choice. The common keys come first; what follows depends on whether the reply was normal,
// a Modbus exception or a failure such as a time-out.
void PrintReport(const TOutput& Out, TModbusClient& Client, const std::string& Command, TReport& R) {
  const TTransactionInfo& info = R.Info;
  TJson json = TJson::Object();
  json.Add("id", static_cast<unsigned>(info.ID))
      .Add("command", Command)
      .Add("address", static_cast<int>(info.Address))
      .Add("outcome", ReplyKey(info.Reply))
      .Add("sends", static_cast<unsigned>(info.Retries));
  if (info.Reply == srNormalReply) {
    for (const std::string& line : R.Lines) Out.Line(line);
    json.Merge(R.Data);
  } else if (info.Reply == srExceptionReply) {
    const std::string text = Client.ExceptionCodeToStr(info.ExceptionCode);
    Out.Line("Modbus exception " + std::to_string(info.ExceptionCode) + ": " + text);
    json.Add("exception_code", static_cast<int>(info.ExceptionCode)).Add("message", text);
  } else {
    Out.Line(ReplyText(info.Reply));
    json.Add("message", ReplyText(info.Reply));
  }
  Out.Object(json);
}

// How long a transaction can take at most, with room to spare; none when the receive
// time-out is 0 (wait without limit).
std::optional<Clock::duration> TransactionBound(const TModbusConnection& C) {
  // Without a receive limit a slow server is no error, so RunRequest sets no deadline and waits
  // until a reply, a closed line or a signal.
  if (C.GetReceiveTimeout() == 0) return std::nullopt;
  // Widening the first operand makes the whole sum 64-bit, so large time-outs cannot wrap. The
  // added 1000 ms is slack for each send.
  const uint64_t perSend = uint64_t{C.GetReceiveTimeout()} + C.GetSendTimeout() + C.GetRealSilentInterval() +
                           C.GetTurnaroundDelay() + C.GetRefetchDelay() + 1000;
  // With 3104 ms per send and 3 sends the bound is 9312 + 10000 = 19312 ms. The cap of 24 hours
  // keeps extreme settings from producing a deadline too far off for the clock's arithmetic.
  const uint64_t ms = std::min<uint64_t>(perSend * C.GetMaxRetries() + 10000, uint64_t{24} * 3600 * 1000);
  return std::chrono::milliseconds(ms);
}

// Time for a frame of FrameSize bytes to leave at the line's rate, plus the turnaround delay.
Clock::duration BroadcastSettleTime(const TModbusConnection& C, size_t FrameSize) {
  const uint32_t rate = EffectiveBaudRate(C.GetBaudRate(), C.GetCustomBaudRate());
  const uint64_t bits = BitsPerCharacter(C.GetDataBits(), C.GetParity(), C.GetStopBits());
  // Rounds up, so the wait is not shorter than the frame: 8 bytes of 11 bits at 9600 baud take
  // 9.17 ms and give 10. A rate of 0 would divide by zero, so it counts as no sending time and
  // only the turnaround delay remains.
  const uint64_t sendMs = rate == 0 ? 0 : (FrameSize * bits * 1000 + rate - 1) / rate;
  return std::chrono::milliseconds(sendMs + C.GetTurnaroundDelay());
}

// Counts outcomes over all polls. The clock starts when the object is created, which RunRequest
// does after opening the line, so the time spent opening the port does not lower the rate.
struct TStats {
  Clock::time_point Start = Clock::now();
  uint64_t Count = 0;
  std::map<std::string, uint64_t> Outcomes;  // by key
  std::map<std::string, std::string> Texts;  // key to text
  bool AnyFailed = false;

  void Add(const char* Key, const char* Text, bool Failed) {
    ++Count;
    // A key not seen before starts at 0 through the map's operator[]. Print looks up a text for
    // every counted key, so both maps must be filled together.
    ++Outcomes[Key];
    Texts[Key] = Text;
    AnyFailed = AnyFailed || Failed;
  }

  void Print(const TOutput& Out) const {
    // Measured up to the moment of printing, so the pauses between polls count too: quick requests
    // at an interval of 1000 ms show about one per second, not the speed of the line.
    const double seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    const double rate = seconds > 0 ? static_cast<double>(Count) / seconds : 0.0;
    char head[128];
    std::snprintf(head, sizeof head, "%llu transactions in %.3f s: %.1f per second",
                  static_cast<unsigned long long>(Count), seconds, rate);
    Out.Line(head);
    TJson outcomes = TJson::Object();
    for (const auto& [key, count] : Outcomes) {
      Out.Line("  " + Texts.at(key) + ": " + std::to_string(count));
      outcomes.Add(key, static_cast<unsigned long long>(count));
    }
    Out.Object(TJson::Object().Add("stats", TJson::Object()
                                                .Add("transactions", static_cast<unsigned long long>(Count))
                                                .Add("seconds", seconds)
                                                .Add("per_second", rate)
                                                .Add("outcomes", outcomes)));
  }
};

// Validates everything that needs no line first, then wires the events, opens the port and loops
// over the polls. Bad input is thrown as a usage error and a failure on the line as TRunError; the
// return value tells only whether the requests that ended went well.
int RunRequest(const TClientOptions& O, const TRequest& R, TEventLoop& Loop) {
  const auto address = static_cast<uint8_t>(ParseNumber("--address", O.Address, 0, 247));
  const bool broadcast = address == 0;
  if (broadcast && !R.Broadcast) throw TUsageError("--address: 0 (broadcast) is for writes only: nothing would answer");
  const uint32_t polls = ParseNumber("--poll", O.Poll, 0, UINT32_MAX);
  const uint32_t interval = ParseNumber("--interval", O.Interval, 0, UINT32_MAX);
  // Runs the request's own limits before the connection exists, so a refused count does not open
  // or disturb the port.
  if (R.Check) AsUsage([&] { R.Check(); });

  const TOutput out(O.Json);
  TModbusConnection connection(nullptr);
  ApplyLineOptions(connection, O.Line);
  connection.SetPortProperty(RequirePort(O.Line));
  TModbusClient client(nullptr);
  client.SetConnection(&connection);
  // The client's address is left alone for a broadcast, since that request is started on the
  // connection and not through this client.
  if (!broadcast) client.SetServerAddress(address);

  TReport report;
  BindReport(client, connection, report);
  size_t lastFrameSize = 0;  // for the time a broadcast takes to leave
  // Makes a handler body with its text prefix and its JSON event name fixed. It tests the flag
  // itself because the send handler is installed even when frames are not shown.
  const auto frame = [&out, &O](const char* Prefix, const char* Event) {
    return [&out, &O, Prefix, Event](const TFrameData& Data) {
      if (!O.Frames) return;
      out.Log(std::string(Prefix) + HexText(Data));
      out.Object(TJson::Object().Add("time", TimeStamp()).Add("event", Event).Add("data", HexTrimmed(Data)));
    };
  };
  // Installed for each run, unlike the receive handler: the size of the last frame is needed for
  // the settle time of a broadcast even without --frames.
  connection.OnFrameSend = [&lastFrameSize, show = frame("[-------->] SEND: ", "send")](TObject&,
                                                                                        const TFrameData& Data) {
    lastFrameSize = Data.size();
    show(Data);
  };
  if (O.Frames)
    connection.OnFrameReceive = [show = frame("[<--------] RECV: ", "recv")](TObject&, const TFrameData& Data) {
      show(Data);
    };
  std::string fatal;
  connection.OnFatalThreadException = [&fatal](TObject&, const std::exception& E) { fatal = E.what(); };
  // A broadcast has no completion event: the worker's "frame sent" is handed to the main thread.
  const auto sent = std::make_shared<uint64_t>(0);
  if (broadcast)
    connection.OnAfterFrameSendAsync = [sent](TObject&) {
      // The counter is changed only in the posted task, on the thread that also reads it, so it
      // needs no lock. The task shares ownership of the counter, and its address serves as the key
      // under which Discard finds waiting tasks.
      TMainThreadQueue::Instance().Post(sent.get(), [sent] { ++*sent; });
    };

  OpenLine(connection);
  WarnAboutLine(connection);

  const std::optional<Clock::duration> bound = TransactionBound(connection);
  TStats stats;
  bool interrupted = false;
  uint32_t done = 0;
  Clock::time_point lastSent{};
  for (uint32_t n = 0; polls == 0 || n < polls; ++n) {
    const auto started = Clock::now();
    report.Reset();
    report.Asked = R.DeviceObject;
    const uint64_t sentBefore = *sent;
    const uint32_t id =
        broadcast ? AsUsage([&] { return R.Broadcast(connection); }) : AsUsage([&] { return R.Start(client); });
    // Also true when the line goes down, because neither a reply nor a sent frame would come after
    // that. Being finished therefore does not mean success, and the connection is tested again
    // after the wait.
    const auto finished = [&] { return (broadcast ? *sent > sentBefore : report.Done) || !connection.GetActive(); };
    std::optional<Clock::time_point> deadline;
    if (bound) deadline = Clock::now() + *bound;
    const TEventLoop::TWake wake = Loop.RunUntil(finished, deadline);
    // Tested first, so an interrupt during a request ends the loop quietly: that request is
    // neither printed nor counted in done.
    if (wake == TEventLoop::TWake::Signal) {
      interrupted = true;
      break;
    }
    // Comes before the time-out test, so a lost line is reported with its own cause when the
    // worker gave one, and not as a missing outcome.
    if (!connection.GetActive()) throw TRunError(connection.GetPort() + ": " + (fatal.empty() ? "line closed" : fatal));
    if (wake == TEventLoop::TWake::Timeout) throw TRunError("no outcome of the request came in time");
    if (!report.ChainError.empty()) throw TRunError("device identification: " + report.ChainError);
    ++done;
    if (broadcast) {
      lastSent = Clock::now();
      out.Line("Broadcasting mode: No reply is expected to be returned from a remote server(s).");
      out.Object(TJson::Object()
                     .Add("id", static_cast<unsigned>(id))
                     .Add("command", R.Command)
                     .Add("address", 0)
                     .Add("outcome", "broadcast"));
      stats.Add("broadcast", "Broadcast sent", false);
    } else {
      PrintReport(out, client, R.Command, report);
      stats.Add(ReplyKey(report.Info.Reply), ReplyText(report.Info.Reply), report.Info.Reply != srNormalReply);
    }
    // Leaves before the pause, so the last request is not followed by an idle interval. With polls
    // 0 the loop ends only through a signal or an error.
    if (polls != 0 && n + 1 >= polls) break;
    // The condition never holds, so this is a pause that still serves events and signals. It is
    // counted from the start of the request: at 1000 ms, a request that took 300 ms is followed by
    // 700 ms of waiting.
    if (Loop.RunUntil([] { return false; }, started + std::chrono::milliseconds(interval)) ==
        TEventLoop::TWake::Signal) {
      interrupted = true;
      break;
    }
  }
  if (broadcast && done > 0 && !interrupted) {
    // Closing discards what the port has not sent yet, and a program started right after
    // this one must not run its request into the broadcast: give the frame its time on the
    // line and the servers the turnaround delay, as the library does between requests.
    Loop.RunUntil([] { return false; }, lastSent + BroadcastSettleTime(connection, lastFrameSize));
  }
  connection.Close();
  // Removes increments still queued under this key. It follows Close, so that notices posted up to
  // the closing are covered too.
  TMainThreadQueue::Instance().Discard(sent.get());
  if (O.Stats) stats.Print(out);
  // An interrupt counts as a failure only when a fixed number of polls was asked for and not
  // reached. Endless polling is meant to be ended this way, so there the outcomes alone decide the
  // exit code.
  if (interrupted && polls != 0 && done < polls) return ExitFailed;
  return stats.AnyFailed ? ExitFailed : ExitOk;
}

// Adds the options common to every client subcommand. CLI11 keeps references to these fields and
// writes to them while parsing, so O must stay alive and in place until then.
void AddClientOptions(CLI::App& Sub, TClientOptions& O) {
  AddLineOptions(Sub, O.Line);
  Sub.add_option("-a,--address", O.Address, "Server address 1-247; 0 broadcasts a write")
      ->type_name("N")
      ->capture_default_str();
  Sub.add_option("--poll", O.Poll, "Send the request N times; 0: until interrupted")
      ->type_name("N")
      ->capture_default_str();
  Sub.add_option("--interval", O.Interval, "Milliseconds from the start of one request to the next")
      ->type_name("MS")
      ->capture_default_str();
  Sub.add_flag("--stats", O.Stats, "At the end, print transactions per second and the count of each outcome");
  Sub.add_flag("--frames", O.Frames, "Print every frame sent and received, time-stamped");
  Sub.add_flag("--json", O.Json, "One JSON object per line instead of text");
}

// Registers a subcommand whose state (options and positionals) lives in a State object.
template <typename TState>
std::shared_ptr<TState> Subcommand(CLI::App& App, TCommandList& Commands, TEventLoop& Loop, const char* Name,
                                   const char* Description, std::function<TRequest(TState&)> Build, CLI::App** Sub) {
  // Shared by the caller, which binds options to its fields, and by the stored command below. The
  // command's copy keeps the fields alive after AddClientCommands has returned, when parsing
  // writes to them.
  auto state = std::make_shared<TState>();
  *Sub = App.add_subcommand(Name, Description);
  // Build runs only when the command is executed, since the strings are still empty at
  // registration. The state type must have an Options member, and Loop is held by reference, so it
  // has to outlive the command list.
  Commands.push_back({*Sub, [state, Build, &Loop] {
                        const TRequest request = Build(*state);
                        return RunRequest(state->Options, request, Loop);
                      }});
  return state;
}

// Like the other state types below, this holds the raw text of the positionals next to the common
// options. Each builder parses its own state, which keeps the error messages in terms of the
// argument names.
struct TReadState {
  TClientOptions Options;
  std::string Kind, Start, Count;
};
struct TWriteState {
  TClientOptions Options;
  std::string Kind, Addr;
  std::vector<std::string> Values;
};
struct TMaskState {
  TClientOptions Options;
  std::string Addr, And, Or;
};
struct TReadWriteState {
  TClientOptions Options;
  std::string ReadStart, ReadCount, WriteStart;
  std::vector<std::string> Values;
};
struct TDiagState {
  TClientOptions Options;
  std::string Action;
};
struct TPlainState {
  TClientOptions Options;
};
struct TIdState {
  TClientOptions Options;
  std::string Device;
  std::string Object = "0";
};
struct TFileState {
  TClientOptions Options;
  std::string Op;
  std::vector<std::string> Numbers;
};
struct TRawState {
  TClientOptions Options;
  std::string Command;
  std::vector<std::string> Data;
};

// Makes one request out of four kinds. The lambdas copy what they need, so the result does not
// depend on the state object. No Broadcast is set, which makes RunRequest refuse address 0 for
// reads.
TRequest BuildRead(TReadState& S) {
  const uint16_t start = ParseWord("START", S.Start);
  const uint32_t count = ParseNumber("COUNT", S.Count, 0, UINT32_MAX);
  // The check gets the full count, the request the narrowed one. Clamping keeps the cast from
  // wrapping: 65537 would otherwise become 1 and look like a valid count, while here the range
  // check still sees 65537.
  const auto n = static_cast<uint16_t>(std::min<uint32_t>(count, 65535));
  TRequest r;
  if (S.Kind == "coils" || S.Kind == "discrete") {
    const bool coils = S.Kind == "coils";
    r.Command = coils ? "read-coils" : "read-discrete";
    r.Check = [=] { CheckDiscreteRange(start, count, MaxReadBitCount); };
    r.Start = [=](TModbusClient& C) { return coils ? C.ReadCoils(start, n) : C.ReadDiscreteInputs(start, n); };
  } else {
    const bool holding = S.Kind == "holding";
    r.Command = holding ? "read-holding" : "read-input";
    r.Check = [=] { CheckRegisterRange(start, count, MaxReadRegisterCount); };
    r.Start = [=](TModbusClient& C) {
      return holding ? C.ReadHoldingRegisters(start, n) : C.ReadInputRegisters(start, n);
    };
  }
  return r;
}

// Covers single and block writes of coils and registers. Each variant has two ways to start:
// through the client, which reports an outcome, and on the connection with no client for a
// broadcast.
TRequest BuildWrite(TWriteState& S) {
  const uint16_t addr = ParseWord(S.Kind == "coil" || S.Kind == "register" ? "ADDR" : "START", S.Addr);
  const bool single = S.Kind == "coil" || S.Kind == "register";
  // VALUES accepts a list for every kind, so the single kinds have to be limited here. The kinds
  // "coils" and "registers" accept one value too and then send it as a block write.
  if (single && S.Values.size() != 1) throw TUsageError("write " + S.Kind + " takes exactly one value");
  TRequest r;
  r.Command = "write-" + S.Kind;
  if (S.Kind == "coil" || S.Kind == "coils") {
    TBitValues values;
    for (const std::string& v : S.Values) values.push_back(ParseBit("VALUE", v));
    if (single) {
      const bool value = values[0];
      r.Start = [=](TModbusClient& C) { return C.WriteSingleCoil(addr, value); };
      r.Broadcast = [=](TModbusConnection& C) { return C.WriteSingleCoil(addr, value, nullptr); };
    } else {
      // Only block writes need a range check: a single write has one value, and its address
      // already fits in 16 bits after ParseWord.
      r.Check = [=] { CheckDiscreteRange(addr, values.size(), MaxWriteBitCount); };
      r.Start = [=](TModbusClient& C) { return C.WriteMultipleCoils(addr, values); };
      r.Broadcast = [=](TModbusConnection& C) { return C.WriteMultipleCoils(addr, values, nullptr); };
    }
  } else {
    TRegValues values;
    for (const std::string& v : S.Values) values.push_back(ParseWord("VALUE", v));
    if (single) {
      const uint16_t value = values[0];
      r.Start = [=](TModbusClient& C) { return C.WriteSingleRegister(addr, value); };
      r.Broadcast = [=](TModbusConnection& C) { return C.WriteSingleRegister(addr, value, nullptr); };
    } else {
      r.Check = [=] { CheckRegisterRange(addr, values.size(), MaxWriteRegisterCount); };
      r.Start = [=](TModbusClient& C) { return C.WriteMultipleRegisters(addr, values); };
      r.Broadcast = [=](TModbusConnection& C) { return C.WriteMultipleRegisters(addr, values, nullptr); };
    }
  }
  return r;
}

// A read takes several records, a write exactly one. Neither sets Broadcast, so address 0 is
// refused for both.
TRequest BuildFile(TFileState& S) {
  TRequest r;
  // The list is built now: its own checks (register numbers up to 9999) are bad input.
  auto list = std::make_shared<TModbusFileRecordList>();
  const auto& n = S.Numbers;
  if (S.Op == "read") {
    // The arguments 4 1 2 3 9 5 make two records: file 4 from register 1, count 2, and file 3 from
    // register 9, count 5. A number left over would shift the meaning of the rest, so anything but
    // whole triples is refused.
    if (n.empty() || n.size() % 3 != 0) throw TUsageError("file read takes FILE START COUNT, one triple per record");
    for (size_t i = 0; i < n.size(); i += 3) {
      const uint16_t file = ParseWord("FILE", n[i]);
      const uint16_t start = ParseWord("START", n[i + 1]);
      const auto count = static_cast<int32_t>(ParseNumber("COUNT", n[i + 2], 1, 65535));
      AsUsage([&] { list->Add(file, start, count); });
    }
    r.Command = "file-read";
    // The list is shared by all copies of this function object and stays alive with them, so each
    // poll sends the same records without parsing them again.
    r.Start = [list](TModbusClient& C) { return C.ReadFileRecord(*list); };
  } else {
    // Everything after FILE and START is a value, so at least one must be present: 4 1 10 20
    // writes 10 and 20 to file 4 from register 1.
    if (n.size() < 3) throw TUsageError("file write takes FILE START VALUE...");
    const uint16_t file = ParseWord("FILE", n[0]);
    const uint16_t start = ParseWord("START", n[1]);
    TRegValues values;
    for (size_t i = 2; i < n.size(); ++i) values.push_back(ParseWord("VALUE", n[i]));
    AsUsage([&] { list->Add(file, start, values); });
    r.Command = "file-write";
    r.Start = [list](TModbusClient& C) { return C.WriteFileRecord(*list); };
  }
  return r;
}

}  // namespace

// Registers each subcommand with its builder, positionals and common options. The variable sub is
// reused and points to the newest subcommand, so its options must be added before the next call to
// Subcommand.
void AddClientCommands(CLI::App& App, TCommandList& Commands, TEventLoop& Loop) {
  CLI::App* sub = nullptr;

  auto read =
      Subcommand<TReadState>(App, Commands, Loop, "read", "Read coils, discrete inputs or registers", BuildRead, &sub);
  sub->add_option("KIND", read->Kind, "coils | discrete | holding | input")
      ->required()
      ->check(CLI::IsMember({"coils", "discrete", "holding", "input"}));
  sub->add_option("START", read->Start, "First address")->required();
  sub->add_option("COUNT", read->Count, "How many")->required();
  AddClientOptions(*sub, read->Options);

  auto write = Subcommand<TWriteState>(App, Commands, Loop, "write",
                                       "Write one coil or register, or a block of them (address 0 broadcasts)",
                                       BuildWrite, &sub);
  sub->add_option("KIND", write->Kind, "coil | coils | register | registers")
      ->required()
      ->check(CLI::IsMember({"coil", "coils", "register", "registers"}));
  sub->add_option("ADDR", write->Addr, "Address (of the first one)")->required();
  sub->add_option("VALUES", write->Values, "Value(s): on/off/1/0 for coils, 0-65535 for registers")->required();
  AddClientOptions(*sub, write->Options);

  auto mask = Subcommand<TMaskState>(
      App, Commands, Loop, "mask", "Mask-write a holding register: new = (old AND AND) OR (OR AND NOT AND)",
      [](TMaskState& S) {
        const uint16_t addr = ParseWord("ADDR", S.Addr), andMask = ParseWord("AND", S.And),
                       orMask = ParseWord("OR", S.Or);
        TRequest r;
        r.Command = "mask";
        // The server does the calculation, so the old value is not read first. With 0x00FF in the
        // register, AND 0xFF0F and OR 0x0030, it keeps 0x000F, adds 0x0030 and ends with 0x003F.
        r.Start = [=](TModbusClient& C) { return C.MaskWriteSingleRegister(addr, andMask, orMask); };
        return r;
      },
      &sub);
  sub->add_option("ADDR", mask->Addr, "Register address")->required();
  sub->add_option("AND", mask->And, "AND mask")->required();
  sub->add_option("OR", mask->Or, "OR mask")->required();
  AddClientOptions(*sub, mask->Options);

  auto rw = Subcommand<TReadWriteState>(
      App, Commands, Loop, "readwrite", "Write holding registers and read holding registers in one transaction",
      [](TReadWriteState& S) {
        const uint16_t readStart = ParseWord("RSTART", S.ReadStart);
        const uint32_t readCount = ParseNumber("RCOUNT", S.ReadCount, 0, UINT32_MAX);
        const uint16_t writeStart = ParseWord("WSTART", S.WriteStart);
        TRegValues values;
        for (const std::string& v : S.Values) values.push_back(ParseWord("VALUE", v));
        const auto n = static_cast<uint16_t>(std::min<uint32_t>(readCount, 65535));
        TRequest r;
        r.Command = "readwrite";
        // The two halves have separate limits, so each is checked with its own maximum. The read
        // count is passed unclamped for the same reason as in BuildRead.
        r.Check = [=] {
          CheckRegisterRange(readStart, readCount, MaxReadRegisterCount);
          CheckRegisterRange(writeStart, values.size(), MaxReadWriteRegisterWriteCount);
        };
        r.Start = [=](TModbusClient& C) { return C.ReadWriteMultipleRegisters(readStart, n, writeStart, values); };
        return r;
      },
      &sub);
  sub->add_option("RSTART", rw->ReadStart, "First register to read")->required();
  sub->add_option("RCOUNT", rw->ReadCount, "How many to read")->required();
  sub->add_option("WSTART", rw->WriteStart, "First register to write")->required();
  sub->add_option("VALUES", rw->Values, "Values to write")->required();
  AddClientOptions(*sub, rw->Options);

  std::vector<std::string> actionNames;
  // The list of accepted values comes from the same table the builder searches, so an action added
  // to the table becomes available without a change here.
  for (const auto& a : items::DiagnosticActionTitles) actionNames.push_back(DiagName(a));
  auto diag = Subcommand<TDiagState>(
      App, Commands, Loop, "diag", "Diagnostics (command 08) with one of its actions",
      [](TDiagState& S) {
        TRequest r;
        r.Command = "diag";
        // The parser has already limited ACTION to names made from this table, so a match exists
        // and Start is set before RunRequest calls it.
        for (const auto& a : items::DiagnosticActionTitles)
          if (DiagName(a) == S.Action) {
            const TDiagnosticAction action = a.Action;
            r.Start = [action](TModbusClient& C) { return C.Diagnostics(action); };
          }
        return r;
      },
      &sub);
  sub->add_option("ACTION", diag->Action, "The diagnostic action")->required()->check(CLI::IsMember(actionNames));
  AddClientOptions(*sub, diag->Options);

  auto status = Subcommand<TPlainState>(
      App, Commands, Loop, "status", "Read the eight exception status bits (command 07)",
      [](TPlainState&) {
        TRequest r;
        r.Command = "status";
        r.Start = [](TModbusClient& C) { return C.ReadExceptionStatus(); };
        return r;
      },
      &sub);
  AddClientOptions(*sub, status->Options);

  auto id = Subcommand<TIdState>(
      App, Commands, Loop, "id",
      "Report the server's identification (command 11), or with --device read its identification objects (2B / 0E)",
      [](TIdState& S) {
        TRequest r;
        r.Command = "id";
        // Without --device the whole identification is one request, and a given --object has no
        // effect.
        if (S.Device.empty()) {
          r.Start = [](TModbusClient& C) { return C.ReportServerID(); };
          return r;
        }
        static const std::map<std::string, TDeviceIdAccess> accesses = {
            {"basic", diaBasic}, {"regular", diaRegular}, {"extended", diaExtended}, {"individual", diaIndividual}};
        // The lookup does not fail for parsed input, because the option accepts only these four
        // names; a level added to one of the two lists must be added to the other.
        const TDeviceIdAccess access = accesses.at(S.Device);
        uint8_t object = 0;
        // Names are tried first, and only text that is no known name is parsed as a number. A
        // misspelt name therefore ends as a bad number for --object.
        if (!DeviceObjectId(S.Object, object)) object = static_cast<uint8_t>(ParseNumber("--object", S.Object, 0, 255));
        r.Command = "device-id";
        // Must be the same object that Start asks for: RunRequest copies it into the report, where
        // the replies are compared with it.
        r.DeviceObject = object;
        r.Start = [=](TModbusClient& C) { return C.ReadDeviceIdentification(access, object); };
        return r;
      },
      &sub);
  sub->add_option("--device", id->Device,
                  "Read the device identification objects: basic, regular, extended (the whole category, "
                  "over as many requests as the server needs) or individual (the --object only)")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"basic", "regular", "extended", "individual"}));
  sub->add_option("--object", id->Object, "With --device: the object to start from, or to read; a name such as "
                                          "vendor-name or a number 0-255")
      ->type_name("OBJECT")
      ->capture_default_str();
  AddClientOptions(*sub, id->Options);

  auto file = Subcommand<TFileState>(App, Commands, Loop, "file",
                                     "Read file records (FILE START COUNT...) or write one (FILE START VALUE...)",
                                     BuildFile, &sub);
  sub->add_option("OP", file->Op, "read | write")->required()->check(CLI::IsMember({"read", "write"}));
  sub->add_option("ARGS", file->Numbers, "read: FILE START COUNT [FILE START COUNT...]; write: FILE START VALUE...")
      ->required();
  AddClientOptions(*sub, file->Options);

  auto raw = Subcommand<TRawState>(
      App, Commands, Loop, "raw", "Send any command code with the given data bytes; prints the reply's bytes",
      [](TRawState& S) {
        const auto command = static_cast<uint8_t>(ParseNumber("CMD", S.Command, 1, 255));
        const std::vector<uint8_t> data = ParseHexBytes("DATA", S.Data);
        TRequest r;
        r.Command = "raw";
        // Keeps only the size, not the bytes. The exception is the library's own type, which
        // RunRequest's AsUsage turns into a usage error before the port is opened.
        r.Check = [size = data.size()] {
          if (size > static_cast<size_t>(MaxCustomRequestDataSize))
            throw EQuillonError(SInvalidRequestDataSize, {static_cast<long long>(size)});
        };
        r.Start = [=](TModbusClient& C) { return C.InitCustomTransaction(command, data, false); };
        return r;
      },
      &sub);
  sub->add_option("CMD", raw->Command, "Command code (decimal, or hex with 0x)")->required();
  // Not required, so a command code can be sent without any data bytes.
  sub->add_option("DATA", raw->Data, "Data bytes in hex (\"00 00 00 0A\" or 0000000A)");
  AddClientOptions(*sub, raw->Options);
}

}  // namespace quillon::cli
