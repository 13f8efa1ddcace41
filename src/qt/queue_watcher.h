// Watching the main-thread queue's handle from Qt's event loop: the one system-specific piece
// of the Qt glue (posix/, win32/).
#pragma once

#include <QObject>
#include <functional>

#include "quillon/native_handles.h"

namespace quillon {

// A child of Parent that calls Ready on Qt's main thread whenever Handle is readable (signalled).
QObject* WatchQueueHandle(TWaitHandle Handle, QObject* Parent, std::function<void()> Ready);

}  // namespace quillon
