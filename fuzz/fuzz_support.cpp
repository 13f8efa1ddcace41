#include "fuzz_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "frame_completion.h"

#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"

namespace quillon::fuzz {

void Fail(const char* File, int Line, const std::string& What) {
  std::fprintf(stderr, "\n*** invariant broken at %s:%d: %s\n", File, Line, What.c_str());
  std::fflush(stderr);
  std::abort();
}

void CheckBuffer(const TModbusBuffer& Buffer) {
  FUZZ_CHECK(0 <= Buffer.GetPosition());
  FUZZ_CHECK(Buffer.GetPosition() <= Buffer.GetSize());
  FUZZ_CHECK(Buffer.GetSize() <= Buffer.GetCapacity());
}

// Running out is not an error: it gives 0 and leaves the pointer alone, so a short input still
// drives a target to its end.
uint8_t TInput::Byte() {
  if (FLeft == 0) return 0;
  --FLeft;
  return *FData++;
}

uint16_t TInput::Word() {
  // The high byte is read in its own statement because the operands of | have no fixed evaluation
  // order. Input 12 34 (hex) gives 0x1234; a lone 12 gives 0x1200.
  const uint16_t high = Byte();
  return static_cast<uint16_t>(high << 8 | Byte());
}

Bytes TInput::Block(size_t Count) {
  const size_t n = std::min(Count, FLeft);
  Bytes block(FData, FData + n);
  FData += n;
  FLeft -= n;
  return block;
}

Bytes TInput::Rest() { return Block(FLeft); }

Bytes Contents(const TModbusBuffer& Buffer) {
  return Bytes(Buffer.GetStartPtr(), Buffer.GetStartPtr() + Buffer.GetSize());
}

Bytes WithErrorCheck(TTransmissionMode Mode, const Bytes& Frame) {
  Bytes out = Frame;
  if (Mode == tmRTU) {
    const uint16_t crc = ModbusCRC16(Frame.data(), static_cast<int32_t>(Frame.size()));
    // The CRC goes low byte first: 0x1234 is appended as 34 12.
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  } else {
    uint8_t sum = 0;
    for (const uint8_t b : Frame) sum = static_cast<uint8_t>(sum + b);
    // The LRC is the two's complement of the byte sum, so contents and LRC add up to 0 modulo 256.
    // For 11 03 (hex) the sum is 0x14 and the LRC 0xEC.
    out.push_back(static_cast<uint8_t>(-sum));
  }
  return out;
}

// RTU contents already are the line form. In ASCII mode n bytes become 2n + 3 characters: the
// single byte 0x11 gives a colon, two digits 1, CR and LF.
Bytes LineForm(TTransmissionMode Mode, const Bytes& Frame) {
  if (Mode == tmRTU) return Frame;
  static const char Hex[] = "0123456789ABCDEF";
  Bytes out{':'};
  for (const uint8_t b : Frame) {
    out.push_back(static_cast<uint8_t>(Hex[b >> 4]));
    out.push_back(static_cast<uint8_t>(Hex[b & 0x0F]));
  }
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

TServerReply ClassifyRead(const TFrameCodec& ClientCodec, const Bytes& Line, TModbusTransaction& T) {
  const TModbusBuffer& query = T.GetQueryBuffer();
  TModbusBuffer& reply = T.GetReplyBuffer();
  const uint8_t queryAddress = query.GetSize() > 0 ? query.GetStartPtr()[0] : 0;
  const uint8_t queryCommand = query.GetSize() > 1 ? query.GetStartPtr()[1] : 0;
  if (Line.empty()) return srNone;
  if (!ClientCodec.DecodeFrame(Line.data(), reply, static_cast<int32_t>(Line.size()))) return srInvalidFrame;
  const uint8_t* r = reply.GetStartPtr();
  // A reply longer or shorter than its command gives is invalid, whatever its check says; a
  // custom command's reply is the application's to judge.
  if (!T.Custom) {
    const int32_t due =
        detail::DecodedReplyLength(r, reply.GetSize(), ClientCodec.GetErrorCheckSize(), queryCommand, query.GetSize());
    if (due != detail::FrameUnknown && due != reply.GetSize()) return srInvalidFrame;
  }
  if (r[0] != queryAddress && !T.Promiscuous) return srUnexpectedReply;
  if ((r[1] & 0x7F) != queryCommand) return srUnmatchedReply;
  if (reply.GetSize() == ClientCodec.GetMinimumReplySize() && r[1] > 0x80) {
    T.Info.ExceptionCode = r[2];
    T.Info.Exception = ExceptionFromCode(r[2]);
    return srExceptionReply;
  }
  return srNormalReply;
}

// ---- pseudo-terminal --------------------------------------------------------------------

namespace {

int MsUntil(std::chrono::steady_clock::time_point Deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
  // The cast drops fractions, so one is added to keep poll from waking before the deadline: 2.7 ms
  // left becomes 2, then 3. Less than a whole millisecond left gives 0, which makes poll return at
  // once.
  return left > 0 ? static_cast<int>(left) + 1 : 0;
}

}  // namespace

TPty::TPty() {
  char name[256] = {};
  if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0) Fail(__FILE__, __LINE__, "openpty failed");
  FSlavePath = name;
  fcntl(FMaster, F_SETFD, FD_CLOEXEC);
  fcntl(FSlave, F_SETFD, FD_CLOEXEC);
  // Drain depends on the non-blocking master: its loop ends when a read finds nothing waiting.
  fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
  termios tio{};
  tcgetattr(FMaster, &tio);
  // Raw mode stops the terminal from echoing, translating CR and LF or holding bytes back until a
  // line ends, any of which would alter the frames.
  cfmakeraw(&tio);
  tcsetattr(FMaster, TCSANOW, &tio);
}

TPty::~TPty() {
  if (FMaster >= 0) close(FMaster);
  if (FSlave >= 0) close(FSlave);
}

// A write may take only part of the data, so done tracks the progress. The 10-second deadline
// covers the whole call and is not renewed by partial writes.
void TPty::Write(const Bytes& Data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = write(FMaster, Data.data() + done, Data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) Fail(__FILE__, __LINE__, "write to the pty master failed");
    pollfd fd{FMaster, POLLOUT, 0};
    if (poll(&fd, 1, MsUntil(deadline)) == 0) Fail(__FILE__, __LINE__, "the line stays full");
  }
}

Bytes TPty::Read(size_t Count, int BoundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  Bytes data;
  uint8_t chunk[1024];
  while (data.size() < Count) {
    pollfd fd{FMaster, POLLIN, 0};
    const int rc = poll(&fd, 1, MsUntil(deadline));
    // An interrupted poll is retried with the time that remains, so signals do not stretch the
    // bound.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    // Asking for no more than is still missing leaves surplus bytes on the line for the next Read
    // or Drain.
    const ssize_t n = read(FMaster, chunk, std::min(sizeof chunk, Count - data.size()));
    if (n > 0)
      data.insert(data.end(), chunk, chunk + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return data;
}

Bytes TPty::Drain() {
  Bytes data;
  uint8_t chunk[1024];
  for (;;) {
    const ssize_t n = read(FMaster, chunk, sizeof chunk);
    if (n <= 0) return data;
    data.insert(data.end(), chunk, chunk + n);
  }
}

void WaitOrFail(const std::function<bool()>& Done, int BoundMs, const char* What) {
  // In slices, so that a condition that also depends on time is looked at again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(BoundMs);
  // The bound is checked only after a slice ends without success, so a condition met in the last
  // slice still counts and a failure can come about 50 ms late.
  while (!TMainThreadQueue::Instance().ProcessUntil(Done, 50))
    if (std::chrono::steady_clock::now() > end) Fail(__FILE__, __LINE__, What);
}

void InstallAbortingExceptionHandler() {
  SetApplicationExceptionHandler([](std::exception_ptr E) {
    std::string what = "unknown";
    try {
      // Rethrowing is how the text is got out of an exception_ptr; anything not derived from
      // std::exception keeps the text "unknown".
      std::rethrow_exception(E);
    } catch (const std::exception& Error) {
      what = Error.what();
    } catch (...) {
    }
    Fail(__FILE__, __LINE__, "an exception reached the application's handler: " + what);
  });
}

// ---- client rig -------------------------------------------------------------------------

TClientRig::TClientRig(TTransmissionMode Mode) {
  FConnection.SetConnectionMode(cmClient);
  FConnection.SetTransmissionMode(Mode);
  FConnection.SetPortProperty(FLine.SlavePath());
  // Captured queries time out at once: nobody answers them.
  FConnection.SetReceiveTimeout(1);
  FConnection.SetMinimumSilentInterval(1);
  FConnection.SetTurnaroundDelay(0);
  FConnection.Open();
  FClient.SetServerAddress(ServerAddress);
  FClient.SetConnection(&FConnection);
  FBroadcast.SetServerAddress(0);
  FBroadcast.SetConnection(&FConnection);
}

TClientRig::~TClientRig() {
  FConnection.Close();
  // Members are destroyed after this body, so whatever is still queued runs while the clients and
  // the connection exist.
  TMainThreadQueue::Instance().ProcessPending();
}

// Both handlers refer to locals of this call, so they are taken off before it returns; the client
// gets its earlier handler back, while OnFrameSend is left empty.
Bytes TClientRig::Capture(TModbusClient& Client, const std::function<void()>& Request) {
  Bytes sent;
  bool done = false;
  const TTransactionProcessedEvent saved = Client.OnTransactionProcessed;
  FConnection.OnFrameSend = [&](TObject&, const TFrameData& Data) { sent = Data; };
  Client.OnTransactionProcessed = [&](TObject&, const TTransactionInfo&, uint8_t, bool) { done = true; };
  Request();
  WaitOrFail([&] { return done; }, 10000, "a captured request never completed");
  FConnection.OnFrameSend = nullptr;
  Client.OnTransactionProcessed = saved;
  // Nobody reads the master during a capture, so the sent bytes are discarded here to keep them
  // from piling up over many captures.
  FLine.Drain();

  // A query is what a server receives, so the server-side codec turns the line bytes back into
  // frame contents.
  TFrameCodec codec(Mode(), cmServer);
  TModbusBuffer query(codec.GetFrameCapacity());
  FUZZ_CHECK(!sent.empty());
  FUZZ_CHECK(codec.DecodeFrame(sent.data(), query, static_cast<int32_t>(sent.size())));
  return Contents(query);
}

std::unique_ptr<TModbusTransaction> TClientRig::MakeTransaction(TModbusClient& Originator, const Bytes& Query,
                                                                bool Custom, bool Promiscuous) {
  auto t = std::make_unique<TModbusTransaction>(static_cast<uint32_t>(FConnection.GetCodec().GetFrameCapacity()));
  t->Custom = Custom;
  t->Promiscuous = Promiscuous;
  t->Originator = &Originator;
  t->Info.Address = Originator.GetServerAddress();
  t->Info.Retries = 1;
  t->GetQueryBuffer().PutBlock(Query.data(), static_cast<int32_t>(Query.size()));
  return t;
}

}  // namespace quillon::fuzz
