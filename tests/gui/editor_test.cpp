// The connection options dialog, driven through its controls as a user would.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui_test_support.h"
#include "pty_pair.h"
#include "quillon/connection.h"
#include "quillon/editor/ModbusConnectionEditor.h"
#include "quillon/messages.h"

using namespace quillon;
using namespace quillon::test;

namespace {

using TForm = TModbusConnectionEditForm;
using TScript = std::function<void(TForm&)>;

// Passed to the dialog by RunEditor and compared with its window title in the first test, so both
// ends use the same string.
const QString Caption = QStringLiteral("Modbus Connection Options");
// The texts the message boxes are expected to show. NotAnInteger.arg("") gives "'' is not a valid
// integer value".
const QString NotAnInteger = QStringLiteral("'%1' is not a valid integer value");
// Each arg() fills the lowest marker still open, so OutOfRange.arg(0).arg(4294967295LL) gives
// "Value must be between 0 and 4294967295". The lower bound has to be passed first.
const QString OutOfRange = QStringLiteral("Value must be between %1 and %2");

// Controls are named by strings here and in the helpers below, so a control renamed in the dialog
// shows up when the tests run, not when they are compiled.
QLineEdit* Edit(const TForm& Form, const char* Name) { return Ctl<QLineEdit>(Form, Name); }
TRadioGroup* Group(const TForm& Form, const char* Name) { return Ctl<TRadioGroup>(Form, Name); }
// click() does nothing on a disabled button, and it returns only after the button's directly
// connected slots have run, so a script can check the outcome in its next statement.
void Click(const TForm& Form, const char* Name) { Ctl<QPushButton>(Form, Name)->click(); }
// Selects an item as the user does: by clicking its radio button.
void Choose(const TForm& Form, const char* GroupName, int Index) { Group(Form, GroupName)->GetButton(Index)->click(); }
// Sets the text from the program, which also works on a disabled or hidden edit. Some tests depend
// on that, such as the one that changes the hold delay while its edit is disabled.
void SetText(const TForm& Form, const char* Name, const QString& Text) { Edit(Form, Name)->setText(Text); }

// How one run of the dialog ended. A failed QCOMPARE or QVERIFY inside a script returns from the
// script only, so the button click at its end is skipped and LeftOpen becomes true. Tests
// therefore check these fields again after RunEditor.
struct TEditorRun {
  bool Result = false;
  bool ScriptRan = false;
  bool LeftOpen = false;  // the script did not end the dialog
};

// EditModbusConnection with Script run once the dialog is up. A dialog the script leaves open is
// cancelled, so that no test can hang in it.
TEditorRun RunEditor(TModbusConnection& Connection, TScript Script) {
  // Declared before the hook that refers to it, so it outlives the hook. If EditModbusConnection
  // throws, nothing is returned and the fields are lost; the tests that expect an exception catch
  // it around the call and don't use the result.
  TEditorRun Run;
  // The hook has to be in place before the dialog starts, because EditModbusConnection returns
  // only when the dialog has ended. The script therefore runs inside that call, and references
  // captured from the test stay valid throughout.
  TOnShow<TForm> OnShow([&Run, Script = std::move(Script)](TForm& Form) {
    Run.ScriptRan = true;
    Script(Form);
    // A script that ended the dialog with OK or Cancel leaves the form hidden. It is still visible
    // when OK was refused, or when a failed check returned early from the script.
    if (Form.isVisible()) {
      Run.LeftOpen = true;
      Form.reject();
    }
  });
  // True after an accepted OK and false after Cancel, as the tests below expect. An exception
  // raised while the settings are applied or the port is reopened passes through here to the test.
  Run.Result = EditModbusConnection(&Connection, Caption);
  return Run;
}

// The connection's settings as text, for "nothing changed" comparisons.
std::string Settings(const TModbusConnection& Connection) { return Connection.SaveToText(); }

// Counts the closings and openings of a connection.
struct TOpenCloseCounter {
  // Equal counts at the end mean that every closing was followed by a reopening. The tests create
  // the counter after their own Open(), so that this first opening is not counted.
  int Closes = 0;
  int Opens = 0;
  // The handlers keep the address of this counter, so it must not be copied or moved, and the
  // connection should be closed while the counter still exists. The assignments replace handlers
  // set before; OnAfterClose is left free, and one test uses it next to a counter.
  explicit TOpenCloseCounter(TModbusConnection& Connection) {
    Connection.OnBeforeClose = [this](TObject&) { ++Closes; };
    Connection.OnAfterOpen = [this](TObject&) { ++Opens; };
  }
};

// A connection with every setting away from its default (and valid on a pseudo-terminal).
void SetNonDefaults(TModbusConnection& C) {
  // The connection is not opened with these settings, so the port need not exist. The connection
  // mode is left alone and stays Client, which keeps the client timings below among those that OK
  // writes.
  C.SetPortProperty("ttyUSB7");
  // There is no SetBaudRate call: setting the custom rate is expected to select brCustom as well,
  // and the loading test checks that entry in the combo box.
  C.SetCustomBaudRate(250000);
  C.SetEchoQueryBeforeReply(true);
  C.SetDataBits(db7);
  C.SetParity(psOdd);
  C.SetStopBits(sb2);
  C.SetFlowControl(fcRtsToggle);
  C.SetRTSHoldDelay(7);
  C.SetDTREnabled(false);
  C.SetRTSEnabled(false);
  C.SetTransmissionMode(tmASCII);
  C.SetSilentInterval(900);
  C.SetThreadPriority(tpHighest);
  // The numbers from here on differ from each other and from the hold delay of 7, so a value
  // loaded into the wrong edit, or written by the wrong setter, is noticed.
  C.SetRefetchDelay(11);
  C.SetSendTimeout(222);
  C.SetReceiveTimeout(333);
  C.SetMaxRetries(4);
  C.SetTurnaroundDelay(55);
  C.SetMinimumSilentInterval(5);
  C.SetEarlyFrameCompletion(true);
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name. The tests share no members: each prepares its own connection, passes a
// script to RunEditor that works the controls while the dialog is up, and then checks the returned
// run and the connection. Checks inside a script end only that script, so what matters for the
// outcome is checked again after the call.
class EditorTest : public QObject {
  Q_OBJECT

 private slots:
  void ControlsCarryTheirNamesCaptionsAndItems() {
    TModbusConnection Conn(nullptr);
    RunEditor(Conn, [](TForm& Form) {
      QCOMPARE(Form.windowTitle(), Caption);
      const auto* Pages = Ctl<QTabWidget>(Form, "PageControl1");
      QCOMPARE(Pages->count(), 2);
      QCOMPARE(Pages->tabText(0), QStringLiteral("Serial Communication"));
      QCOMPARE(Pages->tabText(1), QStringLiteral("Modbus Transaction Management"));
      QCOMPARE(Pages->widget(0), Ctl<QWidget>(Form, "SerialCommTabSheet"));
      QCOMPARE(Pages->widget(1), Ctl<QWidget>(Form, "TransactionMgmtTabSheet"));
      QCOMPARE(Pages->currentIndex(), 0);

      struct TCaption {
        const char* Name;
        QString Text;
      };
      const TCaption Captions[] = {
          {"Label1", "Serial &Port:"},
          {"Label2", "&Baud Rate [bps]:"},
          {"Label9", "RTS &Hold Delay [ms]:"},
          {"Label3", "Silent &Interval [character times]:"},
          {"Label4", "&Refetch Delay [ms]:"},
          {"Label5", "&Send Timeout [ms]:"},
          {"Label6", "R&eceive Timeout [ms]:"},
          {"Label7", "&Maximum Retries:"},
          {"Label8", "T&urnaround Delay [ms]:"},
          {"Label12", "Minimum Silent I&nterval [ms]:"},
      };
      // The texts are compared with their ampersands, which mark the shortcut letters, so a
      // changed shortcut fails here too.
      for (const auto& C : Captions) QCOMPARE(Ctl<QLabel>(Form, C.Name)->text(), C.Text);
      const std::pair<const char*, const char*> Buddies[] = {
          {"Label1", "PortComboBox"},     {"Label2", "BaudRateComboBox"},   {"Label9", "RTSHoldDelayEdit"},
          {"Label3", "SilentIntervalEdit"}, {"Label4", "RefetchDelayEdit"}, {"Label5", "SendTimeoutEdit"},
          {"Label6", "ReceiveTimeoutEdit"}, {"Label7", "MaxRetriesEdit"},   {"Label8", "TurnaroundDelayEdit"},
          {"Label12", "MinimumSilentIntervalEdit"},
      };
      // A label's shortcut moves the focus to its buddy, so without this link the letter checked
      // above would do nothing. The edit is fetched as a QWidget because buddy() returns that type
      // and QCOMPARE wants the same type on both sides.
      for (const auto& [LabelName, Buddy] : Buddies) QCOMPARE(Ctl<QLabel>(Form, LabelName)->buddy(), Ctl<QWidget>(Form, Buddy));

      QCOMPARE(Ctl<QCheckBox>(Form, "EchoCheckBox")->text(),
               QStringLiteral("Ignore Echoed Query (required for specific converters)"));
      QCOMPARE(Ctl<QCheckBox>(Form, "DTREnabledCheckBox")->text(), QStringLiteral("DTR"));
      QCOMPARE(Ctl<QCheckBox>(Form, "RTSEnabledCheckBox")->text(), QStringLiteral("RTS"));
      QCOMPARE(Ctl<QCheckBox>(Form, "EarlyFrameCompletionCheckBox")->text(), QStringLiteral("Early &Frame Completion"));
      // The box around the line check boxes is found through its child, and its title is read as a
      // property, so the test depends on neither its name nor its class. A parent without a title
      // would give an empty string and fail.
      QCOMPARE(Ctl<QCheckBox>(Form, "DTREnabledCheckBox")->parentWidget()->property("title").toString(),
               QStringLiteral("Enabled &Lines:"));

      // The order of Items matters beyond the display: other tests compare the item index directly
      // with enumerators such as db7 or fcRtsToggle, so an item's position is its stored ordinal.
      struct TGroup {
        const char* Name;
        QString Title;
        QStringList Items;
        int Columns;
      };
      const TGroup Groups[] = {
          {"DataBitsRadioGroup", "&Data Bits:", {"7 bits", "8 bits"}, 2},
          {"ParitySchemeRadioGroup", "P&arity:", {"None", "Odd", "Even"}, 1},
          {"StopBitsRadioGroup", "&Stop Bits:", {"1 bit", "2 bits"}, 2},
          {"FlowControlRadioGroup", "&Flow Control:", {"None", "RTS Toggle", "RTS/CTS", "DTR/DSR"}, 1},
          {"TransmissionModeRadioGroup", "&Transmission Mode:", {"RTU", "ASCII"}, 2},
          {"ConnectionModeRadioGroup", "&Connection Mode:", {"Client", "Server", "Monitor"}, 3},
          {"ThreadPriorityRadioGroup",
           "&Thread Priority:",
           {"Idle", "Lowest", "Lower", "Normal", "Higher", "Highest", "Time Critical"},
           2},
      };
      for (const auto& G : Groups) {
        const TRadioGroup* Radio = Group(Form, G.Name);
        QCOMPARE(Radio->title(), G.Title);
        QCOMPARE(Radio->GetColumns(), G.Columns);
        QStringList Items;
        for (int I = 0; I < Radio->GetCount(); ++I) Items << Radio->GetButton(I)->text();
        QCOMPARE(Items, G.Items);
      }

      const auto* Baud = Ctl<QComboBox>(Form, "BaudRateComboBox");
      QVERIFY(!Baud->isEditable());
      // 16 entries from CBaudRates and 3 higher rates make 19. Custom is not an extra entry: it
      // sits at index brCustom among the first 16. The higher rates follow at 16 to 18 and are
      // stored as brCustom with their number.
      QCOMPARE(Baud->count(), 19);
      for (int I = 0; I < 16; ++I) QCOMPARE(Baud->itemText(I), QString::fromLatin1(CBaudRates[I]));
      QCOMPARE(Baud->itemText(brCustom), QStringLiteral("Custom"));
      for (int I = 0; I < 3; ++I) QCOMPARE(Baud->itemText(16 + I), QString::number(CHigherBaudRates[I]));
      QVERIFY(Ctl<QComboBox>(Form, "PortComboBox")->isEditable());

      const std::pair<const char*, QString> Buttons[] = {
          {"RTUDefaultsButton", "Set &RTU Defaults"},
          {"ASCIIDefaultsButton", "Set AS&CII Defaults"},
          {"OKButton", "OK"},
          {"CancelButton", "Cancel"},
      };
      for (const auto& [Name, Text] : Buttons) QCOMPARE(Ctl<QPushButton>(Form, Name)->text(), Text);
      QVERIFY(Ctl<QPushButton>(Form, "OKButton")->isDefault());
      Click(Form, "CancelButton");
    });
  }

  void LoadsEverySettingAndOKWithoutChangesWritesThemBackUnchanged() {
    TModbusConnection Conn(nullptr);
    SetNonDefaults(Conn);
    // The whole saved text is compared before and after, so a setting changed by the round trip is
    // found even if the script doesn't look at its control.
    const std::string Before = Settings(Conn);
    const auto Run = RunEditor(Conn, [](TForm& Form) {
      QCOMPARE(Ctl<QComboBox>(Form, "PortComboBox")->currentText(), QStringLiteral("ttyUSB7"));
      QCOMPARE(Ctl<QComboBox>(Form, "BaudRateComboBox")->currentIndex(), int(brCustom));
      // isVisible() is true only while all parents are visible too. It can be checked here because
      // the serial page is in front when the dialog opens.
      QVERIFY(Edit(Form, "CustomBaudRateEdit")->isVisible());
      QCOMPARE(Edit(Form, "CustomBaudRateEdit")->text(), QStringLiteral("250000"));
      QVERIFY(Ctl<QCheckBox>(Form, "EchoCheckBox")->isChecked());
      QCOMPARE(Group(Form, "DataBitsRadioGroup")->GetItemIndex(), int(db7));
      QCOMPARE(Group(Form, "ParitySchemeRadioGroup")->GetItemIndex(), int(psOdd));
      QCOMPARE(Group(Form, "StopBitsRadioGroup")->GetItemIndex(), int(sb2));
      QCOMPARE(Group(Form, "FlowControlRadioGroup")->GetItemIndex(), int(fcRtsToggle));
      QCOMPARE(Edit(Form, "RTSHoldDelayEdit")->text(), QStringLiteral("7"));
      QVERIFY(!Ctl<QCheckBox>(Form, "DTREnabledCheckBox")->isChecked());
      QVERIFY(!Ctl<QCheckBox>(Form, "RTSEnabledCheckBox")->isChecked());
      QCOMPARE(Group(Form, "TransmissionModeRadioGroup")->GetItemIndex(), int(tmASCII));
      // The unit follows the transmission mode: milliseconds for ASCII, character times for RTU.
      // The 900 below is therefore a time in milliseconds.
      QCOMPARE(Ctl<QLabel>(Form, "Label3")->text(), QStringLiteral("Silent &Interval [ms]:"));
      QCOMPARE(Edit(Form, "SilentIntervalEdit")->text(), QStringLiteral("900"));
      QCOMPARE(Group(Form, "ConnectionModeRadioGroup")->GetItemIndex(), int(cmClient));
      QCOMPARE(Group(Form, "ThreadPriorityRadioGroup")->GetItemIndex(), int(tpHighest));
      QCOMPARE(Edit(Form, "RefetchDelayEdit")->text(), QStringLiteral("11"));
      QCOMPARE(Edit(Form, "SendTimeoutEdit")->text(), QStringLiteral("222"));
      QCOMPARE(Edit(Form, "ReceiveTimeoutEdit")->text(), QStringLiteral("333"));
      QCOMPARE(Edit(Form, "MaxRetriesEdit")->text(), QStringLiteral("4"));
      QCOMPARE(Edit(Form, "TurnaroundDelayEdit")->text(), QStringLiteral("55"));
      QCOMPARE(Edit(Form, "MinimumSilentIntervalEdit")->text(), QStringLiteral("5"));
      QVERIFY(Ctl<QCheckBox>(Form, "EarlyFrameCompletionCheckBox")->isChecked());
      Click(Form, "OKButton");
    });
    QVERIFY(Run.ScriptRan && !Run.LeftOpen);
    QVERIFY(Run.Result);
    QCOMPARE(Settings(Conn), Before);
  }

  // The setters store any ordinal; the dialog shows the default for one outside its list.
  void OrdinalsOutsideTheListsSelectTheDefaults() {
    TModbusConnection Conn(nullptr);
    // The values lie on both sides of the lists: -1 is below the first item, while flow control 4,
    // transmission mode 2, connection mode 3 and priority 7 are each the first ordinal after the
    // last item, as in a list of 4 items numbered 0 to 3.
    Conn.SetBaudRate(static_cast<TBaudRate>(99));
    Conn.SetDataBits(static_cast<TDataBits>(5));
    Conn.SetParity(static_cast<TParityScheme>(-1));
    Conn.SetStopBits(static_cast<TStopBits>(9));
    Conn.SetFlowControl(static_cast<TFlowControl>(4));
    Conn.SetTransmissionMode(static_cast<TTransmissionMode>(2));
    Conn.SetConnectionMode(static_cast<TConnectionMode>(3));
    Conn.SetThreadPriority(static_cast<TThreadPriority>(7));
    const TEditorRun Run = RunEditor(Conn, [](TForm& Form) {
      QCOMPARE(Ctl<QComboBox>(Form, "BaudRateComboBox")->currentText(), QStringLiteral("19200"));
      const std::vector<std::pair<const char*, int>> Defaults = {
          {"DataBitsRadioGroup", db8},         {"ParitySchemeRadioGroup", psEven},
          {"StopBitsRadioGroup", sb1},         {"FlowControlRadioGroup", fcNone},
          {"TransmissionModeRadioGroup", tmRTU}, {"ConnectionModeRadioGroup", cmClient},
          {"ThreadPriorityRadioGroup", tpNormal}};
      for (const auto& [Name, Index] : Defaults) QCOMPARE(Group(Form, Name)->GetItemIndex(), Index);
      // Cancelled, so the defaults shown are not written over the odd ordinals in the connection.
      Click(Form, "CancelButton");
    });
    QVERIFY(Run.ScriptRan && !Run.LeftOpen);
    QVERIFY(!Run.Result);
  }

  // A wrong number keeps the dialog open with the message and the focus on the offending edit.
  void OKRefusesWrongNumbers_data() {
    QTest::addColumn<QString>("EditName");
    QTest::addColumn<QString>("Text");
    QTest::addColumn<int>("Mode");
    QTest::addColumn<bool>("Custom");
    QTest::addColumn<QString>("Message");
    QTest::addColumn<bool>("Focused");
    // The range of an unsigned 32-bit number, used by the edits that accept zero. The retries have
    // their own message because they start at 1.
    const QString Full = OutOfRange.arg(0).arg(4294967295LL);
    QTest::newRow("letters") << "SendTimeoutEdit" << "abc" << int(cmClient) << false << NotAnInteger.arg("abc") << true;
    QTest::newRow("empty") << "SilentIntervalEdit" << "" << int(cmClient) << false << NotAnInteger.arg("") << true;
    // Too large for 64 bits, so it fails already as a number and gets the first message, unlike
    // 4294967296 below, which can be read and then fails the range. No focus is expected because
    // the hold delay edit is disabled with the default flow control.
    QTest::newRow("beyond 64 bits") << "RTSHoldDelayEdit" << "99999999999999999999" << int(cmClient) << false
                                    << NotAnInteger.arg("99999999999999999999") << false;
    QTest::newRow("negative") << "SilentIntervalEdit" << "-1" << int(cmClient) << false << Full << true;
    QTest::newRow("above 32 bits") << "RefetchDelayEdit" << "4294967296" << int(cmClient) << false << Full << true;
    QTest::newRow("no retries") << "MaxRetriesEdit" << "0" << int(cmClient) << false << OutOfRange.arg(1).arg(4294967295LL)
                                << true;
    // The custom rate is only checked while Custom is selected, so this row sets the Custom column
    // to make the edit count.
    QTest::newRow("custom rate") << "CustomBaudRateEdit" << "12x" << int(cmClient) << true << NotAnInteger.arg("12x") << true;
    QTest::newRow("server send timeout") << "SendTimeoutEdit" << "1.5" << int(cmServer) << false << NotAnInteger.arg("1.5")
                                         << true;
    // Validated whatever the mode, although not applied and disabled in Monitor mode.
    QTest::newRow("monitor receive timeout") << "ReceiveTimeoutEdit" << "-5" << int(cmMonitor) << false << Full << false;
  }

  void OKRefusesWrongNumbers() {
    QFETCH(QString, EditName);
    QFETCH(QString, Text);
    QFETCH(int, Mode);
    QFETCH(bool, Custom);
    QFETCH(QString, Message);
    QFETCH(bool, Focused);
    TModbusConnection Conn(nullptr);
    const std::string Before = Settings(Conn);
    TMessageBoxCatcher Boxes;
    // A named copy that lives as long as the test, because the script passes its character pointer
    // to Edit later, while the dialog is running.
    const QByteArray Name = EditName.toLatin1();
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      auto* Offending = Edit(Form, Name.constData());
      // Typed while Client is selected; the mode is chosen afterwards.
      Offending->setText(Text);
      // Selecting Custom shows the edit. Its text was set before, while it was still hidden.
      if (Custom) Ctl<QComboBox>(Form, "BaudRateComboBox")->setCurrentIndex(brCustom);
      Choose(Form, "ConnectionModeRadioGroup", Mode);
      // The page of the edit is the one in front, so that the edit could take the focus.
      auto* Pages = Ctl<QTabWidget>(Form, "PageControl1");
      // Changing the page validates the one being left. An offending edit on the serial page needs
      // no change, as that page is already in front; for one on the other page, the serial page
      // being left holds correct numbers. No message may therefore appear before OK, which the
      // next check confirms.
      Pages->setCurrentIndex(Ctl<QWidget>(Form, "SerialCommTabSheet")->isAncestorOf(Offending) ? 0 : 1);
      QCOMPARE(Boxes.Closed, 0);
      Click(Form, "OKButton");
      // Compares the complete list, so a second message for the same wrong number would fail as
      // well.
      QCOMPARE(Boxes.Texts, QStringList{Message});
      QVERIFY(Form.isVisible());
      // A disabled edit cannot take the focus.
      if (Focused)
        QCOMPARE(Form.focusWidget(), Offending);
      else
        QVERIFY(Form.focusWidget() != Offending);
      // Cancel has to work although the wrong number is still in its edit; the checks after the
      // run confirm that the dialog closed and that nothing was written.
      Click(Form, "CancelButton");
    });
    QVERIFY(Run.ScriptRan && !Run.LeftOpen);
    QVERIFY(!Run.Result);
    QCOMPARE(Settings(Conn), Before);
  }

  // Leaving a page with a wrong number is refused; the focus goes to the edit on the page kept.
  void PageChangeRefusedWhileThePageBeingLeftIsWrong() {
    TModbusConnection Conn(nullptr);
    TMessageBoxCatcher Boxes;
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      auto* Pages = Ctl<QTabWidget>(Form, "PageControl1");
      auto* Bar = Pages->tabBar();
      SetText(Form, "SilentIntervalEdit", QStringLiteral("x"));
      // By the mouse, as a user does.
      QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->tabRect(1).center());
      // The message box may appear only after the mouse click has been handled, so the test waits
      // for it instead of checking at once.
      QVERIFY(Boxes.WaitForClosed(1));
      QCOMPARE(Boxes.Texts.last(), NotAnInteger.arg("x"));
      QCOMPARE(Pages->currentIndex(), 0);
      QVERIFY(Ctl<QWidget>(Form, "SerialCommTabSheet")->isVisible());
      QCOMPARE(Form.focusWidget(), Edit(Form, "SilentIntervalEdit"));
      // The defaults buttons belong to the serial page: they stay enabled while the page change is
      // refused, and are disabled once the other page is in front.
      QVERIFY(Ctl<QPushButton>(Form, "RTUDefaultsButton")->isEnabled());

      SetText(Form, "SilentIntervalEdit", QStringLiteral("4"));
      QTest::mouseClick(Bar, Qt::LeftButton, {}, Bar->tabRect(1).center());
      QCOMPARE(Pages->currentIndex(), 1);
      QVERIFY(!Ctl<QPushButton>(Form, "RTUDefaultsButton")->isEnabled());
      QVERIFY(!Ctl<QPushButton>(Form, "ASCIIDefaultsButton")->isEnabled());

      // Back from the transaction page, by the program this time, each wrong edit in turn.
      struct TWrong {
        const char* Name;
        QString Text;
        QString Fixed;
      };
      // One value just below the range and one just above it, 4294967295 + 1. Fixed is a valid
      // number put back afterwards.
      const TWrong Wrongs[] = {{"TurnaroundDelayEdit", "-1", "100"}, {"MinimumSilentIntervalEdit", "4294967296", "50"}};
      // The box for the silent interval is already counted, so the loop waits for the second and
      // then the third, and the total checked at the end is 3.
      int Closed = 1;
      for (const TWrong& W : Wrongs) {
        SetText(Form, W.Name, W.Text);
        Pages->setCurrentIndex(0);
        // The index is already back at 1 when setCurrentIndex returns, before the message has been
        // waited for.
        QCOMPARE(Pages->currentIndex(), 1);
        QVERIFY(Boxes.WaitForClosed(++Closed));
        QCOMPARE(Boxes.Texts.last(), OutOfRange.arg(0).arg(4294967295LL));
        QCOMPARE(Form.focusWidget(), Edit(Form, W.Name));
        // Without this repair, the first edit would still be wrong in the next turn, and its
        // message could come in place of the one for the next edit.
        SetText(Form, W.Name, W.Fixed);
      }
      Pages->setCurrentIndex(0);
      QCOMPARE(Pages->currentIndex(), 0);
      QVERIFY(Ctl<QPushButton>(Form, "ASCIIDefaultsButton")->isEnabled());
      QCOMPARE(Boxes.Closed, 3);
      Click(Form, "CancelButton");
    });
    QVERIFY(Run.ScriptRan && !Run.LeftOpen);
  }

  void ConnectionModeEnablesItsTimings_data() {
    // ClientOnly covers the refetch delay, receive timeout, retries and turnaround delay.
    // SendTimeout is separate because a server sends too; a monitor uses neither.
    QTest::addColumn<int>("Mode");
    QTest::addColumn<bool>("ClientOnly");
    QTest::addColumn<bool>("SendTimeout");
    QTest::newRow("Client") << int(cmClient) << true << true;
    QTest::newRow("Server") << int(cmServer) << false << true;
    QTest::newRow("Monitor") << int(cmMonitor) << false << false;
  }

  void ConnectionModeEnablesItsTimings() {
    QFETCH(int, Mode);
    QFETCH(bool, ClientOnly);
    QFETCH(bool, SendTimeout);
    // Starting from another mode, so that every state is reached by a change.
    TModbusConnection Conn(nullptr);
    // Clicking a radio button that is already selected changes nothing, so the start must differ
    // from the mode under test: Monitor is reached from Client, and the other two from Monitor.
    Conn.SetConnectionMode(Mode == cmMonitor ? cmClient : cmMonitor);
    RunEditor(Conn, [&](TForm& Form) {
      Choose(Form, "ConnectionModeRadioGroup", Mode);
      const std::pair<const char*, const char*> ClientOnlyPairs[] = {
          {"Label4", "RefetchDelayEdit"},
          {"Label6", "ReceiveTimeoutEdit"},
          {"Label7", "MaxRetriesEdit"},
          {"Label8", "TurnaroundDelayEdit"},
      };
      for (const auto& [LabelName, EditName] : ClientOnlyPairs) {
        QCOMPARE(Ctl<QLabel>(Form, LabelName)->isEnabled(), ClientOnly);
        QCOMPARE(Edit(Form, EditName)->isEnabled(), ClientOnly);
      }
      QCOMPARE(Ctl<QLabel>(Form, "Label5")->isEnabled(), SendTimeout);
      QCOMPARE(Edit(Form, "SendTimeoutEdit")->isEnabled(), SendTimeout);
      // The background follows the state.
      const QPalette App = QApplication::palette();
      // An enabled edit shows the normal input background, a disabled one the colour of a button.
      // Both are taken from the application's palette, so the check holds under any colour scheme.
      QCOMPARE(Edit(Form, "SendTimeoutEdit")->palette().color(QPalette::Base),
               App.color(QPalette::Active, SendTimeout ? QPalette::Base : QPalette::Button));
      Click(Form, "CancelButton");
    });
  }

  void FlowControlEnablesItsLines_data() {
    // A line driven by the flow control can't be switched by hand: RTS Toggle and RTS/CTS take the
    // RTS box, DTR/DSR takes the DTR box. Only RTS Toggle uses the hold delay by itself.
    QTest::addColumn<int>("Flow");
    QTest::addColumn<bool>("HoldDelay");
    QTest::addColumn<bool>("DTR");
    QTest::addColumn<bool>("RTS");
    QTest::newRow("None") << int(fcNone) << false << true << true;
    QTest::newRow("RTS Toggle") << int(fcRtsToggle) << true << true << false;
    QTest::newRow("RTS/CTS") << int(fcRtsCts) << false << true << false;
    QTest::newRow("DTR/DSR") << int(fcDtrDsr) << false << false << true;
  }

  void FlowControlEnablesItsLines() {
    QFETCH(int, Flow);
    QFETCH(bool, HoldDelay);
    QFETCH(bool, DTR);
    QFETCH(bool, RTS);
    TModbusConnection Conn(nullptr);
    // The start differs from the choice under test, so that the click is a real change. DTR/DSR is
    // the start for RTS Toggle because their three states are all opposite.
    Conn.SetFlowControl(Flow == fcRtsToggle ? fcDtrDsr : fcRtsToggle);
    RunEditor(Conn, [&](TForm& Form) {
      Choose(Form, "FlowControlRadioGroup", Flow);
      QCOMPARE(Ctl<QLabel>(Form, "Label9")->isEnabled(), HoldDelay);
      QCOMPARE(Edit(Form, "RTSHoldDelayEdit")->isEnabled(), HoldDelay);
      QCOMPARE(Ctl<QCheckBox>(Form, "DTREnabledCheckBox")->isEnabled(), DTR);
      QCOMPARE(Ctl<QCheckBox>(Form, "RTSEnabledCheckBox")->isEnabled(), RTS);
      Click(Form, "CancelButton");
    });
  }

  // Kernel RS-485: the driver's RTS, with the hold delay as its delay after send.
  void RS485ModeIsLoadedEnablesItsDelaysAndIsWritten() {
    TModbusConnection Conn(nullptr);
    // The flow control keeps its default, under which the hold delay would be disabled and the RTS
    // box enabled. The states checked after loading therefore come from the RS-485 mode alone.
    Conn.SetRS485Mode(rmRtsAfterSend);
    Conn.SetRS485DelayBeforeSend(4);
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      auto* Mode = Ctl<QComboBox>(Form, "RS485ModeComboBox");
      QCOMPARE(Mode->currentIndex(), int(rmRtsAfterSend));
      QCOMPARE(Mode->count(), 3);
      QCOMPARE(Ctl<QLabel>(Form, "Label10")->buddy(), static_cast<QWidget*>(Mode));
      QCOMPARE(Ctl<QLabel>(Form, "Label11")->buddy(), Ctl<QWidget>(Form, "RS485DelayBeforeSendEdit"));
      QCOMPARE(Edit(Form, "RS485DelayBeforeSendEdit")->text(), QStringLiteral("4"));
      QVERIFY(Edit(Form, "RTSHoldDelayEdit")->isEnabled());
      QVERIFY(!Ctl<QCheckBox>(Form, "RTSEnabledCheckBox")->isEnabled());
      // With the mode off, the flow control decides again: both delays are disabled and RTS can be
      // switched by hand.
      Mode->setCurrentIndex(int(rmOff));
      QVERIFY(!Edit(Form, "RS485DelayBeforeSendEdit")->isEnabled());
      QVERIFY(!Edit(Form, "RTSHoldDelayEdit")->isEnabled());
      QVERIFY(Ctl<QCheckBox>(Form, "RTSEnabledCheckBox")->isEnabled());
      Mode->setCurrentIndex(int(rmRtsOnSend));
      // The two delays get different values, so that an exchange of the two when they are written
      // would be seen below.
      SetText(Form, "RS485DelayBeforeSendEdit", QStringLiteral("2"));
      SetText(Form, "RTSHoldDelayEdit", QStringLiteral("3"));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetRS485Mode(), rmRtsOnSend);
    QCOMPARE(Conn.GetRS485DelayBeforeSend(), 2u);
    QCOMPARE(Conn.GetRTSHoldDelay(), 3u);
  }

  // Whatever the flow control, the hold delay is validated and written.
  void RTSHoldDelayIsWrittenAlsoWhenDisabled() {
    TModbusConnection Conn(nullptr);
    TMessageBoxCatcher Boxes;
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      QVERIFY(!Edit(Form, "RTSHoldDelayEdit")->isEnabled());
      SetText(Form, "RTSHoldDelayEdit", QStringLiteral("x"));
      Click(Form, "OKButton");
      // The first OK is refused with one message and leaves the dialog open, although the user
      // couldn't have typed into the disabled edit. The corrected text then lets the second OK
      // through.
      QCOMPARE(Boxes.Closed, 1);
      SetText(Form, "RTSHoldDelayEdit", QStringLiteral("25"));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetRTSHoldDelay(), 25u);
  }

  void CustomBaudRateEditOnlyForCustom() {
    TModbusConnection Conn(nullptr);
    TMessageBoxCatcher Boxes;
    auto Run = RunEditor(Conn, [&](TForm& Form) {
      auto* Baud = Ctl<QComboBox>(Form, "BaudRateComboBox");
      auto* Custom = Edit(Form, "CustomBaudRateEdit");
      QVERIFY(!Custom->isVisible());
      Baud->setCurrentIndex(brCustom);
      QVERIFY(Custom->isVisible());
      // Left in the edit on purpose: once 9600 is selected the edit is hidden, and OK must not
      // trip over this text.
      Custom->setText(QStringLiteral("not a rate"));
      Baud->setCurrentIndex(br9600);
      QVERIFY(!Custom->isVisible());
      Click(Form, "OKButton");
    });
    // Hidden, so neither validated nor written.
    QVERIFY(Run.Result);
    QCOMPARE(Boxes.Closed, 0);
    QCOMPARE(Conn.GetBaudRate(), br9600);
    // Still the value of a new connection: choosing a listed rate doesn't touch the stored custom
    // rate.
    QCOMPARE(Conn.GetCustomBaudRate(), 19200u);

    Run = RunEditor(Conn, [&](TForm& Form) {
      Ctl<QComboBox>(Form, "BaudRateComboBox")->setCurrentIndex(brCustom);
      SetText(Form, "CustomBaudRateEdit", QStringLiteral("250000"));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetBaudRate(), brCustom);
    QCOMPARE(Conn.GetCustomBaudRate(), 250000u);
  }

  // The higher standard rates are stored as brCustom with the rate, and a stored custom rate
  // that is one of them selects its own entry again.
  void HigherRatesAreStoredAsCustom() {
    TModbusConnection Conn(nullptr);
    auto Run = RunEditor(Conn, [&](TForm& Form) {
      auto* Baud = Ctl<QComboBox>(Form, "BaudRateComboBox");
      Baud->setCurrentIndex(Baud->findText(QStringLiteral("460800")));
      // Although the rate will be stored as brCustom, picking it from the list must not open the
      // edit for a custom number.
      QVERIFY(!Edit(Form, "CustomBaudRateEdit")->isVisible());
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetBaudRate(), brCustom);
    QCOMPARE(Conn.GetCustomBaudRate(), 460800u);
    Run = RunEditor(Conn, [&](TForm& Form) {
      QCOMPARE(Ctl<QComboBox>(Form, "BaudRateComboBox")->currentText(), QStringLiteral("460800"));
      Click(Form, "CancelButton");
    });
    QVERIFY(Run.ScriptRan);
  }

  // Hexadecimal input with either prefix; what is not a number keeps the usual message.
  void NumbersAcceptHexPrefixes_data() {
    QTest::addColumn<QString>("Text");
    QTest::addColumn<qlonglong>("Value");
    QTest::addColumn<bool>("Ok");
    QTest::newRow("decimal") << " 42 " << 42LL << true;
    // A dollar sign is accepted as a hexadecimal prefix just like 0x: 0A is 10 in both rows.
    QTest::newRow("dollar") << "$0A" << 10LL << true;
    QTest::newRow("0x") << "0x0a" << 10LL << true;
    QTest::newRow("0X upper") << "0XFFFF" << 65535LL << true;
    // The sign goes before the prefix: -$10 is minus 16. The opposite order, $-1, is refused
    // further down.
    QTest::newRow("negative hex") << "-$10" << -16LL << true;
    // The lowest 64-bit value has no positive counterpart, since the highest is
    // 9223372036854775807. Reading the digits into a signed number and negating it afterwards
    // would overflow here.
    QTest::newRow("lowest") << "-9223372036854775808" << std::numeric_limits<qlonglong>::min() << true;
    QTest::newRow("prefix only") << "$" << 0LL << false;
    QTest::newRow("bad digit") << "0xG1" << 0LL << false;
    QTest::newRow("two signs") << "$-1" << 0LL << false;
    // 16 hexadecimal digits fill 64 bits, and this has 17.
    QTest::newRow("beyond 64 bits") << "$10000000000000000" << 0LL << false;
  }
  void NumbersAcceptHexPrefixes() {
    QFETCH(QString, Text);
    QFETCH(qlonglong, Value);
    QFETCH(bool, Ok);
    int64_t Got = 0;
    QCOMPARE(TryStrToInt64(Text, Got), Ok);
    // After a failure only the return value counts; what is left in Got is not part of the test.
    if (Ok) QCOMPARE(static_cast<qlonglong>(Got), Value);
  }

  void HexTimeoutIsWritten() {
    TModbusConnection Conn(nullptr);
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      // $1F4 is 256 + 240 + 4 = 500, and 0x64 is 96 + 4 = 100. Each edit gets a different prefix.
      SetText(Form, "ReceiveTimeoutEdit", QStringLiteral("$1F4"));
      SetText(Form, "SendTimeoutEdit", QStringLiteral("0x64"));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetReceiveTimeout(), 500u);
    QCOMPARE(Conn.GetSendTimeout(), 100u);
  }

  void DefaultsButtonsSetTheFramingOnly() {
    TModbusConnection Conn(nullptr);
    // Flow control and priority are set away from what the dialog falls back to, to show that the
    // buttons leave them alone. Parity and stop bits start with values the ASCII button has to
    // change.
    Conn.SetFlowControl(fcRtsCts);
    Conn.SetThreadPriority(tpLower);
    Conn.SetParity(psNone);
    Conn.SetStopBits(sb2);
    auto Run = RunEditor(Conn, [&](TForm& Form) {
      Click(Form, "ASCIIDefaultsButton");
      QCOMPARE(Group(Form, "DataBitsRadioGroup")->GetItemIndex(), int(db7));
      QCOMPARE(Group(Form, "ParitySchemeRadioGroup")->GetItemIndex(), int(psEven));
      QCOMPARE(Group(Form, "StopBitsRadioGroup")->GetItemIndex(), int(sb1));
      QCOMPARE(Group(Form, "TransmissionModeRadioGroup")->GetItemIndex(), int(tmASCII));
      // The interval has to change together with the mode because its unit does: 1000 milliseconds
      // for ASCII, 4 character times for RTU.
      QCOMPARE(Edit(Form, "SilentIntervalEdit")->text(), QStringLiteral("1000"));
      QCOMPARE(Ctl<QLabel>(Form, "Label3")->text(), QStringLiteral("Silent &Interval [ms]:"));
      QCOMPARE(Group(Form, "FlowControlRadioGroup")->GetItemIndex(), int(fcRtsCts));
      QCOMPARE(Group(Form, "ThreadPriorityRadioGroup")->GetItemIndex(), int(tpLower));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetDataBits(), db7);
    QCOMPARE(Conn.GetParity(), psEven);
    QCOMPARE(Conn.GetStopBits(), sb1);
    QCOMPARE(Conn.GetTransmissionMode(), tmASCII);
    QCOMPARE(Conn.GetSilentInterval(), 1000u);
    QCOMPARE(Conn.GetFlowControl(), fcRtsCts);

    // The ASCII run left even parity, which the RTU defaults use too. Setting it to odd gives the
    // second button something to correct.
    Conn.SetParity(psOdd);
    Run = RunEditor(Conn, [&](TForm& Form) {
      Click(Form, "RTUDefaultsButton");
      QCOMPARE(Ctl<QLabel>(Form, "Label3")->text(), QStringLiteral("Silent &Interval [character times]:"));
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Conn.GetDataBits(), db8);
    QCOMPARE(Conn.GetParity(), psEven);
    QCOMPARE(Conn.GetStopBits(), sb1);
    QCOMPARE(Conn.GetTransmissionMode(), tmRTU);
    QCOMPARE(Conn.GetSilentInterval(), 4u);
  }

  void CancelLeavesTheConnectionUntouched() {
    TModbusConnection Conn(nullptr);
    SetNonDefaults(Conn);
    const std::string Before = Settings(Conn);
    const auto Run = RunEditor(Conn, [](TForm& Form) {
      // Changes the framing with one button, then the port, the mode and a timeout by hand, so
      // controls on both pages differ from the connection when Cancel is clicked.
      Click(Form, "RTUDefaultsButton");
      Ctl<QComboBox>(Form, "PortComboBox")->setCurrentText(QStringLiteral("/dev/null"));
      Choose(Form, "ConnectionModeRadioGroup", cmServer);
      SetText(Form, "SendTimeoutEdit", QStringLiteral("5"));
      Click(Form, "CancelButton");
    });
    QVERIFY(Run.ScriptRan && !Run.LeftOpen);
    QVERIFY(!Run.Result);
    QCOMPARE(Settings(Conn), Before);
  }

  // The echo box follows the mode when the serial page is validated, not when the mode changes.
  void EchoBoxFollowsTheModeOnlyWhenTheSerialPageIsValidated() {
    TModbusConnection Conn(nullptr);
    RunEditor(Conn, [](TForm& Form) {
      auto* Pages = Ctl<QTabWidget>(Form, "PageControl1");
      auto* Echo = Ctl<QCheckBox>(Form, "EchoCheckBox");
      // Leaving the serial page validates it while the mode is still Client, so the box stays
      // enabled. Coming back after choosing Server validates only the other page, and the box
      // still shows the old state.
      Pages->setCurrentIndex(1);
      Choose(Form, "ConnectionModeRadioGroup", cmServer);
      Pages->setCurrentIndex(0);
      QVERIFY(Echo->isEnabled());
      // Leaving the serial page a second time validates it with Server selected, and now the box
      // is disabled.
      Pages->setCurrentIndex(1);
      QVERIFY(!Echo->isEnabled());
      Choose(Form, "ConnectionModeRadioGroup", cmClient);
      Pages->setCurrentIndex(0);
      QVERIFY(!Echo->isEnabled());
      Click(Form, "OKButton");
      // OK validates the serial page as well, this time with Client selected. The controls can
      // still be read after the dialog was accepted because the script runs inside the call that
      // owns it.
      QVERIFY(Echo->isEnabled());
    });
  }

  // What each mode writes of the five timings; the others keep their values.
  void ModeDecidesWhichTimingsAreWritten_data() {
    QTest::addColumn<int>("Mode");
    QTest::addColumn<bool>("ClientOnly");
    QTest::addColumn<bool>("SendTimeout");
    QTest::newRow("Client") << int(cmClient) << true << true;
    QTest::newRow("Server") << int(cmServer) << false << true;
    QTest::newRow("Monitor") << int(cmMonitor) << false << false;
  }

  void ModeDecidesWhichTimingsAreWritten() {
    QFETCH(int, Mode);
    QFETCH(bool, ClientOnly);
    QFETCH(bool, SendTimeout);
    TModbusConnection Conn(nullptr);
    TMessageBoxCatcher Boxes;
    const auto Run = RunEditor(Conn, [&](TForm& Form) {
      SetText(Form, "RefetchDelayEdit", QStringLiteral("10"));
      SetText(Form, "SendTimeoutEdit", QStringLiteral("20"));
      SetText(Form, "ReceiveTimeoutEdit", QStringLiteral("30"));
      // For a server or monitor the edit gets a number that would be refused for a client, which
      // shows that the lower limit of 1 depends on the mode.
      SetText(Form, "MaxRetriesEdit", ClientOnly ? QStringLiteral("5") : QStringLiteral("0"));
      SetText(Form, "TurnaroundDelayEdit", QStringLiteral("50"));
      SetText(Form, "MinimumSilentIntervalEdit", QStringLiteral("0"));
      Ctl<QCheckBox>(Form, "EarlyFrameCompletionCheckBox")->setChecked(true);
      // Chosen last, so that the texts are entered while Client is selected and the edits are
      // enabled. What is written must depend on the mode at the time of OK.
      Choose(Form, "ConnectionModeRadioGroup", Mode);
      Click(Form, "OKButton");
    });
    QVERIFY(Run.Result);
    QCOMPARE(Boxes.Closed, 0);  // no retries is only refused for a client
    QCOMPARE(Conn.GetConnectionMode(), static_cast<TConnectionMode>(Mode));
    // Where the mode excludes a timing, the value of a new connection is expected. For Server, the
    // texts 10, 20, 30, 0 and 50 lead to 0, 20, 1000, 1 and 100: only the send timeout is taken
    // over.
    QCOMPARE(Conn.GetRefetchDelay(), ClientOnly ? 10u : 0u);
    QCOMPARE(Conn.GetSendTimeout(), SendTimeout ? 20u : 1000u);
    QCOMPARE(Conn.GetReceiveTimeout(), ClientOnly ? 30u : 1000u);
    QCOMPARE(Conn.GetMaxRetries(), ClientOnly ? 5u : 1u);
    QCOMPARE(Conn.GetTurnaroundDelay(), ClientOnly ? 50u : 100u);
    // The frame timings hold in every mode.
    QCOMPARE(Conn.GetMinimumSilentInterval(), 0u);
    QVERIFY(Conn.GetEarlyFrameCompletion());
  }

  // On an open connection only the port, flow control, lines and modes need a closing.
  void OpenConnectionIsClosedOnlyForChangesThatNeedIt() {
    QTemporaryDir Dir;
    QVERIFY(Dir.isValid());
    // One change made in the dialog: whether it must close the line, how to make it, and how to
    // tell that it took effect. Change gets the second path of the line, which only the port case
    // uses.
    struct TCase {
      const char* What;
      bool Closes;
      std::function<void(TForm&, const QString& OtherCasePath)> Change;
      std::function<bool(const TModbusConnection&, const TPtyPair&)> Applied;
    };
    // Both baud rate cases also read the rate at the far end of the pseudo-terminal, so they show
    // that the new rate reached the line while it stayed open, not just that the connection stored
    // it.
    const std::vector<TCase> Cases = {
        {"baud rate", false,
         [](TForm& F, const QString&) { Ctl<QComboBox>(F, "BaudRateComboBox")->setCurrentIndex(br9600); },
         [](const TModbusConnection& C, const TPtyPair& L) { return C.GetBaudRate() == br9600 && L.SlaveOutputRate() == 9600; }},
        {"custom baud rate", false,
         [](TForm& F, const QString&) {
           Ctl<QComboBox>(F, "BaudRateComboBox")->setCurrentIndex(brCustom);
           SetText(F, "CustomBaudRateEdit", QStringLiteral("250000"));
         },
         [](const TModbusConnection& C, const TPtyPair& L) { return C.GetCustomBaudRate() == 250000 && L.SlaveOutputRate() == 250000; }},
        {"framing", false,
         [](TForm& F, const QString&) {
           Choose(F, "ParitySchemeRadioGroup", psNone);
           Choose(F, "StopBitsRadioGroup", sb2);
           Choose(F, "DataBitsRadioGroup", db7);
         },
         [](const TModbusConnection& C, const TPtyPair&) { return C.GetParity() == psNone && C.GetStopBits() == sb2 && C.GetDataBits() == db7; }},
        {"timings, echo and priority", false,
         [](TForm& F, const QString&) {
           SetText(F, "SilentIntervalEdit", QStringLiteral("8"));
           SetText(F, "RTSHoldDelayEdit", QStringLiteral("3"));
           SetText(F, "ReceiveTimeoutEdit", QStringLiteral("700"));
           SetText(F, "MaxRetriesEdit", QStringLiteral("3"));
           Ctl<QCheckBox>(F, "EchoCheckBox")->setChecked(true);
           Choose(F, "ThreadPriorityRadioGroup", tpLowest);
         },
         [](const TModbusConnection& C, const TPtyPair&) {
           return C.GetSilentInterval() == 8 && C.GetRTSHoldDelay() == 3 && C.GetReceiveTimeout() == 700 &&
                  C.GetMaxRetries() == 3 && C.GetEchoQueryBeforeReply() && C.GetThreadPriority() == tpLowest;
         }},
        {"port, in letter case only", true,
         [](TForm& F, const QString& Other) { Ctl<QComboBox>(F, "PortComboBox")->setCurrentText(Other); },
         [](const TModbusConnection& C, const TPtyPair&) { return QString::fromStdString(C.GetPort()).endsWith("/Line"); }},
        {"flow control", true, [](TForm& F, const QString&) { Choose(F, "FlowControlRadioGroup", fcDtrDsr); },
         [](const TModbusConnection& C, const TPtyPair&) { return C.GetFlowControl() == fcDtrDsr; }},
        {"DTR", true, [](TForm& F, const QString&) { Ctl<QCheckBox>(F, "DTREnabledCheckBox")->setChecked(false); },
         [](const TModbusConnection& C, const TPtyPair&) { return !C.GetDTREnabled(); }},
        {"RTS", true, [](TForm& F, const QString&) { Ctl<QCheckBox>(F, "RTSEnabledCheckBox")->setChecked(false); },
         [](const TModbusConnection& C, const TPtyPair&) { return !C.GetRTSEnabled(); }},
        {"transmission mode", true, [](TForm& F, const QString&) { Choose(F, "TransmissionModeRadioGroup", tmASCII); },
         [](const TModbusConnection& C, const TPtyPair&) { return C.GetTransmissionMode() == tmASCII; }},
        {"connection mode", true, [](TForm& F, const QString&) { Choose(F, "ConnectionModeRadioGroup", cmMonitor); },
         [](const TModbusConnection& C, const TPtyPair&) { return C.GetConnectionMode() == cmMonitor; }},
    };
    for (const TCase& Case : Cases) {
      // Each case starts with a new line and a new connection, so one change can't affect the next
      // case and the counts start at zero.
      TPtyPair Line;
      // Two names of the same line that differ only in letter case.
      const QString Lower = Dir.filePath(QStringLiteral("line"));
      const QString Upper = Dir.filePath(QStringLiteral("Line"));
      // The directory lives through all cases while the line is new in each, and QFile::link
      // doesn't replace an existing name. The links of the case before have to go first; in the
      // first case there is nothing to remove, and the result is ignored.
      QFile::remove(Lower);
      QFile::remove(Upper);
      QVERIFY(QFile::link(QString::fromStdString(Line.SlavePath()), Lower));
      QVERIFY(QFile::link(QString::fromStdString(Line.SlavePath()), Upper));
      TModbusConnection Conn(nullptr);
      Conn.SetPortProperty(Lower.toStdString());
      Conn.Open();
      TOpenCloseCounter Count(Conn);
      const auto Run = RunEditor(Conn, [&](TForm& Form) {
        Case.Change(Form, Upper);
        Click(Form, "OKButton");
      });
      QVERIFY2(Run.Result && !Run.LeftOpen, Case.What);
      QVERIFY2(Conn.GetActive(), Case.What);
      // Exactly one closing, even for a change that needs it: the dialog must apply everything
      // within one closing and not close again for each setting.
      QVERIFY2(Count.Closes == (Case.Closes ? 1 : 0), Case.What);
      QVERIFY2(Count.Opens == Count.Closes, Case.What);
      QVERIFY2(Case.Applied(Conn, Line), Case.What);
      // Closed here while the counter and the line still exist, since the handlers point into the
      // counter.
      Conn.Close();
    }
  }

  // A setter that raises after the dialog closed the connection: reopened all the same, the
  // settings before it written, those after it not.
  void SetterThatRaisesStillReopens() {
    TPtyPair Line;
    QTemporaryDir Dir;
    // A second name for the same line. It counts as a changed port, which forces the closing, yet
    // it can be opened again afterwards.
    const QString Other = Dir.filePath(QStringLiteral("other"));
    QVERIFY(QFile::link(QString::fromStdString(Line.SlavePath()), Other));
    TModbusConnection Conn(nullptr);
    Conn.SetPortProperty(Line.SlavePath());
    Conn.Open();
    TOpenCloseCounter Count(Conn);
    // Once the dialog has been accepted and the connection closed, the retries edit turns into a
    // value its setter refuses.
    Conn.OnAfterClose = [](TObject&) {
      // By this time the form has been accepted and is hidden, but topLevelWidgets() also lists
      // hidden windows. The text is changed after OK validated it, so the 0 meets the setter's own
      // check instead of the dialog's.
      for (QWidget* Window : QApplication::topLevelWidgets())
        if (auto* Form = qobject_cast<TForm*>(Window)) Edit(*Form, "MaxRetriesEdit")->setText(QStringLiteral("0"));
    };
    QString Raised;
    try {
      RunEditor(Conn, [&](TForm& Form) {
        Ctl<QComboBox>(Form, "PortComboBox")->setCurrentText(Other);
        // The receive timeout is written before the retries and the turnaround delay after them.
        // The two values therefore show where the writing stopped: 600 arrives, while the
        // turnaround delay stays at 100 instead of 60.
        SetText(Form, "ReceiveTimeoutEdit", QStringLiteral("600"));
        SetText(Form, "TurnaroundDelayEdit", QStringLiteral("60"));
        Click(Form, "OKButton");
      });
    } catch (const EQuillonError& E) {
      Raised = QString::fromUtf8(E.what());
    }
    // The setter's message for a retry count of 0. If nothing had been thrown, Raised would be
    // empty and fail here.
    QCOMPARE(Raised, OutOfRange.arg(1).arg(4294967295LL));
    QVERIFY(Conn.GetActive());
    QCOMPARE(Count.Closes, 1);
    QCOMPARE(Count.Opens, 1);
    QCOMPARE(QString::fromStdString(Conn.GetPort()), Other);
    QCOMPARE(Conn.GetReceiveTimeout(), 600u);
    QCOMPARE(Conn.GetTurnaroundDelay(), 100u);
    Conn.Close();
  }

  // Reopening on a port that cannot be opened: that error leaves, the settings stay written.
  void FailedReopeningLeavesTheFunction() {
    TPtyPair Line;
    QTemporaryDir Dir;
    // Never created in the new, empty directory, so opening it has to fail.
    const QString Missing = Dir.filePath(QStringLiteral("missing"));
    TModbusConnection Conn(nullptr);
    Conn.SetPortProperty(Line.SlavePath());
    Conn.Open();
    bool Raised = false;
    try {
      RunEditor(Conn, [&](TForm& Form) {
        Ctl<QComboBox>(Form, "PortComboBox")->setCurrentText(Missing);
        // A second change next to the port, to show that the other settings are written as well
        // before the reopening fails.
        Choose(Form, "ParitySchemeRadioGroup", psNone);
        Click(Form, "OKButton");
      });
    } catch (const std::exception&) {
      Raised = true;
    }
    QVERIFY(Raised);
    // The old port is not opened again: the connection stays closed and keeps the new port name,
    // so a caller has to deal with the exception and a closed line.
    QVERIFY(!Conn.GetActive());
    QCOMPARE(QString::fromStdString(Conn.GetPort()), Missing);
    QCOMPARE(Conn.GetParity(), psNone);
  }
};

// The .moc file included below is needed because a class with Q_OBJECT is defined in this source
// file and not in a header.
QUILLON_GUI_TEST_MAIN(EditorTest)
#include "editor_test.moc"
