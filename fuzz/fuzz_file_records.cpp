// File records and packed bits: the record list against a model of its documented behaviour,
// the completions of Read File Record and Write File Record for arbitrary lists and replies, and
// unpacking and packing bits at arbitrary buffer states.
//
// Input: byte 0 selects the part (mod 4); the rest is read by that part as described there.
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core_access.h"
#include "fuzz_support.h"
#include "quillon/file_records.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"

using namespace quillon;
using namespace quillon::fuzz;

namespace {

// Counts the command byte, the byte count and the data after it, without the address and the error
// check.
constexpr int32_t MaxPdu = 253;

// ---- the list against a model ---------------------------------------------------------------

struct TModelRecord {
  // There is no separate register count: the size of Values is the count, and a record with no
  // registers is legal.
  uint16_t FileID;
  uint16_t StartReg;
  TRegValues Values;
  // The address of the listed record that this entry mirrors. Compare uses it to prove that adding
  // or deleting other records neither moves nor replaces this one.
  const TModbusFileRecord* Object;
};

// ListIndexInvalid means a bad position in the list, IndexInvalid a bad register position within a
// record; the library reports them with different exception types.
enum class TOutcome { Ok, RangeInvalid, NegativeCount, IndexInvalid, ListIndexInvalid };

// What the documented rules say of a range change: the range check comes first.
TOutcome RangeOutcome(uint16_t Start, int32_t Count) {
  // The sum is the last register touched, taken in 64 bits so that no count can overflow it. A
  // count of 0 still passes with a start one above MaxRegisterNumber, since the sum is then
  // exactly the maximum; a count of 1 there fails. Start 5 with count -3 gives 1, passes this test
  // and is reported as a negative count.
  if (int64_t{Start} + Count - 1 > TModbusFileRecord::MaxRegisterNumber) return TOutcome::RangeInvalid;
  if (Count < 0) return TOutcome::NegativeCount;
  return TOutcome::Ok;
}

// Turns what the library throws into an outcome that can be compared with the model's prediction.
// An EQuillonError with neither of the two known message beginnings fails the run, and exception
// types not caught here pass through to the caller.
template <typename F>
TOutcome Run(F&& Operation) {
  try {
    Operation();
    return TOutcome::Ok;
  } catch (const EQuillonError& e) {
    const std::string what = e.what();
    // Only the beginning of the message is matched, so text that follows it does not affect the
    // outcome.
    if (what.rfind("Starting register index is invalid", 0) == 0) return TOutcome::RangeInvalid;
    if (what.rfind("Register index is invalid", 0) == 0) return TOutcome::IndexInvalid;
    Fail(__FILE__, __LINE__, "unexpected library error: " + what);
  } catch (const std::range_error&) {
    return TOutcome::NegativeCount;
  } catch (const std::out_of_range&) {
    return TOutcome::ListIndexInvalid;
  }
}

// Runs after each operation, the rejected ones included, so a call that throws must also have left
// the whole list as it was.
void Compare(const TModbusFileRecordList& List, const std::vector<TModelRecord>& Model) {
  FUZZ_CHECK(List.Count() == static_cast<int32_t>(Model.size()));
  for (size_t i = 0; i < Model.size(); ++i) {
    const TModbusFileRecord& r = List.GetItem(static_cast<int32_t>(i));
    // Identity, not equality: two records may hold the same contents, and a mix-up between them
    // would otherwise go unnoticed.
    FUZZ_CHECK(&r == Model[i].Object);
    FUZZ_CHECK(r.GetFileID() == Model[i].FileID && r.GetStartReg() == Model[i].StartReg);
    FUZZ_CHECK(r.GetRegValues() == Model[i].Values && r.GetRegCount() == static_cast<int32_t>(Model[i].Values.size()));
    FUZZ_CHECK(int64_t{r.GetStartReg()} + r.GetRegCount() - 1 <= TModbusFileRecord::MaxRegisterNumber);
  }
}

// Applies up to 64 operations to the list and to the model. Each takes a code byte, an index byte
// and then its own operands. The model predicts the outcome before the call and changes only if
// the library accepted it, so the comparison at the end of the loop also covers rejected calls.
void FuzzList(TInput& In) {
  TModbusFileRecordList list;
  std::vector<TModelRecord> model;
  for (int op = 0; op < 64 && !In.Empty(); ++op) {
    const uint8_t code = In.Byte();
    // Read as signed so that negative indices occur: 0xFF becomes -1. The byte is consumed even by
    // operations that ignore it.
    const auto index = static_cast<int32_t>(static_cast<int8_t>(In.Byte()));
    const bool valid = index >= 0 && index < static_cast<int32_t>(model.size());
    TOutcome expected = TOutcome::Ok;
    TOutcome got = TOutcome::Ok;
    switch (code % 10) {
      case 0: {  // Add with a count
        const uint16_t file = In.Word(), start = In.Word();
        // Signed again, so 0xFFFF asks for -1 registers and reaches the negative count rule.
        const auto count = static_cast<int32_t>(static_cast<int16_t>(In.Word()));
        expected = RangeOutcome(start, count);
        TModbusFileRecord* added = nullptr;
        got = Run([&] { added = &list.Add(file, start, count); });
        if (got == TOutcome::Ok) model.push_back({file, start, TRegValues(static_cast<size_t>(count), 0), added});
        break;
      }
      case 1: {  // Add with values
        const uint16_t file = In.Word(), start = In.Word();
        // At most 255 values, and the count comes from a container, so a range error is the only
        // rejection that can be predicted here.
        TRegValues values(In.Byte());
        for (auto& v : values) v = In.Word();
        expected = RangeOutcome(start, static_cast<int32_t>(values.size()));
        TModbusFileRecord* added = nullptr;
        got = Run([&] { added = &list.Add(file, start, values); });
        if (got == TOutcome::Ok) model.push_back({file, start, values, added});
        break;
      }
      case 2:  // Delete
        expected = valid ? TOutcome::Ok : TOutcome::ListIndexInvalid;
        got = Run([&] { list.Delete(index); });
        if (got == TOutcome::Ok) model.erase(model.begin() + index);
        break;
      case 3: {  // Remove, of a listed record or of one that is not in the list
        // A listed record may equal this one in every field, yet Remove must still answer -1,
        // because it has to look for the object and not for its contents.
        const TModbusFileRecord outsider(0, 0, 0);
        const TModbusFileRecord& record = valid ? list.GetItem(index) : outsider;
        FUZZ_CHECK(list.Remove(record) == (valid ? index : -1));
        if (valid) model.erase(model.begin() + index);
        break;
      }
      case 4:
        list.Clear();
        model.clear();
        break;
      case 5:
      case 6:
      case 7: {  // SetStartReg, SetRegCount, AdjustRange
        // Both operands are read for all three operations, before the index is judged, so the
        // input has one layout whichever of them runs.
        uint16_t start = In.Word();
        auto count = static_cast<int32_t>(static_cast<int16_t>(In.Word()));
        if (!valid) {
          FUZZ_CHECK(Run([&] { list.GetItem(index); }) == TOutcome::ListIndexInvalid);
          break;
        }
        TModelRecord& m = model[static_cast<size_t>(index)];
        TModbusFileRecord& r = list.GetItem(index);
        // A setter changes one half of the range. The other half is filled in from the model, so
        // one prediction and one model update serve all three operations.
        if (code % 10 == 5) count = static_cast<int32_t>(m.Values.size());
        if (code % 10 == 6) start = m.StartReg;
        const bool unchanged = start == m.StartReg && count == static_cast<int32_t>(m.Values.size());
        expected = (unchanged && code % 10 != 7) ? TOutcome::Ok : RangeOutcome(start, count);
        got = Run([&] {
          if (code % 10 == 5)
            r.SetStartReg(start);
          else if (code % 10 == 6)
            r.SetRegCount(count);
          else
            r.AdjustRange(start, count);
        });
        if (got == TOutcome::Ok) {
          m.StartReg = start;
          // Shrinking drops values for good and growing appends zeros: {1, 2, 3} set to two
          // registers and then to four must read {1, 2, 0, 0}. A new start keeps the values in
          // place.
          m.Values.resize(static_cast<size_t>(count), 0);
        }
        break;
      }
      case 8:
      case 9: {  // SetRegValue, GetRegValue
        const auto at = static_cast<int32_t>(static_cast<int16_t>(In.Word()));
        const uint16_t value = In.Word();
        // With no record to act on nothing is called, and both outcomes keep their initial Ok.
        if (!valid) break;
        TModelRecord& m = model[static_cast<size_t>(index)];
        TModbusFileRecord& r = list.GetItem(index);
        // The position is relative to the record, not a register number, so in a record without
        // registers every position is invalid.
        expected = (at >= 0 && at < static_cast<int32_t>(m.Values.size())) ? TOutcome::Ok : TOutcome::IndexInvalid;
        if (code % 10 == 8) {
          got = Run([&] { r.SetRegValue(at, value); });
          if (got == TOutcome::Ok) m.Values[static_cast<size_t>(at)] = value;
        } else {
          uint16_t read = 0;
          got = Run([&] { read = r.GetRegValue(at); });
          if (got == TOutcome::Ok) FUZZ_CHECK(read == m.Values[static_cast<size_t>(at)]);
        }
        break;
      }
    }
    FUZZ_CHECK(got == expected);
    Compare(list, model);
  }
}

// ---- completions ------------------------------------------------------------------------------

struct TRecordSpec {
  uint16_t FileID;
  uint16_t StartReg;
  TRegValues Values;
};

// High byte first: 0x12, 0x34 gives 0x1234. The caller must make sure that I + 1 is within B.
uint16_t WordAt(const Bytes& B, size_t I) { return static_cast<uint16_t>(B[I] << 8 | B[I + 1]); }

// The list from the input, cut to what the client accepts for the command.
std::vector<TRecordSpec> ListFromInput(TInput& In, bool Write) {
  // May return an empty list, when the input runs out or the very first record is too long; the
  // caller then gives up on the input.
  std::vector<TRecordSpec> records;
  const int count = 1 + In.Byte() % 40;
  int64_t length = 0;
  for (int i = 0; i < count && !In.Empty(); ++i) {
    TRecordSpec r;
    r.FileID = In.Word();
    r.StartReg = static_cast<uint16_t>(In.Word() % (TModbusFileRecord::MaxRegisterNumber + 1));
    // Caps the count so that the last register stays within MaxRegisterNumber: a record starting
    // at the maximum gets at most one register.
    const int32_t regs = std::min<int32_t>(In.Byte() % 128, TModbusFileRecord::MaxRegisterNumber + 1 - r.StartReg);
    r.Values.resize(static_cast<size_t>(regs));
    if (Write)
      for (auto& v : r.Values) v = In.Word();
    // A write carries 7 header bytes per record (type, file, start, count) plus the values. For a
    // read the reply is measured instead: a length and a type byte per record plus the values.
    const int64_t more = Write ? 7 + 2 * regs : 2 + 2 * regs;
    // The first test bounds the write query or the read reply, the second the read query at 7
    // bytes a record. A single write of 122 registers just fits (2 + 7 + 244 = 253), and a read
    // takes at most 35 records (2 + 245 = 247), whatever their size.
    if (2 + length + more > MaxPdu || (!Write && 2 + 7 * int64_t(records.size() + 1) > MaxPdu)) break;
    length += more;
    records.push_back(std::move(r));
  }
  return records;
}

// The query as the client builds it (checked against the client itself at start-up).
Bytes BuildQuery(TTransmissionMode Mode, bool Write, const std::vector<TRecordSpec>& Records) {
  // The third byte is a placeholder for the byte count, filled in once all records are appended.
  Bytes q{TClientRig::ServerAddress, static_cast<uint8_t>(Write ? 0x15 : 0x14), 0};
  for (const TRecordSpec& r : Records) {
    // Narrowed to 16 bits because the braced list in the loop below needs elements of a single
    // type.
    const auto n = static_cast<uint16_t>(r.Values.size());
    q.push_back(6);
    for (const uint16_t w : {r.FileID, r.StartReg, n}) {
      q.push_back(static_cast<uint8_t>(w >> 8));
      q.push_back(static_cast<uint8_t>(w));
    }
    if (Write)
      for (const uint16_t v : r.Values) {
        q.push_back(static_cast<uint8_t>(v >> 8));
        q.push_back(static_cast<uint8_t>(v));
      }
  }
  // Everything after the address, command and this byte: a read of two records gives 17 - 3 = 14.
  // The limit kept by ListFromInput ensures that it fits in one byte.
  q[2] = static_cast<uint8_t>(q.size() - 3);
  return WithErrorCheck(Mode, q);
}

TClientRig& RigFor(TTransmissionMode Mode);

// The completion checks are only as good as BuildQuery, so its bytes are compared with what the
// client really sends. The lists include a record without registers, the highest file number and a
// longer run of values.
void CheckBuilderAgainstClient(TClientRig& Rig) {
  const std::vector<std::vector<TRecordSpec>> lists = {
      {{4, 1, {0, 0}}, {3, 9, {0, 0}}},
      {{0xFFFF, 9999, {0x1234}}, {1, 0, {}}, {2, 200, TRegValues(40, 0xABCD)}},
  };
  for (const auto& records : lists) {
    for (const bool write : {false, true}) {
      TModbusFileRecordList list;
      for (const auto& r : records) list.Add(r.FileID, r.StartReg, r.Values);
      TModbusClient& c = Rig.Client();
      const Bytes sent = Rig.Capture(c, [&] {
        if (write)
          c.WriteFileRecord(list);
        else
          c.ReadFileRecord(list);
      });
      FUZZ_CHECK(sent == BuildQuery(Rig.Mode(), write, records));
    }
  }
}

// What the event handler needs to know about the transaction being completed. The pointers refer
// to locals of FuzzCompletion and are valid only during its call.
struct TCompletion {
  const std::vector<TRecordSpec>* Records = nullptr;
  TModbusTransaction* T = nullptr;
  // The verdict given to the transaction before completion; the handler compares the final one
  // against it.
  TServerReply Classified = srNone;
  bool Write = false;
  size_t CheckSize = 0;
  int Events = 0;
};

// The handlers are attached once per rig and capture nothing, so the current case reaches them
// through this pointer. It is null outside the completion call.
TCompletion* GCompletion = nullptr;

void CheckCompletion(const TTransactionInfo& Info, TModbusFileRecordList& List, bool Write) {
  TCompletion& c = *GCompletion;
  FUZZ_CHECK(TMainThreadQueue::Instance().IsMainThread());
  FUZZ_CHECK(c.Write == Write && &Info == &c.T->Info);
  ++c.Events;
  FUZZ_CHECK(Info.Reply != srUnexpectedReply);
  // Completion may lower a normal reply to an unmatched one when its contents do not fit the
  // request; any other verdict must come through unchanged.
  FUZZ_CHECK(Info.Reply == c.Classified || (c.Classified == srNormalReply && Info.Reply == srUnmatchedReply));
  FUZZ_CHECK(List.Count() == static_cast<int32_t>(c.Records->size()));
  Bytes r = Contents(c.T->GetReplyBuffer());
  const size_t checkSize = c.CheckSize;
  if (Write && Info.Reply == srNormalReply) FUZZ_CHECK(r == Contents(c.T->GetQueryBuffer()));
  // For a write the reply must repeat the query byte for byte, error check included, and the
  // verdict is normal in exactly that case.
  if (Write && c.Classified == srNormalReply)
    FUZZ_CHECK((Info.Reply == srNormalReply) == (r == Contents(c.T->GetQueryBuffer())));
  // Skips the address, the command and the byte count; from here it walks the sub-responses.
  size_t at = 3;
  if (!Write && Info.Reply == srNormalReply) {
    FUZZ_CHECK(r.size() >= 3 + checkSize);
    // Without the error check at the end, the size tests below cannot mistake its bytes for
    // register data.
    r.resize(r.size() - checkSize);
  }
  for (int32_t i = 0; i < List.Count(); ++i) {
    const TModbusFileRecord& got = List.GetItem(i);
    const TRecordSpec& want = (*c.Records)[static_cast<size_t>(i)];
    FUZZ_CHECK(got.GetFileID() == want.FileID && got.GetStartReg() == want.StartReg);
    FUZZ_CHECK(got.GetRegCount() == static_cast<int32_t>(want.Values.size()));
    if (Write) FUZZ_CHECK(got.GetRegValues() == want.Values);
    if (Write || Info.Reply != srNormalReply) continue;
    // A normal read reply holds exactly the sub-responses the list asked for.
    const size_t n = want.Values.size();
    // The length byte counts the type byte and the data. Two registers give 5, 6 and four data
    // bytes, so the next sub-response starts 6 bytes further on.
    FUZZ_CHECK(r.size() >= at + 2 + 2 * n && r[at] == 2 * n + 1 && r[at + 1] == 6);
    for (size_t k = 0; k < n; ++k) FUZZ_CHECK(got.GetRegValues()[k] == WordAt(r, at + 2 + 2 * k));
    at += 2 + 2 * n;
  }
  // No sub-response may be left over: for records of two and zero registers the walk ends at 3 + 6
  // + 2 = 11, and the byte count must be 8.
  if (!Write && Info.Reply == srNormalReply) FUZZ_CHECK(r[2] == at - 3);
}

TClientRig& RigFor(TTransmissionMode Mode) {
  // The queue first, so that it outlives the rigs at exit.
  TMainThreadQueue::Instance();
  static std::unique_ptr<TClientRig> rigs[2];
  std::unique_ptr<TClientRig>& rig = rigs[Mode == tmRTU ? 0 : 1];
  if (!rig) {
    rig = std::make_unique<TClientRig>(Mode);
    // Runs before the handlers are attached, since they dereference GCompletion, which is still
    // null here.
    CheckBuilderAgainstClient(*rig);
    rig->Client().OnFileRecordRead = [](TObject&, const TTransactionInfo& I, TModbusFileRecordList& L) {
      CheckCompletion(I, L, false);
    };
    rig->Client().OnFileRecordWrite = [](TObject&, const TTransactionInfo& I, TModbusFileRecordList& L) {
      CheckCompletion(I, L, true);
    };
  }
  return *rig;
}

// Builds a request and a reply to it, classifies the reply as a read from the line would be, then
// completes the transaction. The checks on the result are made in CheckCompletion, which the
// client's event calls before DoneTransaction returns.
void FuzzCompletion(TInput& In, bool Write) {
  const uint8_t flags = In.Byte();
  const TTransmissionMode mode = (flags & 0x80) ? tmASCII : tmRTU;
  TClientRig& rig = RigFor(mode);
  const std::vector<TRecordSpec> records = ListFromInput(In, Write);
  if (records.empty()) return;
  const Bytes query = BuildQuery(mode, Write, records);
  const TFrameCodec& codec = rig.Connection().GetCodec();
  const size_t checkSize = static_cast<size_t>(codec.GetErrorCheckSize());

  // The reply: the right one (flag 1) with one byte changed (2) or cut short (4), or raw bytes.
  Bytes body;
  if (flags & 0x01) {
    if (Write) {
      // The right reply to a write is the query itself; its error check is removed here because a
      // new one is added to every body below.
      body.assign(query.begin(), query.end() - static_cast<std::ptrdiff_t>(checkSize));
    } else {
      body = {TClientRig::ServerAddress, 0x14, 0};
      for (const TRecordSpec& r : records) {
        body.push_back(static_cast<uint8_t>(2 * r.Values.size() + 1));
        body.push_back(6);
        for (size_t k = 0; k < r.Values.size(); ++k) {
          const uint16_t v = In.Word();
          body.push_back(static_cast<uint8_t>(v >> 8));
          body.push_back(static_cast<uint8_t>(v));
        }
      }
      body[2] = static_cast<uint8_t>(body.size() - 3);
    }
    // Position and change are read even when neither flag uses them, which keeps the input layout
    // the same. The change may be 0 and then leaves the reply right.
    const size_t at = In.Word() % body.size();
    const uint8_t change = In.Byte();
    if (flags & 0x02) body[at] ^= change;
    // Address and command always survive the cut. As the position lies within the body, this never
    // lengthens it.
    if (flags & 0x04) body.resize(std::max<size_t>(at, 2));
  } else {
    body = {TClientRig::ServerAddress, static_cast<uint8_t>(Write ? 0x15 : 0x14)};
    const Bytes rest = In.Block(static_cast<size_t>(codec.GetFrameCapacity()) - checkSize - 2);
    body.insert(body.end(), rest.begin(), rest.end());
  }
  if (body.size() > static_cast<size_t>(codec.GetFrameCapacity()) - checkSize)
    body.resize(static_cast<size_t>(codec.GetFrameCapacity()) - checkSize);
  // The error check is computed after the damage, so a changed or shortened reply still passes it
  // and reaches the code that parses the records.
  const Bytes line = LineForm(mode, WithErrorCheck(mode, body));

  auto t = rig.MakeTransaction(rig.Client(), query, false, false);
  const TServerReply reply = ClassifyRead(codec, line, *t);
  // An unexpected reply does not complete a transaction, so no handler may ever see that verdict.
  // Such a case is completed as one that got no reply.
  t->Info.Reply = reply == srUnexpectedReply ? srNone : reply;
  TCompletion completion;
  completion.Records = &records;
  completion.T = t.get();
  completion.Classified = t->Info.Reply;
  completion.Write = Write;
  completion.CheckSize = checkSize;
  // Must be set before DoneTransaction and cleared after it, because the object it points to ends
  // with this function.
  GCompletion = &completion;
  try {
    TCoreAccess::DoneTransaction(rig.Client(), *t);
  } catch (const std::exception& e) {
    Fail(__FILE__, __LINE__, std::string("DoneTransaction raised: ") + e.what());
  }
  GCompletion = nullptr;
  // Exactly one event for each transaction, whatever the reply; without this test a missing event
  // would skip all the checks in the handler unnoticed.
  FUZZ_CHECK(completion.Events == 1);
  // The right reply, unchanged, is a normal one.
  if ((flags & 0x07) == 0x01) FUZZ_CHECK(t->Info.Reply == srNormalReply);
  CheckBuffer(t->GetQueryBuffer());
  CheckBuffer(t->GetReplyBuffer());
}

// ---- packed bits ------------------------------------------------------------------------------

void FuzzPackedBits(TInput& In) {
  const int32_t capacity = In.Byte();
  // The + 1 lets the size reach the capacity and the position reach the size, and avoids a
  // division by zero when either is 0.
  const int32_t size = In.Byte() % (capacity + 1);
  const int32_t position = In.Byte() % (size + 1);
  const auto count = static_cast<int32_t>(static_cast<int16_t>(In.Word()));
  const int32_t outCapacity = In.Byte();
  Bytes data = In.Block(static_cast<size_t>(size));
  // If the input is too short, the rest gets a pattern of mixed bits, so that bit order still
  // matters.
  data.resize(static_cast<size_t>(size), 0xA5);

  TModbusBuffer buffer(capacity);
  buffer.PutBlock(data.data(), size);
  buffer.SetPosition(position);
  // Old contents that UnpackBits must replace, even when the count is zero or negative or the read
  // fails.
  TBitValues values{true, false, true};
  bool failed = false;
  try {
    UnpackBits(buffer, count, values);
  } catch (const EQuillonError& e) {
    // At the capacity the read itself fails, before it the move past the last byte.
    const std::string what = e.what();
    FUZZ_CHECK(what.rfind("Buffer position is invalid", 0) == 0 || what == QuillonMessage(SNotEnoughSpaceInBuffer));
    failed = true;
  }
  CheckBuffer(buffer);
  FUZZ_CHECK(buffer.GetSize() == size);
  const int32_t wanted = PackedBitsByteCount(count);
  const int32_t available = size - position;
  FUZZ_CHECK(values.size() == static_cast<size_t>(std::max(count, 0)));
  FUZZ_CHECK(failed == (wanted > available));
  // A failed read still uses up what was there. With one byte available and 20 bits wanted, three
  // bytes are needed: the position moves by one, bits 0 to 7 are real and bits 8 to 19 are false.
  const int32_t consumed = failed ? available : wanted;
  FUZZ_CHECK(buffer.GetPosition() == position + consumed);
  for (size_t i = 0; i < values.size(); ++i) {
    // The lowest bit of each byte comes first: 0xA5 yields true, false, true, false, false, true,
    // false, true.
    const bool expected = i / 8 < static_cast<size_t>(consumed) && ((data[position + i / 8] >> (i % 8)) & 1);
    FUZZ_CHECK(values[i] == expected);
  }

  TModbusBuffer out(outCapacity);
  bool packFailed = false;
  try {
    PackBits(out, values);
  } catch (const EQuillonError& e) {
    FUZZ_CHECK(std::string(e.what()) == QuillonMessage(SNotEnoughSpaceInBuffer));
    packFailed = true;
  }
  CheckBuffer(out);
  const int32_t packed = PackedBitsByteCount(static_cast<int32_t>(values.size()));
  FUZZ_CHECK(packFailed == (packed > outCapacity));
  if (packFailed) return;
  FUZZ_CHECK(out.GetSize() == packed && out.GetPosition() == packed);
  // Unused high bits of the last byte must be zero: after 10 values only its two lowest bits may
  // be set.
  if (values.size() % 8 != 0) FUZZ_CHECK((out.GetStartPtr()[packed - 1] >> (values.size() % 8)) == 0);
  // Packing leaves the position at the end, so reading back needs a return to the start.
  out.Seek(smBufStart);
  TBitValues again;
  UnpackBits(out, static_cast<int32_t>(values.size()), again);
  FUZZ_CHECK(again == values);
}

}  // namespace

// Building both rigs here runs the check of BuildQuery before the first input, so a mismatch shows
// up at once and not as a puzzling failure on some input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallAbortingExceptionHandler();
  RigFor(tmRTU);
  RigFor(tmASCII);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TInput in(Data, Size);
  switch (in.Byte() % 4) {
    case 0:
      FuzzList(in);
      break;
    case 1:
      FuzzCompletion(in, false);
      break;
    case 2:
      FuzzCompletion(in, true);
      break;
    case 3:
      FuzzPackedBits(in);
      break;
  }
  return 0;
}
