#include "quillon/qt/main_thread_notifier.h"

#include "quillon/exception_handler.h"
#include "queue_watcher.h"

namespace quillon {

TMainThreadNotifier::TMainThreadNotifier(TMainThreadQueue& Queue, QObject* Parent)
    : QObject(Parent), FQueue(Queue), FNotifier(nullptr) {
  FQueue.SetMainThread();
  FNotifier = WatchQueueHandle(Queue.GetHandle(), this, [this] { QueueReadable(); });
}

void TMainThreadNotifier::QueueReadable() noexcept {
  // The handle stays readable (signalled) while items wait, so items queued during this batch
  // bring us back on the next pass of the event loop.
  try {
    FQueue.ProcessPending();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

}  // namespace quillon
