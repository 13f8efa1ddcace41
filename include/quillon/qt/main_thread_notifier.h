// Runs the library's main-thread queue from Qt's event loop, so that events posted by worker
// threads arrive on the Qt main thread, in posting order, between Qt's own events.
#pragma once

#include <QObject>

#include "quillon/export.h"
#include "quillon/main_thread.h"

namespace quillon {

class QUILLON_QT_API TMainThreadNotifier : public QObject {
  Q_OBJECT

 public:
  // Create it on the Qt main thread: that thread becomes the queue's main thread.
  explicit TMainThreadNotifier(TMainThreadQueue& Queue = TMainThreadQueue::Instance(),
                               QObject* Parent = nullptr);

  TMainThreadQueue& GetQueue() const { return FQueue; }

 private:
  void QueueReadable() noexcept;
  void AboutToBlock() noexcept;

  TMainThreadQueue& FQueue;
  // Watches the queue's handle: a QSocketNotifier on the eventfd, on Windows a
  // QWinEventNotifier on the event (src/qt/posix, src/qt/win32).
  QObject* FNotifier;
  int FDepth = 0;  // QueueReadable calls under way: above 0, a sleeping loop is a nested one
};

}  // namespace quillon
