/*
 * Turns readability of the queue's descriptor into Ready calls through a socket notifier that
 * Parent owns and deletes.
 */
#include <QSocketNotifier>

#include "queue_watcher.h"

namespace quillon {

QObject* WatchQueueHandle(TWaitHandle Handle, QObject* Parent, std::function<void()> Ready) {
  auto* notifier = new QSocketNotifier(Handle, QSocketNotifier::Read, Parent);
  QObject::connect(notifier, &QSocketNotifier::activated, Parent, [Ready = std::move(Ready)] { Ready(); });
  return notifier;
}

}  // namespace quillon
