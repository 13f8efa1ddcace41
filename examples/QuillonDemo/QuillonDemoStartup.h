// Starting QuillonDemo: the main window, or a clear account of why there is none.
#pragma once

#include <QString>

#include <memory>

#include "QuillonDemoMain.h"

namespace quillon::demo {

// Creates the main window. When it cannot be created (a refused setting, an unreadable file),
// says why on standard error and in a message box that names the file (and the key and value,
// for a setting), then returns null: a desktop user sees the reason, not just no window.
std::unique_ptr<TQuillonDemoMainForm> CreateMainFormOrReport();

// The report itself: one line on standard error, then the modal message box.
void ReportStartupFailure(const QString& Message);

}  // namespace quillon::demo
