// QuillonDemo: the program entry. One window; the program ends when it closes.
#include <QApplication>

#include <exception>
#include <memory>

#include "QuillonDemoMain.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/qt/application.h"

int main(int argc, char** argv) {
  quillon::TMainThreadQueue::Instance().SetMainThread();
  quillon::TQuillonApplication App(argc, argv);
  App.setApplicationName(QStringLiteral("QuillonDemo"));
  App.setApplicationDisplayName(QString::fromLatin1(quillon::demo::ApplicationTitle));
  std::unique_ptr<quillon::demo::TQuillonDemoMainForm> MainForm;
  try {
    MainForm = std::make_unique<quillon::demo::TQuillonDemoMainForm>();
  } catch (...) {
    // The window could not be created (a stored setting was refused): report it and end.
    quillon::DefaultApplicationExceptionHandler(std::current_exception());
    return 1;
  }
  MainForm->show();
  return App.exec();
}
