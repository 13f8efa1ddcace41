// The main window's frame without a working line: first start, the settings file, the log and
// its file, the operating modes through the options dialog, the options prompts, the about box.
#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QComboBox>
#include <QLineEdit>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextEdit>

#include <limits>
#include <stdexcept>

#include "ini_file.h"
#include "QuillonAboutBox.h"
#include "QuillonDemoStartup.h"
#include "demo_test_support.h"
#include "quillon/editor/ModbusConnectionEditor.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::items;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;

// Compared byte for byte, so the order of sections and keys counts as much as the values.
// Enumerations are stored as ordinals: BaudRate=8 is br19200. There is no CustomBaudRate line,
// because the rate is a standard one, and no window state, because SaveSettings alone does not
// write it.
const char* const DefaultSettingsText =
    "[General]\nLogTransactionsToFile=0\n[ModbusConnection1]\nBaudRate=8\nConnectionMode=0\nDataBits=1\n"
    "DTREnabled=1\nEarlyFrameCompletion=1\nEchoQueryBeforeReply=0\nFlowControl=0\nMaxRetries=1\n"
    "MinimumSilentInterval=50\nParity=2\nPort=COM1\n"
    "ReceiveTimeout=1000\nRefetchDelay=0\nRTSEnabled=1\nRTSHoldDelay=0\nSendTimeout=1000\nSilentInterval=4\n"
    "StopBits=0\nThreadPriority=3\nTransmissionMode=0\nTurnaroundDelay=100\n[ModbusClient1]\nServerAddress=1\n"
    "[ModbusServer1]\nAddress=1\n";

// Gives the titles in tab order and leaves out hidden pages, so one comparison checks both what is
// shown and what is not.
QStringList VisibleTabs(const TForm& Form) {
  QStringList Tabs;
  for (int I = 0; I < Form.PageControl1->count(); ++I)
    if (Form.PageControl1->isTabVisible(I)) Tabs << Form.PageControl1->tabText(I);
  return Tabs;
}

// Chooses Mode on the options dialog's second page and confirms (or cancels).
void RunOptionsDialog(TForm& Form, int Mode, bool Confirm) {
  // The script must be in place before the menu item is triggered. The dialog is modal, so trigger
  // returns only after the script has closed it, and Runs can be read at once.
  TOnShow<TModbusConnectionEditForm> Script([Mode, Confirm](TModbusConnectionEditForm& Dialog) {
    // A negative Mode leaves the radio group as the dialog filled it.
    if (Mode >= 0) Dialog.findChild<TRadioGroup*>(QStringLiteral("ConnectionModeRadioGroup"))->SetItemIndex(Mode);
    Dialog.findChild<QPushButton*>(Confirm ? QStringLiteral("OKButton") : QStringLiteral("CancelButton"))->click();
  });
  Form.ToolsConnectionOptionsItem->trigger();
  // A failed QCOMPARE returns from this helper only. The calling test is marked as failed but runs
  // on.
  QCOMPARE(Script.Runs, 1);
}

// Answers the next input prompt with Text (or cancels it when Text is null).
struct TPromptAnswer {
  // Text is copied into the lambda, so the script does not depend on the caller's string. What the
  // prompt showed goes to the static members, where the test reads it after the prompt has closed.
  explicit TPromptAnswer(const QString& Text)
      : Script([Text](QInputDialog& Dialog) {
          Title = Dialog.windowTitle();
          Label = Dialog.labelText();
          Preset = Dialog.textValue();
          // Null and empty are different here: QString() cancels the prompt, while an empty string
          // would be typed and accepted.
          if (Text.isNull()) {
            Dialog.reject();
          } else {
            Dialog.setTextValue(Text);
            Dialog.accept();
          }
        }) {}
  // Shared by all instances and overwritten by each prompt. The values outlive the object, so they
  // are only meaningful after a prompt has run in the current test.
  static inline QString Title, Label, Preset;
  TOnShow<QInputDialog> Script;
};

}  // namespace

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void FirstStartWithoutSettingsFile() {
    // Comes before the window here and in the other tests: the window reads its settings while it
    // is being built, and reverse destruction keeps the folder until the window is gone.
    TDemoFolder Folder;
    TForm Form;
    QCOMPARE(Form.windowTitle(), QStringLiteral("Quillon VCL Demo"));
    const QStringList Log = LogTexts(Form);
    // The third entry is taken from the log itself, so its wording is not pinned down here. The
    // check for the product name below covers it.
    const QStringList Expected = {
        "Transactions are now being logged to screen only.",
        "",
        Log.value(2),  // the demonstration sentence
        "Quillon VCL version 2.59 (2023-11-16)",
        "",
        "To specify the operating mode of this demo:",
        "(1) Select \"Tools -> Modbus Connection Options...\" from the main menu.",
        "(2) A dialog window will appear.",
        "(3) Switch to \"Modbus Transaction Management\" tab.",
        "(4) Locate \"Connection Mode\" group box.",
        "(5) Select \"Client\" radio button to operate in client mode.",
        "(6) Select \"Server\" radio button to operate in server mode.",
        "(7) Select \"Monitor\" radio button to monitor network traffic.",
        "(8) Click OK to close the dialog window and apply the changes.",
        "",
        "Connecting to \"COM1\"...",
        "Error while connecting to \"COM1\".",
    };
    // The log must be longer than the list, because the system's own error text follows the last
    // expected line and differs between machines.
    QVERIFY(Log.size() > Expected.size());
    QCOMPARE(Log.mid(0, Expected.size()), Expected);
    QVERIFY(Log.value(2).contains(QStringLiteral("Quillon")));
    QVERIFY(!Log.last().isEmpty());  // the error's message
    // Every line starts with its time stamp and a blank.
    const QRegularExpression Stamp(QStringLiteral("^\\d\\d\\D\\d\\d\\D\\d\\d\\.\\d\\d\\d $"));
    // The stamp has two digits three times, two separators, a point, three digits and a blank: 13
    // characters. The separators may be any non-digit, since they can depend on the locale. Other
    // tests cut the stamp off with mid(13).
    for (const QString& Line : Form.LogMemo->toPlainText().split(QLatin1Char('\n')))
      QVERIFY2(Stamp.match(Line.left(13)).hasMatch(), qPrintable(Line));

    QCOMPARE(Form.PanelText(0), QStringLiteral("Operating Mode: CLIENT"));
    QCOMPARE(Form.PanelText(1), QStringLiteral("Remote Modbus Address: 1"));
    // The expected number is read from the connection, as the effective interval is worked out
    // there and need not equal the SilentInterval setting.
    QCOMPARE(Form.PanelText(2),
             QStringLiteral("Effective Silent Interval: %1 ms").arg(Form.ModbusConnection1->GetRealSilentInterval()));
    QCOMPARE(Form.PanelText(3), QStringLiteral("Not connected"));
    // Calls the timer's handler directly, so the test need not wait for a tick to see that panel 4
    // stays empty without a connection.
    Form.Timer1Timer();
    QCOMPARE(Form.PanelText(4), QString());

    QCOMPARE(VisibleTabs(Form), QStringList({"Introduction", "Discrete Access", "Register Access", "Server Diagnostics", "Poll Table"}));
    QCOMPARE(Form.PageControl1->currentWidget(), Form.IntroductionTabSheet);
    // An action's visibility is its own flag, so it can be checked although the window has not
    // been shown.
    QVERIFY(Form.ToolsClientOptionsItem->isVisible());
    QVERIFY(!Form.ToolsServerOptionsItem->isVisible());
    QVERIFY(Form.ToolsDiscardPendingTransactionsItem->isVisible());
    QVERIFY(!Form.ToolsLogTransactionsToFileItem->isChecked());
    // Nothing is written at start-up; the missing introduction leaves its error in the pane.
    QVERIFY(!Folder.Exists("QuillonDemo.dat"));
    QVERIFY(!Folder.Exists("TransactionLog.txt"));
    QVERIFY(Form.IntroductionRichEdit->toPlainText().startsWith(QStringLiteral("Cannot open file")));
  }

  void IntroductionIsReadFromTheProgramFolder() {
    TDemoFolder Folder;
    // The closing \par must not leave an empty line at the end of the plain text.
    Folder.Write("Introduction.rtf", "{\\rtf1\\ansi {\\b Hello} there\\par}");
    TForm Form;
    QCOMPARE(Form.IntroductionRichEdit->toPlainText(), QStringLiteral("Hello there"));
  }

  void SavingDefaultsWritesTheWholeFileInOrder() {
    TDemoFolder Folder;
    TForm Form;
    // WithIniFile is given the member function to run on the settings file, so saving and loading
    // take the same path and differ only in that pointer.
    Form.WithIniFile(Form.GetSettingsFileName(), &TForm::SaveSettings);
    QCOMPARE(Folder.Read("QuillonDemo.dat"), QByteArray(DefaultSettingsText));
    // Loading it back changes nothing: saving again gives the same text.
    Form.WithIniFile(Form.GetSettingsFileName(), &TForm::LoadSettings);
    // The second save would expose a value that changes on its way through the file, for example
    // an ordinal read back as its neighbour.
    Form.WithIniFile(Form.GetSettingsFileName(), &TForm::SaveSettings);
    QCOMPARE(Folder.Read("QuillonDemo.dat"), QByteArray(DefaultSettingsText));
  }

  // A file written before the window kept its own state: every setting loads, the fields keep
  // their defaults, and closing adds the new sections after the old text, which stays as it was.
  void SettingsOfThePreviousVersionStillLoad() {
    TDemoFolder Folder;
    // Only the server address differs from the defaults. With 17 in place of 1 the checks below
    // can tell a loaded value from a default one.
    const QByteArray Old = QByteArray(DefaultSettingsText).replace("ServerAddress=1", "ServerAddress=17");
    Folder.Write("QuillonDemo.dat", Old);
    TForm Form;
    QCOMPARE(Form.ModbusClient1->GetServerAddress(), uint8_t(17));
    // The poll page takes its address from the client's loaded setting, since this file has no
    // entry for the field itself.
    QCOMPARE(Form.PollAddressEdit->text(), QStringLiteral("17"));
    QCOMPARE(Form.ReadRegCountEdit->text(), QStringLiteral("1"));
    QCOMPARE(Form.PageControl1->currentWidget(), Form.IntroductionTabSheet);
    QVERIFY(Form.RememberedPorts().isEmpty());
    // Closing is what adds the window state, and it does so here although the window was never
    // shown.
    Form.close();
    const QByteArray Now = Folder.Read("QuillonDemo.dat");
    // The whole old text has to come first and unchanged, so new sections may only be appended.
    QVERIFY2(Now.startsWith(Old), Now.constData());
    QVERIFY(Now.contains("[Window]\nGeometry="));
    // The line breaks on both sides pin down a complete line, so neither a longer key ending in
    // this name nor a value such as 10 can match.
    QVERIFY(Now.contains("\nReadRegCountEdit=1\n"));
  }

  void WindowStateIsRemembered() {
    TDemoFolder Folder;
    {
      // The first window lives in a block of its own, so it is closed and destroyed before the
      // second one reads the file.
      TForm Form;
      Form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&Form));
      // The size is set once the window is really on screen, and the second window is measured at
      // the same stage, so the window system's initial sizing does not blur the comparison.
      Form.resize(1000, 650);
      Form.PageControl1->setCurrentWidget(Form.PollTabSheet);
      Form.ReadStartRegEdit->setText(QStringLiteral("$10"));
      // Also sets the length of the register list: the second window must show 3 rows without
      // anyone touching the field.
      Form.WriteRegCountEdit->setText(QStringLiteral("3"));
      Form.PollCountEdit->setText(QStringLiteral("20"));
      Form.PollFormatComboBox->setCurrentIndex(pfFloatLowFirst);
      Form.close();
    }
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    QCOMPARE(Form.size(), QSize(1000, 650));
    QCOMPARE(Form.PageControl1->currentWidget(), Form.PollTabSheet);
    QCOMPARE(Form.ReadStartRegEdit->text(), QStringLiteral("$10"));
    QCOMPARE(Form.PollCountEdit->text(), QStringLiteral("20"));
    QCOMPARE(Form.PollFormatComboBox->currentIndex(), int(pfFloatLowFirst));
    // The register list follows its remembered fields.
    QCOMPARE(Form.RegisterListView->topLevelItemCount(), 3);
  }

  // What the console would refuse is not applied: the window still opens.
  void RememberedFieldsThatDoNotFitAreIgnored() {
    TDemoFolder Folder;
    // The page names no tab sheet, the start register is no number, and 999 and 42 lie beyond what
    // their fields take. Each must fall back to its default. Bad connection settings are treated
    // differently: they stop the start-up, as RefusedValuesStopTheStartUp shows.
    Folder.Write("QuillonDemo.dat", "[Window]\nGeometry=zz\nPage=NoSuchPage\n[Requests]\nReadStartRegEdit=abc\n"
                                    "WriteRegCountEdit=999\nPollFormatComboBox=42\n");
    TForm Form;
    QCOMPARE(Form.ReadStartRegEdit->text(), QStringLiteral("0"));
    QCOMPARE(Form.WriteRegCountEdit->text(), QStringLiteral("1"));
    QCOMPARE(Form.PollFormatComboBox->currentIndex(), int(pfUnsigned));
    QCOMPARE(Form.PageControl1->currentWidget(), Form.IntroductionTabSheet);
  }

  // A link typed into the options dialog is offered again by the next one, and after a restart.
  void TypedPortsAreOfferedAgain() {
    TDemoFolder Folder;
    TPtyPair Line;
    const QString Link = Folder.Path(QStringLiteral("sim-link"));
    // The link leads to a working line, so confirming the dialog with it connects, and its path
    // lies in this test's own folder.
    QVERIFY(QFile::link(QString::fromStdString(Line.SlavePath()), Link));
    // Types the link as a user would, in the editable port box, and confirms the dialog.
    const auto Type = [&Link](TForm& Form) {
      TOnShow<TModbusConnectionEditForm> Script([&Link](TModbusConnectionEditForm& Dialog) {
        Dialog.findChild<QComboBox*>(QStringLiteral("PortComboBox"))->setCurrentText(Link);
        Dialog.findChild<QPushButton*>(QStringLiteral("OKButton"))->click();
      });
      Form.ToolsConnectionOptionsItem->trigger();
      QCOMPARE(Script.Runs, 1);
    };
    // Lists what the port box offers. It cancels the dialog, so looking does not change the port.
    // Items can be filled by reference because trigger returns only when the dialog has closed.
    const auto Offered = [](TForm& Form) {
      QStringList Items;
      TOnShow<TModbusConnectionEditForm> Script([&Items](TModbusConnectionEditForm& Dialog) {
        auto* Ports = Dialog.findChild<QComboBox*>(QStringLiteral("PortComboBox"));
        for (int I = 0; I < Ports->count(); ++I) Items << Ports->itemText(I);
        Dialog.findChild<QPushButton*>(QStringLiteral("CancelButton"))->click();
      });
      Form.ToolsConnectionOptionsItem->trigger();
      return Items;
    };
    {
      TForm Form;
      Type(Form);
      QVERIFY(Form.ModbusConnection1->GetActive());
      QCOMPARE(Form.RememberedPorts(), QStringList{Link});
      // The link is now both the current port and a remembered one, and still has to appear once,
      // not twice.
      QCOMPARE(Offered(Form).count(Link), 1);
    }
    // This window stands for the restart. The first one was destroyed without a call to close, so
    // the remembered port must not depend on closing the window.
    TForm Form;
    QCOMPARE(Offered(Form).count(Link), 1);
  }

  // Each file holds just the keys under test, so the other expected values in a row are defaults:
  // 19200 for both rates and DTR on.
  void LoadingSettings_data() {
    QTest::addColumn<QByteArray>("File");
    QTest::addColumn<int>("BaudRate");
    QTest::addColumn<int>("CustomBaudRate");
    QTest::addColumn<bool>("DTREnabled");
    // Ordinal 15 is the custom rate, and only then is CustomBaudRate read.
    QTest::newRow("custom rate") << QByteArray("[ModbusConnection1]\nBaudRate=15\nCustomBaudRate=250000\n") << int(brCustom) << 250000 << true;
    QTest::newRow("custom without rate") << QByteArray("[ModbusConnection1]\nBaudRate=15\n") << int(brCustom) << 19200 << true;
    // Ordinal 9 is a standard rate. The custom value in the file is passed over and the property
    // keeps 19200.
    QTest::newRow("standard ignores custom") << QByteArray("[ModbusConnection1]\nBaudRate=9\nCustomBaudRate=250000\n") << int(br38400) << 19200 << true;
    // An ordinal outside the enumeration gives the default and no error, unlike the numbers
    // refused in RefusedValuesStopTheStartUp.
    QTest::newRow("ordinal out of range") << QByteArray("[ModbusConnection1]\nBaudRate=99\n") << int(br19200) << 19200 << true;
    // A number other than zero counts as true, as 2 does here. Text that is no number, such as yes
    // below, gives the default, which is also true.
    QTest::newRow("DTR 2 is true") << QByteArray("[ModbusConnection1]\nDTREnabled=2\n") << int(br19200) << 19200 << true;
    QTest::newRow("DTR 0 is false") << QByteArray("[ModbusConnection1]\nDTREnabled=0\n") << int(br19200) << 19200 << false;
    QTest::newRow("DTR yes is the default") << QByteArray("[ModbusConnection1]\nDTREnabled=yes\n") << int(br19200) << 19200 << true;
  }
  void LoadingSettings() {
    QFETCH(QByteArray, File);
    QFETCH(int, BaudRate);
    QFETCH(int, CustomBaudRate);
    QFETCH(bool, DTREnabled);
    TDemoFolder Folder;
    Folder.Write("QuillonDemo.dat", File);
    TForm Form;
    QCOMPARE(int(Form.ModbusConnection1->GetBaudRate()), BaudRate);
    QCOMPARE(int(Form.ModbusConnection1->GetCustomBaudRate()), CustomBaudRate);
    QCOMPARE(Form.ModbusConnection1->GetDTREnabled(), DTREnabled);
  }

  // A file an earlier version wrote has no EarlyFrameCompletion key: it keeps the framing it had;
  // new settings and files that name the key get what they say.
  void EarlyFrameCompletionOfEarlierFiles_data() {
    QTest::addColumn<QByteArray>("File");
    QTest::addColumn<bool>("Early");
    // The connection section is there but the key is not, so early completion stays off. The next
    // row has no connection section at all and gets the default, on.
    QTest::newRow("earlier version") << QByteArray("[ModbusConnection1]\nPort=/dev/ttyUSB0\nConnectionMode=2\n") << false;
    QTest::newRow("new settings") << QByteArray("[General]\nLogTransactionsToFile=0\n") << true;
    QTest::newRow("key off") << QByteArray("[ModbusConnection1]\nPort=COM1\nEarlyFrameCompletion=0\n") << false;
    QTest::newRow("key on") << QByteArray("[ModbusConnection1]\nPort=COM1\nEarlyFrameCompletion=1\n") << true;
  }
  void EarlyFrameCompletionOfEarlierFiles() {
    QFETCH(QByteArray, File);
    QFETCH(bool, Early);
    TDemoFolder Folder;
    Folder.Write("QuillonDemo.dat", File);
    TForm Form;
    QCOMPARE(Form.ModbusConnection1->GetEarlyFrameCompletion(), Early);
  }

  void LoadingEveryKey() {
    TDemoFolder Folder;
    // The values differ from those in DefaultSettingsText, so a key that was not read would show
    // as a wrong value instead of passing by chance.
    Folder.Write("QuillonDemo.dat",
                 "[General]\nLogTransactionsToFile=1\n[ModbusConnection1]\nBaudRate=6\nConnectionMode=2\nDataBits=0\n"
                 "EchoQueryBeforeReply=1\nFlowControl=1\nMaxRetries=3\nParity=1\nPort=ttyQX9\nReceiveTimeout=777\n"
                 "RefetchDelay=5\nRTSEnabled=0\nRTSHoldDelay=6\nSendTimeout=888\nSilentInterval=9\nStopBits=1\n"
                 "ThreadPriority=5\nTransmissionMode=1\nTurnaroundDelay=55\n[ModbusClient1]\nServerAddress=17\n"
                 "[ModbusServer1]\nAddress=33\n");
    TForm Form;
    const TModbusConnection& C = *Form.ModbusConnection1;
    QVERIFY(Form.GetLogTransactionsToFile());
    QVERIFY(Form.ToolsLogTransactionsToFileItem->isChecked());
    // The file stores ordinals and the getters return enumerators: 6 is br9600, DataBits 0 is db7,
    // StopBits 1 is sb2 and ThreadPriority 5 is tpHighest.
    QCOMPARE(C.GetBaudRate(), br9600);
    QCOMPARE(C.GetConnectionMode(), cmMonitor);
    QCOMPARE(C.GetDataBits(), db7);
    QVERIFY(C.GetEchoQueryBeforeReply());
    QCOMPARE(C.GetFlowControl(), fcRtsToggle);
    QCOMPARE(C.GetMaxRetries(), 3u);
    QCOMPARE(C.GetParity(), psOdd);
    QCOMPARE(C.GetPort(), std::string("ttyQX9"));
    QCOMPARE(C.GetReceiveTimeout(), 777u);
    QCOMPARE(C.GetRefetchDelay(), 5u);
    QVERIFY(!C.GetRTSEnabled());
    QCOMPARE(C.GetRTSHoldDelay(), 6u);
    QCOMPARE(C.GetSendTimeout(), 888u);
    QCOMPARE(C.GetSilentInterval(), 9u);
    QCOMPARE(C.GetStopBits(), sb2);
    QCOMPARE(C.GetThreadPriority(), tpHighest);
    QCOMPARE(C.GetTransmissionMode(), tmASCII);
    QCOMPARE(C.GetTurnaroundDelay(), 55u);
    QCOMPARE(Form.ModbusClient1->GetServerAddress(), uint8_t(17));
    QCOMPARE(Form.ModbusServer1->GetAddress(), uint8_t(33));
    // File logging was on from the start: the file begins with the matching sentence.
    QVERIFY(Folder.Read("TransactionLog.txt").startsWith(QByteArray()));
    // Skips the 13 characters of the time stamp. Lines in the file end with a carriage return and
    // a line feed.
    QVERIFY(Folder.Read("TransactionLog.txt").mid(13).startsWith("Transactions are now being logged to both screen and file.\r\n"));
  }

  void RefusedValuesStopTheStartUp_data() {
    QTest::addColumn<QByteArray>("File");
    QTest::addColumn<QString>("Setting");  // "section|key=value"
    QTest::addColumn<QString>("Reason");
    // 300 and -1 do not fit the byte that holds an address, so the conversion fails first, with
    // the general range message.
    QTest::newRow("server address 300") << QByteArray("[ModbusClient1]\nServerAddress=300\n") << "ModbusClient1|ServerAddress=300" << "Range check error";
    QTest::newRow("server address -1") << QByteArray("[ModbusClient1]\nServerAddress=-1\n") << "ModbusClient1|ServerAddress=-1" << "Range check error";
    // 0 and 248 do fit a byte. They get past the conversion and are refused by the property's own
    // rule, which names the limits.
    QTest::newRow("local address 0") << QByteArray("[ModbusServer1]\nAddress=0\n") << "ModbusServer1|Address=0" << "Value must be between 1 and 247";
    QTest::newRow("local address 248") << QByteArray("[ModbusServer1]\nAddress=248\n") << "ModbusServer1|Address=248" << "Value must be between 1 and 247";
    // The upper limit is the highest unsigned 32-bit number, so in effect only 0 is refused by
    // this rule.
    QTest::newRow("max retries 0") << QByteArray("[ModbusConnection1]\nMaxRetries=0\n") << "ModbusConnection1|MaxRetries=0" << "Value must be between 1 and 4294967295";
    QTest::newRow("negative timeout") << QByteArray("[ModbusConnection1]\nReceiveTimeout=-5\n") << "ModbusConnection1|ReceiveTimeout=-5" << "Range check error";
  }
  // The refusal names the file, the section, the key and its value, and the reason.
  void RefusedValuesStopTheStartUp() {
    QFETCH(QByteArray, File);
    QFETCH(QString, Setting);
    QFETCH(QString, Reason);
    TDemoFolder Folder;
    Folder.Write("QuillonDemo.dat", File);
    // "ModbusServer1|Address=0" splits into the section, Parts[0], and the key with its value,
    // Parts[1]. The message names them the other way round.
    const QStringList Parts = Setting.split(QLatin1Char('|'));
    try {
      // The constructor has to throw. If it returns, QFAIL ends the test as failed.
      TForm Form;
      QFAIL("the window was created");
    } catch (const std::exception& E) {
      // All four texts go into one call of arg, which replaces the places in a single pass. A
      // percent sign in a path is therefore not taken for another place.
      QCOMPARE(QString::fromUtf8(E.what()), QStringLiteral("The setting %1 in section [%2] of \"%3\" was refused: %4")
                                                 .arg(Parts[1], Parts[0], Folder.Path("QuillonDemo.dat"), Reason));
    }
  }

  // On a desktop the reason is shown, not only written to standard error: the box names the
  // file, and for a setting its key and value.
  void StartUpFailureIsShownInAMessageBox_data() {
    // Refused is the name of the file that makes the start fail. Named lists the parts the box has
    // to mention, in no particular order.
    QTest::addColumn<QString>("Refused");
    QTest::addColumn<QStringList>("Named");
    QTest::newRow("setting") << "QuillonDemo.dat" << QStringList({"MaxRetries=0", "[ModbusConnection1]", "QuillonDemo.dat"});
    QTest::newRow("item map") << "ServerItems.dat" << QStringList({"Cannot read file", "ServerItems.dat", "Is a directory"});
  }
  void StartUpFailureIsShownInAMessageBox() {
    QFETCH(QString, Refused);
    QFETCH(QStringList, Named);
    TDemoFolder Folder;
    // Two kinds of failure: a settings file with a value that is refused, and an item map that
    // exists but cannot be read.
    if (Refused == QLatin1String("QuillonDemo.dat"))
      Folder.Write(Refused, "[ModbusConnection1]\nMaxRetries=0\n");
    else
      QVERIFY(QDir().mkdir(Folder.Path(Refused)));  // no file can be read from a folder
    TMessageBoxCatcher Boxes;
    // The helper catches the exception itself, shows the box and returns no window, so nothing may
    // be thrown here.
    QVERIFY(!CreateMainFormOrReport());
    QCOMPARE(Boxes.Closed, 1);
    QCOMPARE(Boxes.Icons.front(), QMessageBox::Critical);
    const QString Text = Boxes.Texts.front();
    QVERIFY2(Text.startsWith(QStringLiteral("QuillonDemo could not start.")), qPrintable(Text));
    for (const QString& Name : Named) QVERIFY2(Text.contains(Name), qPrintable(Text));
  }

  void SavingStopsAtAValueBeyondSigned32BitsAndWritesNothing() {
    TDemoFolder Folder;
    // The extra section is unknown to the program. It is here to show that a failed save leaves
    // foreign entries alone too.
    Folder.Write("QuillonDemo.dat", "[ModbusConnection1]\nReceiveTimeout=1000\nSilentInterval=7\n[Keep]\nMe=1\n");
    TForm Form;
    // In the saving order this key comes before SendTimeout and SilentInterval comes after it, so
    // a save that wrote key by key would leave 1234 in the file.
    Form.ModbusConnection1->SetReceiveTimeout(1234);
    // The file holds signed 32-bit numbers, up to 2147483647. The property is unsigned and takes
    // 3000000000, so the refusal comes on saving.
    Form.ModbusConnection1->SetSendTimeout(3000000000u);
    Form.ModbusConnection1->SetSilentInterval(9);
    QVERIFY_THROWS_EXCEPTION(std::range_error, Form.WithIniFile(Form.GetSettingsFileName(), &TForm::SaveSettings));
    // The file is as it was: not even the keys before the refused one are written.
    QCOMPARE(Folder.Read("QuillonDemo.dat"), QByteArray("[ModbusConnection1]\nReceiveTimeout=1000\nSilentInterval=7\n[Keep]\nMe=1\n"));
  }

  void CustomRateLineStaysWhenTheRateBecomesStandard() {
    TDemoFolder Folder;
    Folder.Write("QuillonDemo.dat", "[ModbusConnection1]\nBaudRate=15\nCustomBaudRate=250000\n");
    TForm Form;
    // Saving at a standard rate writes no CustomBaudRate, but it does not delete the line that is
    // there either. The old rate of 250000 stays in the file.
    Form.ModbusConnection1->SetBaudRate(br9600);
    Form.WithIniFile(Form.GetSettingsFileName(), &TForm::SaveSettings);
    const TIniFile Ini(Folder.Path("QuillonDemo.dat").toStdString());
    // The fallback of 0 differs from both expected numbers, so a missing key cannot pass for a
    // correct one.
    QCOMPARE(Ini.ReadInteger("ModbusConnection1", "BaudRate", 0), int(br9600));
    QCOMPARE(Ini.ReadInteger("ModbusConnection1", "CustomBaudRate", 0), 250000);
  }

  void LogLineFormats() {
    TDemoFolder Folder;
    TForm Form;
    Form.ClearTransactionLog();
    // Numbers are filled up to five digits, so 42 becomes 00042. The longer number in the next
    // call is printed whole, not cut.
    Form.LogTransactionInit(42, QStringLiteral("Read Coils (code $01)"));
    Form.LogTransactionDone(123456, QStringLiteral("X"));
    // One record serves for both results. Only the reply kind and the exception code change
    // between the calls, so both lines carry ID 00007.
    TTransactionInfo Info;
    Info.ID = 7;
    Info.Reply = srNone;
    Form.LogTransactionResult(Info);
    Info.Reply = srExceptionReply;
    // An exception reply is logged as two lines: the result itself, which counts as a pass, and
    // the type of the exception in words.
    Info.ExceptionCode = 2;
    Form.LogTransactionResult(Info);
    // The flag gives the direction: true logs a sent frame, false a received one. A frame without
    // bytes is written as <empty>.
    Form.LogFrameData({}, true);
    // Each byte takes two hexadecimal digits and a blank, the last one too, so the line ends with
    // a blank.
    Form.LogFrameData({0x01, 0x03, 0x0A}, false);
    Form.LogDataBytes({});
    Form.LogDataBytes({0xFF, 0x00});
    // Three kinds of line ends are split: both characters together, a line feed alone, and the
    // lone carriage return two calls below. The break at the end adds no empty line, and an empty
    // string logs nothing.
    Form.LogLines(QStringLiteral("one\r\ntwo\nthree\n"));
    Form.LogLines(QString());
    Form.LogLines(QStringLiteral("a\rb"));
    QCOMPARE(LogTexts(Form), QStringList({
                                 "[ID: 00042] INIT: Read Coils (code $01)",
                                 "[ID: 123456] DONE: X",
                                 "[ID: 00007] FAIL: Response timeout expired",
                                 "[ID: 00007] PASS: Modbus exception response",
                                 "Modbus exception type: " +
                                     QString::fromStdString(Form.ModbusClient1->ExceptionCodeToStr(2)),
                                 "[-------->] SEND: <empty>",
                                 "[<--------] RECV: 01 03 0A ",
                                 "<empty>",
                                 "FF 00 ",
                                 "one",
                                 "two",
                                 "three",
                                 "a",
                                 "b",
                             }));
    QCOMPARE(TForm::CommandCodeName(15), QStringLiteral("Write Multiple Coils"));
    // 131 is 128 + 3, the code a server sends back for an exception to command 3. It is no command
    // of its own, so it gets the same text as the unassigned 9.
    QCOMPARE(TForm::CommandCodeName(131), QStringLiteral("Uknown command"));
    QCOMPARE(TForm::CommandCodeName(9), QStringLiteral("Uknown command"));
    QCOMPARE(TForm::ReplyText(srInvalidFrame), QStringLiteral("FAIL: Response frame corrupted"));
    QCOMPARE(TForm::ReplyText(srUnexpectedReply), QStringLiteral("FAIL: Mistargeted response"));
    QCOMPARE(TForm::ReplyText(srUnmatchedReply), QStringLiteral("FAIL: Unmatched response"));
    QCOMPARE(TForm::ReplyText(srNormalReply), QStringLiteral("PASS: Normal response"));
  }

  void LogFileFollowsTheSwitch() {
    TDemoFolder Folder;
    TForm Form;
    Form.LogMessage(QStringLiteral("before"));
    QVERIFY(!Folder.Exists("TransactionLog.txt"));
    Form.ToolsClearTransactionLogItem->trigger();  // logging off: the file is not touched
    QVERIFY(!Folder.Exists("TransactionLog.txt"));
    QVERIFY(LogTexts(Form).isEmpty());

    Form.ToolsLogTransactionsToFileItem->trigger();  // on
    // Each switch is saved at once, so the settings file can be checked straight after the
    // trigger.
    QVERIFY(Form.ToolsLogTransactionsToFileItem->isChecked());
    QVERIFY(Folder.Read("QuillonDemo.dat").contains("LogTransactionsToFile=1\n"));
    // The accented letter becomes two bytes in the file. Reading it back as UTF-8 below shows the
    // encoding, and the check on the first bytes shows that no byte order mark is written.
    Form.LogMessage(QStringLiteral("caf\u00e9"));
    Form.ToolsLogTransactionsToFileItem->trigger();  // off
    QVERIFY(!Form.ToolsLogTransactionsToFileItem->isChecked());
    QVERIFY(Folder.Read("QuillonDemo.dat").contains("LogTransactionsToFile=0\n"));
    Form.LogMessage(QStringLiteral("screen only"));
    Form.ToolsLogTransactionsToFileItem->trigger();  // on again
    QCOMPARE(Form.GetLogCounter(), 0u);

    const QByteArray File = Folder.Read("TransactionLog.txt");
    QVERIFY(!File.startsWith("\xEF\xBB\xBF"));
    QVERIFY(File.endsWith("\r\n"));
    // The text ends with a line break, so the split leaves an empty last piece, which is removed
    // before the stamps are cut off.
    QStringList Lines = QString::fromUtf8(File).split(QStringLiteral("\r\n"));
    Lines.removeLast();
    for (QString& Line : Lines) Line = Line.mid(13);
    // The sentence about logging to screen only is still written to the file, as its last line
    // before the pause. The message logged during the pause is absent.
    QCOMPARE(Lines, QStringList({"Transactions are now being logged to both screen and file.", "caf\u00e9",
                                 "Transactions are now being logged to screen only.",
                                 "Transactions are now being logged to both screen and file."}));
    // The pane has the same lines, and the one logged while the copy was off.
    QCOMPARE(LogTexts(Form).mid(LogTexts(Form).size() - 5),
             QStringList({"Transactions are now being logged to both screen and file.", "caf\u00e9",
                          "Transactions are now being logged to screen only.", "screen only",
                          "Transactions are now being logged to both screen and file."}));

    // Clearing with logging on empties the file; the next line starts it.
    Form.ToolsClearTransactionLogItem->trigger();
    // Clearing empties the file but does not delete it, which is why its existence is checked
    // separately: reading alone might not tell the two apart.
    QCOMPARE(Folder.Read("TransactionLog.txt"), QByteArray());
    QVERIFY(Folder.Exists("TransactionLog.txt"));
    Form.LogMessage(QStringLiteral("first"));
    QCOMPARE(Folder.Read("TransactionLog.txt").mid(13), QByteArray("first\r\n"));
  }

  void UnwritableLogFileShowsTheErrorAndKeepsTheLine() {
    TDemoFolder Folder;
    // Opening a folder for writing fails for any user, while taking away write permission would
    // not stop an administrator.
    QDir().mkdir(Folder.Path("TransactionLog.txt"));  // a folder where the file should be
    TForm Form;
    TMessageBoxCatcher Boxes;
    Form.ToolsLogTransactionsToFileItem->trigger();
    // One box for the failed write, although switching on and logging the sentence happen in the
    // same step.
    QCOMPARE(Boxes.Closed, 1);
    QVERIFY(Boxes.Texts.front().startsWith(QStringLiteral("Cannot open file")));
    // The line must be on the pane although the file could not be opened, so a failed file costs
    // no log text.
    QCOMPARE(LogTexts(Form).last(), QStringLiteral("Transactions are now being logged to both screen and file."));
    QCOMPARE(Form.GetLogCounter(), 0u);
  }

  void OperatingModesThroughTheOptionsDialog() {
    TDemoFolder Folder;
    TForm Form;
    // Confirming applies the mode, saves the settings and tries to connect again, all before
    // trigger returns.
    RunOptionsDialog(Form, cmServer, true);
    QCOMPARE(VisibleTabs(Form), QStringList({"Introduction", "Local Server's Item Map"}));
    QVERIFY(!Form.ToolsClientOptionsItem->isVisible());
    QVERIFY(Form.ToolsServerOptionsItem->isVisible());
    QVERIFY(!Form.ToolsDiscardPendingTransactionsItem->isVisible());
    QCOMPARE(Form.PanelText(0), QStringLiteral("Operating Mode: SERVER"));
    QCOMPARE(Form.PanelText(1), QStringLiteral("Local Modbus Address: 1"));
    QVERIFY(Folder.Read("QuillonDemo.dat").contains("ConnectionMode=1\n"));
    // The port still cannot be opened: logged, not shown in a box.
    QCOMPARE(LogTexts(Form).filter(QStringLiteral("Error while connecting to \"COM1\".")).size(), 2);

    // Monitor mode needs neither client pages nor an item map, so only the introduction is left.
    // The general menu items stay.
    RunOptionsDialog(Form, cmMonitor, true);
    QCOMPARE(VisibleTabs(Form), QStringList({"Introduction"}));
    QVERIFY(!Form.ToolsServerOptionsItem->isVisible());
    QVERIFY(Form.ToolsConnectionOptionsItem->isVisible());
    QVERIFY(Form.ToolsClearTransactionLogItem->isVisible());
    QCOMPARE(Form.PanelText(0), QStringLiteral("Operating Mode: MONITOR"));
    QCOMPARE(Form.PanelText(1), QStringLiteral("No address required"));

    // Back in client mode the five pages from the start return, and the address panel shows the
    // server address again.
    RunOptionsDialog(Form, cmClient, true);
    QCOMPARE(VisibleTabs(Form).size(), 5);
    QCOMPARE(Form.PanelText(1), QStringLiteral("Remote Modbus Address: 1"));
  }

  void CancellingTheOptionsDialogStillSaves() {
    TDemoFolder Folder;
    TForm Form;
    // The script picks server mode and then cancels. The choice must not be applied, yet the file,
    // which did not exist before, is written with the defaults.
    RunOptionsDialog(Form, cmServer, false);
    QCOMPARE(Folder.Read("QuillonDemo.dat"), QByteArray(DefaultSettingsText));
    QCOMPARE(Form.PanelText(0), QStringLiteral("Operating Mode: CLIENT"));
  }

  // Error is the text of the expected box. Empty means that no box may appear, which holds both
  // for a cancelled prompt and for an accepted value.
  void ClientOptionsPrompt_data() {
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<QString>("Error");
    QTest::newRow("abc") << "abc" << "'abc' is not a valid server address.";
    QTest::newRow("0") << "0" << "Value must be between 1 and 247";
    QTest::newRow("248") << "248" << "Value must be between 1 and 247";
    // At the prompt 300 is answered with the limits, as 248 is. In the settings file the same
    // number gives the general range error.
    QTest::newRow("300") << "300" << "Value must be between 1 and 247";
    // The null string makes TPromptAnswer cancel the prompt. The Error column is empty as well,
    // since cancelling is not a mistake.
    QTest::newRow("cancel") << QString() << QString();
    QTest::newRow("17") << "17" << QString();
  }
  void ClientOptionsPrompt() {
    QFETCH(QString, Typed);
    QFETCH(QString, Error);
    TDemoFolder Folder;
    TForm Form;
    TMessageBoxCatcher Boxes;
    // The box catcher and the answer both have to be in place before the trigger, which runs the
    // prompt and an error box in turn.
    TPromptAnswer Answer(Typed);
    Form.ToolsClientOptionsItem->trigger();
    QCOMPARE(Answer.Script.Runs, 1);
    QCOMPARE(TPromptAnswer::Title, QStringLiteral("Modbus Client Options"));
    QCOMPARE(TPromptAnswer::Label, QStringLiteral("Enter the address of a remote server (acceptable values are 1 through 247):"));
    QCOMPARE(TPromptAnswer::Preset, QStringLiteral("1"));
    QCOMPARE(Boxes.Texts, Error.isEmpty() ? QStringList() : QStringList({Error}));
    const bool Changed = Typed == QStringLiteral("17");
    QCOMPARE(Form.ModbusClient1->GetServerAddress(), uint8_t(Changed ? 17 : 1));
    QCOMPARE(Form.PanelText(1), QStringLiteral("Remote Modbus Address: %1").arg(Changed ? 17 : 1));
    // A new folder holds no settings file, so its existence shows whether the prompt saved.
    // Refused and cancelled input must not write one.
    QCOMPARE(Folder.Exists("QuillonDemo.dat"), Changed);
    if (Changed) QVERIFY(Folder.Read("QuillonDemo.dat").contains("ServerAddress=17\n"));
  }

  void DiscardPendingTransactionsLogsEvenWithNothingToDiscard() {
    TDemoFolder Folder;
    TForm Form;
    // Nothing has been sent, so there is nothing to discard. The line is logged all the same, as
    // an answer to the user's command.
    Form.ToolsDiscardPendingTransactionsItem->trigger();
    QCOMPARE(LogTexts(Form).last(), QStringLiteral("All pending transactions have been discarded."));
  }

  void RequestWhileThePortCannotBeOpened() {
    TDemoFolder Folder;
    TForm Form;
    TMessageBoxCatcher Boxes;
    Form.ClearTransactionLog();
    // A request first tries to open the port. When that fails, the request is given up with a log
    // line of its own instead of waiting in a queue.
    Form.ReadCoilsButton->click();
    const QStringList Log = LogTexts(Form);
    QCOMPARE(Log.front(), QStringLiteral("Connecting to \"COM1\"..."));
    QCOMPARE(Log.at(1), QStringLiteral("Error while connecting to \"COM1\"."));
    QCOMPARE(Log.last(), QStringLiteral("Modbus transaction \"Read Coils (code $01)\" could not be initiated."));
    // The failure is reported in the log only. A box for each request would get in the way while
    // the port is missing.
    QCOMPARE(Boxes.Closed, 0);
    QCOMPARE(Form.PanelText(3), QStringLiteral("Not connected"));
  }

  // File -> Save Log As writes the pane's lines; the pane's menu copies the selected lines.
  void LogIsSavedAndCopied() {
    TDemoFolder Folder;
    TForm Form;
    Form.ClearTransactionLog();
    Form.LogMessage(QStringLiteral("first"));
    Form.LogMessage(QStringLiteral("second"));
    const QString Target = Folder.Path(QStringLiteral("saved log.txt"));
    // The file dialog is modal, so the script chooses the name and accepts while trigger is still
    // running.
    TOnShow<QFileDialog> Script([&Target](QFileDialog& Dialog) {
      Dialog.selectFile(Target);
      static_cast<QDialog&>(Dialog).accept();  // QFileDialog's own is protected
    });
    Form.FileSaveLogAsItem->trigger();
    QCOMPARE(Script.Runs, 1);
    const QStringList Saved = QString::fromUtf8(Folder.Read(QStringLiteral("saved log.txt"))).split(QStringLiteral("\r\n"));
    // Two logged lines, each with a line end, split into three pieces, the last of them empty.
    QCOMPARE(Saved.size(), 3);
    QVERIFY(Saved.at(0).endsWith(QStringLiteral(" first")) && Saved.at(1).endsWith(QStringLiteral(" second")));
    QCOMPARE(Saved.at(2), QString());
    // A file that cannot be written is an error, not a silent loss.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, Form.SaveLogTo(Folder.Path(QStringLiteral("no/such/folder/log.txt"))));

    QCOMPARE(Form.LogMemo->contextMenuPolicy(), Qt::ActionsContextMenu);
    QVERIFY(Form.LogMemo->actions().contains(Form.LogCopyItem));
    // Block 1 is the second line, as blocks count from 0. The cursor starts at its beginning and
    // is drawn to its end with the anchor kept, which selects just that line.
    QTextCursor Cursor(Form.LogMemo->document()->findBlockByNumber(1));
    Cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    Form.LogMemo->setTextCursor(Cursor);
    Form.LogCopyItem->trigger();
    QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral(" second")));
    QVERIFY(!QGuiApplication::clipboard()->text().contains(QStringLiteral("first")));
    Form.LogSelectAllItem->trigger();
    Form.LogCopyItem->trigger();
    // A selection over several blocks uses Qt's own paragraph separator. What reaches the
    // clipboard must have ordinary line breaks, as toPlainText gives them.
    QCOMPARE(QGuiApplication::clipboard()->text(), Form.LogMemo->toPlainText());
  }

  // A line longer than the pane wraps at its edge: an error's text is never cut.
  void LongLogLinesWrap() {
    TDemoFolder Folder;
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // 300 letters without a blank leave no place to break between words, so the pane has to wrap
    // inside the word.
    Form.LogMessage(QStringLiteral("Cannot open \"%1\".").arg(QString(300, QLatin1Char('x'))));
    QApplication::processEvents();
    const QTextBlock Last = Form.LogMemo->document()->lastBlock();
    // lineCount gives the screen lines that one block takes up, so more than 1 means that the
    // message was wrapped.
    QVERIFY(Last.layout()->lineCount() > 1);
    QVERIFY(!Form.LogMemo->horizontalScrollBar()->isVisible());
  }

  // Every menu and item has a mnemonic; the items used most have shortcuts.
  void MenusHaveMnemonicsAndShortcuts() {
    TDemoFolder Folder;
    TForm Form;
    // Collects all the texts without a mnemonic, so that one failure names them together.
    QStringList Missing;
    // Each entry of the menu bar must open a menu, because its actions are read without a null
    // check.
    for (QAction* MenuAction : Form.MainMenu1->actions()) {
      if (!MenuAction->text().contains(QLatin1Char('&'))) Missing << MenuAction->text();
      for (QAction* Item : MenuAction->menu()->actions())
        if (!Item->isSeparator() && !Item->text().contains(QLatin1Char('&'))) Missing << Item->text();
    }
    QVERIFY2(Missing.isEmpty(), qPrintable(Missing.join(QStringLiteral(", "))));
    for (QAction* Item : {Form.FileSaveLogAsItem, Form.FileExitItem, Form.ToolsConnectionOptionsItem,
                          Form.ToolsClearTransactionLogItem, Form.ToolsDiscardPendingTransactionsItem, Form.HelpAboutItem})
      QVERIFY2(!Item->shortcut().isEmpty(), qPrintable(Item->objectName()));
  }

  void AboutBoxShowsAFreshBoxEachTime() {
    TDemoFolder Folder;
    TForm Form;
    Form.show();
    // Moves the window towards the corner, so that a box centred on the screen would fail the
    // checks of its position.
    Form.move(40, 30);
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    QStringList Versions;
    // The same script answers both boxes. Versions grows by one with each, and its size tells the
    // first run from the second.
    TOnShow<TQuillonAboutForm> Script([&](TQuillonAboutForm& Box) {
      Versions << Box.VersionLabel->text();
      QCOMPARE(Box.windowTitle(), QStringLiteral("About Quillon"));
      QCOMPARE(Box.size(), QSize(312, 344));
      QCOMPARE(Box.LogoImage->pixmap().size(), QSize(253, 125));
      QVERIFY(Box.OKButton->isDefault());
      // Centred on the window, not on the screen.
      QVERIFY(qAbs(Box.geometry().center().x() - Form.frameGeometry().center().x()) <= 1);
      // One pixel is allowed, since halving an odd width or height rounds.
      QVERIFY(qAbs(Box.geometry().center().y() - Form.frameGeometry().center().y()) <= 1);
      // Escape closes it the first time, OK the second.
      if (Versions.size() == 1) QTest::keyClick(&Box, Qt::Key_Escape);
      else Box.OKButton->click();
    });
    // Each trigger returns only when its box has closed, so the two boxes come one after the
    // other.
    Form.HelpAboutItem->trigger();
    Form.HelpAboutItem->trigger();
    QCOMPARE(Script.Runs, 2);
    // Two equal entries show that the second box was filled in like the first.
    QCOMPARE(Versions, QStringList({"Quillon VCL version 2.59 (2023-11-16)", "Quillon VCL version 2.59 (2023-11-16)"}));
  }
};

QUILLON_DEMO_TEST_MAIN(ShellTest)
#include "shell_test.moc"
