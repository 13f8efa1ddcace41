// The main window's client console: the "Discrete Access", "Register Access" and "Server
// Diagnostics" tabs, their request buttons and the handlers of the client's result events.
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <stdexcept>

#include "QuillonDemoMain.h"
#include "diagnostic_action_titles.h"
#include "quillon/editor/ModbusConnectionEditor.h"

namespace quillon::demo {

namespace {

// These names serve three ends: the button hints, the argument of EnsureConnected, and the log
// entries for the start and the end of a transaction. A button handler and its result event use
// the same constant, so the two log entries of one transaction carry the same name.
const QString SReadCoils = QStringLiteral("Read Coils (code $01)");
const QString SReadDiscreteInputs = QStringLiteral("Read Discrete Inputs (code $02)");
const QString SWriteSingleCoil = QStringLiteral("Write Single Coil (code $05)");
const QString SWriteMultipleCoils = QStringLiteral("Write Multiple Coils (code $0F)");
const QString SReadHoldingRegisters = QStringLiteral("Read Holding Registers (code $03)");
const QString SReadInputRegisters = QStringLiteral("Read Input Registers (code $04)");
const QString SWriteSingleRegister = QStringLiteral("Write Single Register (code $06)");
const QString SWriteMultipleRegisters = QStringLiteral("Write Multiple Registers (code $10)");
const QString SReadWriteMultipleRegisters = QStringLiteral("Read/Write Multiple Registers (code $17)");
const QString SMaskWriteRegister = QStringLiteral("Mask Write Register (code $16)");
const QString SDiagnostics = QStringLiteral("Diagnostics (code $08)");
const QString SReadExceptionStatus = QStringLiteral("Read Exception Status (code $07)");
const QString SReportServerID = QStringLiteral("Report Server ID (code $11)");

// Both texts go into one arg() call, which fills the two places in a single pass; chained calls
// would also replace a percent mark and digit found inside the first text.
QString ButtonHint(const QString& DisplayText, const QString& Description) {
  return QStringLiteral("Asynchronously initiates a transaction based on Modbus command \"%1\".\n%2")
      .arg(DisplayText, Description);
}

// Every edit starts at "0". The count edits are set to "1" by their page afterwards, because their
// validators accept nothing below 1.
QLineEdit* NewEdit(QWidget* Parent, const char* Name, const QString& Hint) {
  auto* Edit = new QLineEdit(QStringLiteral("0"), Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setMaximumWidth(80);  // leaves the lists beside them their room
  Edit->setToolTip(Hint);
  return Edit;
}

QPushButton* NewButton(QWidget* Parent, const char* Name, const QString& Caption, const QString& Hint) {
  auto* Button = new QPushButton(Caption, Parent);
  Button->setObjectName(QString::fromLatin1(Name));
  Button->setToolTip(Hint);
  return Button;
}

// The radio group's items, in the order of TDiagnosticAction: the item index is the action.
QStringList DiagnosticActionCaptions() {
  QStringList Captions;
  for (const items::TDiagnosticActionTitle& A : items::DiagnosticActionTitles) Captions << QString::fromLatin1(A.Title);
  return Captions;
}

QGroupBox* NewGroup(QWidget* Parent, const QString& Caption) {
  auto* Group = new QGroupBox(Caption, Parent);
  return Group;
}

// Shared set-up of the coil and register lists. The header can be neither clicked nor dragged, so
// column 0 remains the address and column 1 the value, which the code that reads the rows by
// column number relies on.
QTreeWidget* NewListView(QWidget* Parent, const char* Name, const QStringList& Columns, const QString& Hint) {
  auto* List = new QTreeWidget(Parent);
  List->setObjectName(QString::fromLatin1(Name));
  List->setHeaderLabels(Columns);
  List->setRootIsDecorated(false);
  List->setUniformRowHeights(true);
  List->setAllColumnsShowFocus(true);
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  // No mouse or key action opens an editor by itself. A register value is edited only through
  // StartRegisterValueEdit, which also sets the flag that the itemChanged handler looks at.
  List->setEditTriggers(QAbstractItemView::NoEditTriggers);
  List->header()->setSectionsClickable(false);
  List->header()->setSectionsMovable(false);
  ShowGridLines(List);
  List->setToolTip(Hint);
  return List;
}

const char* const BroadcastHint =
    "When checked, the query will be broadcasted to all remote servers instead of a single\n"
    "remote server in case of the unicast mode.\n"
    "No reply is expected to be returned from a remote server(s) in the broadcasting mode.";

// A row address: its text without the prefix, as a 16-bit address.
uint16_t RowAddress(const QString& Text, int PrefixLength) {
  // Parsed as 64 bits so that a number outside the 16-bit range is seen and rejected instead of
  // wrapping. "Register 40" with a prefix length of 9 leaves "40" and gives 40; a text that leaves
  // 65536 raises the range error.
  int64_t Value = 0;
  if (!TryStrToInt64(Text.mid(PrefixLength), Value)) throw std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(Text.mid(PrefixLength)).toStdString());
  if (Value < 0 || Value > 65535) throw std::range_error("Range check error");
  return static_cast<uint16_t>(Value);
}

// The cast keeps the low 16 bits only, so 65537 would turn into 1. Callers run the Validate method
// for the edit first, which holds the number to 0..65535 or less.
uint16_t EditValue(const QLineEdit* Edit) { return static_cast<uint16_t>(NumberIn(Edit->text())); }

}  // namespace

// ---- Pages -------------------------------------------------------------------------------------

void TQuillonDemoMainForm::CreateDiscreteAccessPage() {
  // Builds the coil and discrete input page. WireClientConsole connects to the buttons and edits
  // made here, so it has to run after this method.
  auto* Page = new QVBoxLayout(DiscreteAccessTabSheet);

  QGroupBox* Read = NewGroup(DiscreteAccessTabSheet, QStringLiteral("Discrete Read"));
  auto* ReadGrid = new QGridLayout(Read);
  ReadStartBitEdit = NewEdit(Read, "ReadStartBitEdit",
                             QStringLiteral("Specifies the address of a coil (or discrete input) at which the reading is to be started."));
  ReadBitCountEdit = NewEdit(Read, "ReadBitCountEdit", QStringLiteral("Specifies the quantity of coils (or discrete inputs) to be read."));
  // Replaces the "0" that NewEdit put there, as ValidateDiscreteReadEdits wants a count of at
  // least 1.
  ReadBitCountEdit->setText(QStringLiteral("1"));
  ReadCoilsButton = NewButton(Read, "ReadCoilsButton", QStringLiteral("Read Coils"),
                              ButtonHint(SReadCoils, QStringLiteral("This command is used to read the status of a contiguous block of coils in a remote server.")));
  ReadDiscreteInputsButton = NewButton(
      Read, "ReadDiscreteInputsButton", QStringLiteral("Read Discrete Inputs"),
      ButtonHint(SReadDiscreteInputs, QStringLiteral("This command is used to read the status of a contiguous block of discrete inputs in a remote server.")));
  ReadGrid->addWidget(new QLabel(QStringLiteral("Start Address:"), Read), 0, 0);
  ReadGrid->addWidget(ReadStartBitEdit, 0, 1);
  ReadGrid->addWidget(ReadCoilsButton, 0, 2);
  ReadGrid->addWidget(new QLabel(QStringLiteral("Bit Count:"), Read), 1, 0);
  ReadGrid->addWidget(ReadBitCountEdit, 1, 1);
  ReadGrid->addWidget(ReadDiscreteInputsButton, 1, 2);
  Page->addWidget(Read);

  QGroupBox* Write = NewGroup(DiscreteAccessTabSheet, QStringLiteral("Discrete Write"));
  auto* WriteRow = new QHBoxLayout(Write);
  auto* WriteLeft = new QGridLayout;
  WriteStartBitEdit = NewEdit(Write, "WriteStartBitEdit", QStringLiteral("Specifies the address of a coil at which the writing is to be started."));
  WriteBitCountEdit = NewEdit(Write, "WriteBitCountEdit", QStringLiteral("Specifies the quantity of coils to be written."));
  WriteBitCountEdit->setText(QStringLiteral("1"));
  // One check box governs both write buttons of this group; their handlers read it at the moment
  // of the click.
  DiscreteBroadcastCheckBox = new QCheckBox(QStringLiteral("Enforce broadcasting mode"), Write);
  DiscreteBroadcastCheckBox->setObjectName(QStringLiteral("DiscreteBroadcastCheckBox"));
  DiscreteBroadcastCheckBox->setToolTip(QString::fromLatin1(BroadcastHint));
  WriteSingleCoilButton = NewButton(Write, "WriteSingleCoilButton", QStringLiteral("Write Single Coil"),
                                    ButtonHint(SWriteSingleCoil, QStringLiteral("This command is used to write a single coil in a remote server.")));
  WriteMultipleCoilsButton = NewButton(
      Write, "WriteMultipleCoilsButton", QStringLiteral("Write Multiple Coils"),
      ButtonHint(SWriteMultipleCoils, QStringLiteral("This command is used to write a contiguous block of coils in a remote server.")));
  WriteLeft->addWidget(new QLabel(QStringLiteral("Start Address:"), Write), 0, 0);
  WriteLeft->addWidget(WriteStartBitEdit, 0, 1);
  WriteLeft->addWidget(new QLabel(QStringLiteral("Coil Count:"), Write), 1, 0);
  WriteLeft->addWidget(WriteBitCountEdit, 1, 1);
  WriteLeft->addWidget(DiscreteBroadcastCheckBox, 2, 0, 1, 2);
  WriteLeft->addWidget(WriteSingleCoilButton, 3, 0, 1, 2);
  WriteLeft->addWidget(WriteMultipleCoilsButton, 4, 0, 1, 2);
  // Row 5 holds nothing and takes all the spare height, which keeps the edits and buttons together
  // at the top beside the growing list.
  WriteLeft->setRowStretch(5, 1);
  DiscreteListView = NewListView(Write, "DiscreteListView", {QStringLiteral("Address")},
                                 QStringLiteral("Specifies the desired coil value(s) to be written.\n"
                                                "Press spacebar to toggle the state of the currently selected coil."));
  DiscreteListView->setColumnWidth(0, 140);
  WriteRow->addLayout(WriteLeft);
  WriteRow->addWidget(DiscreteListView, 1);
  // The stretch of 1 gives this group, and so the coil list, the extra height when the window
  // grows; the read group keeps its natural size.
  Page->addWidget(Write, 1);
}

// The register counterpart of the discrete page, with two more groups for the combined read/write
// and the mask write. It too must have run before WireClientConsole, which installs event filters
// on its edits and its list.
void TQuillonDemoMainForm::CreateRegisterAccessPage() {
  auto* Page = new QVBoxLayout(RegisterAccessTabSheet);

  QGroupBox* Read = NewGroup(RegisterAccessTabSheet, QStringLiteral("Register Read"));
  auto* ReadGrid = new QGridLayout(Read);
  ReadStartRegEdit = NewEdit(Read, "ReadStartRegEdit",
                             QStringLiteral("Specifies the address of a holding (or input) register at which the reading is to be started."));
  ReadRegCountEdit = NewEdit(Read, "ReadRegCountEdit", QStringLiteral("Specifies the quantity of holding (or input) registers to be read."));
  ReadRegCountEdit->setText(QStringLiteral("1"));
  ReadHoldingRegistersButton = NewButton(
      Read, "ReadHoldingRegistersButton", QStringLiteral("Read Holding Registers"),
      ButtonHint(SReadHoldingRegisters, QStringLiteral("This command is used to read the contents of a contiguous block of holding registers in a remote server.")));
  ReadInputRegistersButton = NewButton(
      Read, "ReadInputRegistersButton", QStringLiteral("Read Input Registers"),
      ButtonHint(SReadInputRegisters, QStringLiteral("This command is used to read the contents of a contiguous block of input registers in a remote server.")));
  ReadGrid->addWidget(new QLabel(QStringLiteral("Start Address:"), Read), 0, 0);
  ReadGrid->addWidget(ReadStartRegEdit, 0, 1);
  ReadGrid->addWidget(ReadHoldingRegistersButton, 0, 2);
  ReadGrid->addWidget(new QLabel(QStringLiteral("Count:"), Read), 1, 0);
  ReadGrid->addWidget(ReadRegCountEdit, 1, 1);
  ReadGrid->addWidget(ReadInputRegistersButton, 1, 2);
  Page->addWidget(Read);

  QGroupBox* Write = NewGroup(RegisterAccessTabSheet, QStringLiteral("Register Write"));
  auto* WriteRow = new QHBoxLayout(Write);
  auto* WriteLeft = new QGridLayout;
  WriteStartRegEdit = NewEdit(Write, "WriteStartRegEdit",
                              QStringLiteral("Specifies the address of a holding register at which the writing is to be started."));
  WriteRegCountEdit = NewEdit(Write, "WriteRegCountEdit", QStringLiteral("Specifies the quantity of holding registers to be written."));
  // The starting count of 1 is the lowest that ValidateRegisterWriteEdits takes, and the one count
  // at which RebuildRegisterList enables the single write button.
  WriteRegCountEdit->setText(QStringLiteral("1"));
  RegisterBroadcastCheckBox = new QCheckBox(QStringLiteral("Enforce broadcasting mode"), Write);
  RegisterBroadcastCheckBox->setObjectName(QStringLiteral("RegisterBroadcastCheckBox"));
  RegisterBroadcastCheckBox->setToolTip(QString::fromLatin1(BroadcastHint));
  WriteSingleRegisterButton = NewButton(
      Write, "WriteSingleRegisterButton", QStringLiteral("Write Single Register"),
      ButtonHint(SWriteSingleRegister, QStringLiteral("This command is used to write a single holding register in a remote server.")));
  WriteMultipleRegistersButton = NewButton(
      Write, "WriteMultipleRegistersButton", QStringLiteral("Write Multiple Registers"),
      ButtonHint(SWriteMultipleRegisters, QStringLiteral("This command is used to write a contiguous block of holding registers in a remote server.")));
  WriteLeft->addWidget(new QLabel(QStringLiteral("Start Address:"), Write), 0, 0);
  WriteLeft->addWidget(WriteStartRegEdit, 0, 1);
  WriteLeft->addWidget(new QLabel(QStringLiteral("Count:"), Write), 1, 0);
  WriteLeft->addWidget(WriteRegCountEdit, 1, 1);
  WriteLeft->addWidget(RegisterBroadcastCheckBox, 2, 0, 1, 2);
  WriteLeft->addWidget(WriteSingleRegisterButton, 3, 0, 1, 2);
  WriteLeft->addWidget(WriteMultipleRegistersButton, 4, 0, 1, 2);
  WriteLeft->setRowStretch(5, 1);
  // Addresses left, the editable values right.
  RegisterListView = NewListView(Write, "RegisterListView", {QStringLiteral("Address"), QStringLiteral("Value")},
                                 QStringLiteral("Specifies the desired register value(s) to be written.\n"
                                                "Press Enter to edit the currently selected register value."));
  RegisterListView->setColumnWidth(0, 90);
  RegisterListView->setColumnWidth(1, 60);  // the last column stretches to the list's edge
  WriteRow->addLayout(WriteLeft);
  WriteRow->addWidget(RegisterListView, 1);
  Page->addWidget(Write, 1);

  // This group has no edits of its own. Its handler takes the read block from the Register Read
  // edits, and the write block from the rows of RegisterListView, not from the write edits.
  QGroupBox* ReadWrite =
      NewGroup(RegisterAccessTabSheet, QStringLiteral("Register Read/Write (shares parameters with each of the above groups)"));
  auto* ReadWriteRow = new QHBoxLayout(ReadWrite);
  ReadWriteMultipleRegistersButton = NewButton(
      ReadWrite, "ReadWriteMultipleRegistersButton", QStringLiteral("Read/Write Multiple Registers"),
      ButtonHint(SReadWriteMultipleRegisters,
                 QStringLiteral("This command is used to perform a combination of one read operation and one write operation in a single Modbus transaction.")));
  ReadWriteRow->addWidget(ReadWriteMultipleRegistersButton);
  Page->addWidget(ReadWrite);

  QGroupBox* Mask = NewGroup(RegisterAccessTabSheet, QStringLiteral("Register Mask Write"));
  auto* MaskGrid = new QGridLayout(Mask);
  MaskWriteRegAddrEdit = NewEdit(Mask, "MaskWriteRegAddrEdit", QStringLiteral("Specifies the address of a holding register to be modified."));
  AndMaskEdit = NewEdit(Mask, "AndMaskEdit", QStringLiteral("Specifies the data to be used as an AND mask."));
  OrMaskEdit = NewEdit(Mask, "OrMaskEdit", QStringLiteral("Specifies the data to be used as an OR mask."));
  MaskWriteSingleRegisterButton = NewButton(
      Mask, "MaskWriteSingleRegisterButton", QStringLiteral("Mask Write Single Register"),
      ButtonHint(SMaskWriteRegister,
                 QStringLiteral("This command is used to modify the contents of a specified holding register in a remote server using\n"
                                "a combination of an AND mask, an OR mask, and the register's current contents.")));
  MaskGrid->addWidget(new QLabel(QStringLiteral("Register Addr:"), Mask), 0, 0);
  MaskGrid->addWidget(MaskWriteRegAddrEdit, 0, 1);
  MaskGrid->addWidget(new QLabel(QStringLiteral("AND Mask:"), Mask), 1, 0);
  MaskGrid->addWidget(AndMaskEdit, 1, 1);
  MaskGrid->addWidget(new QLabel(QStringLiteral("OR Mask:"), Mask), 2, 0);
  MaskGrid->addWidget(OrMaskEdit, 2, 1);
  // The button spans the three edit rows, as it needs all of them: address, AND mask and OR mask.
  MaskGrid->addWidget(MaskWriteSingleRegisterButton, 0, 2, 3, 1);
  Page->addWidget(Mask);
}

void TQuillonDemoMainForm::CreateDiagnosticsPage() {
  auto* Page = new QVBoxLayout(DiagnosticsTabSheet);
  // The captions come in the order of the action values, because DiagnosticsButtonClick casts the
  // chosen item index straight to TDiagnosticAction. Reordering or filtering the captions would
  // send a different action from the one shown.
  DiagnosticActionRadioGroup = new TRadioGroup(
      QStringLiteral("Remote Server's Diagnostic Action:"),
      DiagnosticActionCaptions(),
      1, DiagnosticsTabSheet);
  DiagnosticActionRadioGroup->setObjectName(QStringLiteral("DiagnosticActionRadioGroup"));
  DiagnosticActionRadioGroup->setToolTip(QStringLiteral("Specifies the kind of diagnostic action to be performed by a remote server."));
  // Selects the first action at once, so that DiagnosticsButtonClick has a chosen item even if the
  // user never touches the group.
  DiagnosticActionRadioGroup->SetItemIndex(0);
  DiagnosticsButton = NewButton(
      DiagnosticsTabSheet, "DiagnosticsButton", QStringLiteral("Diagnostics (select desired action from the list above)"),
      ButtonHint(SDiagnostics, QStringLiteral("This command is used to perform a series of tests for checking the communication system\n"
                                              "between a client and a server, or for checking various internal error conditions within a server.")));
  auto* Rule = new QFrame(DiagnosticsTabSheet);
  Rule->setFrameShape(QFrame::HLine);
  Rule->setFrameShadow(QFrame::Sunken);
  ReadExceptionStatusButton = NewButton(
      DiagnosticsTabSheet, "ReadExceptionStatusButton", QStringLiteral("Read Exception Status"),
      ButtonHint(SReadExceptionStatus, QStringLiteral("This command is used to read the contents of eight exception status outputs in a remote server.")));
  ReportServerIDButton = NewButton(
      DiagnosticsTabSheet, "ReportServerIDButton", QStringLiteral("Report Server ID"),
      ButtonHint(SReportServerID, QStringLiteral("This command is used to read the description of the type, the current status, and other information specific to a remote server.")));
  Page->addWidget(DiagnosticActionRadioGroup);
  Page->addWidget(DiagnosticsButton);
  Page->addWidget(Rule);
  Page->addWidget(ReadExceptionStatusButton);
  Page->addWidget(ReportServerIDButton);
  Page->addStretch(1);
}

// Ties the buttons, the lists and the client's events to the form's methods. The pages and
// ModbusClient1 must exist by then. The event lambdas hold a bare pointer to the form, so the
// client must not raise events after the form is gone.
void TQuillonDemoMainForm::WireClientConsole() {
  // Handlers can throw, for instance from RowAddress, and Qt does not support an exception that
  // escapes a slot, so each one runs inside Guarded. The member pointer is captured by value
  // because the connection outlives this call.
  const auto Click = [this](QPushButton* Button, void (TQuillonDemoMainForm::*Handler)()) {
    connect(Button, &QPushButton::clicked, this, [this, Handler] { Guarded([this, Handler] { (this->*Handler)(); }); });
  };
  Click(ReadCoilsButton, &TQuillonDemoMainForm::ReadCoilsButtonClick);
  Click(ReadDiscreteInputsButton, &TQuillonDemoMainForm::ReadDiscreteInputsButtonClick);
  Click(WriteSingleCoilButton, &TQuillonDemoMainForm::WriteSingleCoilButtonClick);
  Click(WriteMultipleCoilsButton, &TQuillonDemoMainForm::WriteMultipleCoilsButtonClick);
  Click(ReadHoldingRegistersButton, &TQuillonDemoMainForm::ReadHoldingRegistersButtonClick);
  Click(ReadInputRegistersButton, &TQuillonDemoMainForm::ReadInputRegistersButtonClick);
  Click(WriteSingleRegisterButton, &TQuillonDemoMainForm::WriteSingleRegisterButtonClick);
  Click(WriteMultipleRegistersButton, &TQuillonDemoMainForm::WriteMultipleRegistersButtonClick);
  Click(ReadWriteMultipleRegistersButton, &TQuillonDemoMainForm::ReadWriteMultipleRegistersButtonClick);
  Click(MaskWriteSingleRegisterButton, &TQuillonDemoMainForm::MaskWriteSingleRegisterButtonClick);
  Click(DiagnosticsButton, &TQuillonDemoMainForm::DiagnosticsButtonClick);
  Click(ReadExceptionStatusButton, &TQuillonDemoMainForm::ReadExceptionStatusButtonClick);
  Click(ReportServerIDButton, &TQuillonDemoMainForm::ReportServerIDButtonClick);

  // Leaving a write edit rebuilds its list; Enter in the register list edits the value.
  for (QWidget* W : {static_cast<QWidget*>(WriteStartBitEdit), static_cast<QWidget*>(WriteBitCountEdit),
                     static_cast<QWidget*>(WriteStartRegEdit), static_cast<QWidget*>(WriteRegCountEdit),
                     static_cast<QWidget*>(RegisterListView)})
    W->installEventFilter(this);
  // A double click on either column opens the value for editing; the column argument is ignored,
  // since the address is not editable.
  connect(RegisterListView, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* Row, int) { Guarded([this, Row] { StartRegisterValueEdit(Row); }); });
  // Qt raises itemChanged for every change of a row's data, not just for the user's. Column 1
  // together with fEditingRegister singles out the commit of an open edit. The delegate commits
  // the data before it closes the editor, so the flag is still set when this runs.
  connect(RegisterListView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Row, int Column) {
    if (Column != 1 || !fEditingRegister) return;
    // Cleared before the handler is called, because RegisterListViewEdited throws on a bad number
    // and the flag would otherwise stay set and block the next Enter.
    fEditingRegister = false;
    Guarded([this, Row] { RegisterListViewEdited(Row, Row->text(1)); });
  });
  // An edit that ends without a change leaves itemChanged silent: forget it when the editor goes.
  connect(RegisterListView->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { fEditingRegister = false; });

  // Each event is passed on with the sender dropped, as the methods need only the transaction info
  // and the values. A request sent by a button and one sent by the poll can arrive through the
  // same event; the read handlers tell them apart by Info.UserData.
  TModbusClient& C = *ModbusClient1;
  C.OnCoilsRead = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    ModbusClient1CoilsRead(I, S, N, V);
  };
  C.OnDiscreteInputsRead = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    ModbusClient1DiscreteInputsRead(I, S, N, V);
  };
  C.OnSingleCoilWrite = [this](TObject&, const TTransactionInfo& I, uint16_t A, bool V) { ModbusClient1SingleCoilWrite(I, A, V); };
  C.OnMultipleCoilsWrite = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TBitValues& V) {
    ModbusClient1MultipleCoilsWrite(I, S, N, V);
  };
  C.OnHoldingRegistersRead = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    ModbusClient1HoldingRegistersRead(I, S, N, V);
  };
  C.OnInputRegistersRead = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    ModbusClient1InputRegistersRead(I, S, N, V);
  };
  C.OnSingleRegisterWrite = [this](TObject&, const TTransactionInfo& I, uint16_t A, uint16_t V) {
    ModbusClient1SingleRegisterWrite(I, A, V);
  };
  C.OnMultipleRegistersWrite = [this](TObject&, const TTransactionInfo& I, uint16_t S, uint16_t N, const TRegValues& V) {
    ModbusClient1MultipleRegistersWrite(I, S, N, V);
  };
  C.OnSingleRegisterMaskWrite = [this](TObject&, const TTransactionInfo& I, uint16_t A, uint16_t And, uint16_t Or) {
    ModbusClient1SingleRegisterMaskWrite(I, A, And, Or);
  };
  // The read block comes first in the argument list and the write block second. Both consist of a
  // start, a count and values of the same types, so swapping them would compile without a word.
  C.OnMultipleRegistersReadWrite = [this](TObject&, const TTransactionInfo& I, uint16_t RS, uint16_t RN,
                                          const TRegValues& RV, uint16_t WS, uint16_t WN, const TRegValues& WV) {
    ModbusClient1MultipleRegistersReadWrite(I, RS, RN, RV, WS, WN, WV);
  };
  C.OnDiagnostics = [this](TObject&, const TTransactionInfo& I, TDiagnosticAction A, uint16_t R) {
    ModbusClient1Diagnostics(I, A, R);
  };
  C.OnExceptionStatusRead = [this](TObject&, const TTransactionInfo& I, const TExceptionStatusValues& V) {
    ModbusClient1ExceptionStatusRead(I, V);
  };
  C.OnServerIdentificationReport = [this](TObject&, const TTransactionInfo& I, int32_t N,
                                          const TServerIdentificationData& D) {
    ModbusClient1ServerIdentificationReport(I, N, D);
  };
}

// Watches the write edits and the two lists. Only an Enter that starts an edit is consumed; every
// other event, focus changes included, goes on to QMainWindow and then to the widget itself.
bool TQuillonDemoMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  // Focus that leaves for another window (an error box, a menu) comes back: not an exit.
  const auto LeavesWithinWindow = [Event] {
    // The cast is valid only for focus events. The condition below tests the event type first and
    // calls this lambda only when that test holds, so the order of the two operands matters.
    const auto Reason = static_cast<QFocusEvent*>(Event)->reason();
    return Reason != Qt::ActiveWindowFocusReason && Reason != Qt::PopupFocusReason;
  };
  if (Event->type() == QEvent::FocusOut && LeavesWithinWindow()) {
    // Either edit of a pair rebuilds the whole list, since the start address affects every label
    // and the count affects the number of rows.
    if (Watched == WriteStartBitEdit || Watched == WriteBitCountEdit)
      Guarded([this] { RebuildCoilList(); });
    else if (Watched == WriteStartRegEdit || Watched == WriteRegCountEdit)
      Guarded([this] { RebuildRegisterList(); });
  } else if (Event->type() == QEvent::KeyPress) {
    const auto* Key = static_cast<QKeyEvent*>(Event);
    // Qt reports the main Enter key as Key_Return and the one on the keypad as Key_Enter; both are
    // accepted.
    const bool Enter = Key->key() == Qt::Key_Return || Key->key() == Qt::Key_Enter;
    // While a value is being edited, Enter must not start a second edit. A list without a current
    // row has nothing to edit, so the key then passes through untouched.
    if (Enter && Watched == RegisterListView && !fEditingRegister &&
        RegisterListView->currentItem()) {
      Guarded([this] { StartRegisterValueEdit(RegisterListView->currentItem()); });
      // Returning true keeps the key from the list, which would otherwise handle the same Enter as
      // well.
      return true;
    }
    // The server's item list gets the same treatment: Enter opens the selected item, and without a
    // current item the key is passed on.
    if (Enter && Watched == ServerItemsListView && ServerItemsListView->currentItem()) {
      Guarded([this] { EditSelectedServerItem(); });
      return true;
    }
  }
  return QMainWindow::eventFilter(Watched, Event);
}

// ---- Lists -------------------------------------------------------------------------------------

void TQuillonDemoMainForm::ValidateDiscreteReadEdits() {
  // Serves both discrete read buttons, which share these edits. The start is held to the 16-bit
  // address range that EditValue narrows to, and the count to at least 1, so that a request is
  // never for nothing.
  ValidateNumberInEditBox(ReadStartBitEdit, 0, 65535);
  ValidateNumberInEditBox(ReadBitCountEdit, 1, MaxReadBitCount);
}

// Called when the coil list is rebuilt, not when a write button is clicked: the write handlers
// take address and values from the list, whose rows were made from numbers that passed here.
void TQuillonDemoMainForm::ValidateDiscreteWriteEdits() {
  ValidateNumberInEditBox(WriteStartBitEdit, 0, 65535);
  ValidateNumberInEditBox(WriteBitCountEdit, 1, MaxWriteBitCount);
}

// Used by the two register read buttons and also by the combined read/write, whose read half comes
// from the same edits.
void TQuillonDemoMainForm::ValidateRegisterReadEdits() {
  ValidateNumberInEditBox(ReadStartRegEdit, 0, 65535);
  ValidateNumberInEditBox(ReadRegCountEdit, 1, MaxReadRegisterCount);
}

// Guards RebuildRegisterList the way ValidateDiscreteWriteEdits guards the coil list; the register
// write buttons do not call it themselves.
void TQuillonDemoMainForm::ValidateRegisterWriteEdits() {
  ValidateNumberInEditBox(WriteStartRegEdit, 0, 65535);
  ValidateNumberInEditBox(WriteRegCountEdit, 1, MaxWriteRegisterCount);
}

// All three numbers are full 16-bit quantities, so 0 and 65535 are both valid masks.
void TQuillonDemoMainForm::ValidateMaskWriteEdits() {
  ValidateNumberInEditBox(MaskWriteRegAddrEdit, 0, 65535);
  ValidateNumberInEditBox(AndMaskEdit, 0, 65535);
  ValidateNumberInEditBox(OrMaskEdit, 0, 65535);
}

// Brings the list to the wanted length by adding or removing rows at its end, then relabels all of
// them. With start 10 and the count raised from 3 to 5, the first three rows keep their ticks, two
// unticked ones follow, and the labels run from Coil 10 to Coil 14. A tick belongs to the row
// position: after a new start of 20 the first row's tick applies to coil 20.
void TQuillonDemoMainForm::RebuildCoilList() {
  // Comes before the first change to the list, because the numbers read below decide how many rows
  // are created or deleted.
  ValidateDiscreteWriteEdits();
  const int64_t Start = NumberIn(WriteStartBitEdit->text());
  const auto Count = static_cast<int>(NumberIn(WriteBitCountEdit->text()));
  // Painting is held back while rows come and go, so that a long list is drawn once. Both ways out
  // of this method must switch it on again, or the list would stay frozen.
  DiscreteListView->setUpdatesEnabled(false);
  try {
    while (DiscreteListView->topLevelItemCount() < Count) {
      // Constructing the item with the list as its parent both appends it and makes the list its
      // owner.
      auto* Row = new QTreeWidgetItem(DiscreteListView);
      // The user may tick a coil row but not edit its text, because FirstCoilAddress later parses
      // the address out of that text.
      Row->setFlags((Row->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
      Row->setCheckState(0, Qt::Unchecked);
    }
    // Taking an item out of the list hands its ownership to the caller, hence the delete. Working
    // from the end leaves the rows that stay, and their ticks, in place.
    while (DiscreteListView->topLevelItemCount() > Count)
      delete DiscreteListView->takeTopLevelItem(DiscreteListView->topLevelItemCount() - 1);
    for (int I = 0; I < Count; ++I)
      DiscreteListView->topLevelItem(I)->setText(0, QStringLiteral("Coil %1").arg(Start + I));
  } catch (...) {
    DiscreteListView->setUpdatesEnabled(true);
    // A failure may strike after some rows were added or removed, so the button is set from the
    // number of rows really there, not from Count.
    WriteSingleCoilButton->setEnabled(DiscreteListView->topLevelItemCount() == 1);
    throw;
  }
  DiscreteListView->setUpdatesEnabled(true);
  // The single write handler sends the first row only, so it is offered just when that row is the
  // whole list.
  WriteSingleCoilButton->setEnabled(DiscreteListView->topLevelItemCount() == 1);
}

// Works like RebuildCoilList: rows are added and removed at the end, so values already typed stay
// with their row position while the addresses are renumbered. With values 7 and 8 at start 0, a
// new start of 100 makes them the values of registers 100 and 101.
void TQuillonDemoMainForm::RebuildRegisterList() {
  ValidateRegisterWriteEdits();
  const int64_t Start = NumberIn(WriteStartRegEdit->text());
  const auto Count = static_cast<int>(NumberIn(WriteRegCountEdit->text()));
  // Setting texts below would raise itemChanged for each cell. The blocker silences the list's own
  // signals until the method ends, by return or by exception; the view still follows its model,
  // whose signals are not blocked.
  const QSignalBlocker Quiet(RegisterListView);
  RegisterListView->setUpdatesEnabled(false);
  try {
    while (RegisterListView->topLevelItemCount() < Count) {
      auto* Row = new QTreeWidgetItem(RegisterListView);
      // editItem opens an editor only on an item with this flag. The flag covers the whole row,
      // but only column 1 is ever passed to editItem.
      Row->setFlags(Row->flags() | Qt::ItemIsEditable);
      Row->setText(1, QStringLiteral("0"));
      // Column 1 keeps its last accepted value a second time under UserRole.
      // RegisterListViewEdited restores the visible text from it after a bad entry, so the two
      // must always be set together.
      Row->setData(1, Qt::UserRole, QStringLiteral("0"));
    }
    // The values of the rows dropped here are lost; raising the count again brings new rows that
    // hold 0.
    while (RegisterListView->topLevelItemCount() > Count)
      delete RegisterListView->takeTopLevelItem(RegisterListView->topLevelItemCount() - 1);
    for (int I = 0; I < Count; ++I)
      RegisterListView->topLevelItem(I)->setText(0, QStringLiteral("Register %1").arg(Start + I));
  } catch (...) {
    RegisterListView->setUpdatesEnabled(true);
    // As in the coil list, the state follows the rows that exist after a failure, which may be
    // fewer or more than were asked for.
    WriteSingleRegisterButton->setEnabled(RegisterListView->topLevelItemCount() == 1);
    throw;
  }
  RegisterListView->setUpdatesEnabled(true);
  WriteSingleRegisterButton->setEnabled(RegisterListView->topLevelItemCount() == 1);
}

// The one way into a value edit, reached by Enter and by double click. A null row is ignored.
void TQuillonDemoMainForm::StartRegisterValueEdit(QTreeWidgetItem* Row) {
  if (!Row) return;
  RegisterListView->setCurrentItem(Row);
  // Must be set before the editor opens, since the itemChanged handler drops any change made while
  // it is false. It is cleared by the commit or, if nothing was changed, when the editor closes.
  fEditingRegister = true;
  RegisterListView->editItem(Row, 1);
}

// Checks and normalises a value the user has just typed. Only the low 16 bits are kept: 70000
// becomes 4464 and -1 becomes 65535, and the row then shows the number that will really be sent.
void TQuillonDemoMainForm::RegisterListViewEdited(QTreeWidgetItem* Row, const QString& Text) {
  // The texts set below would otherwise raise itemChanged again from inside its own handler.
  const QSignalBlocker Quiet(RegisterListView);
  int64_t Value = 0;
  if (!TryStrToInt64(Text, Value)) {
    // The old value goes back before the exception is thrown, so the list never keeps a text that
    // RegisterValues could not turn into a number.
    Row->setText(1, Row->data(1, Qt::UserRole).toString());
    throw std::runtime_error(QStringLiteral("You've entered an invalid value for '%1'").arg(Row->text(0)).toStdString());
  }
  const QString Normal = QString::number(static_cast<uint16_t>(Value & 0xFFFF));
  // Text and UserRole copy are renewed together, which makes this value the one a later bad entry
  // falls back to.
  Row->setText(1, Normal);
  Row->setData(1, Qt::UserRole, Normal);
}

// Takes the address from the first row's label rather than from the edit, so a write goes to the
// coil the user sees listed. The 5 is the length of "Coil " with its space and must follow the
// label text set in RebuildCoilList. The list needs at least one row, as topLevelItem(0) is null
// without one.
uint16_t TQuillonDemoMainForm::FirstCoilAddress() const {
  return RowAddress(DiscreteListView->topLevelItem(0)->text(0), 5);
}

// Same idea for registers: 9 is the length of "Register " with its space, as written by
// RebuildRegisterList. This list, too, must have a row.
uint16_t TQuillonDemoMainForm::FirstRegisterAddress() const {
  return RowAddress(RegisterListView->topLevelItem(0)->text(0), 9);
}

// One entry per row from top to bottom, so entry 0 belongs to FirstCoilAddress and entry n to the
// coil n addresses further on.
TBitValues TQuillonDemoMainForm::CoilTicks() const {
  TBitValues Ticks;
  for (int I = 0; I < DiscreteListView->topLevelItemCount(); ++I)
    Ticks.push_back(DiscreteListView->topLevelItem(I)->checkState(0) == Qt::Checked);
  return Ticks;
}

// One value per row in address order, starting at FirstRegisterAddress. The cast loses nothing,
// because a row's text is either the initial "0" or a number already reduced to 16 bits.
TRegValues TQuillonDemoMainForm::RegisterValues() const {
  TRegValues Values;
  for (int I = 0; I < RegisterListView->topLevelItemCount(); ++I)
    Values.push_back(static_cast<uint16_t>(NumberIn(RegisterListView->topLevelItem(I)->text(1))));
  return Values;
}

// ---- Request buttons ---------------------------------------------------------------------------

void TQuillonDemoMainForm::LogBroadcastNotice() {
  LogMessage(QStringLiteral("Broadcasting mode: No reply is expected to be returned from a remote server(s)."));
}

// The pattern of all the request handlers: make sure of the connection, check the input, start the
// request, log its ID. The call returns an ID and not a result; the outcome comes later in
// ModbusClient1CoilsRead, where the same ID is logged again. If a step throws, the later ones are
// skipped and no start is logged.
void TQuillonDemoMainForm::ReadCoilsButtonClick() {
  EnsureConnected(SReadCoils);
  ValidateDiscreteReadEdits();
  const uint32_t ID = ModbusClient1->ReadCoils(EditValue(ReadStartBitEdit), EditValue(ReadBitCountEdit));
  LogTransactionInit(ID, SReadCoils);
}

// Reads the same two edits as ReadCoilsButtonClick; only the command differs, and the reply comes
// to ModbusClient1DiscreteInputsRead.
void TQuillonDemoMainForm::ReadDiscreteInputsButtonClick() {
  EnsureConnected(SReadDiscreteInputs);
  ValidateDiscreteReadEdits();
  const uint32_t ID = ModbusClient1->ReadDiscreteInputs(EditValue(ReadStartBitEdit), EditValue(ReadBitCountEdit));
  LogTransactionInit(ID, SReadDiscreteInputs);
}

// Sends the first row alone, relying on RebuildCoilList to disable the button unless there is
// exactly one row. No edit is validated here, as the address and the tick both come from the list.
void TQuillonDemoMainForm::WriteSingleCoilButtonClick() {
  EnsureConnected(SWriteSingleCoil);
  const uint16_t Addr = FirstCoilAddress();
  const bool Tick = DiscreteListView->topLevelItem(0)->checkState(0) == Qt::Checked;
  const bool Broadcast = DiscreteBroadcastCheckBox->isChecked();
  // A broadcast is addressed to no single server, so it goes through the connection itself, with a
  // null last argument, and not through the client. Both calls return an ID, so the logging below
  // is the same for either.
  const uint32_t ID = Broadcast ? ModbusConnection1->WriteSingleCoil(Addr, Tick, nullptr)
                                : ModbusClient1->WriteSingleCoil(Addr, Tick);
  LogTransactionInit(ID, SWriteSingleCoil);
  if (Broadcast) LogBroadcastNotice();
}

// Start address and ticks are both read from the rows, so they always describe the same block,
// even if the edits hold text that has not been applied to the list.
void TQuillonDemoMainForm::WriteMultipleCoilsButtonClick() {
  EnsureConnected(SWriteMultipleCoils);
  const uint16_t Start = FirstCoilAddress();
  const TBitValues Ticks = CoilTicks();
  const bool Broadcast = DiscreteBroadcastCheckBox->isChecked();
  const uint32_t ID = Broadcast ? ModbusConnection1->WriteMultipleCoils(Start, Ticks, nullptr)
                                : ModbusClient1->WriteMultipleCoils(Start, Ticks);
  LogTransactionInit(ID, SWriteMultipleCoils);
  // Comes after the start entry, to tell the user why no reply will follow it in the log.
  if (Broadcast) LogBroadcastNotice();
}

// Validation has to come before EditValue, whose cast would silently turn an oversized number into
// another address.
void TQuillonDemoMainForm::ReadHoldingRegistersButtonClick() {
  EnsureConnected(SReadHoldingRegisters);
  ValidateRegisterReadEdits();
  const uint32_t ID = ModbusClient1->ReadHoldingRegisters(EditValue(ReadStartRegEdit), EditValue(ReadRegCountEdit));
  LogTransactionInit(ID, SReadHoldingRegisters);
}

// Shares its edits and their check with the holding register read; the reply arrives in
// ModbusClient1InputRegistersRead.
void TQuillonDemoMainForm::ReadInputRegistersButtonClick() {
  EnsureConnected(SReadInputRegisters);
  ValidateRegisterReadEdits();
  const uint32_t ID = ModbusClient1->ReadInputRegisters(EditValue(ReadStartRegEdit), EditValue(ReadRegCountEdit));
  LogTransactionInit(ID, SReadInputRegisters);
}

void TQuillonDemoMainForm::WriteSingleRegisterButtonClick() {
  EnsureConnected(SWriteSingleRegister);
  const uint16_t Addr = FirstRegisterAddress();
  // Collects all rows and takes the first. front() needs at least one row; the button is enabled
  // by RebuildRegisterList only when there is exactly one.
  const uint16_t Value = RegisterValues().front();
  const bool Broadcast = RegisterBroadcastCheckBox->isChecked();
  const uint32_t ID = Broadcast ? ModbusConnection1->WriteSingleRegister(Addr, Value, nullptr)
                                : ModbusClient1->WriteSingleRegister(Addr, Value);
  LogTransactionInit(ID, SWriteSingleRegister);
  if (Broadcast) LogBroadcastNotice();
}

// The number of registers is not passed separately: it is the size of Values, one for each row of
// the list.
void TQuillonDemoMainForm::WriteMultipleRegistersButtonClick() {
  EnsureConnected(SWriteMultipleRegisters);
  const uint16_t Start = FirstRegisterAddress();
  const TRegValues Values = RegisterValues();
  const bool Broadcast = RegisterBroadcastCheckBox->isChecked();
  const uint32_t ID = Broadcast ? ModbusConnection1->WriteMultipleRegisters(Start, Values, nullptr)
                                : ModbusClient1->WriteMultipleRegisters(Start, Values);
  LogTransactionInit(ID, SWriteMultipleRegisters);
  if (Broadcast) LogBroadcastNotice();
}

// Only the read edits are validated, as the write half comes from the list, whose rows were
// checked when they were built or edited. The broadcast check box plays no part, because a request
// that reads needs a reply.
void TQuillonDemoMainForm::ReadWriteMultipleRegistersButtonClick() {
  EnsureConnected(SReadWriteMultipleRegisters);
  ValidateRegisterReadEdits();
  const uint32_t ID = ModbusClient1->ReadWriteMultipleRegisters(
      EditValue(ReadStartRegEdit), EditValue(ReadRegCountEdit), FirstRegisterAddress(), RegisterValues());
  LogTransactionInit(ID, SReadWriteMultipleRegisters);
}

// Works on one register and uses three edits of its own, independent of the register list and of
// the broadcast check box.
void TQuillonDemoMainForm::MaskWriteSingleRegisterButtonClick() {
  EnsureConnected(SMaskWriteRegister);
  ValidateMaskWriteEdits();
  const uint32_t ID = ModbusClient1->MaskWriteSingleRegister(EditValue(MaskWriteRegAddrEdit), EditValue(AndMaskEdit),
                                                             EditValue(OrMaskEdit));
  LogTransactionInit(ID, SMaskWriteRegister);
}

// The item index is the action itself, which holds only as long as the captions keep the order of
// TDiagnosticAction. There is no edit to validate.
void TQuillonDemoMainForm::DiagnosticsButtonClick() {
  EnsureConnected(SDiagnostics);
  const uint32_t ID =
      ModbusClient1->Diagnostics(static_cast<TDiagnosticAction>(DiagnosticActionRadioGroup->GetItemIndex()));
  LogTransactionInit(ID, SDiagnostics);
}

// The request has no parameters, so after the connection check the returned ID goes straight to
// the log.
void TQuillonDemoMainForm::ReadExceptionStatusButtonClick() {
  EnsureConnected(SReadExceptionStatus);
  LogTransactionInit(ModbusClient1->ReadExceptionStatus(), SReadExceptionStatus);
}

// Also without parameters; the reply, whose length is up to the server, is logged by
// ModbusClient1ServerIdentificationReport.
void TQuillonDemoMainForm::ReportServerIDButtonClick() {
  EnsureConnected(SReportServerID);
  LogTransactionInit(ModbusClient1->ReportServerID(), SReportServerID);
}

// ---- Result events -----------------------------------------------------------------------------

bool TQuillonDemoMainForm::LogDoneAndResult(const TTransactionInfo& Info, const QString& DisplayText) {
  // Every result handler comes through here first, except for poll replies. The end and the
  // outcome are logged for failures too, so that each reported transaction can be matched to its
  // start by ID.
  LogTransactionDone(Info.ID, DisplayText);
  LogTransactionResult(Info);
  // False tells the caller to stop: on anything but a normal reply the handlers log no counts or
  // values.
  return Info.Reply == srNormalReply;
}

// Picks the wording by number: 1 gives "1 coil was processed." and 3 gives "3 coils were
// processed." A count of 0 takes the singular form.
void TQuillonDemoMainForm::LogBitsProcessed(int Count, bool Coils) {
  const QString What = Count < 2 ? (Coils ? QStringLiteral("coil was") : QStringLiteral("discrete input was"))
                                 : (Coils ? QStringLiteral("coils were") : QStringLiteral("discrete inputs were"));
  LogMessage(QStringLiteral("%1 %2 processed.").arg(Count).arg(What));
}

// The same rule for registers, where the flag chooses between holding and input registers.
void TQuillonDemoMainForm::LogRegistersProcessed(int Count, bool Holding) {
  const QString What = Count < 2
                           ? (Holding ? QStringLiteral("holding register was") : QStringLiteral("input register was"))
                           : (Holding ? QStringLiteral("holding registers were") : QStringLiteral("input registers were"));
  LogMessage(QStringLiteral("%1 %2 processed.").arg(Count).arg(What));
}

// The address is an int because callers pass start plus index, which C++ computes as int: 65535 +
// 1 is logged as 65536 and does not wrap to 0.
void TQuillonDemoMainForm::LogBitValue(bool Coil, int Addr, bool Value) {
  LogMessage(QStringLiteral("%1 %2 is %3.")
                 .arg(Coil ? QStringLiteral("Coil") : QStringLiteral("Discrete input"))
                 .arg(Addr)
                 .arg(Value ? QStringLiteral("ON") : QStringLiteral("OFF")));
}

// Value is a 16-bit register content widened to int, so it is printed unsigned, from 0 to 65535.
void TQuillonDemoMainForm::LogRegisterValue(bool Holding, int Addr, int Value) {
  LogMessage(QStringLiteral("Value of %1 register %2 is %3")
                 .arg(Holding ? QStringLiteral("holding") : QStringLiteral("input"))
                 .arg(Addr)
                 .arg(Value));
}

void TQuillonDemoMainForm::ModbusClient1CoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                                  const TBitValues& BitValues) {
  // Replies to the form's own polling carry PollTag and leave here before anything is logged, or
  // each poll would add lines to the log. This comes before the check of the reply, so PollReplied
  // also receives failed polls and must look at Info itself. The bits are widened to 16-bit 0 or
  // 1, so that bits and registers share one method; 0 stands for coils.
  if (Info.UserData == PollTag()) return PollReplied(Info, 0, std::vector<uint16_t>(BitValues.begin(), BitValues.end()));
  if (!LogDoneAndResult(Info, SReadCoils)) return;
  LogBitsProcessed(BitCount, true);
  // at() checks the index, so a count larger than the number of values raises an exception instead
  // of reading past the end.
  for (int I = 0; I < BitCount; ++I) LogBitValue(true, StartBit + I, BitValues.at(I));
}

void TQuillonDemoMainForm::ModbusClient1DiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit,
                                                           uint16_t BitCount, const TBitValues& BitValues) {
  // As for coils, but with 1 to mark discrete inputs. The four read handlers use 0 to 3, and
  // PollReplied has no other argument that names the kind of item.
  if (Info.UserData == PollTag()) return PollReplied(Info, 1, std::vector<uint16_t>(BitValues.begin(), BitValues.end()));
  if (!LogDoneAndResult(Info, SReadDiscreteInputs)) return;
  LogBitsProcessed(BitCount, false);
  for (int I = 0; I < BitCount; ++I) LogBitValue(false, StartBit + I, BitValues.at(I));
}

// The write handlers have no poll check, unlike the four plain reads. A single write has no count,
// so 1 is passed to get the singular wording.
void TQuillonDemoMainForm::ModbusClient1SingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue) {
  if (!LogDoneAndResult(Info, SWriteSingleCoil)) return;
  LogBitsProcessed(1, true);
  LogBitValue(true, BitAddr, BitValue);
}

// The values logged are those handed over by the event, not the present ticks of the list, which
// the user may have changed since the request.
void TQuillonDemoMainForm::ModbusClient1MultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit,
                                                           uint16_t BitCount, const TBitValues& BitValues) {
  if (!LogDoneAndResult(Info, SWriteMultipleCoils)) return;
  LogBitsProcessed(BitCount, true);
  for (int I = 0; I < BitCount; ++I) LogBitValue(true, StartBit + I, BitValues.at(I));
}

void TQuillonDemoMainForm::ModbusClient1HoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                                             uint16_t RegCount, const TRegValues& RegValues) {
  // Register values already have the type PollReplied takes, so they are passed on unconverted; 2
  // marks holding registers.
  if (Info.UserData == PollTag()) return PollReplied(Info, 2, RegValues);
  if (!LogDoneAndResult(Info, SReadHoldingRegisters)) return;
  LogRegistersProcessed(RegCount, true);
  for (int I = 0; I < RegCount; ++I) LogRegisterValue(true, StartReg + I, RegValues.at(I));
}

void TQuillonDemoMainForm::ModbusClient1InputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg,
                                                           uint16_t RegCount, const TRegValues& RegValues) {
  // 3 marks input registers. The second argument of the log calls below is false for the same
  // reason: it selects the input register wording.
  if (Info.UserData == PollTag()) return PollReplied(Info, 3, RegValues);
  if (!LogDoneAndResult(Info, SReadInputRegisters)) return;
  LogRegistersProcessed(RegCount, false);
  for (int I = 0; I < RegCount; ++I) LogRegisterValue(false, StartReg + I, RegValues.at(I));
}

// Logged as a holding register, since input registers cannot be written.
void TQuillonDemoMainForm::ModbusClient1SingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                                            uint16_t RegValue) {
  if (!LogDoneAndResult(Info, SWriteSingleRegister)) return;
  LogRegistersProcessed(1, true);
  LogRegisterValue(true, RegAddr, RegValue);
}

// Address and value are paired by index: with a start of 10, entry 2 is logged as register 12.
void TQuillonDemoMainForm::ModbusClient1MultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg,
                                                               uint16_t RegCount, const TRegValues& RegValues) {
  if (!LogDoneAndResult(Info, SWriteMultipleRegisters)) return;
  LogRegistersProcessed(RegCount, true);
  for (int I = 0; I < RegCount; ++I) LogRegisterValue(true, StartReg + I, RegValues.at(I));
}

// The event brings the masks but not the register's new content, so the masks are logged; seeing
// the result takes a separate read.
void TQuillonDemoMainForm::ModbusClient1SingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr,
                                                                uint16_t AndMask, uint16_t OrMask) {
  if (!LogDoneAndResult(Info, SMaskWriteRegister)) return;
  LogRegistersProcessed(1, true);
  LogMessage(QStringLiteral("Register: %1 | AND mask: %2 | OR mask: %3").arg(RegAddr).arg(AndMask).arg(OrMask));
}

void TQuillonDemoMainForm::ModbusClient1MultipleRegistersReadWrite(const TTransactionInfo& Info, uint16_t StartRegToRead,
                                                                   uint16_t RegCountToRead, const TRegValues& RegValuesToRead,
                                                                   uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                                                   const TRegValues& RegValuesToWrite) {
  // One reply covers both halves, so a failure skips the two blocks together.
  if (!LogDoneAndResult(Info, SReadWriteMultipleRegisters)) return;
  // The write is logged ahead of the read, the reverse of the argument order. The headings are
  // needed because both blocks are worded as holding registers and may even cover the same
  // addresses.
  LogMessage(QStringLiteral("WRITE OPERATION:"));
  LogRegistersProcessed(RegCountToWrite, true);
  for (int I = 0; I < RegCountToWrite; ++I) LogRegisterValue(true, StartRegToWrite + I, RegValuesToWrite.at(I));
  LogMessage(QStringLiteral("READ OPERATION:"));
  LogRegistersProcessed(RegCountToRead, true);
  for (int I = 0; I < RegCountToRead; ++I) LogRegisterValue(true, StartRegToRead + I, RegValuesToRead.at(I));
}

void TQuillonDemoMainForm::ModbusClient1Diagnostics(const TTransactionInfo& Info, TDiagnosticAction Action,
                                                    uint16_t Result) {
  if (!LogDoneAndResult(Info, SDiagnostics)) return;
  // What the 16-bit result means depends on the action, so both are needed to make the text.
  LogMessage(QString::fromStdString(items::DiagnosticResultText(Action, Result)));
}

void TQuillonDemoMainForm::ModbusClient1ExceptionStatusRead(const TTransactionInfo& Info,
                                                            const TExceptionStatusValues& StatusValues) {
  if (!LogDoneAndResult(Info, SReadExceptionStatus)) return;
  LogMessage(QStringLiteral("8 exception status bits were processed."));
  // The bits are numbered from 0, in the order in which the event delivers them.
  for (size_t I = 0; I < StatusValues.size(); ++I)
    LogMessage(QStringLiteral("Exception status bit %1 is %2.")
                   .arg(I)
                   .arg(StatusValues[I] ? QStringLiteral("ON") : QStringLiteral("OFF")));
}

void TQuillonDemoMainForm::ModbusClient1ServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                                                   const TServerIdentificationData& Data) {
  if (!LogDoneAndResult(Info, SReportServerID)) return;
  // Count is the size reported by the event, while the bytes logged next are taken from Data
  // itself.
  LogMessage(QStringLiteral("Size of server identification info is %1 bytes.").arg(Count));
  LogDataBytes(Data);
}

}  // namespace quillon::demo
