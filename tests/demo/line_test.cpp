// The window on a working line: a pseudo-terminal whose far end the test plays. Client
// requests and their log lines, captured frames in monitor mode, the item map answering in
// server mode.
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <fstream>

#include "server_item.h"
#include "demo_test_support.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::items;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;

// Plays the far end of a pseudo-terminal against a live window and compares the log, the status
// panels and the item list with what the line carried. Settings and item files are written before
// the form is created, since it connects with them at once. Replies in client mode and reads in
// server mode happen on a second thread, while the main thread serves the event loop. Tests that
// compare the whole log clear it first and wait for a late line before they compare.
void WriteItems(const TDemoFolder& Folder, const std::vector<std::unique_ptr<TServerItem>>& Items) {
  std::ofstream Out(Folder.Path("ServerItems.dat").toStdString(), std::ios::binary);
  for (const auto& Item : Items) WriteServerItem(*Item, Out);
}

}  // namespace

class LineTest : public QObject {
  Q_OBJECT

 private slots:
  void ClientReadsHoldingRegisters() {
    TDemoFolder Folder;
    TPtyPair Line;
    const QString Port = QString::fromStdString(Line.SlavePath());
    Folder.WriteSettings(Port);
    TForm Form;
    // Only the last two lines are compared, so anything logged before the connection attempt does
    // not matter.
    QCOMPARE(LogTexts(Form).mid(LogTexts(Form).size() - 2),
             QStringList({QStringLiteral("Connecting to \"%1\"...").arg(Port), QStringLiteral("Connected to \"%1\".").arg(Port)}));
    QCOMPARE(Form.PanelText(3), QStringLiteral("Connected to \"%1\"").arg(Port));
    // Calling the timer's handler directly fills the activity panel now, without waiting for a
    // tick.
    Form.Timer1Timer();
    QCOMPARE(Form.PanelText(4), QStringLiteral("Waiting for user to initiate Modbus transactions..."));

    // Started before the click, so the reader is in place when the query arrives. The query is 8
    // bytes: address, code, two bytes each for start and count, and two of CRC. In the reply, 04
    // is the byte count, 12 34 is 4660 and 00 07 is 7.
    auto Peer = AnswerOnce(Line, 8, WithCRC(FromHex("01 03 04 12 34 00 07")));
    Form.ReadRegCountEdit->setText(QStringLiteral("2"));
    Form.ReadHoldingRegistersButton->click();
    QCOMPARE(Q(Await(Peer)), QStringLiteral("01 03 00 00 00 02 C4 0B"));
    // This is the last line the request logs, so once it is there the whole sequence can be
    // compared.
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Value of holding register 1 is 7")));
    const QStringList Log = LogTexts(Form);
    const auto Init = Log.filter(QStringLiteral("] INIT: Read Holding Registers (code $03)"));
    QCOMPARE(Init.size(), 1);
    const QString ID = Init.front().mid(0, 11);  // "[ID: nnnnn]"
    QCOMPARE(LinesFrom(Log, Init.front()),
             QStringList({Init.front(), "[-------->] SEND: 01 03 00 00 00 02 C4 0B ",
                          "[<--------] RECV: " + Q(WithCRC(FromHex("01 03 04 12 34 00 07"))) + " ",
                          ID + " DONE: Read Holding Registers (code $03)", ID + " PASS: Normal response",
                          "2 holding registers were processed.", "Value of holding register 0 is 4660",
                          "Value of holding register 1 is 7"}));
  }

  void ClientTimeoutLogsTheFailureAndNoValues() {
    TDemoFolder Folder;
    TPtyPair Line;
    // Nobody answers on the master side, so the request runs into the 400 ms ReceiveTimeout that
    // WriteSettings sets. With this MaxRetries the log must show a single SEND line.
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()), QStringLiteral("MaxRetries=1\n"));
    TForm Form;
    Form.ClearTransactionLog();
    Form.ReadCoilsButton->click();
    const QString Init = LogTexts(Form).front();
    QVERIFY(Init.endsWith(QStringLiteral("] INIT: Read Coils (code $01)")));
    const QString ID = Init.left(11);
    QVERIFY(WaitForLogLine(Form, ID + QStringLiteral(" FAIL: Response timeout expired")));
    // DONE only says that the transaction ended; the line after it tells the result. No value
    // lines may follow a failure.
    QCOMPARE(LogTexts(Form), QStringList({Init, "[-------->] SEND: 01 01 00 00 00 01 FD CA ",
                                          ID + " DONE: Read Coils (code $01)", ID + " FAIL: Response timeout expired"}));
  }

  void MonitorModeInspectsCapturedFrames() {
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()), QStringLiteral("ConnectionMode=2\n"));
    TForm Form;
    Form.Timer1Timer();
    QCOMPARE(Form.PanelText(4), QStringLiteral("Monitoring network traffic..."));
    Form.ClearTransactionLog();
    // Address 11 is 17, start 00 13 is 19 and count 00 0A is 10. Coils are packed lowest bit
    // first: CD gives 1 0 1 1 0 0 1 1, and the low two bits of 01 give the last 1 0.
    Line.WriteMaster(WithCRC(FromHex("11 0F 00 13 00 0A 02 CD 01")));
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Command data = 00 13 00 0A 02 CD 01 ")));
    QTest::qWait(40);  // frames on the line are told apart by silence
    // Code 83 is 03 with the high bit set, which marks an exception reply; 02 is the exception
    // code.
    Line.WriteMaster(WithCRC(FromHex("01 83 02")));
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Command data = 02 ")));
    // Each frame is also reported as received.
    QCOMPARE(LogTexts(Form), QStringList({"[<--------] RECV: 11 0F 00 13 00 0A 02 CD 01 BF 0B ",
                                          "Inspecting captured frame:", "Server address = 17",
                                          "Command code = $0F (Write Multiple Coils)",
                                          "Command data = 00 13 00 0A 02 CD 01 ",
                                          "Query to server 17: Write Multiple Coils, start 19, count 10, values 1 0 1 1 0 0 1 1 1 0",
                                          "", "[<--------] RECV: 01 83 02 C0 F1 ", "Inspecting captured frame:",
                                          "Server address = 1", "Command code = $83 (Uknown command)",
                                          "Command data = 02 ", "Reply from server 1: Read Holding Registers, exception 2", ""}));
  }

  // A reply that follows its query at once is still a frame of its own when frames complete
  // early (the setting new settings files get).
  void MonitorDecodesAQueryAndItsReplyBackToBack() {
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()),
                         QStringLiteral("ConnectionMode=2\nEarlyFrameCompletion=1\n"));
    TForm Form;
    Form.ClearTransactionLog();
    Bytes Traffic = WithCRC(FromHex("01 03 00 00 00 02"));
    const Bytes Reply = WithCRC(FromHex("01 03 04 00 0A FF F6"));
    Traffic.insert(Traffic.end(), Reply.begin(), Reply.end());
    // Query and reply go out in one write, so there is no silence between them to tell the frames
    // apart.
    Line.WriteMaster(Traffic);
    // The reply carries no start address: "from 0" has to come from the query before it. Registers
    // show unsigned, so FF F6 is 65526 and not -10.
    const QString Answer = QStringLiteral("Reply from server 1: Read Holding Registers, 2 values from 0: 10 65526");
    QVERIFY2(WaitForLogLine(Form, Answer), qPrintable(LogTexts(Form).join(QLatin1Char('\n'))));
    const QStringList Log = LogTexts(Form);
    QVERIFY(Log.indexOf(QStringLiteral("Query to server 1: Read Holding Registers, start 0, count 2")) < Log.indexOf(Answer));
    // indexOf gives -1 for a missing line, which would pass the order check above; this one makes
    // sure that the query was logged.
    QVERIFY(Log.indexOf(QStringLiteral("Query to server 1: Read Holding Registers, start 0, count 2")) >= 0);
  }

  // Every request logged with INIT gets exactly one DONE or FAIL line, whatever happens to the
  // ones still queued.
  void EveryRequestGetsOneOutcome_data() {
    QTest::addColumn<bool>("LoseTheLine");
    QTest::addColumn<QString>("Reason");
    QTest::newRow("discarded") << false << QStringLiteral("FAIL: Request discarded");
    QTest::newRow("line lost") << true << QStringLiteral("FAIL: Connection lost");
  }
  void EveryRequestGetsOneOutcome() {
    QFETCH(bool, LoseTheLine);
    QFETCH(QString, Reason);
    TDemoFolder Folder;
    TPtyPair Line;
    // Unanswered: the first request stays on the line while the others wait in the queue.
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()),
                         LoseTheLine ? QStringLiteral("ReceiveTimeout=30000\n") : QStringLiteral("ReceiveTimeout=300\n"));
    // The two timeouts serve the two rows. With 30 s, the first request cannot time out before the
    // line is lost; with 300 ms, it ends soon after the others are discarded.
    TForm Form;
    Form.ClearTransactionLog();
    // One request goes out and three wait behind it.
    for (int I = 0; I < 4; ++I) Form.ReadCoilsButton->click();
    QStringList IDs;
    for (const QString& Text : LogTexts(Form))
      if (Text.contains(QStringLiteral("] INIT: "))) IDs << Text.left(11);
    QCOMPARE(IDs.size(), 4);
    // The first request is on the line.
    QCOMPARE(Line.ReadMaster(8).size(), 8u);
    if (LoseTheLine)
      Line.CloseMaster();
    else
      Form.ToolsDiscardPendingTransactionsItemClick();
    // Counts DONE lines and FAIL lines with the expected reason. A first request that times out
    // logs DONE and then a FAIL with another reason; only the DONE counts, so the result is still
    // 1.
    const auto Outcomes = [&](const QString& ID) {
      int Count = 0;
      for (const QString& Text : LogTexts(Form))
        if (Text.startsWith(ID + QStringLiteral(" DONE: ")) || Text == ID + QLatin1Char(' ') + Reason) ++Count;
      return Count;
    };
    // Waits for at least one outcome per request; the loop below then rejects a second one.
    QVERIFY2(QTest::qWaitFor([&] { return std::all_of(IDs.begin(), IDs.end(), [&](const QString& ID) { return Outcomes(ID) > 0; }); },
                             GuiBoundMs),
             qPrintable(LogTexts(Form).join(QLatin1Char('\n'))));
    for (const QString& ID : IDs) QCOMPARE(Outcomes(ID), 1);
    // The queued ones say why.
    for (const QString& ID : IDs.mid(1)) QVERIFY(LogTexts(Form).contains(ID + QLatin1Char(' ') + Reason));
  }

  void ServerModeAnswersFromTheItemMap() {
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()), QStringLiteral("ConnectionMode=1\n"));
    std::vector<std::unique_ptr<TServerItem>> Items;
    // Three items for three cases: a writeable register limited to 0..100, a read-only register
    // next to it, and a read-only coil.
    Items.push_back(NewServerItem(3, ikHoldingRegister, 50, 0, 100, true));
    Items.push_back(NewServerItem(4, ikHoldingRegister, 1234, 0, 65535, false));
    Items.push_back(NewServerItem(0, ikCoil, 1, 0, 0, false));
    WriteItems(Folder, Items);
    TForm Form;
    Form.Timer1Timer();
    QCOMPARE(Form.PanelText(4), QStringLiteral("Servicing Modbus requests..."));
    QCOMPARE(Form.PanelText(1), QStringLiteral("Local Modbus Address: 1"));
    Form.ClearTransactionLog();

    // The read runs on a thread so that Await can serve the window's events meanwhile. ReplySize
    // must be the exact frame length: 5 for an exception, 8 for an echoed write, and 9 for two
    // registers (3 bytes of header, 4 of data, 2 of CRC).
    const auto Exchange = [&](const Bytes& Query, size_t ReplySize) {
      auto Reply = std::async(std::launch::async, [&Line, ReplySize] { return Line.ReadMaster(ReplySize, std::chrono::seconds(8)); });
      Line.WriteMaster(WithCRC(Query));
      return Q(Await(Reply));
    };
    // 00 32 is 50 and 04 D2 is 1234: one read spans two separate items.
    QCOMPARE(Exchange(FromHex("01 03 00 03 00 02"), 9), Q(WithCRC(FromHex("01 03 04 00 32 04 D2"))));
    // 01 F4 is 500, above the item's limit of 100: exception 3, illegal data value.
    QCOMPARE(Exchange(FromHex("01 06 00 03 01 F4"), 5), Q(WithCRC(FromHex("01 86 03"))));
    // A write to a read-only coil gets exception 2, the same as an address without an item.
    QCOMPARE(Exchange(FromHex("01 05 00 00 00 00"), 5), Q(WithCRC(FromHex("01 85 02"))));
    QCOMPARE(Exchange(FromHex("01 03 00 05 00 01"), 5), Q(WithCRC(FromHex("01 83 02"))));
    // 00 63 is 99, within the limits, so the reply repeats the query.
    QCOMPARE(Exchange(FromHex("01 06 00 03 00 63"), 8), Q(WithCRC(FromHex("01 06 00 03 00 63"))));
    // Just the three refused requests leave an error line, in the order they were sent.
    QCOMPARE(LogTexts(Form).filter(QStringLiteral("Error]")),
             QStringList({"[Write Request Error] Illegal value (500) for holding register at local server address 3.",
                          "[Write Request Error] No writeable coil found at local server address 0.",
                          "[Read Request Error] No holding register found at local server address 5."}));
    // The remote write shows in the list at once (coils first, then holding registers 3 and 4).
    QCOMPARE(Form.ServerItemsListView->topLevelItem(1)->text(2), QStringLiteral("99"));
    QCOMPARE(Form.FindServerItem(3, ikHoldingRegister)->Value, uint16_t(99));
  }

  void FatalThreadErrorClosesTheConnection() {
    TDemoFolder Folder;
    TPtyPair Line;
    const QString Port = QString::fromStdString(Line.SlavePath());
    Folder.WriteSettings(Port);
    TForm Form;
    Line.CloseMaster();  // the far end hangs up: the next write fails in the worker
    Form.ClearTransactionLog();
    Form.ReadCoilsButton->click();
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Disconnected.")));
    // Without the marker line LinesFrom returns an empty list, and the size check below fails.
    const QStringList Log = LinesFrom(LogTexts(Form), QStringLiteral("*** FATAL THREAD EXCEPTION ***"));
    // The marker and the two closing lines make three, so at least one line of detail must stand
    // between them.
    QVERIFY(Log.size() >= 4);
    QCOMPARE(Log.mid(Log.size() - 2),
             QStringList({QStringLiteral("Disconnecting from \"%1\"...").arg(Port), QStringLiteral("Disconnected.")}));
    QCOMPARE(Form.PanelText(3), QStringLiteral("Not connected"));
  }

  void ClosingTheOpenWindowLogsNoDisconnection() {
    TDemoFolder Folder;
    TPtyPair Line;
    // The extra text is appended after the connection's keys, so it can open a section of its own.
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()), QStringLiteral("[General]\nLogTransactionsToFile=1\n"));
    {
      TForm Form;
      QVERIFY(Form.ModbusConnection1->GetActive());
    }
    // Read only after the inner block has destroyed the form, so that anything logged while
    // closing would be in the file.
    const QByteArray File = Folder.Read("TransactionLog.txt");
    // Read returns an empty array for a missing file, which would satisfy the next check; this
    // line proves that a log was written.
    QVERIFY(File.contains("Connected to"));
    // The shortened word matches both "Disconnecting from" and "Disconnected."
    QVERIFY(!File.contains("Disconnect"));
  }
};

QUILLON_DEMO_TEST_MAIN(LineTest)
#include "line_test.moc"
