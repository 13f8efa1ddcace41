/*
 * Shows a modal Qt dialog that edits a connection's serial and transaction settings and writes
 * them back only after OK. EditModbusConnection builds the form, LoadControls copies the
 * connection into the controls, and the handlers then enable, hide or relabel fields as choices
 * change. Leaving a page validates that page and OK validates both, so WriteSettings parses only
 * text that has passed. Apart from the three extra baud rates, the list and radio indices of enum
 * settings double as the enum ordinals, which ties the order of the items to the enums. An active
 * connection is closed around the write when one of certain settings differs.
 */
#include "quillon/editor/ModbusConnectionEditor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quillon/messages.h"
#include "quillon/qt/application.h"
#include "quillon/serial_ports.h"

namespace quillon {

// The position of each text is the ordinal of its TBaudRate, since the list index is cast straight
// to the enum. Reordering or inserting here would store a different rate from the one shown.
const std::array<const char*, 16> CBaudRates = {
    "110",   "300",   "600",   "1200",   "2400",   "4800",   "9600",   "14400",
    "19200", "38400", "56000", "57600", "115200", "128000", "256000", "Custom",
};

// Offered as ready-made choices although TBaudRate has no ordinal for them: they are stored as
// brCustom plus the number. EnumBaudRates attaches the number as item data, which the items from
// CBaudRates lack.
const std::array<uint32_t, 3> CHigherBaudRates = {230400, 460800, 921600};

// Accepts decimal, or hexadecimal after "$" or "0x", with blanks around it and one sign before the
// prefix: "-$10" gives -16. Value is written only on success, so a caller's initial value survives
// a failure.
bool TryStrToInt64(const QString& Text, int64_t& Value) {
  QString Digits = Text.trimmed();
  bool Negative = false;
  // The sign comes off first, so that the prefix test below sees the start of the digits and the
  // magnitude can be parsed unsigned.
  if (Digits.startsWith(QLatin1Char('-')) || Digits.startsWith(QLatin1Char('+'))) {
    Negative = Digits.front() == QLatin1Char('-');
    Digits.remove(0, 1);
  }
  int Base = 10;
  if (Digits.startsWith(QLatin1Char('$'))) {
    Base = 16;
    Digits.remove(0, 1);
  } else if (Digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    Base = 16;
    Digits.remove(0, 2);
  }
  // A second sign or blanks after the prefix are not a number.
  if (Digits.isEmpty() || !Digits.front().isLetterOrNumber()) return false;
  bool Ok = false;
  const qulonglong Magnitude = Digits.toULongLong(&Ok, Base);
  if (!Ok) return false;
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and refused without one.
  constexpr qulonglong Max = static_cast<qulonglong>(std::numeric_limits<int64_t>::max());
  if (Magnitude > Max + (Negative ? 1 : 0)) return false;
  // Negated while still unsigned, where wrapping is defined; negating the smallest int64_t value's
  // magnitude as a signed number would overflow.
  Value = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
  return true;
}

// Indexed by the enabled state: 0 (disabled) takes the button colour, 1 (enabled) the normal edit
// background.
const std::array<QPalette::ColorRole, 2> Colors = {QPalette::Button, QPalette::Base};

namespace {

// Upper limit of the number edits, whose values end up in uint32_t settings. Kept as int64_t so
// that it compares directly with what TryStrToInt64 yields, including negative input.
constexpr int64_t MaxUInt32 = 4294967295LL;
// Tab index of the serial page. It holds because the constructor adds that page before the other
// one.
constexpr int SerialCommPage = 0;

// Not one of the library's messages: it names the text the user typed.
const char* const SInvalidInteger = "'%1' is not a valid integer value";

// Quotes the text exactly as typed: "12x" gives "'12x' is not a valid integer value". Being
// noreturn, it lets callers go on to use the parsed value without another branch.
[[noreturn]] void InvalidInteger(QLineEdit* Edit) {
  throw EQuillonError(QString::fromLatin1(SInvalidInteger).arg(Edit->text()).toStdString());
}

// An edit on the tab page that is not showing counts as invisible, so an error found there by OK
// leaves the focus where it is.
void FocusIfPossible(QLineEdit* Edit) {
  if (Edit->isVisible() && Edit->isEnabled() && Edit->focusPolicy() != Qt::NoFocus) Edit->setFocus(Qt::OtherFocusReason);
}

// The number an edit holds, for writing into the connection; validation has already passed.
uint32_t EditValue(QLineEdit* Edit) {
  int64_t Value = 0;
  if (!TryStrToInt64(Edit->text(), Value)) InvalidInteger(Edit);
  // The cast keeps only the low 32 bits, so 4294967296 would become 0. That is why an edit may be
  // read only in a state in which the validation has checked it against MaxUInt32.
  return static_cast<uint32_t>(Value);
}

QString Number(uint32_t Value) { return QString::number(Value); }

// A slot body that never lets an exception through to Qt: it goes to the standard error box.
template <typename F>
auto Guarded(QWidget* Owner, F Body) {
  // The generic parameter pack swallows whatever the signal passes, so one wrapper fits signals
  // with an int, a bool or no argument. Handlers therefore read the new state from the controls
  // themselves.
  return [Owner, Body = std::move(Body)](auto&&...) {
    try {
      Body();
    } catch (...) {
      ShowException(std::current_exception(), Owner);
    }
  };
}

QLineEdit* NewNumberEdit(const char* Name, QWidget* Parent) {
  auto* Edit = new QLineEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  // Room for the widest value, 4294967295.
  const int Width = Edit->fontMetrics().horizontalAdvance(QStringLiteral("42949672950")) + 16;
  // The measured text has eleven digits, one more than the widest value, and the 16 pixels added
  // to it leave space for the frame and margins.
  Edit->setFixedWidth(Width);
  return Edit;
}

QLabel* NewLabel(const char* Name, const QString& Caption, QWidget* Buddy, QWidget* Parent) {
  auto* Label = new QLabel(Caption, Parent);
  Label->setObjectName(QString::fromLatin1(Name));
  // The buddy is what makes the caption's "&" letter a shortcut that moves the focus to the field.
  Label->setBuddy(Buddy);
  return Label;
}

}  // namespace

// Throws EQuillonError unless the edit holds an integer from Min to Max, both included. Equal
// limits switch the range check off, so that only the syntax counts. The edit gets the focus
// before the throw, which leaves the user at the offending field once the error box closes.
void ValidateNumberInEditBox(QLineEdit* Edit, int64_t Min, int64_t Max) {
  int64_t Value = 0;
  if (!TryStrToInt64(Edit->text(), Value)) {
    FocusIfPossible(Edit);
    InvalidInteger(Edit);
  }
  if (Min != Max && (Value < Min || Value > Max)) {
    FocusIfPossible(Edit);
    throw EQuillonError(SValueMustBeBetween, {static_cast<long long>(Min), static_cast<long long>(Max)});
  }
}

void ChangeEnabledState(QLineEdit* Edit, bool Enabled) {
  Edit->setEnabled(Enabled);
  QPalette Palette = Edit->palette();
  // The colour comes from the application's palette rather than from the edit's own, which an
  // earlier call has already altered; otherwise re-enabling could not bring the normal background
  // back. Setting it without a colour group applies it to the disabled look as well.
  Palette.setColor(QPalette::Base, QApplication::palette(Edit).color(QPalette::Active, Colors[Enabled ? 1 : 0]));
  Edit->setPalette(Palette);
}

// ---- TRadioGroup ------------------------------------------------------------------------------

TRadioGroup::TRadioGroup(const QString& Caption, const QStringList& Items, int Columns, QWidget* Parent)
    : QGroupBox(Caption, Parent), FGroup(new QButtonGroup(this)), FColumns(std::max(1, Columns)) {
  auto* Layout = new QGridLayout(this);
  // Rounded up, and filled column by column: 7 items in 2 columns give (7 + 2 - 1) / 2 = 4, so
  // items 0 to 3 stand in the first column and 4 to 6 in the second. FColumns is at least 1, and
  // with no items the loop that divides by PerColumn never runs.
  const int PerColumn = (static_cast<int>(Items.size()) + FColumns - 1) / FColumns;
  for (int I = 0; I < Items.size(); ++I) {
    auto* Button = new QRadioButton(Items[I], this);
    // The item's index is its button id, which lets checkedId() serve as the item index and, in
    // the dialog, as the enum ordinal.
    FGroup->addButton(Button, I);
    Layout->addWidget(Button, I % PerColumn, I / PerColumn);
  }
  // A change of selection toggles two buttons, the old one off and the new one on. Reporting only
  // the one switched on gives a single Click per change, whether the user or SetItemIndex caused
  // it.
  connect(FGroup, &QButtonGroup::idToggled, this, [this](int, bool Checked) {
    if (Checked) emit Click();
  });
}

// Is -1 while no button is checked, as in a freshly built group.
int TRadioGroup::GetItemIndex() const { return FGroup->checkedId(); }

// Selects an item, or none when Index matches no button. Click is emitted on a change only: asking
// for the item already selected does nothing, so code that depends on a handler having run must
// call it directly, as FormShow does.
void TRadioGroup::SetItemIndex(int Index) {
  if (Index == GetItemIndex()) return;
  if (QAbstractButton* Button = FGroup->button(Index)) {
    Button->setChecked(true);
    return;
  }
  // No item: an exclusive group cannot uncheck its last button.
  FGroup->setExclusive(false);
  if (QAbstractButton* Checked = FGroup->checkedButton()) Checked->setChecked(false);
  // Exclusivity is restored before Click goes out, so that handlers find the group in its normal
  // state. The explicit emit is needed because unchecking a button does not raise Click through
  // the toggle connection.
  FGroup->setExclusive(true);
  emit Click();
}

int TRadioGroup::GetCount() const { return static_cast<int>(FGroup->buttons().size()); }

// Null when no button has this index.
QRadioButton* TRadioGroup::GetButton(int Index) const { return qobject_cast<QRadioButton*>(FGroup->button(Index)); }

// ---- TModbusConnectionEditForm ----------------------------------------------------------------

// The dialog's controls and handlers. The controls are the dialog's children; Qt frees them.
class TModbusConnectionEditForm::TPrivate {
 public:
  explicit TPrivate(TModbusConnectionEditForm& AForm);

  // The dialog that owns this object through its P member, and so outlives it. It also serves as
  // parent of the error boxes and as context of the connections.
  TModbusConnectionEditForm& Form;

  // Object names are the member names.
  QTabWidget* PageControl1;
  QWidget* SerialCommTabSheet;
  QWidget* TransactionMgmtTabSheet;

  QLabel* Label1;  // port
  QComboBox* PortComboBox;
  QLabel* Label2;  // baud rate
  QComboBox* BaudRateComboBox;
  // Visible only while "Custom" is selected, but filled by LoadControls in any case.
  QLineEdit* CustomBaudRateEdit;
  QCheckBox* EchoCheckBox;
  TRadioGroup* DataBitsRadioGroup;
  TRadioGroup* ParitySchemeRadioGroup;
  TRadioGroup* StopBitsRadioGroup;
  TRadioGroup* FlowControlRadioGroup;
  QLabel* Label9;
  QLineEdit* RTSHoldDelayEdit;
  QGroupBox* EnabledLinesGroupBox;
  QCheckBox* DTREnabledCheckBox;
  QCheckBox* RTSEnabledCheckBox;
  QLabel* Label10;  // RS-485 mode
  QComboBox* RS485ModeComboBox;
  QLabel* Label11;  // RS-485 delay before send
  QLineEdit* RS485DelayBeforeSendEdit;
  TRadioGroup* TransmissionModeRadioGroup;
  // Silent interval. The unit in its text follows the transmission mode.
  QLabel* Label3;
  QLineEdit* SilentIntervalEdit;

  TRadioGroup* ConnectionModeRadioGroup;
  QLabel* Label4;
  QLineEdit* RefetchDelayEdit;
  QLabel* Label5;
  QLineEdit* SendTimeoutEdit;
  QLabel* Label6;
  QLineEdit* ReceiveTimeoutEdit;
  QLabel* Label7;
  QLineEdit* MaxRetriesEdit;
  QLabel* Label8;
  QLineEdit* TurnaroundDelayEdit;
  // Minimum silent interval.
  QLabel* Label12;
  QLineEdit* MinimumSilentIntervalEdit;
  QCheckBox* EarlyFrameCompletionCheckBox;
  TRadioGroup* ThreadPriorityRadioGroup;

  QPushButton* RTUDefaultsButton;
  QPushButton* ASCIIDefaultsButton;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  // Filling the lists.
  void EnumBaudRates();
  // Each selects the item of the value's ordinal, or the value's default when the ordinal is
  // outside the list.
  void SelectBaudRate(TBaudRate Value, uint32_t CustomRate);
  void SelectDataBits(TDataBits Value);
  void SelectParityScheme(TParityScheme Value);
  void SelectStopBits(TStopBits Value);
  void SelectFlowControl(TFlowControl Value);
  void SelectTransmissionMode(TTransmissionMode Value);
  void SelectConnectionMode(TConnectionMode Value);
  void SelectThreadPriority(TThreadPriority Value);

  // Handlers. Connected to their controls so that no exception ever leaves them into Qt.
  void FormShow();
  // Validates the page being left; AllowChange becomes false (and the error is shown) when
  // that fails.
  void PageControl1Changing(bool& AllowChange);
  void PageControl1Change();
  void BaudRateComboBoxClick();
  void TransmissionModeRadioGroupClick();
  void FlowControlRadioGroupClick();
  void ConnectionModeRadioGroupClick();
  void RTUDefaultsButtonClick();
  void ASCIIDefaultsButtonClick();
  void OKButtonClick();

  void CreateSerialCommPage();
  void CreateTransactionMgmtPage();
  void ConnectHandlers();
  // Qt reports a page change after the fact: this turns it back into a request that the page
  // being left may refuse.
  void PageChangeRequested(int Index);

  // Both validators throw at the first bad field, so one error is reported at a time.
  void ValidateSerialCommTabSheet();
  void ValidateTransactionMgmtTabSheet();

  void LoadControls(const TModbusConnection& Connection);
  // Must be asked before WriteSettings, which overwrites the values it compares with.
  bool ConnectionNeedsExplicitClosure(const TModbusConnection& Connection) const;
  void WriteSettings(TModbusConnection& Connection) const;

  // The page last entered with permission. It differs from the tab widget's current index only
  // while PageChangeRequested is deciding.
  int FAcceptedPage = 0;
  // Measured by CreateSerialCommPage and reused by CreateTransactionMgmtPage, so the serial page
  // has to be built first.
  int FColumnWidth = 0;  // of the two columns of groups on both pages
};

// The private part is made in the body, when the QDialog base is complete and can already be the
// parent of the controls.
TModbusConnectionEditForm::TModbusConnectionEditForm(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("ModbusConnectionEditForm"));
  P = std::make_unique<TPrivate>(*this);
}

// The order matters. The serial page comes first because it takes tab index 0 and measures the
// column width for the second page. The handlers are connected last, because adding tabs and
// filling the lists emit change signals that would otherwise run them on a half-built form.
TModbusConnectionEditForm::TPrivate::TPrivate(TModbusConnectionEditForm& AForm) : Form(AForm) {
  PageControl1 = new QTabWidget(&Form);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  CreateSerialCommPage();
  CreateTransactionMgmtPage();

  RTUDefaultsButton = new QPushButton(QStringLiteral("Set &RTU Defaults"), &Form);
  RTUDefaultsButton->setObjectName(QStringLiteral("RTUDefaultsButton"));
  ASCIIDefaultsButton = new QPushButton(QStringLiteral("Set AS&CII Defaults"), &Form);
  ASCIIDefaultsButton->setObjectName(QStringLiteral("ASCIIDefaultsButton"));
  OKButton = new QPushButton(QStringLiteral("OK"), &Form);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), &Form);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  // Only OK takes Enter; the other buttons must not become the default when focused.
  for (QPushButton* Button : {RTUDefaultsButton, ASCIIDefaultsButton, CancelButton}) Button->setAutoDefault(false);

  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(RTUDefaultsButton);
  Buttons->addWidget(ASCIIDefaultsButton);
  Buttons->addStretch(1);
  Buttons->addWidget(OKButton);
  Buttons->addWidget(CancelButton);

  auto* Main = new QVBoxLayout(&Form);
  Main->addWidget(PageControl1);
  Main->addLayout(Buttons);
  // Fixed border: the size the contents need, no resizing.
  Main->setSizeConstraint(QLayout::SetFixedSize);

  // The serial ports found, in natural order, each followed by its stable names under
  // /dev/serial/by-id (which stay with the adapter whatever order it was plugged in); anything
  // else may be typed.
  QStringList Ports;
  for (const TSerialPortInfo& Port : EnumSerialPortInfo()) {
    Ports << QString::fromStdString(Port.Name);
    for (const std::string& Link : Port.ById) Ports << QString::fromStdString(Link);
  }
  PortComboBox->addItems(Ports);
  EnumBaudRates();
  // Set while no handler is connected, so that the starting page is chosen without validating
  // edits that are still empty.
  PageControl1->setCurrentIndex(SerialCommPage);
  FAcceptedPage = SerialCommPage;

  ConnectHandlers();
}

// Defined here, where TPrivate is a complete type, as the unique_ptr needs in order to delete it.
TModbusConnectionEditForm::~TModbusConnectionEditForm() = default;

void TModbusConnectionEditForm::TPrivate::CreateSerialCommPage() {
  SerialCommTabSheet = new QWidget(PageControl1);
  SerialCommTabSheet->setObjectName(QStringLiteral("SerialCommTabSheet"));
  QWidget* Page = SerialCommTabSheet;

  PortComboBox = new QComboBox(Page);
  PortComboBox->setObjectName(QStringLiteral("PortComboBox"));
  PortComboBox->setEditable(true);
  // Typing selects, never adds; device paths differ in letter case, so matching must too.
  PortComboBox->setInsertPolicy(QComboBox::NoInsert);
  // The completer exists only once the combo box is editable, so this has to follow setEditable.
  PortComboBox->completer()->setCaseSensitivity(Qt::CaseSensitive);
  PortComboBox->setMinimumContentsLength(24);
  Label1 = NewLabel("Label1", QStringLiteral("Serial &Port:"), PortComboBox, Page);

  BaudRateComboBox = new QComboBox(Page);
  BaudRateComboBox->setObjectName(QStringLiteral("BaudRateComboBox"));
  Label2 = NewLabel("Label2", QStringLiteral("&Baud Rate [bps]:"), BaudRateComboBox, Page);
  CustomBaudRateEdit = NewNumberEdit("CustomBaudRateEdit", Page);

  EchoCheckBox = new QCheckBox(QStringLiteral("Ignore Echoed Query (required for specific converters)"), Page);
  EchoCheckBox->setObjectName(QStringLiteral("EchoCheckBox"));

  // As in the other groups of enum values, the captions stand in the order of the ordinals:
  // LoadControls selects by ordinal and WriteSettings casts the index back.
  DataBitsRadioGroup = new TRadioGroup(QStringLiteral("&Data Bits:"), {QStringLiteral("7 bits"), QStringLiteral("8 bits")}, 2, Page);
  DataBitsRadioGroup->setObjectName(QStringLiteral("DataBitsRadioGroup"));
  ParitySchemeRadioGroup = new TRadioGroup(QStringLiteral("P&arity:"),
                                           {QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")}, 1, Page);
  ParitySchemeRadioGroup->setObjectName(QStringLiteral("ParitySchemeRadioGroup"));
  StopBitsRadioGroup = new TRadioGroup(QStringLiteral("&Stop Bits:"), {QStringLiteral("1 bit"), QStringLiteral("2 bits")}, 2, Page);
  StopBitsRadioGroup->setObjectName(QStringLiteral("StopBitsRadioGroup"));
  FlowControlRadioGroup = new TRadioGroup(
      QStringLiteral("&Flow Control:"),
      {QStringLiteral("None"), QStringLiteral("RTS Toggle"), QStringLiteral("RTS/CTS"), QStringLiteral("DTR/DSR")}, 1, Page);
  FlowControlRadioGroup->setObjectName(QStringLiteral("FlowControlRadioGroup"));

  RTSHoldDelayEdit = NewNumberEdit("RTSHoldDelayEdit", Page);
  Label9 = NewLabel("Label9", QStringLiteral("RTS &Hold Delay [ms]:"), RTSHoldDelayEdit, Page);

  EnabledLinesGroupBox = new QGroupBox(QStringLiteral("Enabled &Lines:"), Page);
  EnabledLinesGroupBox->setObjectName(QStringLiteral("EnabledLinesGroupBox"));
  DTREnabledCheckBox = new QCheckBox(QStringLiteral("DTR"), EnabledLinesGroupBox);
  DTREnabledCheckBox->setObjectName(QStringLiteral("DTREnabledCheckBox"));
  RTSEnabledCheckBox = new QCheckBox(QStringLiteral("RTS"), EnabledLinesGroupBox);
  RTSEnabledCheckBox->setObjectName(QStringLiteral("RTSEnabledCheckBox"));
  auto* Lines = new QHBoxLayout(EnabledLinesGroupBox);
  Lines->addWidget(DTREnabledCheckBox);
  Lines->addWidget(RTSEnabledCheckBox);

  // Direction control by the driver; the items follow the mode's ordinals.
  RS485ModeComboBox = new QComboBox(Page);
  RS485ModeComboBox->setObjectName(QStringLiteral("RS485ModeComboBox"));
  RS485ModeComboBox->addItems({QStringLiteral("Off"), QStringLiteral("RTS On Send"), QStringLiteral("RTS After Send")});
  Label10 = NewLabel("Label10", QStringLiteral("Kernel RS-48&5:"), RS485ModeComboBox, Page);
  RS485DelayBeforeSendEdit = NewNumberEdit("RS485DelayBeforeSendEdit", Page);
  Label11 = NewLabel("Label11", QStringLiteral("Dela&y Before Send [ms]:"), RS485DelayBeforeSendEdit, Page);

  TransmissionModeRadioGroup =
      new TRadioGroup(QStringLiteral("&Transmission Mode:"), {QStringLiteral("RTU"), QStringLiteral("ASCII")}, 2, Page);
  TransmissionModeRadioGroup->setObjectName(QStringLiteral("TransmissionModeRadioGroup"));
  SilentIntervalEdit = NewNumberEdit("SilentIntervalEdit", Page);
  // Created with the longer of the two units, so that the minimum width taken from it further down
  // also covers "ms". TransmissionModeRadioGroupClick builds the text from the same pattern.
  Label3 = NewLabel("Label3", QStringLiteral("Silent &Interval [%1]:").arg(QStringLiteral("character times")),
                    SilentIntervalEdit, Page);

  // Port and baud rate with their labels in one grid, so that the fields line up.
  auto* Top = new QGridLayout;
  Top->addWidget(Label1, 0, 0);
  Top->addWidget(PortComboBox, 0, 1, 1, 2);
  Top->addWidget(Label2, 1, 0);
  Top->addWidget(BaudRateComboBox, 1, 1);
  Top->addWidget(CustomBaudRateEdit, 1, 2, Qt::AlignLeft);
  Top->setColumnStretch(2, 1);

  auto* Left = new QVBoxLayout;
  Left->addWidget(DataBitsRadioGroup);
  Left->addWidget(ParitySchemeRadioGroup);
  Left->addWidget(StopBitsRadioGroup);
  Left->addStretch(1);

  auto* HoldDelay = new QHBoxLayout;
  HoldDelay->addWidget(Label9);
  HoldDelay->addWidget(RTSHoldDelayEdit);
  HoldDelay->addStretch(1);
  auto* RS485 = new QGridLayout;
  RS485->addWidget(Label10, 0, 0);
  RS485->addWidget(RS485ModeComboBox, 0, 1);
  RS485->addWidget(Label11, 1, 0);
  RS485->addWidget(RS485DelayBeforeSendEdit, 1, 1, Qt::AlignLeft);
  RS485->setColumnStretch(2, 1);
  auto* Right = new QVBoxLayout;
  Right->addWidget(FlowControlRadioGroup);
  Right->addLayout(HoldDelay);
  Right->addWidget(EnabledLinesGroupBox);
  Right->addLayout(RS485);
  Right->addStretch(1);

  // Wide enough for either unit, so that switching the mode moves nothing.
  Label3->setMinimumWidth(Label3->sizeHint().width());
  auto* Silent = new QHBoxLayout;
  Silent->addWidget(Label3);
  Silent->addWidget(SilentIntervalEdit);
  Silent->addStretch(1);

  // Two columns of equal width; the transmission mode sits under the left one.
  auto* Groups = new QGridLayout;
  Groups->addLayout(Left, 0, 0);
  Groups->addLayout(Right, 0, 1);
  Groups->addWidget(TransmissionModeRadioGroup, 1, 0);
  Groups->addLayout(Silent, 1, 1, Qt::AlignVCenter);
  Groups->setColumnStretch(0, 1);
  Groups->setColumnStretch(1, 1);
  // The widest of the four blocks sets the width of both columns: hints of 180, 240, 150 and 200
  // pixels would make each column 240. The second page applies the same number, so the columns do
  // not shift when the tab changes.
  FColumnWidth = std::max({Left->sizeHint().width(), Right->sizeHint().width(),
                                    TransmissionModeRadioGroup->sizeHint().width(), Silent->sizeHint().width()});
  Groups->setColumnMinimumWidth(0, FColumnWidth);
  Groups->setColumnMinimumWidth(1, FColumnWidth);

  auto* Layout = new QVBoxLayout(Page);
  Layout->addLayout(Top);
  Layout->addWidget(EchoCheckBox);
  Layout->addLayout(Groups);
  Layout->addStretch(1);

  PageControl1->addTab(Page, QStringLiteral("Serial Communication"));
}

void TModbusConnectionEditForm::TPrivate::CreateTransactionMgmtPage() {
  TransactionMgmtTabSheet = new QWidget(PageControl1);
  TransactionMgmtTabSheet->setObjectName(QStringLiteral("TransactionMgmtTabSheet"));
  QWidget* Page = TransactionMgmtTabSheet;

  ConnectionModeRadioGroup = new TRadioGroup(QStringLiteral("&Connection Mode:"),
                                             {QStringLiteral("Client"), QStringLiteral("Server"), QStringLiteral("Monitor")}, 3, Page);
  ConnectionModeRadioGroup->setObjectName(QStringLiteral("ConnectionModeRadioGroup"));

  RefetchDelayEdit = NewNumberEdit("RefetchDelayEdit", Page);
  Label4 = NewLabel("Label4", QStringLiteral("&Refetch Delay [ms]:"), RefetchDelayEdit, Page);
  SendTimeoutEdit = NewNumberEdit("SendTimeoutEdit", Page);
  Label5 = NewLabel("Label5", QStringLiteral("&Send Timeout [ms]:"), SendTimeoutEdit, Page);
  ReceiveTimeoutEdit = NewNumberEdit("ReceiveTimeoutEdit", Page);
  Label6 = NewLabel("Label6", QStringLiteral("R&eceive Timeout [ms]:"), ReceiveTimeoutEdit, Page);
  MaxRetriesEdit = NewNumberEdit("MaxRetriesEdit", Page);
  Label7 = NewLabel("Label7", QStringLiteral("&Maximum Retries:"), MaxRetriesEdit, Page);
  TurnaroundDelayEdit = NewNumberEdit("TurnaroundDelayEdit", Page);
  Label8 = NewLabel("Label8", QStringLiteral("T&urnaround Delay [ms]:"), TurnaroundDelayEdit, Page);
  MinimumSilentIntervalEdit = NewNumberEdit("MinimumSilentIntervalEdit", Page);
  Label12 = NewLabel("Label12", QStringLiteral("Minimum Silent I&nterval [ms]:"), MinimumSilentIntervalEdit, Page);
  MinimumSilentIntervalEdit->setToolTip(
      QStringLiteral("The silence that ends a frame is never shorter than this, in every mode"));
  EarlyFrameCompletionCheckBox = new QCheckBox(QStringLiteral("Early &Frame Completion"), Page);
  EarlyFrameCompletionCheckBox->setObjectName(QStringLiteral("EarlyFrameCompletionCheckBox"));
  // A monitor needs it to tell a query from a reply that follows within the silent interval.
  EarlyFrameCompletionCheckBox->setToolTip(
      QStringLiteral("End a frame at its last byte when its length is known, instead of after the silence that follows it"));

  ThreadPriorityRadioGroup = new TRadioGroup(
      QStringLiteral("&Thread Priority:"),
      {QStringLiteral("Idle"), QStringLiteral("Lowest"), QStringLiteral("Lower"), QStringLiteral("Normal"),
       QStringLiteral("Higher"), QStringLiteral("Highest"), QStringLiteral("Time Critical")},
      2, Page);
  ThreadPriorityRadioGroup->setObjectName(QStringLiteral("ThreadPriorityRadioGroup"));
  RefetchDelayEdit->setToolTip(QStringLiteral("Pause after every attempt of a client transaction,\n"
                                              "for servers that need time before the next query."));
  TurnaroundDelayEdit->setToolTip(QStringLiteral("Time to wait after a broadcast before the next request is sent,\n"
                                                 "so that every server has processed it."));
  ThreadPriorityRadioGroup->setToolTip(QStringLiteral("Scheduling priority of the thread that serves the line.\n"
                                                      "Raising it may need privileges; a refused change is ignored."));
  const QStringList PriorityHints = {
      QStringLiteral("Runs only when nothing else wants the processor."), QStringLiteral("Two steps below normal."),
      QStringLiteral("One step below normal."), QStringLiteral("The priority of ordinary threads."),
      QStringLiteral("One step above normal."), QStringLiteral("Two steps above normal."),
      QStringLiteral("The highest priority: keeps the line's timing under load.")};
  // Hints are matched to buttons by position, and the double bound keeps GetButton from being
  // asked for an index that has no button.
  for (int I = 0; I < PriorityHints.size() && I < ThreadPriorityRadioGroup->GetCount(); ++I)
    ThreadPriorityRadioGroup->GetButton(I)->setToolTip(PriorityHints[I]);

  auto* Timing = new QGridLayout;
  // Pairs each edit with its label in display order, which the label numbers do not follow:
  // Label12 comes right after Label8.
  const std::pair<QLabel*, QLineEdit*> Rows[] = {
      {Label4, RefetchDelayEdit}, {Label5, SendTimeoutEdit},     {Label6, ReceiveTimeoutEdit},
      {Label7, MaxRetriesEdit},   {Label8, TurnaroundDelayEdit}, {Label12, MinimumSilentIntervalEdit},
  };
  int Row = 0;
  for (const auto& [Label, Edit] : Rows) {
    Timing->addWidget(Label, Row, 0);
    Timing->addWidget(Edit, Row, 1);
    ++Row;
  }
  // After the six rows of the loop Row is 6: the check box goes there, across the label and edit
  // columns, and the increment leaves Row at 7.
  Timing->addWidget(EarlyFrameCompletionCheckBox, Row++, 0, 1, 2);
  // Row 7 is empty and takes the spare height, so the rows above stay close together.
  Timing->setRowStretch(Row, 1);
  Timing->setColumnStretch(2, 1);  // the edits stay beside their labels

  // The same two columns as on the serial page.
  auto* Middle = new QGridLayout;
  Middle->addLayout(Timing, 0, 0, Qt::AlignTop);
  Middle->addWidget(ThreadPriorityRadioGroup, 0, 1, Qt::AlignTop);
  Middle->setColumnStretch(0, 1);
  Middle->setColumnStretch(1, 1);
  Middle->setColumnMinimumWidth(0, FColumnWidth);
  Middle->setColumnMinimumWidth(1, FColumnWidth);

  auto* Layout = new QVBoxLayout(Page);
  Layout->addWidget(ConnectionModeRadioGroup);
  Layout->addLayout(Middle);
  Layout->addStretch(1);

  PageControl1->addTab(Page, QStringLiteral("Modbus Transaction Management"));
}

// The form is the context of each connection, so Qt drops them when it is destroyed, and with them
// the lambdas' captured pointers. Changes made by code reach these handlers too, which is how the
// defaults buttons and LoadControls get the dependent fields updated.
void TModbusConnectionEditForm::TPrivate::ConnectHandlers() {
  QObject::connect(PageControl1, &QTabWidget::currentChanged, &Form, Guarded(&Form, [this] { PageChangeRequested(PageControl1->currentIndex()); }));
  QObject::connect(BaudRateComboBox, &QComboBox::currentIndexChanged, &Form, Guarded(&Form, [this] { BaudRateComboBoxClick(); }));
  QObject::connect(TransmissionModeRadioGroup, &TRadioGroup::Click, &Form, Guarded(&Form, [this] { TransmissionModeRadioGroupClick(); }));
  QObject::connect(FlowControlRadioGroup, &TRadioGroup::Click, &Form, Guarded(&Form, [this] { FlowControlRadioGroupClick(); }));
  // Shares the flow control handler, because the RTS box and the hold delay depend on both choices
  // together.
  QObject::connect(RS485ModeComboBox, &QComboBox::currentIndexChanged, &Form,
                   Guarded(&Form, [this] { FlowControlRadioGroupClick(); }));
  QObject::connect(ConnectionModeRadioGroup, &TRadioGroup::Click, &Form, Guarded(&Form, [this] { ConnectionModeRadioGroupClick(); }));
  QObject::connect(RTUDefaultsButton, &QPushButton::clicked, &Form, Guarded(&Form, [this] { RTUDefaultsButtonClick(); }));
  QObject::connect(ASCIIDefaultsButton, &QPushButton::clicked, &Form, Guarded(&Form, [this] { ASCIIDefaultsButtonClick(); }));
  QObject::connect(OKButton, &QPushButton::clicked, &Form, Guarded(&Form, [this] { OKButtonClick(); }));
  QObject::connect(CancelButton, &QPushButton::clicked, &Form, &QDialog::reject);
}

void TModbusConnectionEditForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // A spontaneous show comes from the window system, for instance when a minimised window is
  // restored. The fields are already in the right state then.
  if (Event->spontaneous()) return;
  try {
    P->FormShow();
  } catch (...) {
    ShowException(std::current_exception(), this);
  }
}

void TModbusConnectionEditForm::TPrivate::EnumBaudRates() {
  BaudRateComboBox->clear();
  // These items carry no data. WriteSettings relies on that to tell an ordinal from one of the
  // higher rates that follow.
  for (const char* Text : CBaudRates) BaudRateComboBox->addItem(QString::fromLatin1(Text));
  // After "Custom", so that the list index of every ordinal stays the ordinal.
  for (const uint32_t Rate : CHigherBaudRates) BaudRateComboBox->addItem(QString::number(Rate), Rate);
}

// A custom rate that the list offers is shown as that entry: brCustom with 460800 selects index
// 17, while brCustom with 250000 is not found and selects "Custom" at index 15, with the number in
// the edit beside it.
void TModbusConnectionEditForm::TPrivate::SelectBaudRate(TBaudRate Value, uint32_t CustomRate) {
  if (Value == brCustom) {
    const int Higher = BaudRateComboBox->findData(CustomRate);
    if (Higher >= 0) {
      BaudRateComboBox->setCurrentIndex(Higher);
      return;
    }
  }
  // A value outside the enum falls back to 19200, so the combo box is never left without a
  // selection.
  BaudRateComboBox->setCurrentIndex(Value >= br110 && Value <= brCustom ? static_cast<int>(Value) : static_cast<int>(br19200));
}

// Like its siblings below, it never leaves the group unselected: a value outside the enum becomes
// the default, here 8 bits. WriteSettings needs this, since it casts the index without checking
// for -1.
void TModbusConnectionEditForm::TPrivate::SelectDataBits(TDataBits Value) {
  DataBitsRadioGroup->SetItemIndex(Value >= db7 && Value <= db8 ? static_cast<int>(Value) : static_cast<int>(db8));
}

void TModbusConnectionEditForm::TPrivate::SelectParityScheme(TParityScheme Value) {
  ParitySchemeRadioGroup->SetItemIndex(Value >= psNone && Value <= psEven ? static_cast<int>(Value) : static_cast<int>(psEven));
}

void TModbusConnectionEditForm::TPrivate::SelectStopBits(TStopBits Value) {
  StopBitsRadioGroup->SetItemIndex(Value >= sb1 && Value <= sb2 ? static_cast<int>(Value) : static_cast<int>(sb1));
}

void TModbusConnectionEditForm::TPrivate::SelectFlowControl(TFlowControl Value) {
  FlowControlRadioGroup->SetItemIndex(Value >= fcNone && Value <= fcDtrDsr ? static_cast<int>(Value) : static_cast<int>(fcNone));
}

void TModbusConnectionEditForm::TPrivate::SelectTransmissionMode(TTransmissionMode Value) {
  TransmissionModeRadioGroup->SetItemIndex(Value >= tmRTU && Value <= tmASCII ? static_cast<int>(Value) : static_cast<int>(tmRTU));
}

void TModbusConnectionEditForm::TPrivate::SelectConnectionMode(TConnectionMode Value) {
  ConnectionModeRadioGroup->SetItemIndex(Value >= cmClient && Value <= cmMonitor ? static_cast<int>(Value) : static_cast<int>(cmClient));
}

void TModbusConnectionEditForm::TPrivate::SelectThreadPriority(TThreadPriority Value) {
  ThreadPriorityRadioGroup->SetItemIndex(Value >= tpIdle && Value <= tpTimeCritical ? static_cast<int>(Value)
                                                                                    : static_cast<int>(tpNormal));
}

// ---- handlers ---------------------------------------------------------------------------------

void TModbusConnectionEditForm::TPrivate::FormShow() {
  // The handlers are run directly because loading a value equal to the current one emits no
  // signal. A connection at 110 baud, for example, leaves the list at index 0, where it stood
  // after filling, and the custom rate edit would stay visible.
  BaudRateComboBoxClick();
  FlowControlRadioGroupClick();
  TransmissionModeRadioGroupClick();
  PageControl1Change();
  ConnectionModeRadioGroupClick();
}

// Undoes the switch, asks the validator, and repeats the switch if it agrees. Going from page 0 to
// page 1, the index runs 1, 0 and, when page 0 is valid, 1 again. Both programmatic switches are
// made with signals blocked, or they would re-enter this handler.
void TModbusConnectionEditForm::TPrivate::PageChangeRequested(int Index) {
  // The accepted page is already showing, so there is nothing to leave or validate.
  if (Index == FAcceptedPage) return;
  // Back to the page being left before anything is painted, so that its edits can take the
  // focus if it refuses.
  {
    const QSignalBlocker Blocker(PageControl1);
    PageControl1->setCurrentIndex(FAcceptedPage);
  }
  bool AllowChange = true;
  PageControl1Changing(AllowChange);
  // On refusal the old page is already back and FAcceptedPage is unchanged, so the next attempt is
  // judged in the same way.
  if (!AllowChange) return;
  {
    const QSignalBlocker Blocker(PageControl1);
    PageControl1->setCurrentIndex(Index);
  }
  // Updated only after the switch has been allowed, since PageControl1Changing takes the page to
  // validate from it.
  FAcceptedPage = Index;
  PageControl1Change();
}

// Validates the page in FAcceptedPage, not the one requested. AllowChange is only ever lowered
// here, so the caller must pass it in as true.
void TModbusConnectionEditForm::TPrivate::PageControl1Changing(bool& AllowChange) {
  try {
    if (FAcceptedPage == SerialCommPage)
      ValidateSerialCommTabSheet();
    else
      ValidateTransactionMgmtTabSheet();
  } catch (...) {
    // The exception is captured by pointer, which keeps it alive after this block ends, until the
    // timer fires. With the form as context, the timer call is dropped if the dialog is destroyed
    // first.
    AllowChange = false;
    // Shown from the event loop rather than from inside the tab bar's mouse or key handler,
    // which would otherwise be left half-way through a press while the box is up.
    QTimer::singleShot(0, &Form, [this, E = std::current_exception()] { ShowException(E, &Form); });
  }
}

// The defaults buttons act on fields of the serial page, so they are usable only while that page
// is showing.
void TModbusConnectionEditForm::TPrivate::PageControl1Change() {
  const bool SerialPage = PageControl1->currentIndex() == SerialCommPage;
  RTUDefaultsButton->setEnabled(SerialPage);
  ASCIIDefaultsButton->setEnabled(SerialPage);
}

void TModbusConnectionEditForm::TPrivate::BaudRateComboBoxClick() {
  // True for the "Custom" entry alone. The higher rates listed after it are stored as brCustom
  // too, but their number is fixed by the entry and needs no edit.
  CustomBaudRateEdit->setVisible(BaudRateComboBox->currentIndex() == brCustom);
}

void TModbusConnectionEditForm::TPrivate::TransmissionModeRadioGroupClick() {
  const bool RTU = TransmissionModeRadioGroup->GetItemIndex() == tmRTU;
  // Only the unit in the label changes, not the number: a 4 typed as character times reads as 4 ms
  // after the switch to ASCII. The defaults buttons set mode and number together.
  Label3->setText(QStringLiteral("Silent &Interval [%1]:").arg(RTU ? QStringLiteral("character times") : QStringLiteral("ms")));
}

void TModbusConnectionEditForm::TPrivate::FlowControlRadioGroupClick() {
  const int Flow = FlowControlRadioGroup->GetItemIndex();
  // In RS-485 mode RTS is the driver's, with the hold delay as its delay after send.
  const bool RS485 = RS485ModeComboBox->currentIndex() != rmOff;
  // The hold delay has two users: RTS toggling, and the RS-485 mode of the driver. With "RTS
  // Toggle" and RS-485 off, the hold delay is enabled, the delay before send disabled, the DTR box
  // enabled and the RTS box disabled.
  const bool HoldDelay = Flow == fcRtsToggle || RS485;
  Label9->setEnabled(HoldDelay);
  ChangeEnabledState(RTSHoldDelayEdit, HoldDelay);
  Label11->setEnabled(RS485);
  ChangeEnabledState(RS485DelayBeforeSendEdit, RS485);
  // A line that the flow control drives itself cannot be set by hand. Disabling a box keeps its
  // check mark, and WriteSettings stores that mark whether the box is enabled or not.
  DTREnabledCheckBox->setEnabled(Flow != fcDtrDsr);
  RTSEnabledCheckBox->setEnabled(Flow != fcRtsToggle && Flow != fcRtsCts && !RS485);
}

// A client uses all five timing edits handled here, a server only the send timeout, and a monitor
// none of them. The minimum silent interval and early frame completion apply to every mode and are
// left alone.
void TModbusConnectionEditForm::TPrivate::ConnectionModeRadioGroupClick() {
  const int Mode = ConnectionModeRadioGroup->GetItemIndex();
  const bool Client = Mode == cmClient;
  const bool ClientOrServer = Client || Mode == cmServer;
  Label4->setEnabled(Client);
  ChangeEnabledState(RefetchDelayEdit, Client);
  Label5->setEnabled(ClientOrServer);
  ChangeEnabledState(SendTimeoutEdit, ClientOrServer);
  Label6->setEnabled(Client);
  ChangeEnabledState(ReceiveTimeoutEdit, Client);
  Label7->setEnabled(Client);
  ChangeEnabledState(MaxRetriesEdit, Client);
  Label8->setEnabled(Client);
  ChangeEnabledState(TurnaroundDelayEdit, Client);
}

// Changes controls only; the connection sees nothing before OK. Port, baud rate, flow control and
// the delays keep what the user has set.
void TModbusConnectionEditForm::TPrivate::RTUDefaultsButtonClick() {
  DataBitsRadioGroup->SetItemIndex(db8);
  ParitySchemeRadioGroup->SetItemIndex(psEven);
  StopBitsRadioGroup->SetItemIndex(sb1);
  // If this changes the mode, its Click also updates the unit of the silent interval label, so the
  // 4 set next reads as character times.
  TransmissionModeRadioGroup->SetItemIndex(tmRTU);
  SilentIntervalEdit->setText(QStringLiteral("4"));
}

// The counterpart for ASCII mode, where a frame consists of ASCII characters and 7 data bits are
// enough. The interval is in milliseconds here: 1000 is one second.
void TModbusConnectionEditForm::TPrivate::ASCIIDefaultsButtonClick() {
  DataBitsRadioGroup->SetItemIndex(db7);
  ParitySchemeRadioGroup->SetItemIndex(psEven);
  StopBitsRadioGroup->SetItemIndex(sb1);
  TransmissionModeRadioGroup->SetItemIndex(tmASCII);
  SilentIntervalEdit->setText(QStringLiteral("1000"));
}

void TModbusConnectionEditForm::TPrivate::OKButtonClick() {
  try {
    // Both pages are checked because a page change validates only the page being left: the current
    // page has not been checked since its last edit, and the other may never have been opened.
    // When both hold an error, the one on the serial page is reported.
    ValidateSerialCommTabSheet();
    ValidateTransactionMgmtTabSheet();
  } catch (...) {
    // The dialog stays open.
    Form.setResult(QDialog::Rejected);
    ShowException(std::current_exception(), &Form);
    return;
  }
  Form.accept();
}

// ---- validation -------------------------------------------------------------------------------

void TModbusConnectionEditForm::TPrivate::ValidateSerialCommTabSheet() {
  // A custom rate is checked only when it is also going to be read. Behind any other entry the
  // hidden edit may hold anything.
  if (BaudRateComboBox->currentIndex() == brCustom) ValidateNumberInEditBox(CustomBaudRateEdit, 0, MaxUInt32);
  // The echo box follows the connection mode here and only here.
  EchoCheckBox->setEnabled(ConnectionModeRadioGroup->GetItemIndex() == cmClient);
  // Both delays are checked even while their edits are disabled, because WriteSettings reads them
  // whatever the flow control and RS-485 mode are.
  ValidateNumberInEditBox(RTSHoldDelayEdit, 0, MaxUInt32);
  ValidateNumberInEditBox(RS485DelayBeforeSendEdit, 0, MaxUInt32);
  ValidateNumberInEditBox(SilentIntervalEdit, 0, MaxUInt32);
}

// The rule to keep with WriteSettings: whatever it reads from this page in a given connection mode
// must be validated here in that mode. Its silent narrowing to 32 bits depends on that.
void TModbusConnectionEditForm::TPrivate::ValidateTransactionMgmtTabSheet() {
  const bool Client = ConnectionModeRadioGroup->GetItemIndex() == cmClient;
  if (Client) ValidateNumberInEditBox(RefetchDelayEdit, 0, MaxUInt32);
  ValidateNumberInEditBox(SendTimeoutEdit, 0, MaxUInt32);
  ValidateNumberInEditBox(ReceiveTimeoutEdit, 0, MaxUInt32);
  if (Client) {
    // The one edit whose range starts at 1: a retry count of 0 is refused.
    ValidateNumberInEditBox(MaxRetriesEdit, 1, MaxUInt32);
    ValidateNumberInEditBox(TurnaroundDelayEdit, 0, MaxUInt32);
  }
  ValidateNumberInEditBox(MinimumSilentIntervalEdit, 0, MaxUInt32);
}

// ---- reading and writing the connection -------------------------------------------------------

void TModbusConnectionEditForm::TPrivate::LoadControls(const TModbusConnection& Connection) {
  // As the box is editable, a port that is not in the list is still shown, as plain text.
  PortComboBox->setCurrentText(QString::fromStdString(Connection.GetPort()));
  SelectBaudRate(Connection.GetBaudRate(), Connection.GetCustomBaudRate());
  // Filled even when a standard rate is selected, so that switching to "Custom" starts from the
  // connection's own number instead of an empty field.
  CustomBaudRateEdit->setText(Number(Connection.GetCustomBaudRate()));
  EchoCheckBox->setChecked(Connection.GetEchoQueryBeforeReply());
  SelectDataBits(Connection.GetDataBits());
  SelectParityScheme(Connection.GetParity());
  SelectStopBits(Connection.GetStopBits());
  SelectFlowControl(Connection.GetFlowControl());
  RTSHoldDelayEdit->setText(Number(Connection.GetRTSHoldDelay()));
  DTREnabledCheckBox->setChecked(Connection.GetDTREnabled());
  RTSEnabledCheckBox->setChecked(Connection.GetRTSEnabled());
  // An ordinal outside the enum is shown as "Off".
  RS485ModeComboBox->setCurrentIndex(Connection.GetRS485Mode() >= rmOff && Connection.GetRS485Mode() <= rmRtsAfterSend
                                         ? static_cast<int>(Connection.GetRS485Mode())
                                         : static_cast<int>(rmOff));
  RS485DelayBeforeSendEdit->setText(Number(Connection.GetRS485DelayBeforeSend()));
  SelectTransmissionMode(Connection.GetTransmissionMode());
  SilentIntervalEdit->setText(Number(Connection.GetSilentInterval()));
  SelectConnectionMode(Connection.GetConnectionMode());
  SelectThreadPriority(Connection.GetThreadPriority());
  RefetchDelayEdit->setText(Number(Connection.GetRefetchDelay()));
  SendTimeoutEdit->setText(Number(Connection.GetSendTimeout()));
  ReceiveTimeoutEdit->setText(Number(Connection.GetReceiveTimeout()));
  MaxRetriesEdit->setText(Number(Connection.GetMaxRetries()));
  TurnaroundDelayEdit->setText(Number(Connection.GetTurnaroundDelay()));
  MinimumSilentIntervalEdit->setText(Number(Connection.GetMinimumSilentInterval()));
  EarlyFrameCompletionCheckBox->setChecked(Connection.GetEarlyFrameCompletion());
}

// Tells whether an open connection has to be closed before the new settings are written, by
// comparing the controls with its current values. Baud rate, character format and timeouts are not
// in the comparison, so a change to those alone is written while the connection stays open.
bool TModbusConnectionEditForm::TPrivate::ConnectionNeedsExplicitClosure(const TModbusConnection& Connection) const {
  // With no open port, or at design time, there is nothing to close, and none of the edits is
  // parsed.
  if (!Connection.GetActive() || Connection.IsDesigning()) return false;
  // The text in the box is compared, not the list index, so a typed port counts just like a
  // selected one.
  return PortComboBox->currentText().toStdString() != Connection.GetPort() ||
         FlowControlRadioGroup->GetItemIndex() != Connection.GetFlowControl() ||
         DTREnabledCheckBox->isChecked() != Connection.GetDTREnabled() ||
         RTSEnabledCheckBox->isChecked() != Connection.GetRTSEnabled() ||
         RS485ModeComboBox->currentIndex() != Connection.GetRS485Mode() ||
         EditValue(RS485DelayBeforeSendEdit) != Connection.GetRS485DelayBeforeSend() ||
         TransmissionModeRadioGroup->GetItemIndex() != Connection.GetTransmissionMode() ||
         ConnectionModeRadioGroup->GetItemIndex() != Connection.GetConnectionMode();
}

// Stores the settings one after another. If a setter throws, those before it stay changed; nothing
// is rolled back. Fields that the chosen connection mode does not use are skipped, so the
// connection keeps its previous values for them.
void TModbusConnectionEditForm::TPrivate::WriteSettings(TModbusConnection& Connection) const {
  Connection.SetPortProperty(PortComboBox->currentText().toStdString());
  // Only the higher rates have item data. Index 16 thus becomes brCustom with 230400, where
  // casting the index would give a value beyond the enum.
  if (const QVariant Higher = BaudRateComboBox->currentData(); Higher.isValid()) {
    Connection.SetBaudRate(brCustom);
    Connection.SetCustomBaudRate(Higher.toUInt());
  } else {
    Connection.SetBaudRate(static_cast<TBaudRate>(BaudRateComboBox->currentIndex()));
    // With a standard rate the custom number is left as it was, since its edit has not been
    // validated.
    if (BaudRateComboBox->currentIndex() == brCustom) Connection.SetCustomBaudRate(EditValue(CustomBaudRateEdit));
  }
  Connection.SetEchoQueryBeforeReply(EchoCheckBox->isChecked());
  // The casts in this function rely on LoadControls having selected an item in every group. An
  // exclusive group cannot be emptied by clicking, so the index is a valid ordinal and not -1.
  Connection.SetDataBits(static_cast<TDataBits>(DataBitsRadioGroup->GetItemIndex()));
  Connection.SetParity(static_cast<TParityScheme>(ParitySchemeRadioGroup->GetItemIndex()));
  Connection.SetStopBits(static_cast<TStopBits>(StopBitsRadioGroup->GetItemIndex()));
  Connection.SetFlowControl(static_cast<TFlowControl>(FlowControlRadioGroup->GetItemIndex()));
  Connection.SetRTSHoldDelay(EditValue(RTSHoldDelayEdit));
  Connection.SetDTREnabled(DTREnabledCheckBox->isChecked());
  Connection.SetRTSEnabled(RTSEnabledCheckBox->isChecked());
  Connection.SetRS485Mode(static_cast<TRS485Mode>(RS485ModeComboBox->currentIndex()));
  Connection.SetRS485DelayBeforeSend(EditValue(RS485DelayBeforeSendEdit));
  Connection.SetTransmissionMode(static_cast<TTransmissionMode>(TransmissionModeRadioGroup->GetItemIndex()));
  Connection.SetSilentInterval(EditValue(SilentIntervalEdit));
  const auto Mode = static_cast<TConnectionMode>(ConnectionModeRadioGroup->GetItemIndex());
  Connection.SetConnectionMode(Mode);
  Connection.SetThreadPriority(static_cast<TThreadPriority>(ThreadPriorityRadioGroup->GetItemIndex()));
  // These conditions repeat the enabling in ConnectionModeRadioGroupClick: a field greyed out for
  // the mode is not written. A new mode-dependent field needs the same condition in both places.
  if (Mode == cmClient) Connection.SetRefetchDelay(EditValue(RefetchDelayEdit));
  if (Mode == cmClient || Mode == cmServer) Connection.SetSendTimeout(EditValue(SendTimeoutEdit));
  if (Mode == cmClient) {
    Connection.SetReceiveTimeout(EditValue(ReceiveTimeoutEdit));
    Connection.SetMaxRetries(EditValue(MaxRetriesEdit));
    Connection.SetTurnaroundDelay(EditValue(TurnaroundDelayEdit));
  }
  Connection.SetMinimumSilentInterval(EditValue(MinimumSilentIntervalEdit));
  Connection.SetEarlyFrameCompletion(EarlyFrameCompletionCheckBox->isChecked());
}

// ---- EditModbusConnection ---------------------------------------------------------------------

bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption) {
  return EditModbusConnection(Connection, Caption, {});
}

// Returns true once the settings are written and false, with the connection untouched, when the
// dialog is cancelled. Throws on a null Connection, and lets errors from writing, closing or
// reopening through to the caller.
bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption, const QStringList& MorePorts) {
  if (!Connection) throw std::invalid_argument("EditModbusConnection: no connection");
  auto Form = std::make_unique<TModbusConnectionEditForm>();
  Form->setWindowTitle(Caption);
  // Extra ports go after those found on the machine. Empty names and names already listed are
  // skipped, and the comparison respects letter case, so two paths differing only in case both
  // appear.
  for (const QString& Port : MorePorts)
    if (!Port.isEmpty() && Form->P->PortComboBox->findText(Port, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
      Form->P->PortComboBox->addItem(Port);
  // Done before exec, whose show event then runs FormShow on the loaded values.
  Form->P->LoadControls(*Connection);
  if (Form->exec() != QDialog::Accepted) return false;

  // Decided while the connection still holds its old values and before it is closed: a closed
  // connection is no longer active, and after the write nothing would differ.
  const bool NeedsClosure = Form->P->ConnectionNeedsExplicitClosure(*Connection);
  // Only a connection that this function closes is opened again below, so one that was closed on
  // entry stays closed.
  if (NeedsClosure) Connection->Close();
  try {
    Form->P->WriteSettings(*Connection);
  } catch (...) {
    // Reopened whatever happened; should the reopening fail too, its error is the one that leaves.
    if (NeedsClosure) Connection->Open();
    // Reached when the reopening, if one was needed, has succeeded: the caller then gets the
    // original error from the write.
    throw;
  }
  // Outside the try block, so that a failure to open is not answered by a second attempt in the
  // handler. Its exception leaves with the new settings already stored.
  if (NeedsClosure) Connection->Open();
  return true;
}

}  // namespace quillon
