// What the window remembers between runs beside the components' settings: its geometry, the
// page in front, the request fields and the ports typed into the options dialog. Sections of
// their own in the settings file, so that a file without them (an older one) loads as before;
// a value that does not fit is ignored, never refused.
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <exception>
#include <string>

#include "QuillonDemoMain.h"
#include "ini_file.h"
#include "quillon/editor/ModbusConnectionEditor.h"
#include "quillon/serial_ports.h"

namespace quillon::demo {

namespace {

const char* const SWindow = "Window";
const char* const SRequests = "Requests";
const char* const SPorts = "Ports";
constexpr int MaxRememberedPorts = 8;

QString Read(const TIniFile& Ini, const char* Section, const QString& Key) {
  return QString::fromStdString(Ini.ReadString(Section, Key.toStdString(), ""));
}

}  // namespace

QList<QLineEdit*> TQuillonDemoMainForm::RequestFields() const {
  QList<QLineEdit*> Fields;
  for (QWidget* Page : {DiscreteAccessTabSheet, RegisterAccessTabSheet, PollTabSheet})
    for (QLineEdit* Edit : Page->findChildren<QLineEdit*>())
      if (!Edit->objectName().isEmpty()) Fields << Edit;
  return Fields;
}

void TQuillonDemoMainForm::LoadWindowState(TIniFile& Ini) {
  fSavedGeometry = QByteArray::fromHex(Read(Ini, SWindow, QStringLiteral("Geometry")).toLatin1());
  fSavedPage = Read(Ini, SWindow, QStringLiteral("Page"));
  const QList<QLineEdit*> Fields = RequestFields();
  QStringList Before;
  for (QLineEdit* Edit : Fields) {
    Before << Edit->text();
    const QString Text = Read(Ini, SRequests, Edit->objectName()).trimmed();
    int64_t Value = 0;
    if (TryStrToInt64(Text, Value)) Edit->setText(Text);
  }
  // Fields that the console would refuse at start-up (a count beyond the limit) take their
  // defaults again.
  try {
    ValidateDiscreteReadEdits();
    ValidateDiscreteWriteEdits();
    ValidateRegisterReadEdits();
    ValidateRegisterWriteEdits();
    ValidateMaskWriteEdits();
  } catch (const std::exception&) {
    for (int I = 0; I < Fields.size(); ++I) Fields[I]->setText(Before[I]);
  }
  for (QComboBox* Box : {PollFunctionComboBox, PollFormatComboBox}) {
    const int Index = Ini.ReadInteger(SRequests, Box->objectName().toStdString(), Box->currentIndex());
    if (Index >= 0 && Index < Box->count()) Box->setCurrentIndex(Index);
  }
  fRememberedPorts.clear();
  for (int I = 1; I <= MaxRememberedPorts; ++I) {
    const QString Port = Read(Ini, SPorts, QStringLiteral("Port%1").arg(I));
    if (!Port.isEmpty() && !fRememberedPorts.contains(Port)) fRememberedPorts << Port;
  }
}

void TQuillonDemoMainForm::SaveWindowState(TIniFile& Ini) {
  Ini.WriteString(SWindow, "Geometry", saveGeometry().toHex().toStdString());
  if (QWidget* Page = PageControl1->currentWidget()) Ini.WriteString(SWindow, "Page", Page->objectName().toStdString());
  for (QLineEdit* Edit : RequestFields())
    Ini.WriteString(SRequests, Edit->objectName().toStdString(), Edit->text().trimmed().toStdString());
  for (QComboBox* Box : {PollFunctionComboBox, PollFormatComboBox})
    Ini.WriteInteger(SRequests, Box->objectName().toStdString(), Box->currentIndex());
  for (int I = 0; I < fRememberedPorts.size() && I < MaxRememberedPorts; ++I)
    Ini.WriteString(SPorts, QStringLiteral("Port%1").arg(I + 1).toStdString(), fRememberedPorts[I].toStdString());
}

void TQuillonDemoMainForm::ApplyWindowState() {
  if (!fSavedGeometry.isEmpty()) restoreGeometry(fSavedGeometry);
  if (QWidget* Page = PageControl1->findChild<QWidget*>(fSavedPage); Page && !fSavedPage.isEmpty()) {
    const int Index = PageControl1->indexOf(Page);
    if (Index >= 0 && PageControl1->isTabVisible(Index)) PageControl1->setCurrentIndex(Index);
  }
}

void TQuillonDemoMainForm::RememberPort(const QString& Port) {
  // The ports found are listed anyway; what the user typed beyond them is worth keeping.
  if (Port.isEmpty()) return;
  for (const std::string& Found : EnumSerialPorts())
    if (Port == QString::fromStdString(Found)) return;
  fRememberedPorts.removeAll(Port);
  fRememberedPorts.prepend(Port);
  while (fRememberedPorts.size() > MaxRememberedPorts) fRememberedPorts.removeLast();
}

void TQuillonDemoMainForm::closeEvent(QCloseEvent* Event) {
  Guarded([this] { WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveWindowState); });
  QMainWindow::closeEvent(Event);
}

}  // namespace quillon::demo
