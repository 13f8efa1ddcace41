#include "QuillonDemoStartup.h"

#include <QMessageBox>
#include <QString>

#include <cstdio>

#include "quillon/qt/application.h"

namespace quillon::demo {

namespace {

QString MessageOf(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return QString::fromUtf8(E.what());
  } catch (...) {
    return QStringLiteral("Unknown exception");
  }
}

}  // namespace

void ReportStartupFailure(std::exception_ptr Error) {
  const QString Message = MessageOf(Error);
  std::fprintf(stderr, "QuillonDemo: %s\n", Message.toLocal8Bit().constData());
  std::fflush(stderr);
  QMessageBox::critical(nullptr, TQuillonApplication::Title(),
                        QStringLiteral("QuillonDemo could not start.\n\n%1").arg(Message));
}

std::unique_ptr<TQuillonDemoMainForm> CreateMainFormOrReport() {
  try {
    return std::make_unique<TQuillonDemoMainForm>();
  } catch (...) {
    ReportStartupFailure(std::current_exception());
    return nullptr;
  }
}

}  // namespace quillon::demo
