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

#include "quillon/connection.h"
#include "quillon/export.h"
#include "quillon/types.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QShowEvent;
class QTabWidget;

namespace quillon {

// Shows the dialog for Connection with the window caption Caption. Returns true when the user
// closed it with OK and the settings were written; false on Cancel (nothing written). An active
// connection is closed around changes that need it and reopened afterwards, also when a setter
// raised; errors of the setters and of the reopening leave this function.
QUILLON_EDITOR_API bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption);

// The baud-rate list, in TBaudRate order.
QUILLON_EDITOR_API extern const std::array<const char*, 16> CBaudRates;
// Background of an edit box by its enabled state: [false] button face, [true] window.
QUILLON_EDITOR_API extern const std::array<QPalette::ColorRole, 2> Colors;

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

class QUILLON_EDITOR_API TModbusConnectionEditForm : public QDialog {
  Q_OBJECT

 public:
  explicit TModbusConnectionEditForm(QWidget* Parent = nullptr);
  ~TModbusConnectionEditForm() override;

  // The controls; the form owns them. Object names are the member names.
  QTabWidget* PageControl1;
  QWidget* SerialCommTabSheet;
  QWidget* TransactionMgmtTabSheet;

  QLabel* Label1;  // port
  QComboBox* PortComboBox;
  QLabel* Label2;  // baud rate
  QComboBox* BaudRateComboBox;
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
  TRadioGroup* TransmissionModeRadioGroup;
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
  TRadioGroup* ThreadPriorityRadioGroup;

  QPushButton* RTUDefaultsButton;
  QPushButton* ASCIIDefaultsButton;
  QPushButton* OKButton;
  QPushButton* CancelButton;

  // Filling the lists.
  void EnumBaudRates();
  // Each selects the item of the value's ordinal, or the value's default when the ordinal is
  // outside the list.
  void SelectBaudRate(TBaudRate Value);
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

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  friend bool EditModbusConnection(TModbusConnection* Connection, const QString& Caption);

  void CreateSerialCommPage();
  void CreateTransactionMgmtPage();
  void ConnectHandlers();
  // Qt reports a page change after the fact: this turns it back into a request that the page
  // being left may refuse.
  void PageChangeRequested(int Index);

  void ValidateSerialCommTabSheet();
  void ValidateTransactionMgmtTabSheet();

  void LoadControls(const TModbusConnection& Connection);
  bool ConnectionNeedsExplicitClosure(const TModbusConnection& Connection) const;
  void WriteSettings(TModbusConnection& Connection) const;

  int FAcceptedPage = 0;
  int FColumnWidth = 0;  // of the two columns of groups on both pages
};

}  // namespace quillon
