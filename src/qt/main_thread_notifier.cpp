#include "quillon/qt/main_thread_notifier.h"

#include "quillon/exception_handler.h"

namespace quillon {

TMainThreadNotifier::TMainThreadNotifier(TMainThreadQueue& Queue, QObject* Parent)
    : QObject(Parent), FQueue(Queue), FNotifier(Queue.GetHandle(), QSocketNotifier::Read, this) {
  FQueue.SetMainThread();
  connect(&FNotifier, &QSocketNotifier::activated, this, &TMainThreadNotifier::QueueReadable);
}

void TMainThreadNotifier::QueueReadable() noexcept {
  // The descriptor stays readable while items wait, so items queued during this batch
  // bring us back on the next pass of the event loop.
  try {
    FQueue.ProcessPending();
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

}  // namespace quillon
