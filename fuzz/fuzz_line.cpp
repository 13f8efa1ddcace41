// The worker's read path end to end: arbitrary bytes, cut into arbitrary reads, fed over a
// pseudo-terminal to a connection in client, server or monitor mode. Every read must arrive
// once and in order, be classified as documented, have its events run on the right thread, and
// closing must stay prompt whatever the worker is doing.
//
// Input: byte 0 chooses the mode (bits 0-1: client, server, monitor, monitor), ASCII (bit 2),
// closing at once after the last write instead of after its processing (bit 3), in client
// mode a line that echoes the query (bit 4), and early frame completion (bit 5). Then up to 12 chunks, each a control byte (bit 7
// adds 256 to the length; client mode: bits 0-1 pick the request, bit 6 puts the query's echo
// first), a length byte and that many bytes. Each chunk is written whole once the worker has
// dealt with the one before, so that the silence on the line ends it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "frame_completion.h"
#include "fuzz_support.h"
#include "quillon/main_thread.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::fuzz;

namespace {

constexpr uint8_t ClientAddress = 0x11;  // the server the client queries
constexpr uint8_t ServerAddress = 0x22;  // the local server
constexpr int MaxChunks = 12;
constexpr int WaitBoundMs = 20000;
constexpr auto CloseBound = std::chrono::seconds(10);
const int WakeTag = 0;

bool OnMainThread() { return TMainThreadQueue::Instance().IsMainThread(); }

struct TCapture {
  uint8_t Address;
  uint8_t Command;
  TFrameData Data;
  bool operator==(const TCapture& O) const {
    return std::tie(Address, Command, Data) == std::tie(O.Address, O.Command, O.Data);
  }
};

// What was written, what arrived, and what the documented classification predicts.
struct TLineState {
  TConnectionMode Mode = cmClient;
  TTransmissionMode Transmission = tmRTU;
  Bytes Stream;                // every byte written to the line
  size_t Position = 0;         // how far reads have consumed it
  bool MayHavePurged = false;  // input was flushed since the last read: bytes may be gone
  int Reads = 0;
  std::atomic<int> ReadsDone{0};  // reads the worker finished, also those it posts nothing for
  size_t StripAt = SIZE_MAX;      // where the worker drops the query's echo from a read
  size_t StripLength = 0;

  int ExpectedInvalid = 0, SeenInvalid = 0;
  std::deque<TCapture> ExpectedCaptures;
  int ExpectedSends = 0;  // server mode: writes after valid unicast requests
  std::atomic<int> SendsDone{0};
  std::atomic<int> AsyncEvents{0};

  // Client mode.
  Bytes Query;  // contents of the outstanding request; empty when none is
  int QueriesSent = 0;
  std::deque<TServerReply> ExpectedCompletions;
  int Completions = 0;

  bool AllProcessed() const {
    return SeenInvalid == ExpectedInvalid && ExpectedCaptures.empty() && SendsDone.load() == ExpectedSends &&
           ExpectedCompletions.empty();
  }
};

TLineState* G = nullptr;

void Wake() {
  TMainThreadQueue::Instance().Post(&WakeTag, [] {});
}

void AsyncCheck() {
  FUZZ_CHECK(G != nullptr);
  FUZZ_CHECK(!OnMainThread());
  ++G->AsyncEvents;
}

// A read the worker made: it must be the next bytes of what was written, in order.
void Received(const TFrameData& Data) {
  FUZZ_CHECK(OnMainThread());
  TLineState& s = *G;
  FUZZ_CHECK(!Data.empty());
  if (s.Position == s.StripAt) {
    s.Position += s.StripLength;
    s.StripAt = SIZE_MAX;
  }
  const auto matchesAt = [&](size_t At) {
    return At + Data.size() <= s.Stream.size() && std::equal(Data.begin(), Data.end(), s.Stream.begin() + At);
  };
  if (!matchesAt(s.Position)) {
    // After a flush the read may start further on, never earlier, never elsewhere.
    FUZZ_CHECK(s.MayHavePurged);
    size_t at = s.Position + 1;
    while (at < s.Stream.size() && !matchesAt(at)) ++at;
    FUZZ_CHECK(at < s.Stream.size());
    s.Position = at;
  }
  s.Position += Data.size();
  s.MayHavePurged = false;
  ++s.Reads;

  const TFrameCodec codec(s.Transmission, s.Mode);
  const auto count = static_cast<int32_t>(Data.size());
  FUZZ_CHECK(count <= codec.GetInterimBufferSize());
  switch (s.Mode) {
    case cmMonitor: {
      TModbusBuffer frame(codec.GetFrameCapacity());
      if (!codec.DecodeFrame(Data.data(), frame, count)) {
        ++s.ExpectedInvalid;
        break;
      }
      const uint8_t* b = frame.GetStartPtr();
      s.ExpectedCaptures.push_back({b[0], b[1], TFrameData(b + 2, b + frame.GetSize() - codec.GetErrorCheckSize())});
      break;
    }
    case cmServer: {
      TModbusBuffer frame(codec.GetFrameCapacity());
      if (!codec.DecodeFrame(Data.data(), frame, count)) {
        ++s.ExpectedInvalid;
      } else if (const int32_t due =
                     detail::DecodedRequestLength(frame.GetStartPtr(), frame.GetSize(), codec.GetErrorCheckSize());
                 due > 0 && frame.GetSize() > due) {
        ++s.ExpectedInvalid;  // bytes after the request's end: its check passed by chance
      } else if (frame.GetStartPtr()[0] != 0) {
        ++s.ExpectedSends;  // a reply, maybe empty, and a flush of the input before it
        s.MayHavePurged = true;
      }
      break;
    }
    case cmClient: {
      FUZZ_CHECK(!s.Query.empty());
      TModbusTransaction t(static_cast<uint32_t>(codec.GetFrameCapacity()));
      t.GetQueryBuffer().PutBlock(s.Query.data(), static_cast<int32_t>(s.Query.size()));
      t.Custom = s.Query[1] == 0x41;
      t.Promiscuous = t.Custom;
      const TServerReply reply = ClassifyRead(codec, Data, t);
      if (reply != srUnexpectedReply) {
        s.ExpectedCompletions.push_back(reply);
        s.Query.clear();
      }
      break;
    }
  }
}

void CheckCompletion(const TTransactionInfo& Info) {
  FUZZ_CHECK(OnMainThread());
  TLineState& s = *G;
  FUZZ_CHECK(!s.ExpectedCompletions.empty());
  const TServerReply expected = s.ExpectedCompletions.front();
  s.ExpectedCompletions.pop_front();
  ++s.Completions;
  FUZZ_CHECK(Info.Reply != srUnexpectedReply);
  FUZZ_CHECK(Info.Reply == expected || (expected == srNormalReply && Info.Reply == srUnmatchedReply));
  FUZZ_CHECK(Info.Retries == 1);
}

void AttachConnectionEvents(TModbusConnection& C) {
  auto main = [](TObject&) { FUZZ_CHECK(OnMainThread()); };
  C.OnBeforeOpen = main;
  C.OnAfterOpen = main;
  C.OnBeforeClose = main;
  C.OnAfterClose = main;
  C.OnBeforeFrameSendAsync = [](TObject&) { AsyncCheck(); };
  C.OnAfterFrameSendAsync = [](TObject&) {
    AsyncCheck();
    if (G->Mode == cmServer) ++G->SendsDone;
    Wake();
  };
  C.OnPreprocessIncomingFrame = [](TObject&, uint8_t*, int32_t Capacity, int32_t& DataSize) {
    AsyncCheck();
    FUZZ_CHECK(DataSize >= 0 && DataSize <= Capacity);
    ++G->ReadsDone;
    Wake();
  };
  C.OnFrameReceive = [](TObject&, const TFrameData& Data) { Received(Data); };
  C.OnFrameSend = [](TObject&, const TFrameData& Data) {
    FUZZ_CHECK(OnMainThread());
    TLineState& s = *G;
    const TFrameCodec codec(s.Transmission, s.Mode == cmServer ? cmClient : cmServer);
    TModbusBuffer frame(codec.GetFrameCapacity());
    FUZZ_CHECK(codec.DecodeFrame(Data.data(), frame, static_cast<int32_t>(Data.size())));
    if (s.Mode == cmServer) {
      // Replies carry the local server's own address.
      FUZZ_CHECK(frame.GetStartPtr()[0] == ServerAddress);
    } else {
      FUZZ_CHECK(s.Mode == cmClient && s.Query.empty());
      s.Query = Contents(frame);
      ++s.QueriesSent;
      s.MayHavePurged = true;
    }
  };
  C.OnInvalidFrameDiscard = [](TObject&) {
    FUZZ_CHECK(OnMainThread());
    ++G->SeenInvalid;
    FUZZ_CHECK(G->SeenInvalid <= G->ExpectedInvalid);
  };
  C.OnInspectCapturedFrame = [](TObject&, uint8_t Address, uint8_t Command, const TFrameData& Data) {
    FUZZ_CHECK(OnMainThread());
    FUZZ_CHECK(!G->ExpectedCaptures.empty());
    FUZZ_CHECK(G->ExpectedCaptures.front() == (TCapture{Address, Command, Data}));
    G->ExpectedCaptures.pop_front();
  };
  C.OnFatalThreadException = [](TObject&, const std::exception& E) {
    Fail(__FILE__, __LINE__, std::string("the worker ended on an error: ") + E.what());
  };
}

void AttachServer(TModbusServer& S) {
  S.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) {
    FUZZ_CHECK(OnMainThread());
    Accept = true;
  };
  auto allow = [](TObject&, uint16_t A, bool& Allow) {
    FUZZ_CHECK(OnMainThread());
    Allow = A % 97 != 13;
  };
  S.OnCanReadCoil = allow;
  S.OnCanReadDiscreteInput = allow;
  S.OnCanReadHoldingRegister = allow;
  S.OnCanReadInputRegister = allow;
  S.OnCanWriteCoil = [](TObject&, uint16_t A, bool, TItemWriteStatus& Status) {
    FUZZ_CHECK(OnMainThread());
    Status = A % 89 == 7 ? iwsIllegalValue : iwsAllowWrite;
  };
  S.OnCanWriteHoldingRegister = [](TObject&, uint16_t A, uint16_t, TItemWriteStatus& Status) {
    FUZZ_CHECK(OnMainThread());
    Status = A % 89 == 7 ? iwsIllegalValue : iwsAllowWrite;
  };
  S.OnGetCoilValue = [](TObject&, uint16_t A, bool& V) { V = A & 1; };
  S.OnGetDiscreteInputValue = [](TObject&, uint16_t A, bool& V) { V = (A & 2) != 0; };
  S.OnGetHoldingRegisterValue = [](TObject&, uint16_t A, uint16_t& V) { V = static_cast<uint16_t>(A * 3); };
  S.OnGetInputRegisterValue = [](TObject&, uint16_t A, uint16_t& V) { V = static_cast<uint16_t>(~A); };
  S.OnCommandHandlerException = [](TObject&, uint8_t, TServerException, uint8_t) { FUZZ_CHECK(OnMainThread()); };
}

void AttachClient(TModbusClient& C) {
  C.OnTransactionProcessed = [](TObject&, const TTransactionInfo& Info, uint8_t, bool) { CheckCompletion(Info); };
  C.OnHoldingRegistersRead = [](TObject&, const TTransactionInfo&, uint16_t, uint16_t N, const TRegValues& V) {
    FUZZ_CHECK(OnMainThread() && V.size() == N);
  };
  C.OnCoilsRead = [](TObject&, const TTransactionInfo&, uint16_t, uint16_t N, const TBitValues& V) {
    FUZZ_CHECK(OnMainThread() && V.size() == N);
  };
  C.OnSingleRegisterWrite = [](TObject&, const TTransactionInfo&, uint16_t, uint16_t) { FUZZ_CHECK(OnMainThread()); };
  C.OnCustomTransactionComplete = [](TObject&, TModbusTransaction&, uint8_t) { FUZZ_CHECK(OnMainThread()); };
}

void Request(TModbusClient& C, uint8_t Control) {
  switch (Control & 3) {
    case 0:
      C.ReadHoldingRegisters(0x10, static_cast<uint16_t>(1 + (Control >> 2) % 125));
      break;
    case 1:
      C.ReadCoils(0x20, static_cast<uint16_t>(1 + (Control >> 2) * 13));
      break;
    case 2:
      C.WriteSingleRegister(0x01, 0x1234);
      break;
    case 3:
      C.InitCustomTransaction(0x41, {Control}, true);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TMainThreadQueue::Instance();
  InstallAbortingExceptionHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TInput in(Data, Size);
  const uint8_t config = in.Byte();
  static const TConnectionMode Modes[] = {cmClient, cmServer, cmMonitor, cmMonitor};
  TLineState state;
  state.Mode = Modes[config & 3];
  state.Transmission = (config & 4) ? tmASCII : tmRTU;
  const bool closeAtOnce = (config & 8) != 0;
  const bool echo = state.Mode == cmClient && (config & 16) != 0;
  bool nextReadUnchecked = false;  // the read after an echo alone is taken as the reply
  const TFrameCodec codec(state.Transmission, state.Mode);

  TPty line;
  TModbusConnection connection(nullptr);
  TModbusClient client(nullptr);
  TModbusServer server(nullptr);
  connection.SetConnectionMode(state.Mode);
  connection.SetTransmissionMode(state.Transmission);
  connection.SetPortProperty(line.SlavePath());
  // A read cut short only by closing, and silences long enough to keep the chunks apart.
  connection.SetReceiveTimeout(60000);
  connection.SetMinimumSilentInterval(20);
  connection.SetTurnaroundDelay(0);
  connection.SetEchoQueryBeforeReply(echo);
  connection.SetEarlyFrameCompletion((config & 32) != 0);
  AttachConnectionEvents(connection);
  client.SetServerAddress(ClientAddress);
  client.SetConnection(&connection);
  AttachClient(client);
  server.SetAddress(ServerAddress);
  server.SetConnection(&connection);
  AttachServer(server);

  G = &state;
  connection.Open();
  for (int chunk = 0; chunk < MaxChunks && !in.Empty(); ++chunk) {
    const uint8_t control = in.Byte();
    const size_t length =
        std::min<size_t>(in.Byte() + ((control & 0x80) ? 256u : 0u), static_cast<size_t>(codec.GetInterimBufferSize()));
    Bytes bytes = in.Block(length);
    if (bytes.empty() && !(echo && (control & 0x40))) continue;
    if (state.Mode == cmClient && state.Query.empty()) {
      const int sent = state.QueriesSent;
      Request(client, control);
      WaitOrFail([&] { return state.QueriesSent > sent; }, WaitBoundMs, "a request was never sent");
      const Bytes expected = LineForm(state.Transmission, state.Query);
      FUZZ_CHECK(line.Read(expected.size(), WaitBoundMs) == expected);
    }
    if (echo) {
      // Each read of a reply is checked for the query's echo, except the one after an echo alone.
      const Bytes query = LineForm(state.Transmission, state.Query);
      if (control & 0x40) {
        bytes.insert(bytes.begin(), query.begin(), query.end());
        bytes.resize(std::min(bytes.size(), static_cast<size_t>(codec.GetInterimBufferSize())));
      }
      const bool checked = !nextReadUnchecked;
      nextReadUnchecked = false;
      if (checked && bytes.size() >= query.size() && std::equal(query.begin(), query.end(), bytes.begin())) {
        if (bytes.size() == query.size()) {
          // Dropped without a trace: wait for the read itself, then the next one is the reply.
          const int reads = state.ReadsDone.load();
          state.Stream.insert(state.Stream.end(), bytes.begin(), bytes.end());
          state.Position = state.Stream.size();
          line.Write(bytes);
          if (closeAtOnce && in.Empty()) break;
          WaitOrFail([&] { return state.ReadsDone.load() > reads; }, WaitBoundMs, "an echo was never read");
          nextReadUnchecked = true;
          continue;
        }
        state.StripAt = state.Stream.size();
        state.StripLength = query.size();
      }
    }
    state.Stream.insert(state.Stream.end(), bytes.begin(), bytes.end());
    line.Write(bytes);
    if (closeAtOnce && in.Empty()) break;

    // Until the worker has read it all and dealt with every read. Should a chunk reach the
    // worker in two reads, the rest may be flushed with the input: in server mode before the
    // reply to a request, in client mode before the next request. It counts as flushed once
    // nothing has happened for a second.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> quiet;
    WaitOrFail(
        [&] {
          if (!state.AllProcessed()) return false;
          if (state.Position == state.Stream.size()) return true;
          const bool restMayGo =
              state.Mode == cmServer ? state.MayHavePurged : state.Mode == cmClient && state.Query.empty();
          if (!restMayGo) return false;
          if (!quiet) quiet = Clock::now() + std::chrono::seconds(1);
          return Clock::now() > *quiet;
        },
        WaitBoundMs, "the worker did not deal with what was written");
    line.Drain();
  }

  const auto start = std::chrono::steady_clock::now();
  connection.Close();
  FUZZ_CHECK(std::chrono::steady_clock::now() - start < CloseBound);
  TMainThreadQueue::Instance().ProcessPending();
  if (!closeAtOnce) FUZZ_CHECK(state.AllProcessed());
  G = nullptr;
  return 0;
}
