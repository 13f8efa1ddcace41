// The part of a data image that the worker shares with the main thread, and the answer the
// worker builds from it. One mutex per image, held only while values are copied in or out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/codec.h"
#include "quillon/data_image.h"

namespace quillon::detail {

struct TImageRange {
  uint16_t Start;
  uint32_t Count;
  bool Writable;
  uint16_t MinValue;
  uint16_t MaxValue;
  std::vector<uint16_t> Values;  // bits as 0 or 1
};

// What the main thread is told afterwards: a remote write, or a refused item.
struct TImageNote {
  bool Refusal;
  bool Write;
  TDataImageTable Table;
  uint16_t Addr;
  uint16_t Count;  // writes: how many from Addr
  uint16_t Value;  // refusals of writes: the value asked for
  TItemWriteStatus Status;
};

struct TDataImageCore {
  mutable std::mutex Lock;
  std::array<std::vector<TImageRange>, 4> Tables;  // each sorted by Start, no two overlapping
  std::vector<TImageNote> Notes;
  // A delivery of Notes is queued on the main thread: later notes ride along with it.
  bool DeliveryQueued = false;
  // Main thread only: the component that delivers the notes; null once it is destroyed.
  TModbusDataImage* Owner = nullptr;

  // The range holding Addr, or null. Under Lock.
  TImageRange* Find(TDataImageTable Table, uint16_t Addr);
  // Keeps Note for the main thread; true when the caller must queue its delivery. Under Lock.
  bool AddNote(const TImageNote& Note);
};

// A data image's answer to a decoded request for Address (0: broadcast, which writes and gets
// no reply). Handled: the command is one the image serves (01-06, 0F, 10) and Reply holds the
// normal or exception reply (or nothing for a broadcast). Notify: notes were added and no
// delivery was queued yet, so the caller must queue one (PostNoteDelivery), after the lock.
struct TImageAnswer {
  bool Handled = false;
  bool Notify = false;
};
bool ImageServesCommand(uint8_t Command);
TImageAnswer AnswerFromImage(TDataImageCore& Image, const TFrameCodec& Codec, uint8_t Address,
                             const TModbusBuffer& Query, TModbusBuffer& Reply);
// Queues the delivery of Image's notes on the main thread; any thread.
void PostNoteDelivery(const std::shared_ptr<TDataImageCore>& Image);

// Item by item, for the server's commands served on the main thread (the extended ones, whose
// item questions the image answers): whether Addr may be read, or Value written there (a refusal
// is noted for the events), its value, and a remote write of it (noted too).
bool ImageCanRead(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr);
TItemWriteStatus ImageCanWrite(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr,
                               uint16_t Value);
uint16_t ImageValue(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr);
void ImageRemoteWrite(const std::shared_ptr<TDataImageCore>& Image, TDataImageTable Table, uint16_t Addr,
                      uint16_t Value);

// A server's counts for the requests the worker answered, folded into its diagnostic counters
// on the main thread.
struct TWorkerCounts {
  std::atomic<uint32_t> BusMessages{0};
  std::atomic<uint32_t> ServerMessages{0};
  std::atomic<uint32_t> ExceptionReplies{0};
};

// Which servers the worker may answer for: every server bound to the connection, in
// registration order, with its image when it answers from one (none in listen-only mode).
// Rebuilt on the main thread whenever a server's binding, address or image changes.
struct TImageRoute {
  uint8_t Address;
  std::shared_ptr<TDataImageCore> Image;
  std::shared_ptr<TWorkerCounts> Counts;
};
struct TServerRoutes {
  std::mutex Lock;
  std::vector<TImageRoute> Routes;
};

}  // namespace quillon::detail
