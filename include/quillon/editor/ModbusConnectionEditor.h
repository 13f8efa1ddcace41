// ModbusConnectionEditor: the modal dialog that edits, validates and applies every setting of a
// TModbusConnection.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>

#include "quillon/connection.h"
#include "quillon/export.h"
#include "quillon/types.h"

class QButtonGroup;
class QLineEdit;
class QRadioButton;
class QShowEvent;

namespace quillon {

// Shows the dialog for Connection with the window caption Caption. Returns true when the user
// closed it with OK and the settings were written; false on Cancel (nothing written). An active
// connection is closed around changes that need it and reopened afterwards, also when a setter
// raised; errors of the setters and of the reopening leave this function.
QUILLON_EDITOR_API bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption);
// The same, with MorePorts (links or paths typed before) offered in the port list after the
// serial ports found, those already listed left out.
QUILLON_EDITOR_API bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption,
                                             const QStringList& MorePorts);

// The baud-rate list, in TBaudRate order.
QUILLON_EDITOR_API extern const std::array<const char*, 16> CBaudRates;
// Standard rates above the ordinals of TBaudRate: the list shows them after "Custom", and
// choosing one stores brCustom with that custom rate, so stored ordinals keep their meaning.
QUILLON_EDITOR_API extern const std::array<uint32_t, 3> CHigherBaudRates;
// Background of an edit box by its enabled state: [false] button face, [true] window.
QUILLON_EDITOR_API extern const std::array<QPalette::ColorRole, 2> Colors;

// An integer as typed into a numeric field: decimal, or hexadecimal after `$` or `0x`, with an
// optional sign and blanks around it; false when Text is none or outside 64 bits.
QUILLON_EDITOR_API bool TryStrToInt64(const QString& Text, int64_t& Value);
// Raises EQuillonError when Edit does not hold a signed 64-bit integer, or (unless Min == Max)
// one outside Min..Max; the edit gets the focus first if it can take it.
QUILLON_EDITOR_API void ValidateNumberInEditBox(QLineEdit* Edit, int64_t Min, int64_t Max);
// Enables or disables Edit and gives it the background of that state from Colors.
QUILLON_EDITOR_API void ChangeEnabledState(QLineEdit* Edit, bool Enabled);

// A group box of radio buttons chosen by item index, laid out in Columns columns that are
// filled one after the other.
class QUILLON_EDITOR_API TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  TRadioGroup(const QString& Caption, const QStringList& Items, int Columns, QWidget* Parent = nullptr);

  int GetItemIndex() const;  // -1 when no item is selected
  void SetItemIndex(int Index);
  int GetCount() const;
  int GetColumns() const { return FColumns; }
  QRadioButton* GetButton(int Index) const;

 signals:
  // The selection changed, by the user or by SetItemIndex.
  void Click();

 private:
  QButtonGroup* FGroup;
  int FColumns;
};

// The dialog itself: EditModbusConnection shows it. Its controls carry their names as object
// names (PortComboBox, BaudRateComboBox, ..., OKButton, CancelButton), for findChild.
class QUILLON_EDITOR_API TModbusConnectionEditForm : public QDialog {
  Q_OBJECT

 public:
  explicit TModbusConnectionEditForm(QWidget* Parent = nullptr);
  ~TModbusConnectionEditForm() override;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  class TPrivate;
  friend bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption, const QStringList& MorePorts);

  std::unique_ptr<TPrivate> P;
};

}  // namespace quillon
