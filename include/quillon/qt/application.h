// The application object of a Qt program that uses the library: it runs the main-thread queue
// and shows every error that a handler raises in the standard error box instead of letting it
// end the program.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>

#include "quillon/exception_handler.h"
#include "quillon/export.h"
#include "quillon/qt/main_thread_notifier.h"

class QWidget;

namespace quillon {

// The standard error box: QMessageBox::critical with the error's message, titled with the
// application's title (TQuillonApplication::Title), over the active window. Must run on the Qt
// main thread.
QUILLON_QT_API void ShowException(std::exception_ptr E, QWidget* Parent = nullptr);

class QUILLON_QT_API TQuillonApplication : public QApplication {
  Q_OBJECT

 public:
  // Installs ShowException as the library's global exception handler for its lifetime (the
  // previous handler is put back by the destructor) and starts serving the main-thread queue.
  TQuillonApplication(int& argc, char** argv);
  ~TQuillonApplication() override;

  // Whatever an event handler raises ends here and goes to the global exception handler.
  bool notify(QObject* Receiver, QEvent* Event) override;

  // The program's title, for its main window and its message boxes; the display name when
  // none was set. Set it here rather than as the display name: on X11, Qt appends the display
  // name to the title of every window, dialogs included.
  static void SetTitle(const QString& Title);
  static QString Title();

 private:
  TMainThreadNotifier FNotifier;
  TExceptionHandler FPreviousHandler;
};

}  // namespace quillon
