// ServerItemEditor: the dialog that edits one item of the local server's map.
#pragma once

#include <QDialog>

#include "server_item.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillon::demo {

using items::TItemKind;
using items::TServerItem;

class TServerItemEditorForm : public QDialog {
  Q_OBJECT

 public:
  explicit TServerItemEditorForm(QWidget* Parent = nullptr);

  QLabel* Label1;
  QLineEdit* AddressEdit;
  QCheckBox* ValueCheckBox;
  QLabel* Label2;
  QLineEdit* ValueEdit;
  QLabel* Label3;
  QLineEdit* MinValueEdit;
  QLabel* Label4;
  QLineEdit* MaxValueEdit;
  QCheckBox* WriteableCheckBox;
  QPushButton* OKButton;
  QPushButton* Button1;

  // Validates the edits in their order; raises at the first that fails (it gets the focus).
  void Validate();
  // Validate; on an error the box shows it and the dialog stays open, else it closes with OK.
  void OKButtonClick();

  bool FIsNewItem = false;
  TServerItem* FServerItem = nullptr;
};

// Shows the editor for Item. On OK the record takes the edited values and the result is true;
// on Cancel the record is unchanged.
bool EditServerItem(TServerItem& Item, bool IsNewItem);

}  // namespace quillon::demo
