/*
 * Turns any exception from the main window's constructor into a report and a null pointer, so the
 * caller has only one result to test.
 */
#include "QuillonDemoStartup.h"

#include <QMessageBox>
#include <QString>

#include <cstdio>

#include "quillon/qt/application.h"

namespace quillon::demo {

void ReportStartupFailure(const QString& Message) {
  std::fprintf(stderr, "QuillonDemo: %s\n", Message.toLocal8Bit().constData());
  // The message box blocks until it is closed, so the line is pushed out first. The box needs an
  // existing QApplication.
  std::fflush(stderr);
  QMessageBox::critical(nullptr, TQuillonApplication::Title(),
                        QStringLiteral("QuillonDemo could not start.\n\n%1").arg(Message));
}

std::unique_ptr<TQuillonDemoMainForm> CreateMainFormOrReport() {
  try {
    return std::make_unique<TQuillonDemoMainForm>();
  } catch (const std::exception& E) {
    ReportStartupFailure(QString::fromUtf8(E.what()));
  } catch (...) {
    ReportStartupFailure(QStringLiteral("Unknown exception"));
  }
  return nullptr;
}

}  // namespace quillon::demo
