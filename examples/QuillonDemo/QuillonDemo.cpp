// QuillonDemo: the program entry. One window; the program ends when it closes.
#include <QApplication>

#include "QuillonDemoMain.h"
#include "QuillonDemoStartup.h"
#include "quillon/main_thread.h"
#include "quillon/qt/application.h"

int main(int argc, char** argv) {
  quillon::TMainThreadQueue::Instance().SetMainThread();
  quillon::TQuillonApplication App(argc, argv);
  App.setApplicationName(QStringLiteral("QuillonDemo"));
  // The title, not the display name: Qt would append a display name to every window's title.
  quillon::TQuillonApplication::SetTitle(QString::fromLatin1(quillon::demo::ApplicationTitle));
  const auto MainForm = quillon::demo::CreateMainFormOrReport();
  if (!MainForm) return 1;
  MainForm->show();
  return App.exec();
}
