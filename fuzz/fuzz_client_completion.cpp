// The client's completion: each kind of query the client builds, answered by arbitrary replies
// classified as the worker classifies them, through DoneTransaction. The events must carry what
// the query asked for, never srUnexpectedReply, and for a normal reply exactly what it holds.
//
// Input: byte 0 picks the rig (bit 7: ASCII) and the query; then up to four reads, each a flags
// byte, a length byte and that many bytes. Flags: 1 append a valid error check, 2 put the query's
// address first, 4 put the query's command second (8: with bit 7 set), 16 (ASCII) send the bytes
// as line characters unencoded.
#include <cstring>
#include <memory>
#include <string>

#include "core_access.h"
#include "fuzz_support.h"
#include "quillon/file_records.h"
#include "quillon/main_thread.h"

using namespace quillon;
using namespace quillon::fuzz;

namespace {

// One captured request. Frame serves twice: as the query of each transaction made for it, and as
// the reference against which the events' arguments are compared. Client belongs to the rig.
struct TQuery {
  TModbusClient* Client;
  bool Custom;
  bool Promiscuous;
  Bytes Frame;  // contents, error check included
};

// Queries point at clients owned by Rig, so the two must stay together; moving the struct leaves
// the rig's address unchanged.
struct TRigQueries {
  std::unique_ptr<TClientRig> Rig;
  std::vector<TQuery> Queries;
};

// What one completion is expected to report.
struct TExpectation {
  const TQuery* Query = nullptr;
  TModbusTransaction* T = nullptr;
  // Holds the reply class from before completion, since a parser may change the one in the
  // transaction's Info.
  TServerReply Classified = srNone;
  int CommandEvents = 0;
  int ProcessedEvents = 0;
};

// The way from the running test to the event handlers, which capture nothing. It is set only
// around DoneTransaction, so handlers may use it only during a completion.
TExpectation* GExpect = nullptr;

// High byte first, as Modbus sends words: 0x00, 0x6B gives 0x006B. There is no bounds check; the
// caller must know that I + 1 is inside.
uint16_t WordAt(const Bytes& B, size_t I) { return static_cast<uint16_t>(B[I] << 8 | B[I + 1]); }

// The reply's contents without the error check.
Bytes ReplyData() {
  Bytes data = Contents(GExpect->T->GetReplyBuffer());
  const size_t check = GExpect->Query->Client->GetConnection()->GetCodec().GetErrorCheckSize();
  // At least the address and the command must remain after the check is cut off, so a reply of 7
  // bytes with a 2-byte check yields 5. Callers that index further test the size themselves.
  FUZZ_CHECK(data.size() >= check + 2);
  data.resize(data.size() - check);
  return data;
}

const Bytes& QueryFrame() { return GExpect->Query->Frame; }

bool IsNormal(const TTransactionInfo& Info) { return Info.Reply == srNormalReply; }

// Holds for both the command event and the processed event. Info must be the transaction's own
// object, not a copy, so the comparison is by address.
void CheckInfo(const TTransactionInfo& Info) {
  FUZZ_CHECK(GExpect != nullptr);
  FUZZ_CHECK(TMainThreadQueue::Instance().IsMainThread());
  FUZZ_CHECK(&Info == &GExpect->T->Info);
  FUZZ_CHECK(Info.Reply != srUnexpectedReply);
  // A parser may only turn a normal reply into an unmatched one.
  FUZZ_CHECK(Info.Reply == GExpect->Classified ||
             (GExpect->Classified == srNormalReply && Info.Reply == srUnmatchedReply));
  // An exception reply carries its code in the byte after the address and the command, hence index
  // 2.
  if (Info.Reply == srExceptionReply) {
    const Bytes reply = Contents(GExpect->T->GetReplyBuffer());
    FUZZ_CHECK(Info.ExceptionCode == reply[2]);
    FUZZ_CHECK(Info.Exception == ExceptionFromCode(reply[2]));
  }
}

void CommandEvent(const TTransactionInfo& Info) {
  CheckInfo(Info);
  // The command's own event must come before OnTransactionProcessed; the reverse order fails here.
  FUZZ_CHECK(GExpect->ProcessedEvents == 0);
  ++GExpect->CommandEvents;
}

TBitValues BitsAt(const Bytes& B, size_t Offset, size_t Count) {
  TBitValues bits(Count);
  // The lowest bit of each byte comes first: bit 10 is bit 2 of the second byte, and 0xCD unpacks
  // to 1, 0, 1, 1, 0, 0, 1, 1.
  for (size_t i = 0; i < Count; ++i) bits[i] = (B[Offset + i / 8] >> (i % 8)) & 1;
  return bits;
}

TRegValues WordsAt(const Bytes& B, size_t Offset, size_t Count) {
  TRegValues words(Count);
  for (size_t i = 0; i < Count; ++i) words[i] = WordAt(B, Offset + 2 * i);
  return words;
}

void BitsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount, const TBitValues& Values) {
  CommandEvent(Info);
  const Bytes& q = QueryFrame();
  // Start, count and the number of values must match the query even when the request failed; only
  // the contents depend on a normal reply.
  FUZZ_CHECK(StartBit == WordAt(q, 2) && BitCount == WordAt(q, 4) && Values.size() == BitCount);
  if (!IsNormal(Info)) return;
  const Bytes r = ReplyData();
  // Byte 2 is the byte count: 19 bits need 3 bytes, so the reply must hold at least 6. Longer
  // replies are accepted.
  FUZZ_CHECK(r.size() >= 3 && r[2] == PackedBitsByteCount(BitCount) && r.size() >= 3u + r[2]);
  FUZZ_CHECK(Values == BitsAt(r, 3, BitCount));
}

void RegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount, const TRegValues& Values) {
  CommandEvent(Info);
  const Bytes& q = QueryFrame();
  FUZZ_CHECK(StartReg == WordAt(q, 2) && RegCount == WordAt(q, 4) && Values.size() == RegCount);
  if (!IsNormal(Info)) return;
  const Bytes r = ReplyData();
  // The division drops an odd byte, so for 3 registers a byte count of 6 or 7 passes. The size is
  // therefore measured from RegCount: 3 + 6 = 9 bytes.
  FUZZ_CHECK(r.size() >= 3 && r[2] / 2 == RegCount && r.size() >= 3u + 2u * RegCount);
  FUZZ_CHECK(Values == WordsAt(r, 3, RegCount));
}

// A normal reply that echoes the query's fields from byte 2 for Count bytes.
void CheckEcho(const TTransactionInfo& Info, size_t Count) {
  if (!IsNormal(Info)) return;
  const Bytes r = ReplyData();
  const Bytes& q = QueryFrame();
  // A Count of 4 compares bytes 2 to 5, normally an address and a value or quantity. The size test
  // comes first to keep memcmp inside the reply.
  FUZZ_CHECK(r.size() >= 2 + Count && std::memcmp(r.data() + 2, q.data() + 2, Count) == 0);
}

// Walks the query and, for a normal read, the reply in step with the list. A sub-request takes 7
// bytes: one type byte, then the file, start and count words. In a write its registers follow
// directly.
void CheckFileRecords(const TTransactionInfo& Info, TModbusFileRecordList& List, bool Write) {
  CommandEvent(Info);
  const Bytes& q = QueryFrame();
  // The list mirrors the query's sub-requests.
  size_t at = 3;
  // Byte 2 counts the bytes of all sub-requests: two read records give 14, so the walk runs from 3
  // to 17 and stops short of the error check.
  const size_t end = 3 + q[2];
  int32_t index = 0;
  size_t replyAt = 3;
  const Bytes r = IsNormal(Info) && !Write ? ReplyData() : Bytes{};
  while (at < end) {
    FUZZ_CHECK(index < List.Count());
    const TModbusFileRecord& record = List.GetItem(index++);
    FUZZ_CHECK(record.GetFileID() == WordAt(q, at + 1) && record.GetStartReg() == WordAt(q, at + 3) &&
               record.GetRegCount() == WordAt(q, at + 5));
    at += 7;
    if (Write) {
      FUZZ_CHECK(record.GetRegValues() == WordsAt(q, at, static_cast<size_t>(record.GetRegCount())));
      at += 2 * static_cast<size_t>(record.GetRegCount());
    } else if (IsNormal(Info)) {
      FUZZ_CHECK(r.size() >= replyAt + 2 + 2 * static_cast<size_t>(record.GetRegCount()));
      // Each part of a read reply starts with a length that includes the type byte 6 but not
      // itself. For 2 registers the length is 5 and the part takes 6 bytes, moving replyAt from 3
      // to 9.
      FUZZ_CHECK(r[replyAt] == 2 * record.GetRegCount() + 1 && r[replyAt + 1] == 6);
      FUZZ_CHECK(record.GetRegValues() == WordsAt(r, replyAt + 2, static_cast<size_t>(record.GetRegCount())));
      replyAt += 2 + 2 * static_cast<size_t>(record.GetRegCount());
    }
  }
  // The loop catches a list that is too short, this line one that is too long.
  FUZZ_CHECK(index == List.Count());
  // A write is confirmed by a full echo, so whole frames are compared, error check included.
  if (Write && IsNormal(Info)) FUZZ_CHECK(Contents(GExpect->T->GetReplyBuffer()) == q);
}

// Each handler for a standard command compares the query's command byte with its own, so a
// completion routed to the wrong event fails. The fields are then compared with the query's bytes
// and, for a normal reply, with the reply's.
void AttachChecks(TModbusClient& C) {
  C.OnCoilsRead = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    FUZZ_CHECK(QueryFrame()[1] == 0x01);
    BitsRead(I, S, N, V);
  };
  C.OnDiscreteInputsRead = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    FUZZ_CHECK(QueryFrame()[1] == 0x02);
    BitsRead(I, S, N, V);
  };
  C.OnHoldingRegistersRead = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    FUZZ_CHECK(QueryFrame()[1] == 0x03);
    RegistersRead(I, S, N, V);
  };
  C.OnInputRegistersRead = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    FUZZ_CHECK(QueryFrame()[1] == 0x04);
    RegistersRead(I, S, N, V);
  };
  C.OnSingleCoilWrite = [](TObject&, const TTransactionInfo& I, uint16_t A, bool V) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    // 0xFF00 is the only word that means ON; the query for OFF must therefore report false.
    FUZZ_CHECK(q[1] == 0x05 && A == WordAt(q, 2) && V == (WordAt(q, 4) == 0xFF00));
    CheckEcho(I, 4);
  };
  C.OnSingleRegisterWrite = [](TObject&, const TTransactionInfo& I, uint16_t A, uint16_t V) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    FUZZ_CHECK(q[1] == 0x06 && A == WordAt(q, 2) && V == WordAt(q, 4));
    CheckEcho(I, 4);
  };
  C.OnMultipleCoilsWrite = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    // Bytes 2 to 5 hold the start and the count and byte 6 the byte count, so the data starts at
    // 7.
    FUZZ_CHECK(q[1] == 0x0F && S == WordAt(q, 2) && N == WordAt(q, 4) && V == BitsAt(q, 7, N));
    CheckEcho(I, 4);
  };
  C.OnMultipleRegistersWrite = [](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    FUZZ_CHECK(q[1] == 0x10 && S == WordAt(q, 2) && N == WordAt(q, 4) && V == WordsAt(q, 7, N));
    CheckEcho(I, 4);
  };
  C.OnSingleRegisterMaskWrite = [](TObject&, const TTransactionInfo& I, uint16_t A, uint16_t And, uint16_t Or) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    // The two masks follow the address, which makes the echo 6 bytes instead of 4.
    FUZZ_CHECK(q[1] == 0x16 && A == WordAt(q, 2) && And == WordAt(q, 4) && Or == WordAt(q, 6));
    CheckEcho(I, 6);
  };
  C.OnMultipleRegistersReadWrite = [](TObject&, const TTransactionInfo& I, uint16_t RS, uint16_t RN,
                                      const TRegValues& RV, uint16_t WS, uint16_t WN, const TRegValues& WV) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    FUZZ_CHECK(q[1] == 0x17 && RS == WordAt(q, 2) && RN == WordAt(q, 4) && WS == WordAt(q, 6) && WN == WordAt(q, 8));
    // Four words and a byte count come before the written data, so it starts at 11. The read
    // values must have the requested size even on failure.
    FUZZ_CHECK(RV.size() == RN && WV == WordsAt(q, 11, WN));
    if (!IsNormal(I)) return;
    const Bytes r = ReplyData();
    FUZZ_CHECK(r.size() >= 3 && r[2] / 2 == RN && r.size() >= 3u + 2u * RN && RV == WordsAt(r, 3, RN));
  };
  C.OnExceptionStatusRead = [](TObject&, const TTransactionInfo& I, const TExceptionStatusValues& V) {
    CommandEvent(I);
    FUZZ_CHECK(QueryFrame()[1] == 0x07 && V.size() == 8);
    // This reply has no byte count: the eight status bits are the single byte at index 2.
    if (IsNormal(I)) FUZZ_CHECK(V == BitsAt(ReplyData(), 2, 8));
  };
  C.OnDiagnostics = [](TObject&, const TTransactionInfo& I, TDiagnosticAction A, uint16_t Result) {
    CommandEvent(I);
    const Bytes& q = QueryFrame();
    FUZZ_CHECK(q[1] == 0x08 && A >= daReturnQueryData && A <= daClearOverrunCounterAndFlag);
    if (!IsNormal(I)) return;
    const Bytes r = ReplyData();
    // A normal reply must repeat the sub-function word before its data word is looked at.
    FUZZ_CHECK(r.size() >= 6 && WordAt(r, 2) == WordAt(q, 2));
    // These actions echo the query's data word; the others report the reply's.
    const bool echoes = A == daReturnQueryData || A == daRestartCommsOption ||
                        A == daRestartCommsOptionAndClearEventLog || A == daClearCountersAndDiagnosticRegister ||
                        A == daClearOverrunCounterAndFlag;
    if (echoes)
      FUZZ_CHECK(Result == 0 && WordAt(r, 4) == WordAt(q, 4));
    else
      FUZZ_CHECK(Result == WordAt(r, 4));
  };
  C.OnServerIdentificationReport = [](TObject&, const TTransactionInfo& I, int32_t Count,
                                      const TServerIdentificationData& Data) {
    CommandEvent(I);
    FUZZ_CHECK(QueryFrame()[1] == 0x11);
    if (!IsNormal(I)) return;
    const Bytes r = ReplyData();
    FUZZ_CHECK(Count == r[2] && Data.size() == static_cast<size_t>(Count) && r.size() >= 3u + r[2]);
    FUZZ_CHECK(std::equal(Data.begin(), Data.end(), r.begin() + 3));
  };
  C.OnFileRecordRead = [](TObject&, const TTransactionInfo& I, TModbusFileRecordList& L) {
    FUZZ_CHECK(QueryFrame()[1] == 0x14);
    CheckFileRecords(I, L, false);
  };
  C.OnFileRecordWrite = [](TObject&, const TTransactionInfo& I, TModbusFileRecordList& L) {
    FUZZ_CHECK(QueryFrame()[1] == 0x15);
    CheckFileRecords(I, L, true);
  };
  C.OnCustomTransactionComplete = [](TObject&, TModbusTransaction& T, uint8_t Command) {
    FUZZ_CHECK(GExpect->Query->Custom && &T == GExpect->T && Command == QueryFrame()[1]);
    CommandEvent(T.Info);
    const TModbusBuffer& reply = T.GetReplyBuffer();
    // A promiscuous transaction may be answered by another address than the one asked, so Info
    // must name the address found in the reply.
    if (T.Promiscuous && T.Info.Reply >= srUnmatchedReply) FUZZ_CHECK(T.Info.Address == reply.GetStartPtr()[0]);
  };
  // Fires for standard and custom transactions alike; the counter lets the end of the run confirm
  // that it came exactly once.
  C.OnTransactionProcessed = [](TObject&, const TTransactionInfo& I, uint8_t Command, bool Custom) {
    CheckInfo(I);
    FUZZ_CHECK(Command == QueryFrame()[1] && Custom == GExpect->Query->Custom);
    ++GExpect->ProcessedEvents;
  };
  // The description must already hold a text when the handler is offered the chance to replace it.
  C.OnTranslateExceptionCode = [](TObject&, uint8_t, std::string& Description) { FUZZ_CHECK(!Description.empty()); };
}

TRigQueries BuildRig(TTransmissionMode Mode) {
  TRigQueries r;
  r.Rig = std::make_unique<TClientRig>(Mode);
  TClientRig& rig = *r.Rig;
  TModbusClient& c = rig.Client();
  TModbusClient& b = rig.BroadcastClient();
  // Lets the client build the request itself and keeps the resulting frame, so the queries are
  // those the library really sends.
  auto add = [&](TModbusClient& Client, bool Custom, bool Promiscuous, const std::function<void()>& Request) {
    r.Queries.push_back({&Client, Custom, Promiscuous, rig.Capture(Client, Request)});
  };
  auto bits = [](size_t Count) {
    TBitValues v(Count);
    // Sets every third bit from index 1 on (0, 1, 0, 0, 1, 0, ...). As 3 does not divide 8,
    // neighbouring bytes differ and a shift by a whole byte is noticed.
    for (size_t i = 0; i < Count; ++i) v[i] = (i * 7 + i / 3) % 2 != 0;
    return v;
  };
  auto regs = [](size_t Count) {
    TRegValues v(Count);
    // Gives 0x1111, 0x2222 and so on; the cast wraps from the sixteenth value, 0x1110.
    for (size_t i = 0; i < Count; ++i) v[i] = static_cast<uint16_t>(0x1111 * (i + 1));
    return v;
  };
  // Index order is what the seed corpus refers to: append only.
  add(c, false, false, [&] { c.ReadCoils(0, 1); });
  add(c, false, false, [&] { c.ReadCoils(0x13, 19); });
  add(c, false, false, [&] { c.ReadCoils(0, MaxReadBitCount); });
  add(c, false, false, [&] { c.ReadDiscreteInputs(0xC4, 22); });
  add(c, false, false, [&] { c.WriteSingleCoil(0xAC, true); });
  add(c, false, false, [&] { c.WriteSingleCoil(0xAD, false); });
  add(c, false, false, [&] { c.WriteMultipleCoils(0x13, bits(10)); });
  add(c, false, false, [&] { c.WriteMultipleCoils(0, bits(MaxWriteBitCount)); });
  add(c, false, false, [&] { c.ReadHoldingRegisters(0x6B, 3); });
  add(c, false, false, [&] { c.ReadHoldingRegisters(0, MaxReadRegisterCount); });
  add(c, false, false, [&] { c.ReadInputRegisters(0x08, 1); });
  add(c, false, false, [&] { c.WriteSingleRegister(0x01, 0x0003); });
  add(c, false, false, [&] { c.WriteMultipleRegisters(0x01, regs(2)); });
  add(c, false, false, [&] { c.WriteMultipleRegisters(0, regs(MaxWriteRegisterCount)); });
  add(c, false, false, [&] { c.MaskWriteSingleRegister(0x04, 0x00F2, 0x0025); });
  add(c, false, false, [&] { c.ReadWriteMultipleRegisters(0x03, 6, 0x0E, regs(3)); });
  add(c, false, false,
      [&] { c.ReadWriteMultipleRegisters(0, MaxReadRegisterCount, 0, regs(MaxReadWriteRegisterWriteCount)); });
  add(c, false, false, [&] { c.ReadExceptionStatus(); });
  // One query per diagnostic action. A further action inside this range would shift the index of
  // all queries added below.
  for (int a = daReturnQueryData; a <= daClearOverrunCounterAndFlag; ++a)
    add(c, false, false, [&] { c.Diagnostics(static_cast<TDiagnosticAction>(a)); });
  add(c, false, false, [&] { c.ReportServerID(); });
  add(c, false, false, [&] {
    TModbusFileRecordList list;
    list.Add(4, 1, 2);
    list.Add(3, 9, 2);
    c.ReadFileRecord(list);
  });
  add(c, false, false, [&] {
    TModbusFileRecordList list;
    // A record without registers is the smallest case: its part of a normal reply is just the
    // length 1 and the type byte. The three records take 2, 4 and 122 reply bytes.
    list.Add(1, 0, 0);
    list.Add(2, 9999, 1);
    list.Add(7, 100, 60);
    c.ReadFileRecord(list);
  });
  add(c, false, false, [&] {
    TModbusFileRecordList list;
    list.Add(4, 7, TRegValues{0x06AF, 0x04BE, 0x100D});
    c.WriteFileRecord(list);
  });
  add(c, false, false, [&] {
    TModbusFileRecordList list;
    list.Add(1, 2, TRegValues{});
    // The ten registers from 9990 end exactly at 9999. The sub-requests take 7 and 27 bytes,
    // giving a byte count of 34.
    list.Add(9, 9990, regs(10));
    c.WriteFileRecord(list);
  });
  add(c, true, false, [&] { c.InitCustomTransaction(0x41, {1, 2, 3}, false); });
  // Command 0x03 again, this time as a custom transaction, so the Custom flag and not the command
  // tells it from the register reads above.
  add(c, true, true, [&] { c.InitCustomTransaction(0x03, {0, 0, 0, 1}, true); });
  add(c, true, false, [&] { c.InitCustomTransaction(0x2B, {}, false); });
  add(b, true, false, [&] { b.InitCustomTransaction(0x11, {}, false); });
  add(b, true, true, [&] { b.InitCustomTransaction(0x08, {0, 0, 0x12, 0x34}, true); });
  // Attached only after the requests have been captured, because the handlers need GExpect, which
  // is still null here.
  AttachChecks(c);
  AttachChecks(b);
  return r;
}

TRigQueries& RigFor(TTransmissionMode Mode) {
  // Both rigs are built on the first call, whichever mode it asks for, and then serve all inputs.
  // A run must therefore leave nothing behind in them that changes the next one.
  static TRigQueries rtu = BuildRig(tmRTU);
  static TRigQueries ascii = BuildRig(tmASCII);
  return Mode == tmRTU ? rtu : ascii;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallAbortingExceptionHandler();
  // Builds the rigs before the first input, so that their cost and any failure in them are not
  // counted against an input.
  RigFor(tmRTU);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TInput in(Data, Size);
  const uint8_t pick = in.Byte();
  const TTransmissionMode mode = (pick & 0x80) ? tmASCII : tmRTU;
  TRigQueries& rig = RigFor(mode);
  // The remainder keeps any byte within the list: 0x85 selects ASCII and query 5,
  // WriteSingleCoil(0xAD, false).
  const TQuery& query = rig.Queries[(pick & 0x7F) % rig.Queries.size()];
  TModbusConnection& connection = rig.Rig->Connection();
  const TFrameCodec& codec = connection.GetCodec();

  auto t = rig.Rig->MakeTransaction(*query.Client, query.Frame, query.Custom, query.Promiscuous);
  // The worker's loop: reads until one is not another server's frame; none left is a time-out.
  TServerReply reply = srNone;
  for (int read = 0; read < 4 && !in.Empty(); ++read) {
    const uint8_t flags = in.Byte();
    Bytes body = in.Block(in.Byte());
    // The size tests matter because a block may be empty or a single byte.
    if ((flags & 0x02) && body.size() >= 1) body[0] = query.Frame[0];
    if ((flags & 0x04) && body.size() >= 2)
      body[1] = static_cast<uint8_t>(query.Frame[1] | ((flags & 0x08) ? 0x80 : 0));
    // The check is computed after the address and command have been put in, otherwise it would not
    // match the frame.
    const Bytes frame = (flags & 0x01) ? WithErrorCheck(mode, body) : body;
    Bytes line = (mode == tmASCII && (flags & 0x10)) ? frame : LineForm(mode, frame);
    // Hex characters can double a frame in ASCII mode, so the line is cut to what the codec's
    // interim buffer holds.
    if (line.size() > static_cast<size_t>(codec.GetInterimBufferSize()))
      line.resize(static_cast<size_t>(codec.GetInterimBufferSize()));
    reply = ClassifyRead(codec, line, *t);
    if (reply != srUnexpectedReply) break;
  }
  // If every read was a frame from elsewhere, the client sees a time-out, and CheckInfo refuses
  // srUnexpectedReply in an event.
  if (reply == srUnexpectedReply) reply = srNone;
  t->Info.Reply = reply;

  TExpectation expect;
  expect.Query = &query;
  expect.T = t.get();
  expect.Classified = reply;
  GExpect = &expect;
  try {
    TCoreAccess::DoneTransaction(*query.Client, *t);
  } catch (const std::exception& e) {
    // Completion must not raise, whatever the reply holds, so an exception counts as a failure of
    // the run.
    Fail(__FILE__, __LINE__, std::string("DoneTransaction raised: ") + e.what());
  }
  GExpect = nullptr;
  // Exactly one event of each kind is due, for a time-out or a bad reply as much as for a normal
  // one.
  FUZZ_CHECK(expect.CommandEvents == 1 && expect.ProcessedEvents == 1);
  CheckBuffer(t->GetQueryBuffer());
  CheckBuffer(t->GetReplyBuffer());
  // Completion may read the query but must leave its bytes as they were captured.
  FUZZ_CHECK(Contents(t->GetQueryBuffer()) == query.Frame);
  if (t->Info.Reply == srExceptionReply) FUZZ_CHECK(!query.Client->ExceptionCodeToStr(t->Info.ExceptionCode).empty());
  return 0;
}
