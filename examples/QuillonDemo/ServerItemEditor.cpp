/*
 * Shows a modal dialog for one item of the server's map and copies the edits back only after they
 * have passed the checks. EditServerItem builds the form, fills it from the item, hides the
 * widgets that do not suit the item's kind and runs it. OK goes through OKButtonClick to Validate,
 * which reads the edits with CheckedValue and raises at the first bad one, so the dialog is
 * accepted only on valid input. The form merely borrows the caller's item, from which Validate
 * learns the kind.
 */
#include "ServerItemEditor.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

#include "QuillonDemoMain.h"
#include "quillon/exception_handler.h"
#include "quillon/editor/ModbusConnectionEditor.h"
#include "quillon/messages.h"

using namespace quillon::items;

namespace quillon::demo {

namespace {

// Unlike the console's checks, equal bounds are a real range here.
int64_t CheckedValue(QLineEdit* Edit, int64_t Min, int64_t Max) {
  int64_t Value = 0;
  const bool Ok = TryStrToInt64(Edit->text(), Value);
  // Moves the focus before throwing, so that the offending edit is the active one once the error
  // has been shown. The tests below count on this call not returning: Value is compared only after
  // a successful parse.
  const auto Fail = [Edit](const std::string& Message) {
    Edit->setFocus(Qt::OtherFocusReason);
    throw EQuillonError(Message);
  };
  if (!Ok) Fail(QStringLiteral("'%1' is not a valid integer value").arg(Edit->text()).toStdString());
  if (Value < Min || Value > Max) Fail(FormatQuillonMessage(SValueMustBeBetween, {Min, Max}));
  return Value;
}


QLineEdit* NewEdit(QWidget* Parent, const char* Name, const char* Hint) {
  auto* Edit = new QLineEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  Edit->setToolTip(QString::fromLatin1(Hint));
  Edit->setToolTipDuration(20000);
  return Edit;
}

}  // namespace

// Builds the widgets for bits and registers alike; EditServerItem decides later which are visible.
// The form is their parent, so Qt deletes them with it.
TServerItemEditorForm::TServerItemEditorForm(QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("ServerItemEditorForm"));
  setFont(DesignFont(8));
  auto* Layout = new QVBoxLayout(this);
  auto* Grid = new QGridLayout;
  Label1 = new QLabel(QStringLiteral("Item &Address:"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  AddressEdit = NewEdit(this, "AddressEdit", "Specifies the address of this item.");
  // The buddy makes the label's underlined letter, here Alt+A, move the focus to the edit.
  Label1->setBuddy(AddressEdit);
  ValueCheckBox = new QCheckBox(QStringLiteral("&Item is ON (the bit is set)"), this);
  ValueCheckBox->setObjectName(QStringLiteral("ValueCheckBox"));
  ValueCheckBox->setToolTip(QStringLiteral("If checked, the value of this item is ON, otherwise it is OFF."));
  Label2 = new QLabel(QStringLiteral("Item &Value:"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  ValueEdit = NewEdit(this, "ValueEdit", "Specifies the item's current value.");
  Label2->setBuddy(ValueEdit);
  Label3 = new QLabel(QStringLiteral("&Min Value:"), this);
  Label3->setObjectName(QStringLiteral("Label3"));
  MinValueEdit = NewEdit(this, "MinValueEdit", "Specifies the minimum value this item can have.");
  Label3->setBuddy(MinValueEdit);
  Label4 = new QLabel(QStringLiteral("M&ax Value:"), this);
  Label4->setObjectName(QStringLiteral("Label4"));
  MaxValueEdit = NewEdit(this, "MaxValueEdit", "Specifies the maximum value this item can have.");
  Label4->setBuddy(MaxValueEdit);
  WriteableCheckBox = new QCheckBox(QStringLiteral("Item is &Writeable"), this);
  WriteableCheckBox->setObjectName(QStringLiteral("WriteableCheckBox"));
  WriteableCheckBox->setToolTip(QStringLiteral("If checked, the value of this item is allowed to be modified by a remote client."));
  for (QWidget* W : {static_cast<QWidget*>(ValueCheckBox), static_cast<QWidget*>(WriteableCheckBox)})
    W->setToolTipDuration(20000);
  Grid->addWidget(Label1, 0, 0);
  Grid->addWidget(AddressEdit, 0, 1);
  Grid->addWidget(ValueCheckBox, 1, 0, 1, 2);
  Grid->addWidget(Label2, 2, 0);
  Grid->addWidget(ValueEdit, 2, 1);
  Grid->addWidget(Label3, 3, 0);
  Grid->addWidget(MinValueEdit, 3, 1);
  Grid->addWidget(Label4, 4, 0);
  Grid->addWidget(MaxValueEdit, 4, 1);
  Grid->addWidget(WriteableCheckBox, 5, 0, 1, 2);
  Layout->addLayout(Grid);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  Button1 = new QPushButton(QStringLiteral("Cancel"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Buttons->addWidget(OKButton);
  Buttons->addWidget(Button1);
  Layout->addLayout(Buttons);
  // Keeps the dialog at its layout's size hint, so it shrinks when rows are hidden and the user
  // cannot resize it.
  Layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(OKButton, &QPushButton::clicked, this, &TServerItemEditorForm::OKButtonClick);
  connect(Button1, &QPushButton::clicked, this, &QDialog::reject);
}

// The order matters: the minimum is checked first because it becomes the lower bound of the
// maximum, and both then bound the value. With a minimum of 10 and a maximum of 5, the maximum
// edit fails against 10 to 65535. For a bit kind the three register edits are hidden and empty, so
// checking them would refuse every bit item.
void TServerItemEditorForm::Validate() {
  CheckedValue(AddressEdit, 0, 65535);
  if (FServerItem && !IsBitKind(FServerItem->Kind)) {
    const int64_t Min = CheckedValue(MinValueEdit, 0, 65535);
    const int64_t Max = CheckedValue(MaxValueEdit, Min, 65535);
    CheckedValue(ValueEdit, Min, Max);
  }
}

// Catches everything here because an exception must not travel out of a slot into Qt's event loop.
// Returning without accept keeps the dialog open with the typed text intact.
void TServerItemEditorForm::OKButtonClick() {
  try {
    Validate();
  } catch (...) {
    setResult(0);
    HandleApplicationException(std::current_exception());
    return;
  }
  accept();
}

bool EditServerItem(TServerItem& Item, bool IsNewItem) {
  const auto Form = std::make_unique<TServerItemEditorForm>(QApplication::activeWindow());
  Form->FIsNewItem = IsNewItem;
  Form->FServerItem = &Item;
  const QString Kind = QString::fromLatin1(ItemKindCaption(Item.Kind));
  Form->setWindowTitle((IsNewItem ? QStringLiteral("New %1") : QStringLiteral("Edit %1")).arg(Kind));
  Form->AddressEdit->setText(QString::number(Item.Addr));
  // The address can be chosen only while the item is new; for an existing one the edit is
  // read-only and takes the button colour to show it.
  Form->AddressEdit->setReadOnly(!IsNewItem);
  if (!IsNewItem) {
    QPalette Face = Form->AddressEdit->palette();
    Face.setColor(QPalette::Base, Form->palette().color(QPalette::Button));
    Form->AddressEdit->setPalette(Face);
  }
  const bool Register = !IsBitKind(Item.Kind);
  Form->ValueCheckBox->setVisible(!Register);
  Form->ValueCheckBox->setChecked(Item.IsOn());
  // Labels and edits are hidden together, otherwise a label would stand beside an empty cell.
  for (QWidget* W : {static_cast<QWidget*>(Form->Label2), static_cast<QWidget*>(Form->ValueEdit),
                     static_cast<QWidget*>(Form->Label3), static_cast<QWidget*>(Form->MinValueEdit),
                     static_cast<QWidget*>(Form->Label4), static_cast<QWidget*>(Form->MaxValueEdit)})
    W->setVisible(Register);
  if (Register) {
    Form->ValueEdit->setText(QString::number(Item.Value));
    Form->MinValueEdit->setText(QString::number(Item.MinValue));
    Form->MaxValueEdit->setText(QString::number(Item.MaxValue));
  }
  const bool Writeable = IsWriteableKind(Item.Kind);
  Form->WriteableCheckBox->setVisible(Writeable);
  Form->WriteableCheckBox->setChecked(Item.IsWriteable());
  if (const QScreen* Screen = QApplication::primaryScreen()) {
    // The size must be settled before it is used for centring. On a 1920 by 1080 screen the centre
    // is (959, 539), so a 300 by 200 dialog moves to (809, 439).
    Form->adjustSize();
    Form->move(Screen->geometry().center() - QPoint(Form->width() / 2, Form->height() / 2));
  }
  if (Form->exec() != QDialog::Accepted) return false;

  // The item is first written here, after acceptance. Validate has limited these numbers to 0 to
  // 65535, so they fit the 16-bit fields.
  Item.Addr = static_cast<uint16_t>(NumberIn(Form->AddressEdit->text()));
  if (Register) {
    Item.Value = static_cast<uint16_t>(NumberIn(Form->ValueEdit->text()));
    Item.MinValue = static_cast<uint16_t>(NumberIn(Form->MinValueEdit->text()));
    Item.MaxValue = static_cast<uint16_t>(NumberIn(Form->MaxValueEdit->text()));
  } else {
    // A bit item stores just 1 or 0; its minimum and maximum stay as they were.
    Item.Value = Form->ValueCheckBox->isChecked() ? 1 : 0;
  }
  // For a kind that cannot be writeable the box was hidden, so the item's own flag is left alone.
  if (Writeable) Item.Writeable = Form->WriteableCheckBox->isChecked() ? 1 : 0;
  return true;
}

}  // namespace quillon::demo
