// The Qt glue: the library's main-thread queue served by Qt's event loop, and errors of handlers
// shown in the standard error box.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "gui_test_support.h"
#include "quillon/exception_handler.h"
#include "quillon/main_thread.h"
#include "quillon/messages.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// What the worker's items deliver to, through a Qt signal and slot.
class TSink : public QObject {
  Q_OBJECT

 public:
  TSink() { connect(this, &TSink::Value, this, &TSink::Take); }
  QList<int> Seen;
  bool AllOnGuiThread = true;
  int Expected = 0;
  QEventLoop* Loop = nullptr;

 signals:
  void Value(int V);

 public slots:
  void Take(int V) {
    Seen << V;
    AllOnGuiThread = AllOnGuiThread && QThread::currentThread() == qApp->thread();
    if (Loop && Seen.size() >= Expected) Loop->quit();
  }
};

// An object whose event handler fails.
class TFailingObject : public QObject {
 public:
  int Handled = 0;

 protected:
  bool event(QEvent* Event) override {
    if (Event->type() == QEvent::User) {
      ++Handled;
      throw std::runtime_error("handler failed");
    }
    return QObject::event(Event);
  }
};

// Runs Loop until whatever Done() waits for has quit it, or the bound has passed.
bool RunLoop(QEventLoop& Loop, const std::function<bool()>& Done, int BoundMs = GuiBoundMs) {
  if (Done()) return true;
  QTimer::singleShot(BoundMs, &Loop, &QEventLoop::quit);
  Loop.exec();
  return Done();
}

}  // namespace

class GlueTest : public QObject {
  Q_OBJECT

 private slots:
  void WorkerPostsReachASlotOnTheGuiThreadInOrder() {
    constexpr int Count = 500;
    TSink Sink;
    Sink.Expected = Count;
    QEventLoop Loop;
    Sink.Loop = &Loop;
    std::thread Worker([&Sink] {
      for (int I = 0; I < Count; ++I) TMainThreadQueue::Instance().Post(&Sink, [&Sink, I] { emit Sink.Value(I); });
    });
    QTimer::singleShot(GuiBoundMs, &Loop, &QEventLoop::quit);
    Loop.exec();
    Worker.join();
    TMainThreadQueue::Instance().Discard(&Sink);  // nothing may run after the sink is gone

    QCOMPARE(Sink.Seen.size(), Count);
    for (int I = 0; I < Count; ++I) QCOMPARE(Sink.Seen[I], I);
    QVERIFY(Sink.AllOnGuiThread);
  }

  void BlockingCallsFromAWorkerAreServedAndTheirErrorsReturnToIt() {
    std::atomic<bool> Finished{false};
    int Answer = 0;
    std::string WorkerSaw;
    QEventLoop Loop;
    std::thread Worker([&] {
      auto& Queue = TMainThreadQueue::Instance();
      Queue.Call(&Answer, [&Answer] { Answer = QThread::currentThread() == qApp->thread() ? 42 : -1; });
      try {
        Queue.Call(&Answer, [] { throw EQuillonError("refused on the main thread"); });
      } catch (const EQuillonError& E) {
        WorkerSaw = E.what();
      }
      Finished = true;
      TMainThreadQueue::Instance().Post(&Answer, [&Loop] { Loop.quit(); });
    });
    const bool Served = RunLoop(Loop, [&] { return Finished.load(); });
    // Should the loop not have served it, serve the worker here so that it can be joined.
    TMainThreadQueue::Instance().ProcessUntil([&] { return Finished.load(); }, GuiBoundMs);
    Worker.join();
    TMainThreadQueue::Instance().Discard(&Answer);
    QVERIFY(Served);
    QCOMPARE(Answer, 42);
    QCOMPARE(WorkerSaw, std::string("refused on the main thread"));
  }

  // A modal loop inside a posted item: what a worker posts meanwhile must reach it, though the
  // outer drain still runs (the queue does not signal while it does).
  void ALoopNestedInAPostedItemGetsWhatAWorkerPostsMeanwhile() {
    bool NestedGotIt = false;
    bool OuterDone = false;
    QEventLoop Outer;
    TMainThreadQueue::Instance().Post(&NestedGotIt, [&] {
      bool Delivered = false;
      QEventLoop Nested;
      std::thread([&] {
        TMainThreadQueue::Instance().Post(&NestedGotIt, [&] {
          Delivered = true;
          Nested.quit();
        });
      }).join();
      NestedGotIt = RunLoop(Nested, [&] { return Delivered; });
      OuterDone = true;
      Outer.quit();
    });
    const bool Ran = RunLoop(Outer, [&] { return OuterDone; });
    TMainThreadQueue::Instance().Discard(&NestedGotIt);
    QVERIFY(Ran);
    QVERIFY(NestedGotIt);
  }

  void ErrorOfPostedWorkShowsTheErrorBoxAndLaterWorkStillRuns() {
    TMessageBoxCatcher Boxes;
    bool LaterRan = false;
    QEventLoop Loop;
    std::thread Worker([&] {
      TMainThreadQueue::Instance().Post(&LaterRan, [] { throw EQuillonError("Connection must be active"); });
      TMainThreadQueue::Instance().Post(&LaterRan, [&] {
        LaterRan = true;
        Loop.quit();
      });
    });
    Worker.join();
    const bool Ran = RunLoop(Loop, [&] { return LaterRan; });
    TMainThreadQueue::Instance().Discard(&LaterRan);
    QVERIFY(Ran);
    QCOMPARE(Boxes.Closed, 1);
    QCOMPARE(Boxes.Texts, QStringList{QStringLiteral("Connection must be active")});
    QCOMPARE(Boxes.Icons.first(), QMessageBox::Critical);
  }

  void ErrorOfAnEventHandlerShowsTheErrorBoxInsteadOfEndingTheProgram() {
    TMessageBoxCatcher Boxes;
    TFailingObject Failing;
    QCoreApplication::postEvent(&Failing, new QEvent(QEvent::User));
    QVERIFY(Boxes.WaitForClosed(1));
    QEvent Direct(QEvent::User);
    QCOMPARE(QCoreApplication::sendEvent(&Failing, &Direct), false);
    QCOMPARE(Failing.Handled, 2);
    QCOMPARE(Boxes.Texts, (QStringList{QStringLiteral("handler failed"), QStringLiteral("handler failed")}));
    // The program goes on: the event loop still delivers.
    bool Later = false;
    QEventLoop Loop;
    QTimer::singleShot(0, &Loop, [&] {
      Later = true;
      Loop.quit();
    });
    QVERIFY(RunLoop(Loop, [&] { return Later; }));
  }

  void GlobalHandlerIsTheErrorBoxAndOffTheGuiThreadTheDefault() {
    TMessageBoxCatcher Boxes;
    HandleApplicationException(std::make_exception_ptr(std::runtime_error("from the main thread")));
    QCOMPARE(Boxes.Texts, QStringList{QStringLiteral("from the main thread")});
    // A worker has no box to show: the report goes to standard error, and nothing is shown.
    std::thread Worker([] { HandleApplicationException(std::make_exception_ptr(std::runtime_error("from a worker"))); });
    Worker.join();
    QCOMPARE(Boxes.Texts.size(), 1);
  }
};

QUILLON_GUI_TEST_MAIN(GlueTest)
#include "glue_test.moc"
