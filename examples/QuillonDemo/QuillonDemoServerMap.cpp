// The main window's local server: the item map tab, its file ServerItems.dat and the server's
// events answered from the map.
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
#include <utility>
#include <vector>

#include "QuillonDemoMain.h"
#include "ServerItemEditor.h"
#include "item_map_serving.h"
#include "safe_file.h"
#include "quillon/qt/application.h"

using namespace quillon::items;

namespace quillon::demo {

namespace {

QPushButton* NewButton(QWidget* Parent, const char* Name, const QString& Caption, const QString& Hint) {
  auto* Button = new QPushButton(Caption, Parent);
  Button->setObjectName(QString::fromLatin1(Name));
  Button->setToolTip(Hint);
  return Button;
}

// A small downward triangle: the button opens a menu.
QIcon DropDownGlyph(const QColor& Color) {
  QPixmap Glyph(9, 9);
  // A new pixmap starts with undefined content, so it is cleared before the triangle is drawn.
  Glyph.fill(Qt::transparent);
  QPainter P(&Glyph);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(Qt::NoPen);
  P.setBrush(Color);
  P.drawPolygon(QPolygonF({QPointF(0.5, 2.5), QPointF(8.5, 2.5), QPointF(4.5, 7)}));
  return QIcon(Glyph);
}

// Gives the record behind a row, or null when the row is null or is not a TServerItemRow. The row
// keeps ownership, so the pointer is good only as long as the row exists.
TServerItem* RecordOf(const QTreeWidgetItem* Row) {
  const auto* ItemRow = dynamic_cast<const TServerItemRow*>(Row);
  return ItemRow ? ItemRow->Item() : nullptr;
}

}  // namespace

// The row owns its record from here on; deleting the row or clearing the list frees both.
TServerItemRow::TServerItemRow(std::unique_ptr<TServerItem> Item) : FItem(std::move(Item)) {}

// Sorts by kind, then by address, whatever column the view asks for. Addresses compare as numbers,
// so 9 comes before 10, where a comparison of the cell texts would put 10 first.
bool TServerItemRow::operator<(const QTreeWidgetItem& Other) const {
  const TServerItem* A = FItem.get();
  const TServerItem* B = RecordOf(&Other);
  // Rows without a record count as equal to any other, which keeps the comparison from
  // dereferencing null.
  if (!A || !B) return false;
  if (A->Kind != B->Kind) return A->Kind < B->Kind;
  return A->Addr < B->Addr;
}

// Builds the tab and the menu of kinds. WireItemMap connects the buttons and the list created
// here, so it must run later.
void TQuillonDemoMainForm::CreateServerMapPage() {
  auto* Page = new QVBoxLayout(ServerMapTabSheet);
  auto* Buttons = new QHBoxLayout;
  AddButton = NewButton(ServerMapTabSheet, "AddButton", QStringLiteral("Add..."),
                        QStringLiteral("Adds an entry into the local server's item map."));
  AddButton->setLayoutDirection(Qt::RightToLeft);  // the glyph right of the caption
  AddButton->setIcon(DropDownGlyph(AddButton->palette().color(QPalette::ButtonText)));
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
  QStringList Kinds;
  for (const TItemKind Kind : {ikCoil, ikDiscreteInput, ikHoldingRegister, ikInputRegister})
    Kinds << QString::fromLatin1(ItemKindCaption(Kind));
  FitColumn(ServerItemsListView, 0, 45, {Number});
  FitColumn(ServerItemsListView, 1, 90, Kinds);
  for (const int Column : {2, 3, 4}) FitColumn(ServerItemsListView, Column, 45, {Number, QStringLiteral("N/A")});
  FitColumn(ServerItemsListView, 5, 70, {QStringLiteral("Read/Write"), QStringLiteral("Read-Only")});
  ServerItemsListView->setRootIsDecorated(false);
  ServerItemsListView->setUniformRowHeights(true);
  ServerItemsListView->setAllColumnsShowFocus(true);
  ServerItemsListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  ServerItemsListView->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells are never edited in place; changes go through ItemEditor.
  ServerItemsListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ShowGridLines(ServerItemsListView);
  // A header click would otherwise change the sort direction and turn the fixed order of the map
  // around.
  ServerItemsListView->header()->setSectionsClickable(false);
  ServerItemsListView->header()->setSectionsMovable(false);
  // With sorting on, the list places a newly added row by TServerItemRow's operator<, so
  // AddServerItem needs no sort of its own.
  ServerItemsListView->setSortingEnabled(true);
  ServerItemsListView->sortByColumn(0, Qt::AscendingOrder);
  ServerItemsListView->header()->setSortIndicatorShown(false);  // rows sort by kind and address, not by a column
  Page->addWidget(ServerItemsListView, 1);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  // Makes one menu entry per kind. Kind is captured by value because the connected handler
  // outlives this call.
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

// Connects the tab's controls and hands the map to the server. The handlers of the buttons and the
// list that change the map run inside Guarded.
void TQuillonDemoMainForm::WireItemMap() {
  // Opens the menu at the button's lower left corner, in screen coordinates as popup expects.
  connect(AddButton, &QPushButton::clicked, this,
          [this] { PopupMenu1->popup(AddButton->mapToGlobal(QPoint(0, AddButton->height()))); });
  connect(EditButton, &QPushButton::clicked, this, [this] { Guarded([this] { EditSelectedServerItem(); }); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { Guarded([this] { RemoveButtonClick(); }); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { Guarded([this] { RemoveAllButtonClick(); }); });
  connect(ServerItemsListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* Row, int) {
    Guarded([this, Row] {
      // EditSelectedServerItem works on the current row, so the double-clicked one is made current
      // first.
      ServerItemsListView->setCurrentItem(Row);
      EditSelectedServerItem();
    });
  });
  ServerItemsListView->installEventFilter(this);
  // Held as a callable so that the dialog can be replaced by another editor. It changes the item
  // it is given, and a false result means the change was not accepted.
  ItemEditor = [](TServerItem& Item, bool IsNewItem) { return EditServerItem(Item, IsNewItem); };

  // The server answers from the rows; what it refuses goes to the log, what it writes to the list.
  items::TItemMapHost Host;
  // The server gets the record inside the row, not a copy, so what it reads and writes is what the
  // list holds. The pointer must not be kept past the request, since the user can remove the row.
  Host.Find = [this](TItemKind Kind, uint16_t Addr) { return FindServerItem(Addr, Kind); };
  Host.OnRefused = [this](const items::TItemRefusal& Refusal) { LogMessage(QString::fromStdString(Refusal.Text)); };
  // Brings the row's texts up to date after a write by the server. If no row holds the item,
  // RowOfServerItem returns null and UpdateServerItemView does nothing.
  Host.OnChanged = [this](const TServerItem& Item) { UpdateServerItemView(RowOfServerItem(&Item)); };
  // The callbacks capture this form, so they must not be called once it is gone. Host is moved
  // from and not used again.
  items::ServeItemMap(*ModbusServer1, std::move(Host));
}

// ---- The map and its file ----------------------------------------------------------------------

void TQuillonDemoMainForm::LoadServerItems(const QString& FileName) {
  // Cleared before the file is looked for, so a missing file leaves an empty map rather than the
  // previous one.
  ServerItemsListView->clear();
  if (!QFileInfo::exists(FileName)) return;
  // The whole file is kept in memory because its length is needed again below: the remainder after
  // division by the record size tells how many bytes at the end form no whole record.
  const std::string Bytes = ReadWholeFile(FileName.toStdString());
  std::istringstream In(Bytes);
  // Records of an unknown kind are left out, as the command-line program leaves them out.
  size_t Unknown = 0;
  std::vector<TServerItem> Items = ReadServerItems(In, &Unknown);
  ServerItemsListView->setUpdatesEnabled(false);
  // With sorting off, rows are simply appended and then sorted once at the end, instead of each
  // being put in its place on insertion.
  ServerItemsListView->setSortingEnabled(false);
  try {
    for (const TServerItem& Item : Items) {
      // Each row gets its own copy of the record, independent of the vector that goes away on
      // return.
      auto* Row = new TServerItemRow(std::make_unique<TServerItem>(Item));
      ServerItemsListView->addTopLevelItem(Row);
      UpdateServerItemView(Row);
    }
  } catch (...) {
    // Both switches are restored before the exception moves on; otherwise the list would stay
    // frozen and unsorted.
    ServerItemsListView->setSortingEnabled(true);
    ServerItemsListView->setUpdatesEnabled(true);
    throw;
  }
  ServerItemsListView->setSortingEnabled(true);
  ServerItemsListView->sortByColumn(0, Qt::AscendingOrder);
  // Hidden once more after the list has been sorted again, because the arrow would suggest a sort
  // by address alone.
  ServerItemsListView->header()->setSortIndicatorShown(false);
  ServerItemsListView->setUpdatesEnabled(true);
  // A map that lost something on the way in says so.
  if (const size_t Partial = Bytes.size() % ServerItemRecordSize)
    LogMessage(QStringLiteral("[Item Map] The last %1 bytes of \"%2\" are no whole record; they were ignored.")
                   .arg(Partial)
                   .arg(FileName));
  // Reported after the list is complete and visible again, so the map is usable whatever was left
  // out.
  if (Unknown > 0)
    LogMessage(QStringLiteral("[Item Map] %1 records of an unknown kind in \"%2\" were ignored.").arg(Unknown).arg(FileName));
}

// Writes the records in list order. They are all gathered in memory first, so the file is touched
// only once its complete new content exists.
void TQuillonDemoMainForm::SaveServerItems(const QString& FileName) {
  std::ostringstream Out;
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I)
    if (const TServerItem* Item = RecordOf(ServerItemsListView->topLevelItem(I))) WriteServerItem(*Item, Out);
  WriteFileAtomically(FileName.toStdString(), Out.str());
}

// Kind and address together form the key: a coil and a holding register may share address 5.
// Returns null when there is no such item, and the first in list order should there be several.
TServerItem* TQuillonDemoMainForm::FindServerItem(uint16_t Addr, TItemKind Kind) const {
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I) {
    TServerItem* Item = RecordOf(ServerItemsListView->topLevelItem(I));
    if (Item && Item->Addr == Addr && Item->Kind == Kind) return Item;
  }
  return nullptr;
}

// Compares pointers, not contents, so it finds the very record it is given; an equal copy of it
// would not match.
QTreeWidgetItem* TQuillonDemoMainForm::RowOfServerItem(const TServerItem* Item) const {
  for (int I = 0; I < ServerItemsListView->topLevelItemCount(); ++I)
    if (RecordOf(ServerItemsListView->topLevelItem(I)) == Item) return ServerItemsListView->topLevelItem(I);
  return nullptr;
}

// Rewrites all cells of a row from its record. The record is the source and the texts are only a
// view of it, so this must follow each change of a record. A null row is ignored.
void TQuillonDemoMainForm::UpdateServerItemView(QTreeWidgetItem* Row) {
  const TServerItem* Item = RecordOf(Row);
  if (!Item) return;
  const bool Bit = IsBitKind(Item->Kind);
  const bool CanWrite = IsWriteableKind(Item->Kind);
  const QString NA = QStringLiteral("N/A");
  Row->setText(0, QString::number(Item->Addr));
  Row->setText(1, QString::fromLatin1(ItemKindCaption(Item->Kind)));
  // Bits show On or Off and have no limits, hence N/A in the next two columns; registers show
  // their plain numbers.
  Row->setText(2, Bit ? (Item->IsOn() ? QStringLiteral("On") : QStringLiteral("Off")) : QString::number(Item->Value));
  Row->setText(3, Bit ? NA : QString::number(Item->MinValue));
  Row->setText(4, Bit ? NA : QString::number(Item->MaxValue));
  // Two conditions must hold for Read/Write: the kind allows writing at all, and the item itself
  // is marked writeable.
  Row->setText(5, CanWrite && Item->IsWriteable() ? QStringLiteral("Read/Write") : QStringLiteral("Read-Only"));
}

void TQuillonDemoMainForm::AddServerItem(TItemKind Kind) {
  // A draft with starting values for the editor. It belongs to this function until it is accepted,
  // so returning early simply discards it.
  auto Item = NewServerItem(0, Kind, 0, 0, 65535, true);
  if (!ItemEditor(*Item, true)) return;
  // Looked up only after the editor has returned, since the address is chosen there. This check
  // keeps the method from adding a second item with the same kind and address.
  if (TServerItem* Existing = FindServerItem(Item->Addr, Item->Kind)) {
    // The new item would take the old one's value and limits with it: only when the user says so.
    if (QMessageBox::question(this, TQuillonApplication::Title(),
                              QStringLiteral("The item map already has a %1 at address %2. Replace it?")
                                  .arg(QString::fromLatin1(items::ItemKindLogText(Item->Kind)))
                                  .arg(Item->Addr)) != QMessageBox::Yes)
      return;
    *Existing = *Item;
    UpdateServerItemView(RowOfServerItem(Existing));
  } else {
    // The row holds its record before it joins the list, which the sorted insertion needs for
    // comparing. Item is empty after the move.
    auto* Row = new TServerItemRow(std::move(Item));
    ServerItemsListView->addTopLevelItem(Row);
    UpdateServerItemView(Row);
  }
  // The file is written after each accepted change; the cancelled paths have returned before this
  // point.
  SaveServerItems(GetServerItemsFileName());
}

void TQuillonDemoMainForm::EditSelectedServerItem() {
  QTreeWidgetItem* Row = ServerItemsListView->currentItem();
  // A row can be current without being selected, for example after the selection was cleared, so
  // both are required. The beep tells the user that there is nothing to act on.
  if (!Row || !Row->isSelected()) {
    QApplication::beep();
    return;
  }
  TServerItem* Item = RecordOf(Row);
  // The editor works on the live record, not on a draft as in AddServerItem, so accepted changes
  // are in the map as soon as it returns.
  if (!Item || !ItemEditor(*Item, false)) return;
  SaveServerItems(GetServerItemsFileName());
  UpdateServerItemView(Row);
}

void TQuillonDemoMainForm::RemoveButtonClick() {
  QTreeWidgetItem* Row = ServerItemsListView->currentItem();
  if (!Row || !Row->isSelected()) {
    QApplication::beep();
    return;
  }
  if (QMessageBox::question(this, TQuillonApplication::Title(),
                            QStringLiteral("Remove selected entry from the item map?")) != QMessageBox::Yes)
    return;
  // Deleting a tree item also takes it out of its list, so no separate removal is needed. Row and
  // the pointer to its record are invalid afterwards.
  delete Row;  // the row releases its record
  SaveServerItems(GetServerItemsFileName());
}

void TQuillonDemoMainForm::RemoveAllButtonClick() {
  // An empty map needs no question and no new file, only the beep.
  if (ServerItemsListView->topLevelItemCount() == 0) {
    QApplication::beep();
    return;
  }
  if (QMessageBox::question(this, TQuillonApplication::Title(),
                            QStringLiteral("Remove all entries from the item map?")) != QMessageBox::Yes)
    return;
  ServerItemsListView->setUpdatesEnabled(false);
  // Frees every row together with its record; the save that follows then writes a file without
  // records.
  ServerItemsListView->clear();
  ServerItemsListView->setUpdatesEnabled(true);
  SaveServerItems(GetServerItemsFileName());
}

}  // namespace quillon::demo
