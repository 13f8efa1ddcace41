// TModbusDataImage: a server's coils, discrete inputs, holding and input registers held in
// memory, so that a server bound to it (TModbusServer::SetDataImage) is answered on the
// connection's worker thread, with no call onto the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quillon/component.h"
#include "quillon/export.h"
#include "quillon/server.h"
#include "quillon/types.h"

namespace quillon {

// The four tables of a server's data.
enum TDataImageTable : int { ditCoils, ditDiscreteInputs, ditHoldingRegisters, ditInputRegisters };

// Told on the main thread, after the reply went out: a remote client wrote Count items of Table
// from Start (the values are in the image already).
using TDataImageWriteEvent =
    std::function<void(TObject& Sender, TDataImageTable Table, uint16_t Start, uint16_t Count)>;
// Told on the main thread, after the exception reply went out: a request was refused at the item
// Addr of Table. Write: a write request, and Value the value asked for (a bit as 0 or 1).
// Status: iwsIllegalAddress (not in the image, or not writable) or iwsIllegalValue (outside the
// range's limits).
using TDataImageRefusalEvent = std::function<void(TObject& Sender, TDataImageTable Table, uint16_t Addr, bool Write,
                                                  uint16_t Value, TItemWriteStatus Status)>;

class QUILLON_API TModbusDataImage : public TComponent {
 public:
  explicit TModbusDataImage(TComponent* AOwner);
  ~TModbusDataImage() override;

  // Adds Count items of Table from Start, each holding Value. Writable: a remote client may write
  // them (coils and holding registers only); a register written must lie within
  // MinValue..MaxValue (nothing does when MinValue > MaxValue), else the write is refused with an
  // illegal value. The limits bind remote writes only, not Value. A range that overlaps another
  // of its table, runs past address 65535 or is empty raises EQuillonError. May be called while
  // a server answers from it.
  void AddRange(TDataImageTable Table, uint16_t Start, uint32_t Count, bool Writable = false, uint16_t Value = 0,
                uint16_t MinValue = 0, uint16_t MaxValue = 0xFFFF);
  // Removes every range of every table.
  void Clear();
  // Whether Addr of Table lies in one of its ranges.
  bool Contains(TDataImageTable Table, uint16_t Addr) const;

  // The values, for the application on the main thread (or any thread); each copy is taken
  // whole, never half before and half after a remote write. An address outside the image raises
  // std::out_of_range. A bit reads as 0 or 1; setting a bit stores Value != 0. The application's
  // own writes are not held to the limits and raise no event.
  uint16_t GetValue(TDataImageTable Table, uint16_t Addr) const;
  void SetValue(TDataImageTable Table, uint16_t Addr, uint16_t Value);
  TRegValues GetValues(TDataImageTable Table, uint16_t Start, uint16_t Count) const;
  void SetValues(TDataImageTable Table, uint16_t Start, const TRegValues& Values);

  // Posted: raised on the main thread some time after the worker answered, never waited for.
  // Several writes may have happened by then; each is told in its order.
  TDataImageWriteEvent OnRemoteWrite;
  TDataImageRefusalEvent OnRemoteRefusal;

 protected:
  virtual void DoRemoteWrite(TDataImageTable Table, uint16_t Start, uint16_t Count);
  virtual void DoRemoteRefusal(TDataImageTable Table, uint16_t Addr, bool Write, uint16_t Value,
                               TItemWriteStatus Status);

 private:
  struct TPrivate;
  friend class TCoreAccess;
  // Raises the events of what the worker noted since the last delivery.
  void DeliverNotes();

  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
