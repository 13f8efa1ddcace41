// The client console and the local server's item map: the lists and their rebuild rules, the
// in-place register edit, every request button against a scripted far end, the item file, the
// map's commands, the item editor and the server options prompt.
#include <QAction>
#include <QCheckBox>
#include <QFocusEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <fstream>

#include "server_item.h"
#include "ServerItemEditor.h"
#include "demo_test_support.h"
#include "quillon/editor/ModbusConnectionEditor.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::items;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;

// Delivers a focus-out event straight to the widget, so its leave handler has run by the time this
// returns. The field need not be shown or hold the focus, and the event can live on the stack
// because sendEvent does not take ownership.
void Leave(QWidget* Edit) {
  QFocusEvent Out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(Edit, &Out);
}

// Reads top-level items only, in display order, so a comparison also checks the sorting.
QStringList Column(const QTreeWidget* List, int Col) {
  QStringList Texts;
  for (int I = 0; I < List->topLevelItemCount(); ++I) Texts << List->topLevelItem(I)->text(Col);
  return Texts;
}

// Joins the cells of each row with '|', so that a whole row compares as one string, such as
// "Register 10|77".
QStringList Rows(const QTreeWidget* List) {
  QStringList Texts;
  for (int I = 0; I < List->topLevelItemCount(); ++I) {
    QStringList Cells;
    for (int C = 0; C < List->columnCount(); ++C) Cells << List->topLevelItem(I)->text(C);
    Texts << Cells.join(QLatin1Char('|'));
  }
  return Texts;
}

// Answers every question box with Yes or No.
struct TQuestionAnswer {
  // The box is answered by a real click on the standard button. A box without that button would
  // give a null pointer here, so use this only for questions that offer the chosen answer.
  explicit TQuestionAnswer(QMessageBox::StandardButton Button)
      : Script([Button](QMessageBox& Box) {
          Texts << Box.text();
          Box.button(Button)->click();
        }) {}
  // Shared by all instances and never cleared here, so it keeps growing from test to test. Compare
  // its last entry or the change in its size, not the whole list.
  static inline QStringList Texts;
  TOnShow<QMessageBox> Script;
};

// An item editor that fills the record as the user would have.
std::function<bool(TServerItem&, bool)> Typing(uint16_t Addr, uint16_t Value, uint16_t Min, uint16_t Max, bool Writeable) {
  // The values are captured by copy, so the returned function stays usable after this call.
  // Returning true stands for OK; an editor that returns false has been cancelled.
  return [=](TServerItem& Item, bool IsNew) {
    // Only a new item takes the address; an existing one keeps its own.
    if (IsNew) Item.Addr = Addr;
    Item.Value = Value;
    Item.MinValue = Min;
    Item.MaxValue = Max;
    Item.Writeable = Writeable;
    return true;
  };
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows for
// its namesake. Tests that build the main form declare TDemoFolder before it: the folder is in
// place when the form is constructed and outlives it.
class ConsoleTest : public QObject {
  Q_OBJECT

 private slots:
  void ListsAtStartUp() {
    TDemoFolder Folder;
    TForm Form;
    QCOMPARE(Column(Form.DiscreteListView, 0), QStringList({"Coil 0"}));
    QCOMPARE(Form.DiscreteListView->topLevelItem(0)->checkState(0), Qt::Unchecked);
    QVERIFY(Form.WriteSingleCoilButton->isEnabled());
    QCOMPARE(Form.RegisterListView->headerItem()->text(0), QStringLiteral("Address"));
    QCOMPARE(Form.RegisterListView->headerItem()->text(1), QStringLiteral("Value"));
    QCOMPARE(Rows(Form.RegisterListView), QStringList({"Register 0|0"}));
    QVERIFY(Form.WriteSingleRegisterButton->isEnabled());
    QCOMPARE(Form.ReadCoilsButton->toolTip(),
             QStringLiteral("Asynchronously initiates a transaction based on Modbus command \"Read Coils (code $01)\".\n"
                            "This command is used to read the status of a contiguous block of coils in a remote server."));
    QCOMPARE(Form.ReadCoilsButton->toolTipDuration(), 20000);
  }

  // Ticks belong to the row position, not to the coil address: the tick set on "Coil 0" is still
  // on the first row when that row has become "Coil 8".
  void CoilListRebuildKeepsTicks() {
    TDemoFolder Folder;
    TForm Form;
    Form.DiscreteListView->topLevelItem(0)->setCheckState(0, Qt::Checked);
    Form.WriteBitCountEdit->setText(QStringLiteral("3"));
    Leave(Form.WriteBitCountEdit);
    QCOMPARE(Column(Form.DiscreteListView, 0), QStringList({"Coil 0", "Coil 1", "Coil 2"}));
    QCOMPARE(Form.DiscreteListView->topLevelItem(2)->checkState(0), Qt::Unchecked);
    // Writing a single coil is offered only while the list holds exactly one row; with three it is
    // disabled, and it comes back when the count returns to 1.
    QVERIFY(!Form.WriteSingleCoilButton->isEnabled());
    Form.WriteBitCountEdit->setText(QStringLiteral("1"));
    Form.WriteStartBitEdit->setText(QStringLiteral("8"));
    // Leaving one field rebuilds from both. The count was set to 1 without a focus change of its
    // own, and it is picked up here together with the new start.
    Leave(Form.WriteStartBitEdit);
    QCOMPARE(Column(Form.DiscreteListView, 0), QStringList({"Coil 8"}));
    QCOMPARE(Form.DiscreteListView->topLevelItem(0)->checkState(0), Qt::Checked);
    QVERIFY(Form.WriteSingleCoilButton->isEnabled());
    // Numbers are not capped.
    Form.WriteStartBitEdit->setText(QStringLiteral("65535"));
    Form.WriteBitCountEdit->setText(QStringLiteral("2"));
    Leave(Form.WriteBitCountEdit);
    // Each field is within its own range, and their sum is not checked when the list is rebuilt:
    // start 65535 with count 2 gives a second row labelled 65536.
    QCOMPARE(Column(Form.DiscreteListView, 0), QStringList({"Coil 65535", "Coil 65536"}));
  }

  // Hexadecimal fields (the mask write above sends its masks typed in hex): the list takes them
  // as the numbers they stand for.
  void HexFieldsAreAccepted() {
    TDemoFolder Folder;
    TForm Form;
    Form.WriteStartRegEdit->setText(QStringLiteral("$0A"));
    Form.WriteRegCountEdit->setText(QStringLiteral("0x2"));
    // $0A is 10 and 0x2 is 2, which gives registers 10 and 11. Only the count field is left, yet
    // the start is read again as well.
    Leave(Form.WriteRegCountEdit);
    QCOMPARE(Rows(Form.RegisterListView), QStringList({"Register 10|0", "Register 11|0"}));
  }

  void RegisterListRebuildKeepsValues() {
    TDemoFolder Folder;
    TForm Form;
    // Calls the edit handler directly, without opening the in-place editor. The 77 is entered for
    // register 0 and must then show up on the first row as register 10.
    Form.RegisterListViewEdited(Form.RegisterListView->topLevelItem(0), QStringLiteral("77"));
    Form.WriteStartRegEdit->setText(QStringLiteral("10"));
    Form.WriteRegCountEdit->setText(QStringLiteral("3"));
    Leave(Form.WriteRegCountEdit);
    QCOMPARE(Rows(Form.RegisterListView), QStringList({"Register 10|77", "Register 11|0", "Register 12|0"}));
    QVERIFY(!Form.WriteSingleRegisterButton->isEnabled());
  }

  // Column "Edit" holds the object name by which the test finds the field. The numeric rows sit
  // just outside the limits: 1977 and 0 around 1..1976, 124 above 123, 65536 and -1 around
  // 0..65535. $7B9 is 1977 again, so hexadecimal input passes through the same range check.
  void RefusedWriteEditsLeaveTheListAlone_data() {
    QTest::addColumn<QString>("Edit");
    QTest::addColumn<QString>("Text");
    QTest::addColumn<QString>("Message");
    QTest::newRow("coil count 1977") << "WriteBitCountEdit" << "1977" << "Value must be between 1 and 1976";
    QTest::newRow("coil count 0") << "WriteBitCountEdit" << "0" << "Value must be between 1 and 1976";
    QTest::newRow("coil start abc") << "WriteStartBitEdit" << "abc" << "'abc' is not a valid integer value";
    QTest::newRow("coil start 65536") << "WriteStartBitEdit" << "65536" << "Value must be between 0 and 65535";
    QTest::newRow("register count 124") << "WriteRegCountEdit" << "124" << "Value must be between 1 and 123";
    QTest::newRow("register start -1") << "WriteStartRegEdit" << "-1" << "Value must be between 0 and 65535";
    QTest::newRow("hex coil count $7B9") << "WriteBitCountEdit" << "$7B9" << "Value must be between 1 and 1976";
    QTest::newRow("hex bad digit") << "WriteStartRegEdit" << "0x1G" << "'0x1G' is not a valid integer value";
  }
  void RefusedWriteEditsLeaveTheListAlone() {
    QFETCH(QString, Edit);
    QFETCH(QString, Text);
    QFETCH(QString, Message);
    TDemoFolder Folder;
    TForm Form;
    TMessageBoxCatcher Boxes;
    auto* Box = Form.findChild<QLineEdit*>(Edit);
    Form.show();
    // The bit fields are on the discrete page and the register fields on the other. The page of
    // the tested field is brought to the front, because the test goes on to check where the focus
    // is.
    Form.PageControl1->setCurrentWidget(Edit.contains(QStringLiteral("Bit")) ? Form.DiscreteAccessTabSheet : Form.RegisterAccessTabSheet);
    Box->setText(Text);
    Leave(Box);
    QCOMPARE(Boxes.Texts, QStringList({Message}));
    // A refusal gives the focus back and keeps the rejected text, so that the user can correct it.
    // Neither list is rebuilt, hence one row in each.
    QCOMPARE(Form.focusWidget(), Box);
    QCOMPARE(Box->text(), Text);
    QCOMPARE(Form.DiscreteListView->topLevelItemCount(), 1);
    QCOMPARE(Form.RegisterListView->topLevelItemCount(), 1);
  }

  // In-place values are not refused for their range but reduced to 16 bits: -1 becomes 65535, and
  // 70000 - 65536 = 4464. Text that is no number leaves the stored 5 alone and reports an error. A
  // null Error means that no box is expected.
  void InPlaceRegisterEdit_data() {
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<QString>("Stored");
    QTest::addColumn<QString>("Error");
    QTest::newRow("-1") << "-1" << "65535" << QString();
    QTest::newRow("70000") << "70000" << "4464" << QString();
    QTest::newRow("blanks") << " 12 " << "12" << QString();
    QTest::newRow("hex") << "$FF" << "255" << QString();
    QTest::newRow("0x") << "0x10" << "16" << QString();
    QTest::newRow("x") << "x" << "5" << "You've entered an invalid value for 'Register 3'";
  }
  void InPlaceRegisterEdit() {
    QFETCH(QString, Typed);
    QFETCH(QString, Stored);
    QFETCH(QString, Error);
    TDemoFolder Folder;
    TForm Form;
    TMessageBoxCatcher Boxes;
    Form.WriteStartRegEdit->setText(QStringLiteral("3"));
    Leave(Form.WriteStartRegEdit);
    // Fetched only after the list was rebuilt for start 3, so that it is the row labelled
    // "Register 3".
    QTreeWidgetItem* Row = Form.RegisterListView->topLevelItem(0);
    // Gives the row a known value: the editor must open with it, and the invalid entry must fall
    // back to it.
    Form.RegisterListViewEdited(Row, QStringLiteral("5"));
    Form.show();
    Form.PageControl1->setCurrentWidget(Form.RegisterAccessTabSheet);
    Form.RegisterListView->setCurrentItem(Row);
    // Enter on the selected row opens the editor on the value.
    QTest::keyClick(Form.RegisterListView, Qt::Key_Return);
    // Item views create their editors as children of the viewport, so it is looked up there, and
    // polled for in case it does not appear at once.
    QLineEdit* Editor = nullptr;
    QTRY_VERIFY((Editor = Form.RegisterListView->viewport()->findChild<QLineEdit*>()) != nullptr);
    QCOMPARE(Editor->text(), QStringLiteral("5"));
    Editor->setText(Typed);
    // Return commits the text and closes the editor. The view deletes it later from the event
    // loop, so Editor must not be used after this line.
    QTest::keyClick(Editor, Qt::Key_Return);
    // The edit ends when its editor goes.
    QTRY_VERIFY(Form.RegisterListView->viewport()->findChild<QLineEdit*>() == nullptr);
    QCOMPARE(Row->text(1), Stored);
    QCOMPARE(Boxes.Texts, Error.isNull() ? QStringList() : QStringList({Error}));
    QCOMPARE(Row->text(0), QStringLiteral("Register 3"));
  }

  // One form and one line serve all the cases, and the field contents, ticks and register values
  // carry over from case to case. The order of the table therefore matters: "write multiple coils"
  // relies on the tick from "write single coil", and the read/write case has an empty setup
  // because it reuses registers 5 and 6 from the case before it.
  void EveryRequestButtonAgainstAScriptedServer() {
    TDemoFolder Folder;
    TPtyPair Line;
    // The port name has to be in the settings before the form is constructed.
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()));
    TForm Form;
    struct TCase {
      const char* Name;
      // Changes only what differs from the state that the previous case left behind.
      std::function<void()> Setup;
      QPushButton* Button;
      // Its length plus the two CRC bytes is also the number of bytes that the scripted peer waits
      // for.
      const char* Query;  // without its CRC
      const char* Reply;
      QStringList Lines;  // after the PASS line
    };
    // Reply bits are read lowest first: data byte 05 is binary 101, so coils 10 and 12 are on and
    // 11 is off. Likewise 6D is 0110 1101, which sets status bits 0, 2, 3, 5 and 6. Register
    // values travel high byte first, so 00 2A is 42.
    const std::vector<TCase> Cases = {
        {"read coils", [&] { Form.ReadStartBitEdit->setText("10"); Form.ReadBitCountEdit->setText("3"); },
         Form.ReadCoilsButton, "01 01 00 0A 00 03", "01 01 01 05",
         {"3 coils were processed.", "Coil 10 is ON.", "Coil 11 is OFF.", "Coil 12 is ON."}},
        {"read discrete inputs", [&] { Form.ReadStartBitEdit->setText("0"); Form.ReadBitCountEdit->setText("1"); },
         Form.ReadDiscreteInputsButton, "01 02 00 00 00 01", "01 02 01 00",
         {"1 discrete input was processed.", "Discrete input 0 is OFF."}},
        {"write single coil", [&] { Form.DiscreteListView->topLevelItem(0)->setCheckState(0, Qt::Checked); },
         Form.WriteSingleCoilButton, "01 05 00 00 FF 00", "01 05 00 00 FF 00", {"1 coil was processed.", "Coil 0 is ON."}},
        {"write multiple coils",
         [&] {
           Form.WriteBitCountEdit->setText("3");
           // Setting the text alone does not rebuild the list, and the third row must exist before
           // it can be ticked below.
           Form.RebuildCoilList();
           // With row 0 still ticked, bits 0 and 2 are set, 1 + 4 = 5, which is the data byte 05
           // in the query.
           Form.DiscreteListView->topLevelItem(2)->setCheckState(0, Qt::Checked);
         },
         Form.WriteMultipleCoilsButton, "01 0F 00 00 00 03 01 05", "01 0F 00 00 00 03",
         {"3 coils were processed.", "Coil 0 is ON.", "Coil 1 is OFF.", "Coil 2 is ON."}},
        {"read input registers", [&] { Form.ReadRegCountEdit->setText("1"); }, Form.ReadInputRegistersButton,
         "01 04 00 00 00 01", "01 04 02 00 2A", {"1 input register was processed.", "Value of input register 0 is 42"}},
        {"write single register",
         [&] { Form.RegisterListViewEdited(Form.RegisterListView->topLevelItem(0), "-1"); },
         Form.WriteSingleRegisterButton, "01 06 00 00 FF FF", "01 06 00 00 FF FF",
         {"1 holding register was processed.", "Value of holding register 0 is 65535"}},
        {"write multiple registers",
         [&] {
           Form.WriteStartRegEdit->setText("5");
           Form.WriteRegCountEdit->setText("2");
           // The second row has to exist before its value can be set. These fields and values also
           // feed the read/write case that follows.
           Form.RebuildRegisterList();
           Form.RegisterListViewEdited(Form.RegisterListView->topLevelItem(0), "1");
           Form.RegisterListViewEdited(Form.RegisterListView->topLevelItem(1), "2");
         },
         Form.WriteMultipleRegistersButton, "01 10 00 05 00 02 04 00 01 00 02", "01 10 00 05 00 02",
         {"2 holding registers were processed.", "Value of holding register 5 is 1", "Value of holding register 6 is 2"}},
        {"read/write multiple registers", [] {}, Form.ReadWriteMultipleRegistersButton,
         "01 17 00 00 00 01 00 05 00 02 04 00 01 00 02", "01 17 02 00 09",
         {"WRITE OPERATION:", "2 holding registers were processed.", "Value of holding register 5 is 1",
          "Value of holding register 6 is 2", "READ OPERATION:", "1 holding register was processed.",
          "Value of holding register 0 is 9"}},
        {"mask write",
         [&] { Form.MaskWriteRegAddrEdit->setText("4"); Form.AndMaskEdit->setText("$F2"); Form.OrMaskEdit->setText("0x25"); },
         Form.MaskWriteSingleRegisterButton, "01 16 00 04 00 F2 00 25", "01 16 00 04 00 F2 00 25",
         {"1 holding register was processed.", "Register: 4 | AND mask: 242 | OR mask: 37"}},
        {"diagnostics", [&] { Form.DiagnosticActionRadioGroup->SetItemIndex(daReturnBusMessageCount); },
         Form.DiagnosticsButton, "01 08 00 0B 00 00", "01 08 00 0B 00 07",
         {"\"Return Bus Message Count\" action returned the value 7."}},
        {"exception status", [] {}, Form.ReadExceptionStatusButton, "01 07", "01 07 6D",
         {"8 exception status bits were processed.", "Exception status bit 0 is ON.", "Exception status bit 1 is OFF.",
          "Exception status bit 2 is ON.", "Exception status bit 3 is ON.", "Exception status bit 4 is OFF.",
          "Exception status bit 5 is ON.", "Exception status bit 6 is ON.", "Exception status bit 7 is OFF."}},
        {"server id", [] {}, Form.ReportServerIDButton, "01 11", "01 11 03 0A FF 41",
         {"Size of server identification info is 3 bytes.", "0A FF 41 "}},
    };
    for (const TCase& Case : Cases) {
      Case.Setup();
      Form.ClearTransactionLog();
      // The peer must be listening before the click sends the query. For "read coils" it waits for
      // 6 + 2 = 8 bytes and then sends the reply.
      auto Peer = AnswerOnce(Line, WithCRC(FromHex(Case.Query)).size(), WithCRC(FromHex(Case.Reply)));
      Case.Button->click();
      QCOMPARE(Q(Await(Peer)), Q(WithCRC(FromHex(Case.Query))));
      // The default of value(0) is an empty string, so a missing INIT line fails the check below
      // instead of reading past the end of the list.
      const QString Init = LogTexts(Form).value(0);
      const QString ID = Init.left(11);
      QVERIFY2(Init.contains(QStringLiteral("] INIT: ")), Case.Name);
      // The identifier takes 11 characters with its closing bracket and " INIT: " another 7, so
      // the description of the request starts at 18. The DONE line must repeat it after the same
      // identifier.
      const QString Display = Init.mid(18);
      // The reply is handled asynchronously. The last expected line is awaited first, so that the
      // comparison below sees the complete log.
      QVERIFY2(WaitForLogLine(Form, Case.Lines.last()), Case.Name);
      const QStringList Expected = QStringList({Init, "[-------->] SEND: " + Q(WithCRC(FromHex(Case.Query))) + " ",
                                                "[<--------] RECV: " + Q(WithCRC(FromHex(Case.Reply))) + " ",
                                                ID + " DONE: " + Display, ID + " PASS: Normal response"}) +
                                   Case.Lines;
      // Compares the whole log, so an extra, missing or misplaced line fails as well.
      QCOMPARE(LogTexts(Form), Expected);
    }
  }

  void ExceptionReplyBroadcastAndValidation() {
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()));
    TForm Form;
    TMessageBoxCatcher Boxes;

    Form.ClearTransactionLog();
    // The query is 8 bytes with its CRC. In the reply, 83 is function code 03 with the high bit
    // set, which marks an exception, and 02 is the exception code.
    auto Peer = AnswerOnce(Line, 8, WithCRC(FromHex("01 83 02")));
    Form.ReadHoldingRegistersButton->click();
    Await(Peer);
    const QString ID = LogTexts(Form).front().left(11);
    QVERIFY(WaitForLogLine(Form, ID + " PASS: Modbus exception response"));
    QCOMPARE(LogTexts(Form).last(),
             "Modbus exception type: " + QString::fromStdString(Form.ModbusClient1->ExceptionCodeToStr(2)));

    // A broadcast: INIT and the notice, the frame to address 0, never a DONE line.
    Form.ClearTransactionLog();
    Form.DiscreteBroadcastCheckBox->setChecked(true);
    Form.WriteSingleCoilButton->click();
    // Read without waiting: both lines must already be in the log when the click returns.
    const QStringList Log = LogTexts(Form);
    QCOMPARE(Log.size(), 2);
    QVERIFY(Log.at(0).endsWith("] INIT: Write Single Coil (code $05)"));
    QCOMPARE(Log.at(1), QStringLiteral("Broadcasting mode: No reply is expected to be returned from a remote server(s)."));
    // Address 00 is the broadcast address. Coil 0 is unticked in this fresh form, so the value
    // sent is 00 00 and not FF 00.
    QCOMPARE(Q(Line.ReadMaster(8)), Q(WithCRC(FromHex("00 05 00 00 00 00"))));
    // A request after it completes; by then the broadcast would have logged its DONE.
    auto Next = AnswerOnce(Line, 8, WithCRC(FromHex("01 04 02 00 01")));
    Form.ReadInputRegistersButton->click();
    Await(Next);
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Value of input register 0 is 1")));
    // The log was not cleared after the broadcast, so this count covers both requests, and the
    // single DONE belongs to the read.
    QCOMPARE(LogTexts(Form).filter(QStringLiteral("DONE")).size(), 1);

    // Validation refusals: no request, no INIT line.
    const struct {
      QLineEdit* Edit;
      const char* Text;
      QPushButton* Button;
      const char* Message;
    } Refusals[] = {
        {Form.ReadBitCountEdit, "2009", Form.ReadCoilsButton, "Value must be between 1 and 2008"},
        {Form.ReadRegCountEdit, "126", Form.ReadHoldingRegistersButton, "Value must be between 1 and 125"},
        {Form.ReadRegCountEdit, "abc", Form.ReadInputRegistersButton, "'abc' is not a valid integer value"},
        {Form.AndMaskEdit, "65536", Form.MaskWriteSingleRegisterButton, "Value must be between 0 and 65535"},
    };
    for (const auto& R : Refusals) {
      // The valid text is put back at the end of each round. ReadRegCountEdit is used by two rows,
      // and a leftover bad value could affect the next refusal.
      const QString Old = R.Edit->text();
      Form.ClearTransactionLog();
      Boxes.Texts.clear();
      R.Edit->setText(QString::fromLatin1(R.Text));
      R.Button->click();
      QCOMPARE(Boxes.Texts, QStringList({QString::fromLatin1(R.Message)}));
      QCOMPARE(LogTexts(Form), QStringList());
      // As with the write fields, the refused text stays in place for correction.
      QCOMPARE(R.Edit->text(), QString::fromLatin1(R.Text));
      R.Edit->setText(Old);
    }
    // A library refusal (a block past 65535) is shown, with no INIT line.
    Form.ReadStartBitEdit->setText("65535");
    Form.ReadBitCountEdit->setText("2");
    Boxes.Texts.clear();
    Form.ReadCoilsButton->click();
    QCOMPARE(Boxes.Texts.size(), 1);
    QCOMPARE(LogTexts(Form), QStringList());
  }

  void ItemFileLoadsWholeRecordsAndSkipsUnknownKinds() {
    TDemoFolder Folder;
    QByteArray File;
    // Appends one encoded record of 10 bytes. The records are joined without header or separator,
    // so the file is read by position alone.
    const auto Add = [&File](const TServerItem& Item) {
      const auto R = EncodeServerItem(Item);
      File.append(reinterpret_cast<const char*>(R.data()), R.size());
    };
    Add(*NewServerItem(9, ikInputRegister, 300, 0, 1000, false));
    Add(*NewServerItem(2, static_cast<TItemKind>(7), 1, 0, 0, true));  // never written by the program
    Add(*NewServerItem(4, ikCoil, 1, 0, 0, true));
    // Half a record after three whole ones. It must not cost the user the records before it.
    File.append("\x01\x02\x03\x04\x05", 5);
    Folder.Write("ServerItems.dat", File);
    TForm Form;
    QCOMPARE(Rows(Form.ServerItemsListView),
             QStringList({"4|Coil|On|N/A|N/A|Read/Write", "9|Input Register|300|0|1000|Read-Only"}));
    // An item is found by address and kind together; the same address with another kind is a
    // different item.
    QVERIFY(Form.FindServerItem(4, ikCoil));
    QVERIFY(!Form.FindServerItem(4, ikDiscreteInput));
    // What was left out is told in the log, not dropped without a word.
    const QString Path = Folder.Path("ServerItems.dat");
    const QStringList Notes = LogTexts(Form).filter(QStringLiteral("[Item Map]"));
    QCOMPARE(Notes, QStringList({QStringLiteral("[Item Map] The last 5 bytes of \"%1\" are no whole record; they were ignored.").arg(Path),
                                 QStringLiteral("[Item Map] 1 records of an unknown kind in \"%1\" were ignored.").arg(Path)}));
  }

  void TwentyFiveByteFileHoldsTwoItems() {
    TDemoFolder Folder;
    QByteArray File;
    // The records are written in the opposite order to the one listed: at equal addresses the kind
    // decides, and a discrete input comes before a holding register. The input is also shown as
    // Read-Only although its flag is set, because that kind cannot be written by a client.
    for (const auto& Item : {NewServerItem(1, ikHoldingRegister, 5, 0, 9, true), NewServerItem(1, ikDiscreteInput, 0, 0, 0, true)}) {
      const auto R = EncodeServerItem(*Item);
      File.append(reinterpret_cast<const char*>(R.data()), R.size());
    }
    // The explicit length is needed, since the text starts with a zero byte and would otherwise
    // count as empty. 2 * 10 + 5 = 25 bytes: two items and an ignored tail.
    File.append("\0\0\0\0\0", 5);
    QCOMPARE(File.size(), 25);
    Folder.Write("ServerItems.dat", File);
    TForm Form;
    QCOMPARE(Rows(Form.ServerItemsListView),
             QStringList({"1|Discrete Input|Off|N/A|N/A|Read-Only", "1|Holding Register|5|0|9|Read/Write"}));
  }

  void AddingSortsAndOverwritesTheSameAddressAndKind() {
    TDemoFolder Folder;
    TForm Form;
    // ItemEditor takes the place of the modal dialog and stays in force until it is replaced.
    Form.ItemEditor = Typing(3, 40, 0, 100, true);
    Form.AddHoldingRegisterItem->trigger();
    Form.ItemEditor = Typing(3, 1, 0, 0, false);
    Form.AddCoilItem->trigger();
    // The same address and kind: replaced, with its limits, only when the user confirms it.
    Form.ItemEditor = Typing(3, 7, 5, 9, false);
    // The refusal comes first: the old upper limit of 100 must survive it. Only the second round
    // replaces the item with value 7 and limits 5..9.
    for (const auto Answer : {QMessageBox::No, QMessageBox::Yes}) {
      TQuestionAnswer Reply(Answer);
      Form.AddHoldingRegisterItem->trigger();
      QCOMPARE(TQuestionAnswer::Texts.last(), QStringLiteral("The item map already has a holding register at address 3. Replace it?"));
      if (Answer == QMessageBox::No) QCOMPARE(Form.FindServerItem(3, ikHoldingRegister)->MaxValue, uint16_t(100));
    }
    QCOMPARE(Rows(Form.ServerItemsListView),
             QStringList({"3|Coil|On|N/A|N/A|Read-Only", "3|Holding Register|7|5|9|Read-Only"}));
    // The file holds the list's order.
    const QByteArray Saved = Folder.Read("ServerItems.dat");
    // Ten bytes per record: the address with its low byte first, the kind, then value, minimum and
    // maximum in two bytes each, and the writeable flag. The second record reads address 3, kind
    // 2, value 7, limits 5 and 9, not writeable. Existing item files depend on this layout.
    QCOMPARE(Q(Bytes(Saved.begin(), Saved.end())),
             QStringLiteral("03 00 00 01 00 00 00 00 00 00 03 00 02 07 00 05 00 09 00 00"));
    // Cancelling the editor adds nothing.
    Form.ItemEditor = [](TServerItem&, bool) { return false; };
    Form.AddInputRegisterItem->trigger();
    QCOMPARE(Form.ServerItemsListView->topLevelItemCount(), 2);
  }

  void EditAndRemoveWorkOnTheSelectedRow() {
    TDemoFolder Folder;
    TForm Form;
    Form.ItemEditor = Typing(1, 1, 0, 0, true);
    Form.AddCoilItem->trigger();
    Form.ItemEditor = Typing(2, 10, 0, 50, true);
    Form.AddHoldingRegisterItem->trigger();
    Form.ServerItemsListView->clearSelection();
    // Clears the current row as well as the selection, so that the first click on Edit has no row
    // to work on.
    Form.ServerItemsListView->setCurrentItem(nullptr);
    // Starts as true because editing an existing row passes false. If it is still true after the
    // first click, the editor was not opened.
    bool NewFlag = true;
    Form.ItemEditor = [&NewFlag](TServerItem& Item, bool IsNew) {
      NewFlag = IsNew;
      Item.Value = 33;
      return true;
    };
    Form.EditButton->click();  // nothing selected: only a beep
    QVERIFY(NewFlag);
    Form.ServerItemsListView->setCurrentItem(Form.ServerItemsListView->topLevelItem(1));
    Form.EditButton->click();
    QVERIFY(!NewFlag);
    QCOMPARE(Form.ServerItemsListView->topLevelItem(1)->text(2), QStringLiteral("33"));
    // Still two records of 10 bytes: the edit replaced the item and added none.
    QCOMPARE(Folder.Read("ServerItems.dat").size(), 20);

    TQuestionAnswer No(QMessageBox::No);
    Form.RemoveButton->click();
    QCOMPARE(Form.ServerItemsListView->topLevelItemCount(), 2);
    QCOMPARE(TQuestionAnswer::Texts.last(), QStringLiteral("Remove selected entry from the item map?"));
  }

  void RemoveAndRemoveAllAsk() {
    TDemoFolder Folder;
    TForm Form;
    // Addresses 0, 1 and 2. Removing the first row leaves "1" and "2" and a file of 20 bytes.
    for (uint16_t A = 0; A < 3; ++A) {
      Form.ItemEditor = Typing(A, 0, 0, 10, true);
      Form.AddInputRegisterItem->trigger();
    }
    TQuestionAnswer Yes(QMessageBox::Yes);
    Form.ServerItemsListView->setCurrentItem(Form.ServerItemsListView->topLevelItem(0));
    Form.RemoveButton->click();
    QCOMPARE(Column(Form.ServerItemsListView, 0), QStringList({"1", "2"}));
    QCOMPARE(Folder.Read("ServerItems.dat").size(), 20);
    Form.RemoveAllButton->click();
    QCOMPARE(TQuestionAnswer::Texts.last(), QStringLiteral("Remove all entries from the item map?"));
    QCOMPARE(Form.ServerItemsListView->topLevelItemCount(), 0);
    // Emptying the map leaves an empty file behind rather than deleting it.
    QVERIFY(Folder.Exists("ServerItems.dat"));
    QCOMPARE(Folder.Read("ServerItems.dat").size(), 0);
    // The list of questions is shared and keeps its earlier entries, so "no question" is shown by
    // a size that does not change.
    const int Asked = TQuestionAnswer::Texts.size();
    Form.RemoveAllButton->click();  // nothing left: a beep, no question
    QCOMPARE(TQuestionAnswer::Texts.size(), Asked);
  }

  void EditorShowsTheControlsOfTheKind() {
    auto Coil = NewServerItem(5, ikCoil, 1, 0, 0, false);
    QString Caption;
    {
      // The script works the dialog while EditServerItem is waiting for it, and its click on OK
      // lets that call return. The enclosing block ends this script before the one for the second
      // dialog is installed.
      TOnShow<TServerItemEditorForm> Script([&Caption](TServerItemEditorForm& D) {
        Caption = D.windowTitle();
        // The address of an existing item cannot be changed here; for a new item, further down,
        // the field is open.
        QVERIFY(D.AddressEdit->isReadOnly());
        QVERIFY(D.ValueCheckBox->isChecked());
        QVERIFY(D.ValueEdit->isHidden() && D.MinValueEdit->isHidden() && D.MaxValueEdit->isHidden());
        QVERIFY(!D.WriteableCheckBox->isHidden());
        D.ValueCheckBox->setChecked(false);
        D.WriteableCheckBox->setChecked(true);
        D.OKButton->click();
      });
      QVERIFY(EditServerItem(*Coil, false));
      QCOMPARE(Caption, QStringLiteral("Edit Coil"));
      QCOMPARE(Coil->Value, uint16_t(0));
      QVERIFY(Coil->IsWriteable());
    }

    // Created as writeable although the editor offers no such box for an input register, to show
    // that a hidden control does not overwrite the flag.
    auto Input = NewServerItem(0, ikInputRegister, 0, 0, 65535, true);
    TOnShow<TServerItemEditorForm> Script2([&Caption](TServerItemEditorForm& D) {
      Caption = D.windowTitle();
      QVERIFY(!D.AddressEdit->isReadOnly());
      QVERIFY(D.ValueCheckBox->isHidden() && D.WriteableCheckBox->isHidden());
      D.AddressEdit->setText("12");
      D.ValueEdit->setText("7");
      // Equal limits are allowed and leave exactly one valid value.
      D.MinValueEdit->setText("7");
      D.MaxValueEdit->setText("7");
      D.OKButton->click();
    });
    QVERIFY(EditServerItem(*Input, true));
    QCOMPARE(Caption, QStringLiteral("New Input Register"));
    const TServerItemRecord Record = EncodeServerItem(*Input);
    QCOMPARE(QString::fromStdString(ToHex(Record.data(), Record.size())),
             QStringLiteral("0C 00 03 07 00 07 00 07 00 01"));  // writeable left as it was
  }

  // The rows also fix the order of the checks. With every field bad, the address is reported
  // first. With 7, 10 and 5, the maximum is reported before the value, although 7 is below the
  // minimum too. The lower bound for the maximum is the minimum just entered, hence "between 10
  // and 65535".
  void EditorValidation_data() {
    QTest::addColumn<QString>("Address");
    QTest::addColumn<QString>("Value");
    QTest::addColumn<QString>("Min");
    QTest::addColumn<QString>("Max");
    QTest::addColumn<QString>("Message");
    QTest::addColumn<QString>("Focus");
    QTest::newRow("max below min") << "0" << "7" << "10" << "5" << "Value must be between 10 and 65535" << "MaxValueEdit";
    QTest::newRow("address abc") << "abc" << "x" << "x" << "x" << "'abc' is not a valid integer value" << "AddressEdit";
    QTest::newRow("address 65536") << "65536" << "0" << "0" << "0" << "Value must be between 0 and 65535" << "AddressEdit";
    QTest::newRow("min -1") << "1" << "0" << "-1" << "5" << "Value must be between 0 and 65535" << "MinValueEdit";
    QTest::newRow("value outside equal bounds") << "1" << "8" << "7" << "7" << "Value must be between 7 and 7" << "ValueEdit";
    QTest::newRow("value equal bounds") << "1" << "7" << "7" << "7" << QString() << QString();
  }
  void EditorValidation() {
    QFETCH(QString, Address);
    QFETCH(QString, Value);
    QFETCH(QString, Min);
    QFETCH(QString, Max);
    QFETCH(QString, Message);
    QFETCH(QString, Focus);
    auto Item = NewServerItem(0, ikHoldingRegister, 0, 0, 65535, true);
    TServerItemEditorForm Form;
    // The form gets a plain pointer. Item is declared first and so outlives the form.
    Form.FServerItem = Item.get();
    Form.AddressEdit->setText(Address);
    Form.ValueEdit->setText(Value);
    Form.MinValueEdit->setText(Min);
    Form.MaxValueEdit->setText(Max);
    Form.show();
    try {
      Form.Validate();
      // Reached only when Validate did not throw, which is right only for the row without a
      // message.
      QVERIFY(Message.isNull());
    } catch (const std::exception& E) {
      QCOMPARE(QString::fromUtf8(E.what()), Message);
      // The focus must be on the field at fault, not merely on the first one.
      QCOMPARE(Form.focusWidget()->objectName(), Focus);
    }
  }

  // Server addresses run from 1 to 247, tested just outside at 0 and 248. Text that is no number
  // gets a message of its own here, unlike in the other number fields.
  void ServerOptionsPrompt_data() {
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<QString>("Error");
    QTest::newRow("0") << "0" << "Value must be between 1 and 247";
    QTest::newRow("248") << "248" << "Value must be between 1 and 247";
    QTest::newRow("300") << "300" << "Value must be between 1 and 247";
    QTest::newRow("abc") << "abc" << "'abc' is not a valid server address.";
    QTest::newRow("5") << "5" << QString();
  }
  void ServerOptionsPrompt() {
    QFETCH(QString, Typed);
    QFETCH(QString, Error);
    TDemoFolder Folder;
    // Written before the form is built, so that it starts with these settings.
    Folder.Write("QuillonDemo.dat", "[ModbusConnection1]\nConnectionMode=1\n");
    TForm Form;
    TMessageBoxCatcher Boxes;
    QString Title, Label;
    // The prompt is modal, so the script has to be in place before the menu item is triggered. It
    // notes the texts, types the value and accepts.
    TOnShow<QInputDialog> Script([&](QInputDialog& D) {
      Title = D.windowTitle();
      Label = D.labelText();
      D.setTextValue(Typed);
      D.accept();
    });
    Form.ToolsServerOptionsItem->trigger();
    QCOMPARE(Title, QStringLiteral("Modbus Server Options"));
    QCOMPARE(Label, QStringLiteral("Enter the address of a local server (acceptable values are 1 through 247):"));
    QCOMPARE(Boxes.Texts, Error.isNull() ? QStringList() : QStringList({Error}));
    // A refused entry leaves the address at 1. The server, the status panel and the settings file
    // must all agree with the outcome.
    const int Expected = Error.isNull() ? 5 : 1;
    QCOMPARE(int(Form.ModbusServer1->GetAddress()), Expected);
    QCOMPARE(Form.PanelText(1), QStringLiteral("Local Modbus Address: %1").arg(Expected));
    // The new address is in the file while the form is still open, so it is saved at once and not
    // on closing. After a refusal the line must be absent.
    QCOMPARE(Folder.Read("QuillonDemo.dat").contains("Address=5\n"), Error.isNull());
  }
};

// The moc output is included after this line because the Q_OBJECT class is defined in a source
// file and not in a header.
QUILLON_DEMO_TEST_MAIN(ConsoleTest)
#include "console_test.moc"
