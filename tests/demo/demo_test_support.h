// Helpers of the demonstration program's tests: a program folder of its own for every window,
// the log pane's lines, a scripted far end on a pseudo-terminal.
#pragma once

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QuillonDemoMain.h"
#include "child_process.h"
#include "gui_test_support.h"
#include "hex.h"
#include "pty_pair.h"

namespace quillon::test {

// A temporary folder that the windows created while it lives take as the program's folder.
class TDemoFolder {
 public:
  TDemoFolder() { demo::SetProgramFolder(FDir.path()); }
  ~TDemoFolder() { demo::SetProgramFolder(QString()); }
  TDemoFolder(const TDemoFolder&) = delete;
  TDemoFolder& operator=(const TDemoFolder&) = delete;

  QString Path(const QString& Name) const { return FDir.filePath(Name); }
  void Write(const QString& Name, const QByteArray& Content) const {
    QFile File(Path(Name));
    QVERIFY(File.open(QIODevice::WriteOnly | QIODevice::Truncate));
    File.write(Content);
  }
  QByteArray Read(const QString& Name) const {
    QFile File(Path(Name));
    return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
  }
  bool Exists(const QString& Name) const { return QFile::exists(Path(Name)); }
  // Settings that open Port (a pty) in client mode unless Extra says otherwise.
  void WriteSettings(const QString& Port, const QString& Extra = QString()) const {
    Write(QStringLiteral("QuillonDemo.dat"),
          QStringLiteral("[ModbusConnection1]\nPort=%1\nReceiveTimeout=400\nTurnaroundDelay=10\n%2").arg(Port, Extra).toUtf8());
  }

 private:
  QTemporaryDir FDir;
};

#ifdef QUILLON_CLI_PATH
// The command-line program's simulated device with the text map Map, on a link in Folder that
// the settings there name (client mode).
class TSimulatedDevice {
 public:
  TSimulatedDevice(const TDemoFolder& Folder, const QByteArray& Map)
      : FLink(Folder.Path(QStringLiteral("line")).toStdString()), FSim(Argv(Folder, Map, FLink), TChildOptions{true}) {
    Folder.WriteSettings(QString::fromStdString(FLink));
  }
  // Waits until the device has made its line; false (with its output in Transcript) if it did not.
  bool Ready() { return FSim.WaitForLineContaining("Connected to", 15000).has_value(); }
  std::string Transcript() { return FSim.Transcript(); }

 private:
  static std::vector<std::string> Argv(const TDemoFolder& Folder, const QByteArray& Map, const std::string& Link) {
    Folder.Write(QStringLiteral("map.txt"), Map);
    return {QUILLON_CLI_PATH, "sim", "--link", Link, "--map", Folder.Path(QStringLiteral("map.txt")).toStdString()};
  }
  std::string FLink;
  TChildProcess FSim;
};
#endif

// The log pane's lines without their time stamps ("hh:mm:ss.zzz " is 13 characters).
inline QStringList LogTexts(const demo::TQuillonDemoMainForm& Form) {
  QStringList Lines = Form.LogMemo->toPlainText().split(QLatin1Char('\n'));
  if (Lines.size() == 1 && Lines.front().isEmpty()) return {};
  for (QString& Line : Lines) Line = Line.mid(13);
  return Lines;
}

// Lines from the first one equal to First (inclusive) on; empty when there is none.
inline QStringList LinesFrom(const QStringList& Lines, const QString& First) {
  const auto At = Lines.indexOf(First);
  return At < 0 ? QStringList() : Lines.mid(At);
}

// Runs the event loop (and with it the library's main-thread queue) until the log holds Line.
inline bool WaitForLogLine(const demo::TQuillonDemoMainForm& Form, const QString& Line, int BoundMs = GuiBoundMs) {
  return QTest::qWaitFor([&] { return LogTexts(Form).contains(Line); }, BoundMs);
}

// The far end answering one query: reads QueryBytes bytes from the master side (on a thread, so
// that the window's event loop keeps running), then writes Reply (if any). The future holds the
// query as read.
inline std::future<Bytes> AnswerOnce(TPtyPair& Line, size_t QueryBytes, Bytes Reply) {
  return std::async(std::launch::async, [&Line, QueryBytes, Reply] {
    Bytes Query = Line.ReadMaster(QueryBytes, std::chrono::seconds(8));
    if (Query.size() == QueryBytes && !Reply.empty()) Line.WriteMaster(Reply);
    return Query;
  });
}

// Waits, serving the event loop, until Future is ready; then returns its value.
template <typename T>
T Await(std::future<T>& Future, int BoundMs = GuiBoundMs) {
  const auto Ready = [&] { return Future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  (void)QTest::qWaitFor(Ready, BoundMs);
  return Future.get();
}

inline QString Q(const Bytes& Data) { return QString::fromStdString(ToHex(Data)); }

}  // namespace quillon::test

#define QUILLON_DEMO_TEST_MAIN(TestClass)                                                     \
  int main(int argc, char** argv) {                                                           \
    quillon::TMainThreadQueue::Instance().SetMainThread();                                    \
    quillon::TQuillonApplication App(argc, argv);                                             \
    quillon::TQuillonApplication::SetTitle(QString::fromLatin1(quillon::demo::ApplicationTitle)); \
    TestClass Test;                                                                           \
    return QTest::qExec(&Test, argc, argv);                                                   \
  }
