// The server: an arbitrary decoded request through ProcessTransaction, with application
// handlers scripted by the input to accept, refuse, raise and call EmitExceptionReply, in
// unicast and broadcast. The reply must be empty or a well-formed frame carrying the server's
// own address, and only the handlers' own exceptions may leave ProcessTransaction.
//
// Input: a configuration byte (1: ASCII, 2: broadcast, 4: through the connection's dispatch,
// 8: the extended commands on),
// a script length and that many script bytes, then the request from its command code on.
// Every handler call takes the next script byte (cyclically): bit 0 and 1 its answer, bits 2-4
// its action (5 raise, 6 emit an exception reply, 7 both), bits 5-7 the exception to emit.
#include <map>
#include <memory>
#include <string>

#include "core_access.h"
#include "fuzz_support.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"
#include "quillon/server.h"

using namespace quillon;
using namespace quillon::fuzz;

namespace {

constexpr uint8_t ServerAddress = 0x22;

struct TFuzzRaise {};

struct TScript {
  Bytes Steps;
  size_t Next = 0;
  bool Emitted = false;  // the application called EmitExceptionReply
  bool Raised = false;   // a handler raised
  int ExceptionEvents = 0;
  int HandlerExceptionDepth = 0;
  uint8_t LastExceptionCommand = 0;
  uint8_t LastExceptionCode = 0;
  std::map<uint16_t, uint16_t> Values;  // what the get handlers answered, by address
};

TScript* GScript = nullptr;
TModbusServer* GServer = nullptr;

uint8_t Step() {
  FUZZ_CHECK(GScript != nullptr);
  FUZZ_CHECK(TMainThreadQueue::Instance().IsMainThread());
  if (GScript->Steps.empty()) return 0x03;  // answer yes, no action
  const uint8_t b = GScript->Steps[GScript->Next % GScript->Steps.size()];
  ++GScript->Next;
  return b;
}

// Carries out the action of a step; returns its answer bits.
uint8_t Act(uint8_t B, bool MayEmit = true) {
  const int action = (B >> 2) & 7;
  if ((action == 6 || action == 7) && MayEmit) {
    GScript->Emitted = true;
    GServer->EmitExceptionReply(static_cast<TServerException>(((B >> 5) + (B & 1)) % 9));
  }
  if (action == 5 || action == 7) {
    GScript->Raised = true;
    throw TFuzzRaise{};
  }
  return B & 3;
}

bool Answer() { return (Act(Step()) & 1) != 0; }

TItemWriteStatus WriteStatus() { return static_cast<TItemWriteStatus>(Act(Step()) % 3); }

uint16_t Value(uint16_t Address) {
  const uint8_t b = Step();
  Act(b);
  const auto value = static_cast<uint16_t>(b * 0x0101u ^ Address);
  GScript->Values[Address] = value;
  return value;
}

void AttachScript(TModbusServer& S) {
  S.OnAcceptCommand = [](TObject&, uint8_t, bool& Accept) { Accept = Answer(); };
  S.OnCanReadCoil = [](TObject&, uint16_t, bool& Allow) { Allow = Answer(); };
  S.OnCanReadDiscreteInput = [](TObject&, uint16_t, bool& Allow) { Allow = Answer(); };
  S.OnCanReadHoldingRegister = [](TObject&, uint16_t, bool& Allow) { Allow = Answer(); };
  S.OnCanReadInputRegister = [](TObject&, uint16_t, bool& Allow) { Allow = Answer(); };
  S.OnCanWriteCoil = [](TObject&, uint16_t, bool, TItemWriteStatus& Status) { Status = WriteStatus(); };
  S.OnCanWriteHoldingRegister = [](TObject&, uint16_t, uint16_t, TItemWriteStatus& Status) { Status = WriteStatus(); };
  S.OnGetCoilValue = [](TObject&, uint16_t A, bool& V) { V = Value(A) & 1; };
  S.OnGetDiscreteInputValue = [](TObject&, uint16_t A, bool& V) { V = Value(A) & 1; };
  S.OnGetHoldingRegisterValue = [](TObject&, uint16_t A, uint16_t& V) { V = Value(A); };
  S.OnGetInputRegisterValue = [](TObject&, uint16_t A, uint16_t& V) { V = Value(A); };
  S.OnSetCoilValue = [](TObject&, uint16_t, bool) { Act(Step()); };
  S.OnSetHoldingRegisterValue = [](TObject&, uint16_t, uint16_t) { Act(Step()); };
  S.OnCommandHandlerException = [](TObject&, uint8_t Command, TServerException E, uint8_t Code) {
    FUZZ_CHECK(static_cast<uint8_t>(E) == Code && Code <= 8);
    ++GScript->ExceptionEvents;
    GScript->LastExceptionCommand = Command;
    GScript->LastExceptionCode = Code;
    // One level of exception replies from inside this event; more would never end.
    ++GScript->HandlerExceptionDepth;
    struct TLeave {
      ~TLeave() { --GScript->HandlerExceptionDepth; }
    } leave;
    Act(Step(), GScript->HandlerExceptionDepth == 1);
  };
}

struct TServerRig {
  TPty Line;
  TModbusConnection Connection{nullptr};
  TModbusServer Server{nullptr};

  explicit TServerRig(TTransmissionMode Mode) {
    Connection.SetConnectionMode(cmServer);
    Connection.SetTransmissionMode(Mode);
    Connection.SetPortProperty(Line.SlavePath());
    Connection.SetReceiveTimeout(0);  // the worker waits on the idle line until the end
    Connection.Open();
    Server.SetAddress(ServerAddress);
    Server.SetConnection(&Connection);
    AttachScript(Server);
  }
  ~TServerRig() { Connection.Close(); }
};

TServerRig& RigFor(TTransmissionMode Mode) {
  static TServerRig rtu(tmRTU);
  static TServerRig ascii(tmASCII);
  return Mode == tmRTU ? rtu : ascii;
}

uint16_t QueryWord(const TModbusBuffer& Query, int Offset) {
  // The server reads its fields against the capacity, as the buffer allows.
  const uint8_t* p = Query.GetStartPtr();
  return static_cast<uint16_t>(p[Offset] << 8 | p[Offset + 1]);
}

// The reply a served command may leave: its shape and the values the application gave.
void CheckNormalReply(const Bytes& R, const TModbusBuffer& Query, const TScript& Script, int32_t CheckSize) {
  const uint8_t command = R[1];
  const uint16_t start = QueryWord(Query, 2);
  const uint16_t quantity = QueryWord(Query, 4);
  const size_t dataEnd = R.size() - static_cast<size_t>(CheckSize);
  switch (command) {
    case 0x01:
    case 0x02: {
      FUZZ_CHECK(R[2] == PackedBitsByteCount(quantity) && dataEnd == 3u + R[2]);
      for (uint32_t i = 0; i < quantity; ++i) {
        const bool bit = (R[3 + i / 8] >> (i % 8)) & 1;
        FUZZ_CHECK(bit == (Script.Values.at(static_cast<uint16_t>(start + i)) & 1));
      }
      for (uint32_t i = quantity; i % 8 != 0; ++i) FUZZ_CHECK(((R[3 + i / 8] >> (i % 8)) & 1) == 0);
      break;
    }
    case 0x03:
    case 0x04:
      FUZZ_CHECK(R[2] == 2 * quantity && dataEnd == 3u + R[2]);
      for (uint32_t i = 0; i < quantity; ++i)
        FUZZ_CHECK((R[3 + 2 * i] << 8 | R[4 + 2 * i]) == Script.Values.at(static_cast<uint16_t>(start + i)));
      break;
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
      FUZZ_CHECK(dataEnd == 6 && (R[2] << 8 | R[3]) == start && (R[4] << 8 | R[5]) == quantity);
      if (command == 0x05) FUZZ_CHECK(quantity == 0x0000 || quantity == 0xFF00);
      break;
    case 0x07: FUZZ_CHECK(dataEnd == 3); break;
    case 0x08: FUZZ_CHECK(dataEnd >= 6 && (R[2] << 8 | R[3]) == start); break;
    // The default layout: a one-byte server ID, the run indicator, then the additional data.
    case 0x11: FUZZ_CHECK(dataEnd == 3u + R[2] && R[2] >= 2 && (R[4] == 0x00 || R[4] == 0xFF)); break;
    case 0x16:
      FUZZ_CHECK(dataEnd == 8);
      for (int i = 2; i < 8; ++i) FUZZ_CHECK(R[i] == Query.GetStartPtr()[i]);
      break;
    case 0x17: FUZZ_CHECK(R[2] == 2 * quantity && dataEnd == 3u + R[2]); break;
    case 0x2B: {
      // Address, 2B, 0E, access, conformity, more follows, next object, count, then the objects.
      FUZZ_CHECK(dataEnd >= 8 && R[2] == 0x0E && R[3] == Query.GetStartPtr()[3]);
      size_t at = 8;
      for (int i = 0; i < R[7]; ++i) {
        FUZZ_CHECK(at + 2 <= dataEnd);
        at += 2u + R[at + 1];
      }
      FUZZ_CHECK(at == dataEnd);
      break;
    }
    default:
      Fail(__FILE__, __LINE__, "a normal reply to a command the server does not serve");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallAbortingExceptionHandler();
  RigFor(tmRTU);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TInput in(Data, Size);
  const uint8_t config = in.Byte();
  const TTransmissionMode mode = (config & 1) ? tmASCII : tmRTU;
  const bool broadcast = (config & 2) != 0;
  const bool dispatched = (config & 4) != 0;
  const bool extended = (config & 8) != 0;
  TScript script;
  script.Steps = in.Block(in.Byte());
  TServerRig& rig = RigFor(mode);
  TModbusConnection& connection = rig.Connection;
  const TFrameCodec& codec = connection.GetCodec();

  // The request as the worker decodes it from the line.
  Bytes frame{broadcast ? uint8_t{0} : ServerAddress};
  Bytes body = in.Block(static_cast<size_t>(codec.GetFrameCapacity() - 1 - codec.GetErrorCheckSize()));
  if (body.empty()) body.push_back(0);
  frame.insert(frame.end(), body.begin(), body.end());
  const Bytes line = LineForm(mode, WithErrorCheck(mode, frame));
  TModbusTransaction t(static_cast<uint32_t>(connection.GetCodec().GetFrameCapacity()));
  FUZZ_CHECK(codec.DecodeFrame(line.data(), t.GetQueryBuffer(), static_cast<int32_t>(line.size())));
  t.Info.Address = frame[0];
  const Bytes query = Contents(t.GetQueryBuffer());

  GScript = &script;
  GServer = &rig.Server;
  rig.Server.SetExtendedCommands(extended);
  bool escaped = false;
  try {
    if (dispatched)
      TCoreAccess::ProcessRemoteTransaction(connection, t);
    else
      TCoreAccess::ProcessTransaction(rig.Server, t);
  } catch (const TFuzzRaise&) {
    escaped = true;
  } catch (const std::exception& e) {
    Fail(__FILE__, __LINE__, std::string("ProcessTransaction raised: ") + e.what());
  }
  GScript = nullptr;
  // Each input starts out of listen-only mode: turning the commands off leaves it.
  const bool listenOnly = rig.Server.GetListenOnly();
  rig.Server.SetExtendedCommands(false);
  FUZZ_CHECK(!escaped || script.Raised);
  CheckBuffer(t.GetQueryBuffer());
  CheckBuffer(t.GetReplyBuffer());
  FUZZ_CHECK(Contents(t.GetQueryBuffer()) == query);

  // The server is idle again.
  try {
    rig.Server.EmitExceptionReply(seServerBusy);
    Fail(__FILE__, __LINE__, "EmitExceptionReply accepted outside processing");
  } catch (const EQuillonError& e) {
    FUZZ_CHECK(std::string(e.what()) == QuillonMessage(SNoActiveTransaction));
  }

  const Bytes reply = Contents(t.GetReplyBuffer());
  const uint8_t command = query[1];
  const bool extendedCommand = command == 0x07 || command == 0x08 || command == 0x11 || command == 0x16 ||
                               command == 0x17 || command == 0x2B;
  // Commands whose broadcast builds nothing of the server's own: the writes, and all the extended ones.
  const bool writeCommand = command == 0x05 || command == 0x06 || command == 0x0F || command == 0x10 ||
                            (extended && extendedCommand);
  if (reply.empty()) {
    // A unicast request is always answered unless a handler's exception ended it, or it put
    // the server in listen-only mode.
    FUZZ_CHECK(broadcast || escaped || listenOnly);
    return 0;
  }
  FUZZ_CHECK(reply.size() >= static_cast<size_t>(codec.GetMinimumReplySize()));
  TModbusBuffer check(codec.GetFrameCapacity());
  check.PutBlock(reply.data(), static_cast<int32_t>(reply.size()));
  FUZZ_CHECK(codec.VerifyErrorCheck(check));
  FUZZ_CHECK(reply[0] == ServerAddress);
  const bool exceptionReply =
      reply.size() == static_cast<size_t>(codec.GetMinimumReplySize()) && reply[1] == (command | 0x80);
  if (exceptionReply) {
    FUZZ_CHECK(reply[2] <= 8);
    if (!script.Emitted) FUZZ_CHECK(reply[2] >= 1 && reply[2] <= 4);
    FUZZ_CHECK(script.ExceptionEvents > 0);
    // A broadcast write is refused silently: only the application builds an exception for it.
    if (broadcast && writeCommand) FUZZ_CHECK(script.Emitted);
    if (!script.Emitted && !broadcast)
      FUZZ_CHECK(script.LastExceptionCommand == command && script.LastExceptionCode == reply[2]);
    return 0;
  }
  FUZZ_CHECK(reply[1] == command);
  FUZZ_CHECK(!(broadcast && writeCommand));
  CheckNormalReply(reply, t.GetQueryBuffer(), script, codec.GetErrorCheckSize());
  return 0;
}
