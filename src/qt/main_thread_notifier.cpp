#include "quillon/qt/main_thread_notifier.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include "quillon/exception_handler.h"
#include "queue_watcher.h"

namespace quillon {

TMainThreadNotifier::TMainThreadNotifier(TMainThreadQueue& Queue, QObject* Parent)
    : QObject(Parent), FQueue(Queue), FNotifier(nullptr) {
  FQueue.SetMainThread();
  FNotifier = WatchQueueHandle(Queue.GetHandle(), this, [this] { QueueReadable(); });
  if (auto* dispatcher = QAbstractEventDispatcher::instance(thread()))
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { AboutToBlock(); });
}

void TMainThreadNotifier::AboutToBlock() noexcept {
  // A loop nested in an item (a modal dialog) is about to sleep while the outer ProcessPending
  // still counts as awake, so nothing posted since has signalled: run it, which leaves the
  // queue signalling again.
  if (FDepth > 0) QueueReadable();
}

void TMainThreadNotifier::QueueReadable() noexcept {
  // The handle stays readable (signalled) while items wait, so items queued during this batch
  // bring us back on the next pass of the event loop.
  ++FDepth;
  try {
    FQueue.ProcessPending();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
  --FDepth;
}

}  // namespace quillon
