// The main window's poll table: a block of coils, inputs or registers read again and again
// through the console's client, its values refreshed in place and writable by editing a cell.
#include "QuillonDemoPoll.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "QuillonDemoMain.h"
#include "quillon/editor/ModbusConnectionEditor.h"

namespace quillon::demo {

// ---- Formats -----------------------------------------------------------------------------------

QStringList PollFormatCaptions() {
  // The list order must match TPollFormat, because CurrentPollFormat casts the combo box index
  // straight to that enum. A new format goes at the same position in both.
  return {QStringLiteral("Unsigned"),           QStringLiteral("Signed"),
          QStringLiteral("Hex"),                QStringLiteral("Binary"),
          QStringLiteral("Int32 (high word first)"), QStringLiteral("Int32 (low word first)"),
          QStringLiteral("Float (high word first)"), QStringLiteral("Float (low word first)")};
}

// Relies on the enum listing every one-register format before pfInt32HighFirst and every pair
// format from there on. A one-register format added after that point would be treated as a pair.
int PollFormatWidth(TPollFormat Format) { return Format >= pfInt32HighFirst ? 2 : 1; }

namespace {

// Word order matters only for the pair formats. For the others this returns false, and neither
// Join nor Split is reached with them.
bool HighFirst(TPollFormat Format) { return Format == pfInt32HighFirst || Format == pfFloatHighFirst; }
bool IsFloat(TPollFormat Format) { return Format == pfFloatHighFirst || Format == pfFloatLowFirst; }

// First and Second are in register order. With registers 1 and 2, high word first gives $00010002
// = 65538 and low word first gives $00020001 = 131073.
uint32_t Join(uint16_t First, uint16_t Second, TPollFormat Format) {
  return HighFirst(Format) ? (uint32_t{First} << 16) | Second : (uint32_t{Second} << 16) | First;
}

// The inverse of Join: the result is in register order, ready to be written from the lower address
// up. 65538 becomes {1, 2} with the high word first and {2, 1} with the low word first.
std::vector<uint16_t> Split(uint32_t Value, TPollFormat Format) {
  const auto High = static_cast<uint16_t>(Value >> 16);
  const auto Low = static_cast<uint16_t>(Value & 0xFFFF);
  return HighFirst(Format) ? std::vector<uint16_t>{High, Low} : std::vector<uint16_t>{Low, High};
}

}  // namespace

QString PollValueText(const std::vector<uint16_t>& Words, size_t Index, TPollFormat Format) {
  // An index past the block yields an empty cell instead of reading beyond the vector.
  if (Index >= Words.size()) return QString();
  const uint16_t Word = Words[Index];
  switch (Format) {
    case pfUnsigned: return QString::number(Word);
    // The cast reinterprets the same 16 bits as two's complement, so 65535 shows as -1 and 32768
    // as -32768.
    case pfSigned: return QString::number(static_cast<int16_t>(Word));
    // Padded to four digits, so 255 shows as $00FF. The `$` prefix also lets the shown text be
    // typed back as hexadecimal.
    case pfHex: return QStringLiteral("$%1").arg(Word, 4, 16, QLatin1Char('0')).toUpper();
    // Padded to all 16 bits: 5 shows as 0000000000000101.
    case pfBinary: return QStringLiteral("%1").arg(Word, 16, 2, QLatin1Char('0'));
    // Only the pair formats leave the switch; every one-register format has returned by now.
    default: break;
  }
  // Pairs start at the block's first register.
  if (Index % 2 != 0 || Index + 1 >= Words.size()) return QString();
  // The check above guarantees that Index + 1 exists. In a block of five registers, rows 0 and 2
  // show values, while row 4 stays empty for want of a partner.
  const uint32_t Value = Join(Word, Words[Index + 1], Format);
  // The bits are reinterpreted, not converted: $42F6E979 shows as 123.456. Seven significant
  // digits are about what a 32-bit float can hold.
  if (IsFloat(Format)) return QString::number(std::bit_cast<float>(Value), 'g', 7);
  return QString::number(static_cast<int32_t>(Value));
}

// Turns typed text into registers in three steps: parse it by format, check the range for the
// format's width, then cut it into words. Every failure comes back as nullopt, so the caller
// decides how to report it.
std::optional<std::vector<uint16_t>> ParsePollValue(const QString& Text, TPollFormat Format) {
  if (IsFloat(Format)) {
    bool Ok = false;
    const float Value = Text.trimmed().toFloat(&Ok);
    // Text such as "inf" or "nan" can parse successfully, so being finite is checked separately
    // from Ok.
    if (!Ok || !std::isfinite(Value)) return std::nullopt;
    return Split(std::bit_cast<uint32_t>(Value), Format);
  }
  int64_t Value = 0;
  const QString Trimmed = Text.trimmed();
  bool Ok = false;
  // Bare digits in the binary format are base 2, so "101" means 5. With a `$` or `0x` prefix the
  // text takes the integer path of the other formats instead, and "$101" means 257.
  if (Format == pfBinary && !Trimmed.startsWith(QLatin1Char('$')) && !Trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    Value = static_cast<int64_t>(Trimmed.toULongLong(&Ok, 2));
  } else {
    Ok = TryStrToInt64(Trimmed, Value);
  }
  if (!Ok) return std::nullopt;
  if (PollFormatWidth(Format) == 2) {
    // The range covers both the signed and the unsigned reading of 32 bits. -1 and 4294967295 are
    // both accepted and give the same two words, $FFFF and $FFFF.
    if (Value < INT32_MIN || Value > UINT32_MAX) return std::nullopt;
    return Split(static_cast<uint32_t>(Value), Format);
  }
  // As with pairs, signed and unsigned input are both accepted whatever the format: -1 is stored
  // as 65535, and 40000 typed in the signed format will show as -25536.
  if (Value < INT16_MIN || Value > UINT16_MAX) return std::nullopt;
  return std::vector<uint16_t>{static_cast<uint16_t>(Value)};
}

// ---- Page --------------------------------------------------------------------------------------

namespace {

// Indexed by fPoll.Function, which is the index in PollFunctionComboBox. These captions, the items
// of that box and the switch in PollTimerTick must keep the same order.
const QString SPoll[] = {QStringLiteral("Poll Coils (code $01)"), QStringLiteral("Poll Discrete Inputs (code $02)"),
                         QStringLiteral("Poll Holding Registers (code $03)"),
                         QStringLiteral("Poll Input Registers (code $04)")};

// Functions 0 and 1 read bits, 2 and 3 read registers. The answer selects the count limit, the row
// captions and whether the chosen format applies.
bool IsRegisterFunction(int Function) { return Function >= 2; }

QLineEdit* NewPollEdit(QWidget* Parent, const char* Name, const QString& Text, const QString& Hint) {
  auto* Edit = new QLineEdit(Text, Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setMaximumWidth(80);
  Edit->setToolTip(Hint);
  return Edit;
}

// The cast keeps only the low 16 bits, so 65536 would become 0. PollStartButtonClick therefore
// validates the fields before it reads them through here.
uint16_t Value16(const QLineEdit* Edit) { return static_cast<uint16_t>(NumberIn(Edit->text())); }

}  // namespace

// Builds the widgets and the timer but connects nothing. WirePollPage does that and needs all of
// them to exist, so this has to run first.
void TQuillonDemoMainForm::CreatePollPage() {
  auto* Page = new QVBoxLayout(PollTabSheet);

  QGroupBox* Definition = new QGroupBox(QStringLiteral("Poll Definition"), PollTabSheet);
  auto* Grid = new QGridLayout(Definition);
  PollAddressEdit = NewPollEdit(Definition, "PollAddressEdit", QStringLiteral("1"),
                                QStringLiteral("Specifies the address of the remote server to be polled (1 through 247).\n"
                                               "Starting a poll makes it the address of every request of the client."));
  PollFunctionComboBox = new QComboBox(Definition);
  PollFunctionComboBox->setObjectName(QStringLiteral("PollFunctionComboBox"));
  PollFunctionComboBox->addItems({QStringLiteral("Coils"), QStringLiteral("Discrete Inputs"),
                                  QStringLiteral("Holding Registers"), QStringLiteral("Input Registers")});
  // Index 2 is Holding Registers, one of the two functions whose values can be written.
  PollFunctionComboBox->setCurrentIndex(2);
  PollFunctionComboBox->setToolTip(QStringLiteral("Specifies what is read on every poll."));
  PollStartEdit = NewPollEdit(Definition, "PollStartEdit", QStringLiteral("0"),
                              QStringLiteral("Specifies the address at which the reading is to be started."));
  PollCountEdit = NewPollEdit(Definition, "PollCountEdit", QStringLiteral("10"),
                              QStringLiteral("Specifies the quantity of items to be read on every poll."));
  PollIntervalEdit = NewPollEdit(Definition, "PollIntervalEdit", QStringLiteral("1000"),
                                 QStringLiteral("Specifies the time between two polls in milliseconds."));
  PollFormatComboBox = new QComboBox(Definition);
  PollFormatComboBox->setObjectName(QStringLiteral("PollFormatComboBox"));
  PollFormatComboBox->addItems(PollFormatCaptions());
  PollFormatComboBox->setToolTip(QStringLiteral("Specifies how register values are shown and typed."));
  PollStartButton = new QPushButton(QStringLiteral("St&art"), Definition);
  PollStartButton->setObjectName(QStringLiteral("PollStartButton"));
  PollStartButton->setToolTip(QStringLiteral("Starts reading the block again and again."));
  PollStopButton = new QPushButton(QStringLiteral("St&op"), Definition);
  PollStopButton->setObjectName(QStringLiteral("PollStopButton"));
  PollStopButton->setToolTip(QStringLiteral("Stops polling; the request under way still completes."));
  PollStopButton->setEnabled(false);
  const auto Label = [Definition](const QString& Caption, QWidget* Buddy) {
    auto* L = new QLabel(Caption, Definition);
    L->setBuddy(Buddy);
    return L;
  };
  // Two label and field pairs a row.
  const std::pair<QString, QWidget*> Fields[] = {
      {QStringLiteral("Server Address:"), PollAddressEdit}, {QStringLiteral("Function:"), PollFunctionComboBox},
      {QStringLiteral("Start Address:"), PollStartEdit},    {QStringLiteral("Count:"), PollCountEdit},
      {QStringLiteral("Interval [ms]:"), PollIntervalEdit}, {QStringLiteral("Format:"), PollFormatComboBox}};
  // Each grid row holds two pairs: label, field, label, field. For I = 3 the label lands in row 1,
  // column 2 and its field in row 1, column 3.
  for (int I = 0; I < 6; ++I) {
    Grid->addWidget(Label(Fields[I].first, Fields[I].second), I / 2, 2 * (I % 2));
    Grid->addWidget(Fields[I].second, I / 2, 2 * (I % 2) + 1);
  }
  auto* Buttons = new QHBoxLayout;
  Buttons->addWidget(PollStartButton);
  Buttons->addWidget(PollStopButton);
  Buttons->addStretch(1);
  // Row 3 lies below the three rows of fields, and the buttons span all four columns.
  Grid->addLayout(Buttons, 3, 0, 1, 4);
  Page->addWidget(Definition);

  QGroupBox* Values = new QGroupBox(QStringLiteral("Values"), PollTabSheet);
  auto* ValuesLayout = new QVBoxLayout(Values);
  PollListView = new QTreeWidget(Values);
  PollListView->setObjectName(QStringLiteral("PollListView"));
  PollListView->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Value")});
  PollListView->setRootIsDecorated(false);
  PollListView->setUniformRowHeights(true);
  PollListView->setAllColumnsShowFocus(true);
  PollListView->setSelectionMode(QAbstractItemView::SingleSelection);
  // No click or key opens a cell editor by itself. Editing starts only through the double-click
  // handler in WirePollPage, which sets fEditingPollValue first.
  PollListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The row order must stay that of the block: a row's position is its offset from the start
  // address, both when values are shown and when an edit is written.
  PollListView->header()->setSectionsClickable(false);
  PollListView->setColumnWidth(0, 120);
  PollListView->setToolTip(QStringLiteral("The values read on the last poll.\n"
                                          "Double-click a coil or holding register value to write it."));
  ShowGridLines(PollListView);
  ValuesLayout->addWidget(PollListView, 1);
  auto* Counters = new QHBoxLayout;
  PollRepliesLabel = new QLabel(Values);
  PollRepliesLabel->setObjectName(QStringLiteral("PollRepliesLabel"));
  PollExceptionsLabel = new QLabel(Values);
  PollExceptionsLabel->setObjectName(QStringLiteral("PollExceptionsLabel"));
  PollTimeoutsLabel = new QLabel(Values);
  PollTimeoutsLabel->setObjectName(QStringLiteral("PollTimeoutsLabel"));
  for (QLabel* L : {PollRepliesLabel, PollExceptionsLabel, PollTimeoutsLabel}) Counters->addWidget(L);
  Counters->addStretch(1);
  ValuesLayout->addLayout(Counters);
  Page->addWidget(Values, 1);
  UpdatePollCounters();

  // The timer stays idle here; PollStartButtonClick gives it its interval and starts it.
  PollTimer = new QTimer(this);
  PollTimer->setObjectName(QStringLiteral("PollTimer"));
}

// Handlers that do real work run inside Guarded, since some of them throw to report bad input and
// an exception must not escape into Qt's event loop.
void TQuillonDemoMainForm::WirePollPage() {
  connect(PollStartButton, &QPushButton::clicked, this, [this] { Guarded([this] { PollStartButtonClick(); }); });
  connect(PollStopButton, &QPushButton::clicked, this, [this] { Guarded([this] { StopPolling(); }); });
  connect(PollTimer, &QTimer::timeout, this, [this] { Guarded([this] { PollTimerTick(); }); });
  connect(PollFormatComboBox, &QComboBox::currentIndexChanged, this, [this] { Guarded([this] { ShowPollValues(); }); });
  connect(PollListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row, int) {
    // Rows of discrete inputs and input registers never get the editable flag, so a double-click
    // on them does nothing.
    if (!fPoll.Running || !Row || !(Row->flags() & Qt::ItemIsEditable)) return;
    // Set before the editor opens, so that a reply arriving during the edit does not replace the
    // cell under the user.
    fEditingPollValue = true;
    PollListView->editItem(Row, 1);
  });
  // itemChanged also fires for changes made by code, so the flag singles out the user's own. The
  // delegate commits the text before it closes the editor, which means the flag is still set when
  // this runs.
  connect(PollListView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Row, int Column) {
    if (Column != 1 || !fEditingPollValue) return;
    // Cleared before the value is handled: on bad input PollValueEdited calls ShowPollValues to
    // restore the cell, and that returns at once while the flag is set.
    fEditingPollValue = false;
    Guarded([this, Row] { PollValueEdited(PollListView->indexOfTopLevelItem(Row), Row->text(1)); });
  });
  // Covers an edit that ends without a change, for instance by Escape. Without this the flag would
  // stay set and the table would stop refreshing.
  connect(PollListView->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] { fEditingPollValue = false; });
}

TPollFormat TQuillonDemoMainForm::CurrentPollFormat() const {
  // A combo box without a selection reports -1, which is taken as the first format, pfUnsigned.
  return static_cast<TPollFormat>(std::max(0, PollFormatComboBox->currentIndex()));
}

// Starts a poll in a fixed order: check the fields, connect, settle the server address, reset the
// state, rebuild the rows, lock the fields and send the first request.
void TQuillonDemoMainForm::PollStartButtonClick() {
  const int Function = PollFunctionComboBox->currentIndex();
  ValidateNumberInEditBox(PollAddressEdit, 1, 247);
  ValidateNumberInEditBox(PollStartEdit, 0, 65535);
  // One request may ask for more bits than registers, so the upper limit depends on the function.
  ValidateNumberInEditBox(PollCountEdit, 1, IsRegisterFunction(Function) ? MaxReadRegisterCount : MaxReadBitCount);
  ValidateNumberInEditBox(PollIntervalEdit, 10, 3600000);
  EnsureConnected(SPoll[Function]);
  // The poll's server is the client's: the console's requests go there too (a change of
  // address discards what the client still had queued for the old one).
  if (const auto Address = static_cast<uint8_t>(Value16(PollAddressEdit)); Address != ModbusClient1->GetServerAddress()) {
    ModbusClient1->SetServerAddress(Address);
    WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveSettings);
    UpdateStatusBar();
  }
  // A fresh state drops the values, counters and pending ID of the previous poll, so a late reply
  // to that poll no longer matches.
  fPoll = TPollState();
  fPoll.Running = true;
  fPoll.Function = Function;
  fPoll.Start = Value16(PollStartEdit);
  fPoll.Count = Value16(PollCountEdit);
  {
    // Keeps itemChanged quiet while the rows are built.
    const QSignalBlocker Quiet(PollListView);
    PollListView->clear();
    const bool Writable = Function == 0 || Function == 2;
    for (int I = 0; I < fPoll.Count; ++I) {
      // Passing the list to the constructor appends the row and gives the list ownership of it.
      auto* Row = new QTreeWidgetItem(PollListView);
      Row->setText(0, QStringLiteral("%1 %2").arg(IsRegisterFunction(Function) ? QStringLiteral("Register") : QStringLiteral("Bit"))
                          .arg(fPoll.Start + I));
      if (Writable) Row->setFlags(Row->flags() | Qt::ItemIsEditable);
    }
  }
  UpdatePollCounters();
  // These fields were copied into fPoll, so changing them now would have no effect on the running
  // poll. The format box stays enabled because it alters only the display and the reading of typed
  // values.
  for (QWidget* W : std::initializer_list<QWidget*>{PollAddressEdit, PollFunctionComboBox, PollStartEdit, PollCountEdit,
                                                    PollIntervalEdit, PollStartButton})
    W->setEnabled(false);
  PollStopButton->setEnabled(true);
  // Started before the first tick on purpose: if that tick finds the connection gone, StopPolling
  // stops the timer again. The other way round, the timer would be left running after the stop.
  PollTimer->start(static_cast<int>(NumberIn(PollIntervalEdit->text())));
  // Sends the first request now instead of one full interval later.
  PollTimerTick();
}

void TQuillonDemoMainForm::StopPolling() {
  PollTimer->stop();
  fPoll.Running = false;
  // With no pending ID, a reply still on its way is logged but neither counted nor shown. The last
  // values stay in fPoll, so they can still be viewed in another format.
  fPoll.PendingID = 0;
  for (QWidget* W : std::initializer_list<QWidget*>{PollAddressEdit, PollFunctionComboBox, PollStartEdit, PollCountEdit,
                                                    PollIntervalEdit, PollStartButton})
    W->setEnabled(true);
  PollStopButton->setEnabled(false);
}

// Frees the poll from a request whose reply is no longer awaited. With the old ID left in place,
// every later tick would return early and no new request would go out.
void TQuillonDemoMainForm::ForgetPendingPoll() { fPoll.PendingID = 0; }

void TQuillonDemoMainForm::PollTimerTick() {
  if (!fPoll.Running) return;
  // A lost line ends the poll: it would only fail again on every tick.
  if (!ModbusConnection1->GetActive() || ModbusConnection1->GetConnectionMode() != cmClient) {
    StopPolling();
    return;
  }
  // Ticks that come too early are skipped, not queued. With a 100 ms interval and a reply after
  // 250 ms, the next request leaves on the tick at 300 ms.
  if (fPoll.PendingID != 0) return;  // one poll on the line at a time
  switch (fPoll.Function) {
    case 0: fPoll.PendingID = ModbusClient1->ReadCoils(fPoll.Start, fPoll.Count, PollTag()); break;
    case 1: fPoll.PendingID = ModbusClient1->ReadDiscreteInputs(fPoll.Start, fPoll.Count, PollTag()); break;
    case 2: fPoll.PendingID = ModbusClient1->ReadHoldingRegisters(fPoll.Start, fPoll.Count, PollTag()); break;
    default: fPoll.PendingID = ModbusClient1->ReadInputRegisters(fPoll.Start, fPoll.Count, PollTag()); break;
  }
  // Logged after the call, because the transaction ID exists only once the client has accepted the
  // request.
  LogTransactionInit(fPoll.PendingID, SPoll[fPoll.Function]);
}

void TQuillonDemoMainForm::PollReplied(const TTransactionInfo& Info, int Function, std::vector<uint16_t> Values) {
  // Logged before the check below, so replies that no longer count still appear in the log.
  LogDoneAndResult(Info, SPoll[Function]);
  // The reply to a poll that was stopped, restarted or discarded counts no more.
  if (Info.ID != fPoll.PendingID || fPoll.PendingID == 0) return;
  // Cleared for every outcome, including time-outs and exceptions, so that the next tick can poll
  // again.
  fPoll.PendingID = 0;
  switch (Info.Reply) {
    case srNormalReply: ++fPoll.Replies; break;
    case srExceptionReply: ++fPoll.Exceptions; break;
    case srNone: ++fPoll.Timeouts; break;
    default: ++fPoll.Failures; break;
  }
  UpdatePollCounters();
  // After a failed poll the table keeps the values of the last good one.
  if (Info.Reply != srNormalReply) return;
  fPoll.Values = std::move(Values);
  ShowPollValues();
}

void TQuillonDemoMainForm::ShowPollValues() {
  if (fEditingPollValue) return;  // the user's text stays until the edit ends
  const QSignalBlocker Quiet(PollListView);
  const bool Registers = IsRegisterFunction(fPoll.Function);
  const TPollFormat Format = CurrentPollFormat();
  // Goes by rows, not by values: a row with no value, as before the first reply, gets an empty
  // text.
  for (int I = 0; I < PollListView->topLevelItemCount(); ++I) {
    const auto Index = static_cast<size_t>(I);
    QString Text;
    if (Index < fPoll.Values.size())
      Text = Registers ? PollValueText(fPoll.Values, Index, Format) : QString::number(fPoll.Values[Index] ? 1 : 0);
    QTreeWidgetItem* Row = PollListView->topLevelItem(I);
    if (Row->text(1) != Text) Row->setText(1, Text);
  }
}

void TQuillonDemoMainForm::UpdatePollCounters() {
  PollRepliesLabel->setText(QStringLiteral("Replies: %1").arg(fPoll.Replies));
  PollExceptionsLabel->setText(QStringLiteral("Exceptions: %1").arg(fPoll.Exceptions));
  PollTimeoutsLabel->setText(QStringLiteral("Time-outs: %1").arg(fPoll.Timeouts));
}

// Writes one edited cell. Bad input restores the polled text and throws; a good value is sent, and
// the typed text stays in the cell until the next good reply refreshes it.
void TQuillonDemoMainForm::PollValueEdited(int Row, const QString& Text) {
  if (Row < 0 || !fPoll.Running) return;
  // Row 3 of a block starting at 100 is address 103.
  const auto Addr = static_cast<uint16_t>(fPoll.Start + Row);
  if (fPoll.Function == 0) {
    int64_t Value = 0;
    const QString T = Text.trimmed();
    const bool On = T.compare(QStringLiteral("ON"), Qt::CaseInsensitive) == 0;
    const bool Off = T.compare(QStringLiteral("OFF"), Qt::CaseInsensitive) == 0;
    // Accepts ON and OFF in any letter case, or a number equal to 0 or 1; "2" and empty text are
    // refused.
    if (!On && !Off && (!TryStrToInt64(T, Value) || (Value != 0 && Value != 1))) {
      ShowPollValues();
      throw std::runtime_error(QStringLiteral("You've entered an invalid value for 'Bit %1'").arg(Addr).toStdString());
    }
    // Value is still 0 when a word was typed, so On and Off are looked at before it.
    const bool Bit = On || (!Off && Value == 1);
    EnsureConnected(QStringLiteral("Write Single Coil (code $05)"));
    LogTransactionInit(ModbusClient1->WriteSingleCoil(Addr, Bit),
                       QStringLiteral("Write Single Coil (code $05)"));
    return;
  }
  const TPollFormat Format = CurrentPollFormat();
  const auto Words = ParsePollValue(Text, Format);
  // A pair must start on an even row and have its second register inside the block. With a count
  // of 5, rows 0 and 2 qualify, row 1 is odd, and row 4 fails because 4 + 1 >= 5.
  if (!Words || (Words->size() == 2 && (Row % 2 != 0 || Row + 1 >= fPoll.Count))) {
    ShowPollValues();
    throw std::runtime_error(QStringLiteral("You've entered an invalid value for 'Register %1'").arg(Addr).toStdString());
  }
  // The number of words, not the format, selects the request: one word goes out as a single write,
  // two as a multiple write.
  if (Words->size() == 1) {
    EnsureConnected(QStringLiteral("Write Single Register (code $06)"));
    LogTransactionInit(ModbusClient1->WriteSingleRegister(Addr, Words->front()),
                       QStringLiteral("Write Single Register (code $06)"));
  } else {
    EnsureConnected(QStringLiteral("Write Multiple Registers (code $10)"));
    // Both halves travel in one request, so no other request of this client can come between them.
    LogTransactionInit(ModbusClient1->WriteMultipleRegisters(Addr, *Words),
                       QStringLiteral("Write Multiple Registers (code $10)"));
  }
}

}  // namespace quillon::demo
