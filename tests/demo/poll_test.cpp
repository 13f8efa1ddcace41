// The poll table: its value formats as a table of cases, and a poll against the command-line
// program's simulated device that refreshes the table, counts what came back and writes an
// edited cell.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <optional>
#include <string>
#include <vector>

#include "demo_test_support.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;
using TWords = std::vector<uint16_t>;

// Column 1 holds the value text. Row has to exist, because topLevelItem returns null past the last
// row and the result is used straight away.
QString Cell(const TForm& Form, int Row) { return Form.PollListView->topLevelItem(Row)->text(1); }

// A QTest row must stream exactly the type of its column, so a plain TWords would be refused
// there. The wrapper also lets a row write Some({1234}) with bare braces.
std::optional<TWords> Some(TWords Words) { return Words; }

// Counts the lines that contain Part, not how often it occurs in them.
int Count(const QStringList& Log, const QString& Part) { return static_cast<int>(Log.filter(Part).size()); }

// Every poll logged with INIT has had its DONE line: the one under way at Stop has completed.
bool Settled(const TForm& Form) {
  // Both counts come from one copy of the log. With no polls logged it compares 0 with 0 and is
  // true, so a caller first waits for a result that proves polls have run.
  const QStringList Log = LogTexts(Form);
  return Count(Log, QStringLiteral("INIT: Poll ")) == Count(Log, QStringLiteral("DONE: Poll "));
}

}  // namespace

// The macro specialises a Qt template, so it has to stand outside the unnamed namespace and the
// class.
Q_DECLARE_METATYPE(TWords)
Q_DECLARE_METATYPE(std::optional<TWords>)

class PollTest : public QObject {
  Q_OBJECT

 private slots:
  // Index is the row, which is also the word where the value starts. The 32-bit formats join that
  // word with the one after it and give an empty text when there is none.
  void Formats_data() {
    QTest::addColumn<TWords>("Words");
    QTest::addColumn<int>("Index");
    QTest::addColumn<int>("Format");
    QTest::addColumn<QString>("Text");
    const TWords Pi = {0x4049, 0x0FDB};  // 3.1415927 with the high word first
    const TWords MinusTwo = {0xFFFF, 0xFFFE};
    // The word 0xFFFF is read twice, as 65535 here and as -1 in the signed row below.
    QTest::newRow("unsigned") << TWords{65535} << 0 << int(pfUnsigned) << "65535";
    QTest::newRow("signed negative") << TWords{65535} << 0 << int(pfSigned) << "-1";
    QTest::newRow("signed lowest") << TWords{0x8000} << 0 << int(pfSigned) << "-32768";
    QTest::newRow("hex") << TWords{0x0A} << 0 << int(pfHex) << "$000A";
    QTest::newRow("binary") << TWords{5} << 0 << int(pfBinary) << "0000000000000101";
    // High word first gives 1 * 65536 + 2 = 65538. The next row takes the same words low first: 2
    // * 65536 + 1 = 131073.
    QTest::newRow("int32 high first") << TWords{0x0001, 0x0002} << 0 << int(pfInt32HighFirst) << "65538";
    QTest::newRow("int32 low first") << TWords{0x0001, 0x0002} << 0 << int(pfInt32LowFirst) << "131073";
    QTest::newRow("int32 negative") << MinusTwo << 0 << int(pfInt32HighFirst) << "-2";
    QTest::newRow("int32 second row empty") << MinusTwo << 1 << int(pfInt32HighFirst) << "";
    QTest::newRow("int32 without a pair") << TWords{1, 2, 3} << 2 << int(pfInt32HighFirst) << "";
    // Floats show seven significant digits, so 3.1415927 becomes 3.141593. Trailing zeros go, as
    // the plain -20 below shows.
    QTest::newRow("float high first") << Pi << 0 << int(pfFloatHighFirst) << "3.141593";
    QTest::newRow("float low first") << TWords{0x0FDB, 0x4049} << 0 << int(pfFloatLowFirst) << "3.141593";
    QTest::newRow("float wrong order") << Pi << 0 << int(pfFloatLowFirst) << "2.161983e-29";
    QTest::newRow("float negative") << TWords{0xC1A0, 0x0000} << 0 << int(pfFloatHighFirst) << "-20";
    QTest::newRow("beyond the block") << TWords{1} << 3 << int(pfUnsigned) << "";
  }
  void Formats() {
    QFETCH(TWords, Words);
    QFETCH(int, Index);
    QFETCH(int, Format);
    QFETCH(QString, Text);
    // The table carries the format as an int and the index as a signed number, so both are cast
    // back for the call.
    QCOMPARE(PollValueText(Words, static_cast<size_t>(Index), static_cast<TPollFormat>(Format)), Text);
  }

  // The way back from typed text to register words. None stands for text that must be refused
  // instead of being cut to fit.
  void TypedValues_data() {
    QTest::addColumn<QString>("Text");
    QTest::addColumn<int>("Format");
    QTest::addColumn<std::optional<TWords>>("Words");
    const std::optional<TWords> None;
    QTest::newRow("unsigned") << "1234" << int(pfUnsigned) << Some({1234});
    // A negative number is stored as its 16-bit pattern: -1 becomes 65535.
    QTest::newRow("negative as 16 bits") << "-1" << int(pfSigned) << Some({65535});
    QTest::newRow("hex dollar") << "$00FF" << int(pfHex) << Some({255});
    // The prefix decides the base, not the format: 0x10 is 16 although the format is unsigned.
    // Binary digits need no prefix, as the next row shows.
    QTest::newRow("hex 0x") << "0x10" << int(pfUnsigned) << Some({16});
    QTest::newRow("binary digits") << "101" << int(pfBinary) << Some({5});
    // One past the highest 16-bit value. The row below is one past the lowest, -32768.
    QTest::newRow("too big") << "65536" << int(pfUnsigned) << None;
    QTest::newRow("too small") << "-32769" << int(pfSigned) << None;
    QTest::newRow("letters") << "abc" << int(pfUnsigned) << None;
    QTest::newRow("int32 high first") << "-2" << int(pfInt32HighFirst) << Some({0xFFFF, 0xFFFE});
    // 65538 is 0x00010002, so low word first puts 2 before 1.
    QTest::newRow("int32 low first") << "65538" << int(pfInt32LowFirst) << Some({0x0002, 0x0001});
    QTest::newRow("float high first") << "-20" << int(pfFloatHighFirst) << Some({0xC1A0, 0x0000});
    QTest::newRow("float low first") << "-20" << int(pfFloatLowFirst) << Some({0x0000, 0xC1A0});
    // Common float parsers accept this text, but a value that is not finite must not reach the
    // registers.
    QTest::newRow("float not finite") << "inf" << int(pfFloatHighFirst) << None;
  }
  void TypedValues() {
    QFETCH(QString, Text);
    QFETCH(int, Format);
    QFETCH(std::optional<TWords>, Words);
    QCOMPARE(ParsePollValue(Text, static_cast<TPollFormat>(Format)), Words);
  }

  void PollsTheSimulatedDevice() {
#ifdef QUILLON_CLI_PATH
    TDemoFolder Folder;
    // Registers 2 and 3 hold 16457 and 4059, which are 0x4049 and 0x0FDB, the two halves of
    // 3.1415927 with the high word first.
    TSimulatedDevice Sim(Folder, "holding 0 1\nholding 1 65535\nholding 2 16457\nholding 3 4059\n");
    QVERIFY2(Sim.Ready(), Sim.Transcript().c_str());
    TForm Form;
    QVERIFY(Form.ModbusConnection1->GetActive());
    QVERIFY(Form.PageControl1->isTabVisible(Form.PageControl1->indexOf(Form.PollTabSheet)));
    // Drops the start-up lines, so that the counts at the end see this test's polls only.
    Form.ClearTransactionLog();

    // A block of holding registers, refreshed in place.
    Form.PollStartEdit->setText(QStringLiteral("$0"));
    Form.PollCountEdit->setText(QStringLiteral("4"));
    Form.PollIntervalEdit->setText(QStringLiteral("20"));
    Form.PollStartButton->click();
    QVERIFY(Form.PollState().Running);
    QVERIFY(!Form.PollStartButton->isEnabled() && Form.PollStopButton->isEnabled());
    QCOMPARE(Form.PollListView->topLevelItemCount(), 4);
    // One reply would also pass if the table were filled once and never refreshed. Three show that
    // the timer keeps polling.
    QTRY_VERIFY_WITH_TIMEOUT(Form.PollState().Replies >= 3, GuiBoundMs);
    QCOMPARE(Cell(Form, 0), QStringLiteral("1"));
    QCOMPARE(Cell(Form, 1), QStringLiteral("65535"));
    // The combo box index is the TPollFormat value. No events run between the change and the
    // check, so the cell must be formatted anew from words already received.
    Form.PollFormatComboBox->setCurrentIndex(pfSigned);
    QCOMPARE(Cell(Form, 1), QStringLiteral("-1"));
    Form.PollFormatComboBox->setCurrentIndex(pfFloatHighFirst);
    QCOMPARE(Cell(Form, 2), QStringLiteral("3.141593"));
    // Row 2 uses up the words of rows 2 and 3, and row 3 has no word after it, so its cell is
    // blank.
    QCOMPARE(Cell(Form, 3), QString());

    // An edited cell is written, and the next poll shows it.
    Form.PollFormatComboBox->setCurrentIndex(pfUnsigned);
    // Hands over the edit as if the cell editor had closed. $10 is hexadecimal, so the cell has to
    // read 16 once a later poll brings the value back.
    Form.PollValueEdited(1, QStringLiteral("$10"));
    QTRY_COMPARE_WITH_TIMEOUT(Cell(Form, 1), QStringLiteral("16"), GuiBoundMs);
    QVERIFY(WaitForLogLine(Form, QStringLiteral("Value of holding register 1 is 16")));
    Form.PollStopButton->click();
    QVERIFY(!Form.PollState().Running && Form.PollStartButton->isEnabled());
    // Stopping does not cancel a poll already sent. Its result has to arrive before the counters
    // are read and before the next run starts.
    QTRY_VERIFY_WITH_TIMEOUT(Settled(Form), GuiBoundMs);
    QCOMPARE(Form.PollState().Exceptions, 0u);
    QCOMPARE(Form.PollState().Timeouts, 0u);

    // Addresses the device does not have: exceptions.
    Form.PollStartEdit->setText(QStringLiteral("100"));
    Form.PollStartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(Form.PollState().Exceptions >= 2, GuiBoundMs);
    // The first run had at least three replies, so 0 shows that starting clears the counters and
    // that an exception is not counted as a reply.
    QCOMPARE(Form.PollState().Replies, 0u);
    QCOMPARE(Form.PollExceptionsLabel->text(), QStringLiteral("Exceptions: %1").arg(Form.PollState().Exceptions));
    Form.PollStopButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(Settled(Form), GuiBoundMs);

    // A server that is not there: time-outs.
    Form.PollAddressEdit->setText(QStringLiteral("9"));
    Form.PollStartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(Form.PollState().Timeouts >= 1, GuiBoundMs);
    QCOMPARE(Form.PollTimeoutsLabel->text(), QStringLiteral("Time-outs: %1").arg(Form.PollState().Timeouts));
    Form.PollStopButton->click();
    // The poll's server is the client's.
    QCOMPARE(Form.ModbusClient1->GetServerAddress(), uint8_t(9));
    QCOMPARE(Form.PanelText(1), QStringLiteral("Remote Modbus Address: 9"));

    // Every poll shares the log with the console: an INIT and a DONE line each.
    QTRY_VERIFY_WITH_TIMEOUT(Settled(Form), GuiBoundMs);
    // The three runs waited for at least 3 replies, 2 exceptions and 1 time-out, which makes 6
    // polls.
    QVERIFY(Count(LogTexts(Form), QStringLiteral("INIT: Poll Holding Registers (code $03)")) >= 6);
#else
    QSKIP("the command-line program is not part of this build");
#endif
  }

  // A poll stops when the line goes, instead of failing on every tick.
  void LineLossStopsThePoll() {
    TDemoFolder Folder;
    // Held by a pointer so that the line can be closed while the window lives on.
    auto Line = std::make_unique<TPtyPair>();
    Folder.WriteSettings(QString::fromStdString(Line->SlavePath()));
    TForm Form;
    QVERIFY(Form.ModbusConnection1->GetActive());
    Form.PollIntervalEdit->setText(QStringLiteral("50"));
    Form.PollStartButton->click();
    QVERIFY(Form.PollState().Running);
    Line.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!Form.ModbusConnection1->GetActive(), GuiBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(!Form.PollState().Running, GuiBoundMs);
    QVERIFY(Form.PollStartButton->isEnabled());
  }

  void RefusedFieldsKeepTheMessageAndTheFocus() {
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()));
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // A field on a hidden page cannot take the focus, so the poll page has to be in front before
    // the refusal.
    Form.PageControl1->setCurrentWidget(Form.PollTabSheet);
    // Has to exist before the click, since a modal box would otherwise wait for a user.
    TMessageBoxCatcher Boxes;
    Form.PollCountEdit->setText(QStringLiteral("0x7E"));  // 126 registers: one too many
    Form.PollStartButton->click();
    QCOMPARE(Boxes.Texts, QStringList{QStringLiteral("Value must be between 1 and 125")});
    QCOMPARE(Form.focusWidget(), Form.PollCountEdit);
    QVERIFY(!Form.PollState().Running);
    // $7D is 125, the highest count allowed. The same button now starts the poll, so the refusal
    // left nothing blocked.
    Form.PollCountEdit->setText(QStringLiteral("$7D"));
    Form.PollStartButton->click();
    QVERIFY(Form.PollState().Running);
    Form.PollStopButton->click();
  }
};

QUILLON_DEMO_TEST_MAIN(PollTest)
#include "poll_test.moc"
