// Helpers of the Qt tests: catching the error boxes, driving modal dialogs, finding controls.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "quillon/qt/application.h"

namespace quillon::test {

// Generous: reached only when something is broken.
constexpr int GuiBoundMs = 10000;

// While it lives, every message box that appears is recorded and closed from its own event loop,
// so that code showing one returns as if the user had pressed its button.
class TMessageBoxCatcher : public QObject {
 public:
  TMessageBoxCatcher() { qApp->installEventFilter(this); }
  ~TMessageBoxCatcher() override { qApp->removeEventFilter(this); }

  QStringList Texts;
  QList<QMessageBox::Icon> Icons;
  int Closed = 0;

  // Runs the event loop until Count boxes have been shown and closed, or the bound has passed.
  bool WaitForClosed(int Count, int BoundMs = GuiBoundMs) {
    if (Closed >= Count) return true;
    QEventLoop Loop;
    FLoop = &Loop;
    FWanted = Count;
    QTimer::singleShot(BoundMs, &Loop, &QEventLoop::quit);
    Loop.exec();
    FLoop = nullptr;
    return Closed >= Count;
  }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::Show) return false;
    auto* Box = qobject_cast<QMessageBox*>(Watched);
    if (!Box) return false;
    Texts << Box->text();
    Icons << Box->icon();
    QTimer::singleShot(0, Box, [this, Box] {
      const auto Buttons = Box->buttons();
      if (Buttons.isEmpty())
        Box->reject();
      else
        Buttons.first()->click();
      ++Closed;
      if (FLoop && Closed >= FWanted) FLoop->quit();
    });
    return false;
  }

 private:
  QEventLoop* FLoop = nullptr;
  int FWanted = 0;
};

// Runs Script once a top-level widget of type T is shown (from that widget's modal loop), for
// every such widget shown while it lives.
template <typename T>
class TOnShow : public QObject {
 public:
  explicit TOnShow(std::function<void(T&)> Script) : FScript(std::move(Script)) { qApp->installEventFilter(this); }
  ~TOnShow() override { qApp->removeEventFilter(this); }
  int Runs = 0;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() != QEvent::Show || Event->spontaneous()) return false;
    auto* Widget = qobject_cast<T*>(Watched);
    if (!Widget || !Widget->isWindow()) return false;
    QPointer<T> Guard(Widget);
    QTimer::singleShot(0, Widget, [this, Guard] {
      if (!Guard) return;
      ++Runs;
      FScript(*Guard);
    });
    return false;
  }

 private:
  std::function<void(T&)> FScript;
};

// The child of Parent with that object name; a missing control ends the test program loudly.
template <typename T>
T* Ctl(const QWidget& Parent, const char* Name) {
  T* Child = Parent.findChild<T*>(QString::fromLatin1(Name));
  if (!Child) {
    std::fprintf(stderr, "no control named %s\n", Name);
    std::abort();
  }
  return Child;
}

}  // namespace quillon::test

// A test program whose application object is the library's, as in a real program.
#define QUILLON_GUI_TEST_MAIN(TestClass)                          \
  int main(int argc, char** argv) {                               \
    quillon::TQuillonApplication App(argc, argv);                 \
    App.setApplicationDisplayName(QStringLiteral("Quillon Test")); \
    TestClass Test;                                               \
    return QTest::qExec(&Test, argc, argv);                       \
  }
