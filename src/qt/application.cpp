/*
 * Keeps an exception thrown in a Qt event handler from ending the program. The application object
 * installs an exception handler and restores the previous one when destroyed; notify passes it
 * what a receiver throws. On the GUI thread that ends in a message box, elsewhere in the default
 * report.
 */
#include "quillon/qt/application.h"

#include <QMessageBox>
#include <QString>
#include <QThread>
#include <QWidget>

namespace quillon {

namespace {

// Built on first use, so a title can be set before the application object exists.
QString& StoredTitle() {
  static QString Title;
  return Title;
}

QString MessageOf(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& Error) {
    return QString::fromUtf8(Error.what());
  } catch (...) {
    return QStringLiteral("Unknown exception");
  }
}

}  // namespace

void ShowException(std::exception_ptr E, QWidget* Parent) {
  // Rethrowing a null exception_ptr is undefined, so MessageOf must not get one.
  if (!E) return;
  // An open modal dialog comes first, so that the box appears above it.
  if (!Parent) Parent = QApplication::activeModalWidget();
  if (!Parent) Parent = QApplication::activeWindow();
  QMessageBox::critical(Parent, TQuillonApplication::Title(), MessageOf(E));
}

void TQuillonApplication::SetTitle(const QString& Title) { StoredTitle() = Title; }

QString TQuillonApplication::Title() {
  return StoredTitle().isEmpty() ? QApplication::applicationDisplayName() : StoredTitle();
}

TQuillonApplication::TQuillonApplication(int& argc, char** argv)
    : QApplication(argc, argv),
      FPreviousHandler(SetApplicationExceptionHandler([](std::exception_ptr E) {
        // A box can only be shown on the GUI thread; elsewhere the plain report will do.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
          ShowException(E);
        else
          DefaultApplicationExceptionHandler(E);
      })) {}

TQuillonApplication::~TQuillonApplication() { SetApplicationExceptionHandler(std::move(FPreviousHandler)); }

bool TQuillonApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleApplicationException(std::current_exception());
    // Exceptions must not travel through Qt's event loop; the event counts as unhandled.
    return false;
  }
}

}  // namespace quillon
