// Every text of the main window and of the dialogs shows whole with the fonts installed: labels,
// captions, tabs, status panels and the item map's columns, measured after layout in each mode.
#include <QDir>
#include <QInputDialog>
#include <QRegularExpression>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include "QuillonAboutBox.h"
#include "ServerItemEditor.h"
#include "demo_test_support.h"
#include "quillon/editor/ModbusConnectionEditor.h"
#include "text_fit.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::items;
using namespace quillon::test;

namespace {

using TForm = TQuillonDemoMainForm;

// With QUILLON_SCREENSHOTS set to a folder, every view checked is also saved there as a PNG
// (scripts/screenshots.sh runs this test on a virtual X display for that).
void Snapshot(QWidget& Window, QString Name) {
  const QString Folder = qEnvironmentVariable("QUILLON_SCREENSHOTS");
  if (Folder.isEmpty()) return;
  Name = Name.toLower().replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
  Window.grab().save(QDir(Folder).filePath(Name + QStringLiteral(".png")));
}

// Every page of Tabs in turn (the hidden ones are not laid out), each problem named by page.
QStringList ClippedOnEveryPage(QWidget& Window, QTabWidget& Tabs, const QString& Name) {
  QStringList Problems;
  for (int I = 0; I < Tabs.count(); ++I) {
    if (!Tabs.isTabVisible(I)) continue;
    Tabs.setCurrentIndex(I);
    QApplication::processEvents();
    Snapshot(Window, Name + QLatin1Char(' ') + Tabs.tabText(I));
    for (const QString& Problem : ClippedTexts(Window)) Problems << Tabs.tabText(I) + QStringLiteral(": ") + Problem;
  }
  return Problems;
}

// Runs Open, which shows a modal dialog of type T, and collects what the dialog cuts off.
template <typename T>
QStringList ClippedInDialog(const QString& Name, const std::function<void()>& Open) {
  QStringList Problems;
  TOnShow<T> Script([&Problems, &Name](T& Dialog) {
    if (auto* Tabs = Dialog.template findChild<QTabWidget*>()) {
      Problems = ClippedOnEveryPage(Dialog, *Tabs, Name);
    } else {
      Snapshot(Dialog, Name);
      Problems = ClippedTexts(Dialog);
    }
    Dialog.reject();
  });
  Open();
  if (Script.Runs != 1) Problems << QStringLiteral("the dialog was not shown");
  return Problems;
}

QByteArray ItemMapOfEveryKind() {
  QByteArray File;
  for (const auto& Item : {NewServerItem(1, ikCoil, 1, 0, 0, true), NewServerItem(2, ikDiscreteInput, 0, 0, 0, false),
                           NewServerItem(65535, ikHoldingRegister, 65535, 0, 65535, true),
                           NewServerItem(4, ikInputRegister, 12345, 0, 65535, false)}) {
    const auto R = EncodeServerItem(*Item);
    File.append(reinterpret_cast<const char*>(R.data()), R.size());
  }
  return File;
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void MainWindowInEachMode_data() {
    QTest::addColumn<QString>("Settings");
    QTest::newRow("client, RTU") << "ConnectionMode=0\nTransmissionMode=0\n";
    QTest::newRow("client, ASCII") << "ConnectionMode=0\nTransmissionMode=1\n";
    QTest::newRow("server") << "ConnectionMode=1\n";
    QTest::newRow("monitor") << "ConnectionMode=2\n";
  }
  void MainWindowInEachMode() {
    QFETCH(QString, Settings);
    TDemoFolder Folder;
    TPtyPair Line;
    Folder.WriteSettings(QString::fromStdString(Line.SlavePath()), Settings);
    Folder.Write(QStringLiteral("ServerItems.dat"), ItemMapOfEveryKind());
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // The activity panel is filled by the timer.
    QVERIFY(QTest::qWaitFor([&] { return !Form.PanelText(4).isEmpty(); }, GuiBoundMs));
    const QStringList Problems =
        ClippedOnEveryPage(Form, *Form.PageControl1, QStringLiteral("main ") + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QLatin1Char('\n'))));
  }

  // The poll table filled by a poll of the simulated device, shot twice: the counters and a
  // value written in between show it refreshing in place.
  void PollTableRefreshing() {
#ifdef QUILLON_CLI_PATH
    TDemoFolder Folder;
    TSimulatedDevice Sim(Folder, "holding 0-9 1234\nholding 3 65535\n");
    QVERIFY2(Sim.Ready(), Sim.Transcript().c_str());
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    Form.PageControl1->setCurrentWidget(Form.PollTabSheet);
    Form.PollIntervalEdit->setText(QStringLiteral("100"));
    Form.PollFormatComboBox->setCurrentIndex(pfSigned);
    Form.PollStartButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(Form.PollState().Replies >= 2, GuiBoundMs);
    Snapshot(Form, QStringLiteral("poll table refreshing 1"));
    const uint32_t Before = Form.PollState().Replies;
    Form.PollValueEdited(5, QStringLiteral("-42"));
    QTRY_COMPARE_WITH_TIMEOUT(Form.PollListView->topLevelItem(5)->text(1), QStringLiteral("-42"), GuiBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(Form.PollState().Replies >= Before + 2, GuiBoundMs);
    Snapshot(Form, QStringLiteral("poll table refreshing 2"));
    // The page's own texts (the status bar shows the long link path elided, by design).
    const QStringList Problems = ClippedTexts(*Form.PollTabSheet);
    Form.PollStopButton->click();
    QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QLatin1Char('\n'))));
#else
    QSKIP("the command-line program is not part of this build");
#endif
  }

  void Dialogs() {
    TDemoFolder Folder;
    TForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    QStringList Problems;
    const auto Check = [&Problems](const QString& Name, const QStringList& Found) {
      for (const QString& Problem : Found) Problems << Name + QStringLiteral(": ") + Problem;
    };
    const auto Dialog = [&Check]<typename T>(const QString& Name, const std::function<void()>& Open, T*) {
      Check(Name, ClippedInDialog<T>(Name, Open));
    };
    Dialog(QStringLiteral("connection options"), [&] { Form.ToolsConnectionOptionsItem->trigger(); },
           static_cast<TModbusConnectionEditForm*>(nullptr));
    Dialog(QStringLiteral("about box"), [&] { Form.HelpAboutItem->trigger(); }, static_cast<TQuillonAboutForm*>(nullptr));
    Dialog(QStringLiteral("client options"), [&] { Form.ToolsClientOptionsItemClick(); }, static_cast<QInputDialog*>(nullptr));
    Dialog(QStringLiteral("server options"), [&] { Form.ToolsServerOptionsItemClick(); }, static_cast<QInputDialog*>(nullptr));
    for (const TItemKind Kind : {ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister})
      for (const bool IsNew : {true, false}) {
        TServerItem Item = *NewServerItem(65535, Kind, 65535, 0, 65535, true);
        Dialog(QStringLiteral("item editor %1 %2").arg(QString::fromLatin1(ItemKindCaption(Kind)), IsNew ? "new" : "edit"),
               [&] { EditServerItem(Item, IsNew); }, static_cast<TServerItemEditorForm*>(nullptr));
      }
    QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QLatin1Char('\n'))));
  }
};

QUILLON_DEMO_TEST_MAIN(LayoutTest)
#include "layout_test.moc"
