// The main window's local server: the item map tab, its file ServerItems.dat, the server's
// events answered from the map and the server options command.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "QuillonDemoMain.h"
#include "SafeFile.h"
#include "ServerItemEditor.h"
#include "quillon/qt/application.h"

namespace quillon::demo {

namespace {

// Parent owns the button, so callers keep a plain pointer and don't delete it. Name becomes the Qt
// object name, through which the button can be found.
QPushButton* NewButton(QWidget* Parent, const char* Name, const QString& Caption, const QString& Hint) {
  auto* Button = new QPushButton(Caption, Parent);
  Button->setObjectName(QString::fromLatin1(Name));
  Button->setToolTip(Hint);
  return Button;
}

// A small downward triangle: the button opens a menu.
QIcon DropDownGlyph(const QColor& Color) {
  // The pixmap has to start transparent, because a new QPixmap holds undefined pixels and only the
  // triangle is painted over them.
  QPixmap Glyph(9, 9);
  Glyph.fill(Qt::transparent);
  QPainter P(&Glyph);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  // The top edge runs from x 0.5 to 8.5 and the tip sits at x 4.5, the middle of the 9 pixels. The
  // colour is baked in here, so a later palette change doesn't reach an icon already made.
  P.drawPolygon(QPolygonF({QPointF(0.5, 2.5), QPointF(8.5, 2.5), QPointF(4.5, 7)}));
  return QIcon(Glyph);
}

// Gives the record behind a row, or null for a null row or one that is not a TServerItemRow. The
// row keeps ownership: the pointer dies with the row and must not be kept across a removal or a
// reload.
TServerItem* RecordOf(const QTreeWidgetItem* Row) {
  const auto* ItemRow = dynamic_cast<const TServerItemRow*>(Row);
  return ItemRow ? ItemRow->Item() : nullptr;
}

}  // namespace

// The row takes over the record, so the list itself is the map: there is no second container to
// keep in step, and deleting a row deletes its entry.
TServerItemRow::TServerItemRow(std::unique_ptr<TServerItem> Item) : FItem(std::move(Item)) {}

// Orders rows by the numeric value of the kind first, then by address, whatever column the tree
// asks for. It compares the records and not the cell text, so address 9 comes before 10, which a
// text comparison would reverse. A row without a record is less than nothing, which leaves it
// equal to its neighbours.
bool TServerItemRow::operator<(const QTreeWidgetItem& Other) const {
  const TServerItem* A = FItem.get();
  const TServerItem* B = RecordOf(&Other);
  if (!A || !B) return false;
  if (A->Kind != B->Kind) return A->Kind < B->Kind;
  return A->Addr < B->Addr;
}

// Builds the widgets and the Add menu only. It has to run before WireItemMap, which connects these
// same pointers, and before anything loads, searches or saves the map, since all of that goes
// through ServerItemsListView.
void TQuillonDemoMainForm::CreateServerMapPage() {
  auto* Page = new QVBoxLayout(ServerMapTabSheet);
  auto* Buttons = new QHBoxLayout;
  AddButton = NewButton(ServerMapTabSheet, "AddButton", QStringLiteral("Add..."),
                        QStringLiteral("Adds an entry into the local server's item map."));
  AddButton->setLayoutDirection(Qt::RightToLeft);  // the glyph right of the caption
  AddButton->setIcon(DropDownGlyph(AddButton->palette().color(QPalette::ButtonText)));
  // Matches the 9 by 9 pixmap drawn by DropDownGlyph, so that the glyph is shown at its own size.
  AddButton->setIconSize(QSize(9, 9));
  EditButton = NewButton(ServerMapTabSheet, "EditButton", QStringLiteral("Edit"),
                         QStringLiteral("Edits the currently selected entry in the item map."));
  RemoveButton = NewButton(ServerMapTabSheet, "RemoveButton", QStringLiteral("Remove"),
                           QStringLiteral("Removes the currently selected entry from the item map."));
  RemoveAllButton = NewButton(ServerMapTabSheet, "RemoveAllButton", QStringLiteral("Remove All"),
                              QStringLiteral("Removes all entries from the item map."));
  for (QPushButton* B : {AddButton, EditButton, RemoveButton, RemoveAllButton}) Buttons->addWidget(B);
  Buttons->addStretch(1);
  Page->addLayout(Buttons);

  ServerItemsListView = new QTreeWidget(ServerMapTabSheet);
  ServerItemsListView->setObjectName(QStringLiteral("ServerItemsListView"));
  ServerItemsListView->setToolTip(QStringLiteral("Defines the item map of the local server."));
  ServerItemsListView->setHeaderLabels({QStringLiteral("Addr"), QStringLiteral("Kind"), QStringLiteral("Value"),
                                        QStringLiteral("Min"), QStringLiteral("Max"), QStringLiteral("Status")});
  // The design's widths, wider where the font in use needs it for the longest text a column shows.
  const QString Number = QStringLiteral("65535");
  // The captions of all four kinds are collected so that the Kind column can be fitted to the
  // longest of them.
  QStringList Kinds;
  for (const TItemKind Kind : {ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister})
    Kinds << QString::fromLatin1(ItemKindCaption(Kind));
  FitColumn(ServerItemsListView, 0, 45, {Number});
  FitColumn(ServerItemsListView, 1, 90, Kinds);
  // Value, Min and Max hold either a 16-bit number or, for the limits of bit kinds, "N/A", so both
  // texts are measured.
  for (const int Column : {2, 3, 4}) FitColumn(ServerItemsListView, Column, 45, {Number, QStringLiteral("N/A")});
  FitColumn(ServerItemsListView, 5, 70, {QStringLiteral("Read/Write"), QStringLiteral("Read-Only")});
  ServerItemsListView->setRootIsDecorated(false);
  ServerItemsListView->setUniformRowHeights(true);
  ServerItemsListView->setAllColumnsShowFocus(true);
  ServerItemsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Edit and Remove work on one current row, so more than one selected row would have no meaning
  // to them.
  ServerItemsListView->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells are only a view of the record. Typing into one would change the text and leave the
  // record as it was, so changes go through ItemEditor.
  ServerItemsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ShowGridLines(ServerItemsListView);
  // With sorting enabled a click on a header would start a sort by that column. The order here is
  // fixed, so the headers take no clicks.
  ServerItemsListView->header()->setSectionsClickable(false);
  ServerItemsListView->header()->setSectionsMovable(false);
  // Enabling sorting also turns the header's sort indicator on, so the indicator has to be hidden
  // after this call and not before it.
  ServerItemsListView->setSortingEnabled(true);
  ServerItemsListView->sortByColumn(0, Qt::AscendingOrder);
  ServerItemsListView->header()->setSortIndicatorShown(false);  // rows sort by kind and address, not by a column
  Page->addWidget(ServerItemsListView, 1);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  // Makes one menu entry per kind. The inner handlers copy Kind by value because they run long
  // after this call has returned, and its parameters are gone by then.
  const auto AddItem = [this](const char* Name, TItemKind Kind) {
    QAction* Action = PopupMenu1->addAction(QString::fromLatin1(ItemKindCaption(Kind)));
    Action->setObjectName(QString::fromLatin1(Name));
    Action->setData(static_cast<int>(Kind));  // the tag: the kind it adds
    connect(Action, &QAction::triggered, this, [this, Kind] { Guarded([this, Kind] { AddServerItem(Kind); }); });
    return Action;
  };
  AddCoilItem = AddItem("AddCoilItem", ikCoil);
  AddDiscreteInputItem = AddItem("AddDiscreteInputItem", ikDiscreteInput);
  AddHoldingRegisterItem = AddItem("AddHoldingRegisterItem", ikHoldingRegister);
  AddInputRegisterItem = AddItem("AddInputRegisterItem", ikInputRegister);
}

// Connects the controls and the server to the form's methods. The page's widgets and ModbusServer1
// must exist already. User actions pass through Guarded, while the server's handlers call their
// methods directly.
void TQuillonDemoMainForm::WireItemMap() {
  // Opens the menu at the button's lower left corner. Its height is a local coordinate and popup()
  // wants a screen position, hence the mapping.
  connect(AddButton, &QPushButton::clicked, this,
          [this] { PopupMenu1->popup(AddButton->mapToGlobal(QPoint(0, AddButton->height()))); });
  connect(EditButton, &QPushButton::clicked, this, [this] { Guarded([this] { EditSelectedServerItem(); }); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { Guarded([this] { RemoveButtonClick(); }); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { Guarded([this] { RemoveAllButtonClick(); }); });
  connect(ServerItemsListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row, int) {
    Guarded([this, Row] {
      // EditSelectedServerItem takes no row but reads the current one, so the row that was
      // double-clicked is made current first.
      ServerItemsListView->setCurrentItem(Row);
      EditSelectedServerItem();
    });
  });
  // The form's eventFilter now sees the list's events before the list does.
  ServerItemsListView->installEventFilter(this);
  // AddServerItem and EditSelectedServerItem reach the editor only through this member, so another
  // callable put here replaces the dialog for both. It must return false when the user gives up.
  ItemEditor = [](TServerItem& Item, bool IsNewItem) { return EditServerItem(Item, IsNewItem); };

  // S is just a short name for the setup below. The handlers capture the form and not S, so the
  // form has to be alive for as long as the server can raise events.
  TModbusServer& S = *ModbusServer1;
  S.OnAcceptCommand = [this](TObject&, uint8_t Command, bool& Accept) { ModbusServer1AcceptCommand(Command, Accept); };
  S.OnCanReadCoil = [this](TObject&, uint16_t A, bool& Allow) { ModbusServer1CanReadCoil(A, Allow); };
  S.OnCanReadDiscreteInput = [this](TObject&, uint16_t A, bool& Allow) { ModbusServer1CanReadDiscreteInput(A, Allow); };
  S.OnCanReadHoldingRegister = [this](TObject&, uint16_t A, bool& Allow) { ModbusServer1CanReadHoldingRegister(A, Allow); };
  S.OnCanReadInputRegister = [this](TObject&, uint16_t A, bool& Allow) { ModbusServer1CanReadInputRegister(A, Allow); };
  S.OnCanWriteCoil = [this](TObject&, uint16_t A, bool V, TItemWriteStatus& St) { ModbusServer1CanWriteCoil(A, V, St); };
  S.OnCanWriteHoldingRegister = [this](TObject&, uint16_t A, uint16_t V, TItemWriteStatus& St) {
    ModbusServer1CanWriteHoldingRegister(A, V, St);
  };
  S.OnGetCoilValue = [this](TObject&, uint16_t A, bool& V) { ModbusServer1GetCoilValue(A, V); };
  S.OnGetDiscreteInputValue = [this](TObject&, uint16_t A, bool& V) { ModbusServer1GetDiscreteInputValue(A, V); };
  S.OnGetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t& V) { ModbusServer1GetHoldingRegisterValue(A, V); };
  S.OnGetInputRegisterValue = [this](TObject&, uint16_t A, uint16_t& V) { ModbusServer1GetInputRegisterValue(A, V); };
  S.OnSetCoilValue = [this](TObject&, uint16_t A, bool V) { ModbusServer1SetCoilValue(A, V); };
  S.OnSetHoldingRegisterValue = [this](TObject&, uint16_t A, uint16_t V) { ModbusServer1SetHoldingRegisterValue(A, V); };
}

// ---- The map and its file ----------------------------------------------------------------------

void TQuillonDemoMainForm::LoadServerItems(const QString& FileName) {
  // The old map goes first, so a missing file leaves an empty map and not the previous entries. If
  // reading fails with an exception, the list is empty as well.
  ServerItemsListView->clear();
  if (!QFileInfo::exists(FileName)) return;
  // The whole file is kept in memory because it serves twice: as the stream the records are read
  // from, and for its size, whose remainder after division by the record size tells below how many
  // trailing bytes made no record.
  const std::string Bytes = ReadWholeFile(FileName.toStdString());
  std::istringstream In(Bytes);
  // Records of an unknown kind are left out, as the command-line program leaves them out.
  size_t Unknown = 0;
  std::vector<TServerItem> Items = ReadServerItems(In, &Unknown);
  ServerItemsListView->setUpdatesEnabled(false);
  // With sorting on, each inserted row and each change of its address cell could sort the list
  // again. It is turned off for the loop and the list is sorted once at the end.
  ServerItemsListView->setSortingEnabled(false);
  try {
    for (const TServerItem& Item : Items) {
      auto* Row = new TServerItemRow(std::make_unique<TServerItem>(Item));
      // The tree owns the row from here on. It is added before its cells are filled, so a failure
      // while filling them leaks nothing.
      ServerItemsListView->addTopLevelItem(Row);
      UpdateServerItemView(Row);
    }
  } catch (...) {
    // Without this the list would stay unsorted and frozen on screen after a failed load. The
    // exception then goes on to the caller.
    ServerItemsListView->setSortingEnabled(true);
    ServerItemsListView->setUpdatesEnabled(true);
    throw;
  }
  ServerItemsListView->setSortingEnabled(true);
  ServerItemsListView->sortByColumn(0, Qt::AscendingOrder);
  // Turning sorting back on has shown the indicator again, so it is hidden a second time.
  ServerItemsListView->header()->setSortIndicatorShown(false);
  ServerItemsListView->setUpdatesEnabled(true);
  // A map that lost something on the way in says so.
  if (const size_t Partial = Bytes.size() % ServerItemRecordSize)
    LogMessage(QStringLiteral("[Item Map] The last %1 bytes of \"%2\" are no whole record; they were ignored.")
                   .arg(Partial)
                   .arg(FileName));
  // The load has still succeeded at this point: the known records are in the list. The next save
  // writes only those, so the ignored ones are then gone from the file.
  if (Unknown > 0)
    LogMessage(QStringLiteral("[Item Map] %1 records of an unknown kind in \"%2\" were ignored.").arg(Unknown).arg(FileName));
}

// Writes the entire map each time, in row order. All records are first gathered in memory and
// handed over in one piece, so a failure while serialising doesn't touch the file. An empty map
// hands over an empty string.
void TQuillonDemoMainForm::SaveServerItems(const QString& FileName) {
  std::ostringstream Out;
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I)
    if (const TServerItem* Item = RecordOf(ServerItemsListView->topLevelItem(I))) WriteServerItem(*Item, Out);
  WriteFileAtomically(FileName.toStdString(), Out.str());
}

// Address and kind together are the key: coil 5 and holding register 5 are two separate entries.
// The search is linear and returns the first match, or null. The result points into the live row,
// so a change to it changes the map, but the cells stay old until UpdateServerItemView is called.
TServerItem* TQuillonDemoMainForm::FindServerItem(uint16_t Addr, TItemKind Kind) const {
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I) {
    TServerItem* Item = RecordOf(ServerItemsListView->topLevelItem(I));
    if (Item && Item->Addr == Addr && Item->Kind == Kind) return Item;
  }
  return nullptr;
}

// Finds the row by the identity of the record, not by its contents, so it needs a pointer that
// came from this list. A copy with equal fields gives null.
QTreeWidgetItem* TQuillonDemoMainForm::RowOfServerItem(const TServerItem* Item) const {
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I)
    if (RecordOf(ServerItemsListView->topLevelItem(I)) == Item) return ServerItemsListView->topLevelItem(I);
  return nullptr;
}

// Rewrites every cell from the record and never the other way round. It has to be called after
// each change to a record. A row without a record is left alone.
void TQuillonDemoMainForm::UpdateServerItemView(QTreeWidgetItem* Row) {
  const TServerItem* Item = RecordOf(Row);
  if (!Item) return;
  const bool Bit = Item->Kind == ikCoil || Item->Kind == ikDiscreteInput;
  // Inputs can't be written by a client, so they read "Read-Only" even when the record itself says
  // it is writeable.
  const bool CanWrite = Item->Kind == ikCoil || Item->Kind == ikHoldingRegister;
  const QString NA = QStringLiteral("N/A");
  // This is the column the tree is sorted by, so a changed address makes the tree sort again, and
  // by then the record already holds the new values that operator< compares.
  Row->setText(0, QString::number(Item->Addr));
  Row->setText(1, QString::fromLatin1(ItemKindCaption(Item->Kind)));
  Row->setText(2, Bit ? (Item->IsOn() ? QStringLiteral("On") : QStringLiteral("Off")) : QString::number(Item->Value));
  Row->setText(3, Bit ? NA : QString::number(Item->MinValue));
  Row->setText(4, Bit ? NA : QString::number(Item->MaxValue));
  Row->setText(5, CanWrite && Item->IsWriteable() ? QStringLiteral("Read/Write") : QStringLiteral("Read-Only"));
}

void TQuillonDemoMainForm::AddServerItem(TItemKind Kind) {
  // The editor works on a record that is not in the map yet, so giving up simply drops it. It
  // starts at address 0 with value 0 and the full range 0 to 65535.
  auto Item = NewServerItem(0, Kind, 0, 0, 65535, true);
  if (!ItemEditor(*Item, true)) return;
  // An entry with the same address and kind is overwritten in place, which keeps the key unique.
  // Adding coil 7 twice leaves one row with the second set of values.
  if (TServerItem* Existing = FindServerItem(Item->Addr, Item->Kind)) {
    *Existing = *Item;
    UpdateServerItemView(RowOfServerItem(Existing));
  } else {
    auto* Row = new TServerItemRow(std::move(Item));
    ServerItemsListView->addTopLevelItem(Row);
    UpdateServerItemView(Row);
  }
  SaveServerItems(GetServerItemsFileName());
}

void TQuillonDemoMainForm::EditSelectedServerItem() {
  QTreeWidgetItem* Row = ServerItemsListView->currentItem();
  // A tree can have a current row that is not selected. Acting on it would surprise the user, so
  // both are required.
  if (!Row || !Row->isSelected()) {
    QApplication::beep();
    return;
  }
  TServerItem* Item = RecordOf(Row);
  // The editor gets the live record, not a copy. When it returns false, neither the file nor the
  // row is written again.
  if (!Item || !ItemEditor(*Item, false)) return;
  SaveServerItems(GetServerItemsFileName());
  UpdateServerItemView(Row);
}

void TQuillonDemoMainForm::RemoveButtonClick() {
  // As for Edit, the row must be current and also selected; otherwise there is a beep and no
  // question.
  QTreeWidgetItem* Row = ServerItemsListView->currentItem();
  if (!Row || !Row->isSelected()) {
    QApplication::beep();
    return;
  }
  if (QMessageBox::question(this, TQuillonApplication::Title(),
                            QStringLiteral("Remove selected entry from the item map?")) != QMessageBox::Yes)
    return;
  // Deleting the item also takes it out of the tree, so the save that follows no longer sees it.
  // Row and any pointer to its record are invalid from here.
  delete Row;  // the row releases its record
  SaveServerItems(GetServerItemsFileName());
}

void TQuillonDemoMainForm::RemoveAllButtonClick() {
  // An empty map has nothing to confirm, and its file is not rewritten.
  if (ServerItemsListView->topLevelItemCount() == 0) {
    QApplication::beep();
    return;
  }
  if (QMessageBox::question(this, TQuillonApplication::Title(),
                            QStringLiteral("Remove all entries from the item map?")) != QMessageBox::Yes)
    return;
  ServerItemsListView->setUpdatesEnabled(false);
  ServerItemsListView->clear();
  ServerItemsListView->setUpdatesEnabled(true);
  SaveServerItems(GetServerItemsFileName());
}

void TQuillonDemoMainForm::LogReadRequestError(TItemKind Kind, uint16_t Addr) {
  LogMessage(QStringLiteral("[Read Request Error] No %1 found at local server address %2.")
                 .arg(QString::fromLatin1(ItemKindLogText(Kind)))
                 .arg(Addr));
}

// The write checks call this for every outcome. Only the two refusals produce a line, so an
// allowed write passes through silently.
void TQuillonDemoMainForm::LogWriteRequestError(TItemKind Kind, uint16_t Addr, uint16_t Value, TItemWriteStatus Status) {
  const QString KindText = QString::fromLatin1(ItemKindLogText(Kind));
  if (Status == iwsIllegalAddress)
    LogMessage(QStringLiteral("[Write Request Error] No writeable %1 found at local server address %2.").arg(KindText).arg(Addr));
  else if (Status == iwsIllegalValue)
    LogMessage(QStringLiteral("[Write Request Error] Illegal value (%1) for %2 at local server address %3.")
                   .arg(Value)
                   .arg(KindText)
                   .arg(Addr));
}

// ---- Server events -----------------------------------------------------------------------------

void TQuillonDemoMainForm::ModbusServer1AcceptCommand(uint8_t Command, bool& Accept) {
  // Lets through the codes 0x01 to 0x06, 0x0F and 0x10, the Modbus reads and writes of coils,
  // discrete inputs and registers. Anything else is refused, for example 0x07 or 0x11.
  Accept = (Command >= 0x01 && Command <= 0x06) || Command == 0x0F || Command == 0x10;
}

// A coil can be read as soon as the map has an entry for it. The answer is set in both cases, and
// a refusal is logged. The three read checks below do the same for their kinds.
void TQuillonDemoMainForm::ModbusServer1CanReadCoil(uint16_t Addr, bool& Allow) {
  Allow = FindServerItem(Addr, ikCoil) != nullptr;
  if (!Allow) LogReadRequestError(ikCoil, Addr);
}

void TQuillonDemoMainForm::ModbusServer1CanReadDiscreteInput(uint16_t Addr, bool& Allow) {
  Allow = FindServerItem(Addr, ikDiscreteInput) != nullptr;
  if (!Allow) LogReadRequestError(ikDiscreteInput, Addr);
}

void TQuillonDemoMainForm::ModbusServer1CanReadHoldingRegister(uint16_t Addr, bool& Allow) {
  Allow = FindServerItem(Addr, ikHoldingRegister) != nullptr;
  if (!Allow) LogReadRequestError(ikHoldingRegister, Addr);
}

void TQuillonDemoMainForm::ModbusServer1CanReadInputRegister(uint16_t Addr, bool& Allow) {
  Allow = FindServerItem(Addr, ikInputRegister) != nullptr;
  if (!Allow) LogReadRequestError(ikInputRegister, Addr);
}

void TQuillonDemoMainForm::ModbusServer1CanWriteCoil(uint16_t Addr, bool BitValue, TItemWriteStatus& Status) {
  const TServerItem* Item = FindServerItem(Addr, ikCoil);
  // A missing coil and a read-only one get the same status, so the client can't tell them apart.
  Status = Item && Item->IsWriteable() ? iwsAllowWrite : iwsIllegalAddress;
  LogWriteRequestError(ikCoil, Addr, BitValue ? 1 : 0, Status);
}

void TQuillonDemoMainForm::ModbusServer1CanWriteHoldingRegister(uint16_t Addr, uint16_t RegValue,
                                                                TItemWriteStatus& Status) {
  const TServerItem* Item = FindServerItem(Addr, ikHoldingRegister);
  // The address is judged before the value, so a read-only register reports an illegal address
  // whatever value was sent. Both limits belong to the range: with 10 and 20, the values 10 and 20
  // are allowed, 9 and 21 are illegal.
  if (!Item || !Item->IsWriteable())
    Status = iwsIllegalAddress;
  else if (RegValue < Item->MinValue || RegValue > Item->MaxValue)
    Status = iwsIllegalValue;
  else
    Status = iwsAllowWrite;
  LogWriteRequestError(ikHoldingRegister, Addr, RegValue, Status);
}

// When there is no such coil, BitValue keeps what the caller put there. The other three value
// handlers leave their output alone in the same way.
void TQuillonDemoMainForm::ModbusServer1GetCoilValue(uint16_t Addr, bool& BitValue) {
  if (const TServerItem* Item = FindServerItem(Addr, ikCoil)) BitValue = Item->IsOn();
}

void TQuillonDemoMainForm::ModbusServer1GetDiscreteInputValue(uint16_t Addr, bool& BitValue) {
  if (const TServerItem* Item = FindServerItem(Addr, ikDiscreteInput)) BitValue = Item->IsOn();
}

void TQuillonDemoMainForm::ModbusServer1GetHoldingRegisterValue(uint16_t Addr, uint16_t& RegValue) {
  if (const TServerItem* Item = FindServerItem(Addr, ikHoldingRegister)) RegValue = Item->Value;
}

void TQuillonDemoMainForm::ModbusServer1GetInputRegisterValue(uint16_t Addr, uint16_t& RegValue) {
  if (const TServerItem* Item = FindServerItem(Addr, ikInputRegister)) RegValue = Item->Value;
}

void TQuillonDemoMainForm::ModbusServer1SetCoilValue(uint16_t Addr, bool BitValue) {
  if (TServerItem* Item = FindServerItem(Addr, ikCoil)) {
    // The record stores a bit as 1 or 0. The write changes memory and the row only; it reaches the
    // file with the next SaveServerItems.
    Item->Value = BitValue ? 1 : 0;
    UpdateServerItemView(RowOfServerItem(Item));
  }
}

void TQuillonDemoMainForm::ModbusServer1SetHoldingRegisterValue(uint16_t Addr, uint16_t RegValue) {
  if (TServerItem* Item = FindServerItem(Addr, ikHoldingRegister)) {
    // Stored as given, since the limits are checked in ModbusServer1CanWriteHoldingRegister. As
    // with coils, the file is not written here.
    Item->Value = RegValue;
    UpdateServerItemView(RowOfServerItem(Item));
  }
}

}  // namespace quillon::demo
