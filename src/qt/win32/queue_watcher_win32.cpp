// QSocketNotifier takes sockets only on Windows; the queue's handle is an event.
#include <QWinEventNotifier>

#include "queue_watcher.h"

namespace quillon {

QObject* WatchQueueHandle(TWaitHandle Handle, QObject* Parent, std::function<void()> Ready) {
  auto* notifier = new QWinEventNotifier(reinterpret_cast<Qt::HANDLE>(Handle), Parent);
  QObject::connect(notifier, &QWinEventNotifier::activated, Parent, [Ready = std::move(Ready)] { Ready(); });
  return notifier;
}

}  // namespace quillon
