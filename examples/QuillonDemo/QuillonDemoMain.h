// QuillonDemoMain: the demonstration program's main window. It owns one connection, one client
// and one server bound to it; the connection mode decides which of them works. The window
// logs every request, frame and outcome, keeps its settings in QuillonDemo.dat and its item
// map in ServerItems.dat, both beside the program.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QList>
#include <QStringList>
#include <QMainWindow>
#include <QString>
#include <QTreeWidgetItem>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillonDemoPoll.h"
#include "frame_decoding.h"
#include "server_item.h"
#include "quillon/client.h"
#include "quillon/connection.h"
#include "quillon/server.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFile;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTextEdit;
class QTimer;
class QTreeWidget;
class QWidget;

namespace quillon {
class TRadioGroup;
}

namespace quillon::items {
class TIniFile;
}

namespace quillon::demo {

// The item map and the settings file come from the programs' shared library.
using items::TIniFile;
using items::TItemKind;
using items::TServerItem;

// The folder that holds the program's files ("QuillonDemo.dat", "ServerItems.dat",
// "TransactionLog.txt", "Introduction.rtf"), with its trailing separator: the executable's
// folder unless SetProgramFolder named another one (tests run the window in a folder of their
// own). A window computes its file names once, when it first needs them.
QString GetProgramFolder();
void SetProgramFolder(const QString& Folder);

// The number typed in Text (decimal, or hexadecimal after `$` or `0x`); 0 when there is none,
// which validation has already refused.
int64_t NumberIn(const QString& Text);

// The design font (Tahoma) at Points, or a face of the same width class where it is missing.
QFont DesignFont(int Points);

// Report-style lists draw grid lines between their cells.
void ShowGridLines(QTreeWidget* List);
// Widens Column of List to its design width or, when wider, to what its caption and Texts need
// in the list's font.
void FitColumn(QTreeWidget* List, int Column, int DesignWidth, const QStringList& Texts);

// The window caption and the application title.
inline constexpr const char* ApplicationTitle = "Quillon VCL Demo";
// The version line of the log banner and the about box.
inline constexpr const char* VersionLine = "Quillon VCL version 2.59 (2023-11-16)";

// Raised to end a handler silently: the guard around every handler swallows it.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

// A row of the item map: owns its record; the list sorts rows by kind, then address.
class TServerItemRow : public QTreeWidgetItem {
 public:
  explicit TServerItemRow(std::unique_ptr<TServerItem> Item);
  TServerItem* Item() const { return FItem.get(); }
  bool operator<(const QTreeWidgetItem& Other) const override;

 private:
  std::unique_ptr<TServerItem> FItem;
};

class TQuillonDemoMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // Creation steps 1 to 12: build, load settings and item map, introduction, banner, open.
  // An error while loading the settings leaves the constructor.
  explicit TQuillonDemoMainForm(QWidget* Parent = nullptr);
  ~TQuillonDemoMainForm() override;

  // ---- Components ----------------------------------------------------------------------------
  std::unique_ptr<TModbusConnection> ModbusConnection1;
  std::unique_ptr<TModbusClient> ModbusClient1;
  std::unique_ptr<TModbusServer> ModbusServer1;

  // ---- Controls (object names are the member names) --------------------------------------------
  QTabWidget* PageControl1;
  QWidget* IntroductionTabSheet;
  QTextEdit* IntroductionRichEdit;
  QWidget* DiscreteAccessTabSheet;
  QWidget* RegisterAccessTabSheet;
  QWidget* DiagnosticsTabSheet;
  QWidget* ServerMapTabSheet;
  QWidget* PollTabSheet;
  QFrame* Panel1;
  QPlainTextEdit* LogMemo;
  QStatusBar* StatusBar1;
  QLabel* StatusPanels[5];
  QTimer* Timer1;

  QMenuBar* MainMenu1;
  QAction* FileSaveLogAsItem;
  QAction* FileExitItem;
  QAction* LogCopyItem;
  QAction* LogSelectAllItem;
  QAction* ToolsConnectionOptionsItem;
  QAction* ToolsClientOptionsItem;
  QAction* ToolsServerOptionsItem;
  QAction* ToolsDiscardPendingTransactionsItem;
  QAction* ToolsClearTransactionLogItem;
  QAction* ToolsLogTransactionsToFileItem;
  QAction* HelpAboutItem;

  // "Discrete Access"
  QLineEdit* ReadStartBitEdit;
  QLineEdit* ReadBitCountEdit;
  QPushButton* ReadCoilsButton;
  QPushButton* ReadDiscreteInputsButton;
  QLineEdit* WriteStartBitEdit;
  QLineEdit* WriteBitCountEdit;
  QTreeWidget* DiscreteListView;
  QCheckBox* DiscreteBroadcastCheckBox;
  QPushButton* WriteSingleCoilButton;
  QPushButton* WriteMultipleCoilsButton;
  // "Register Access"
  QLineEdit* ReadStartRegEdit;
  QLineEdit* ReadRegCountEdit;
  QPushButton* ReadHoldingRegistersButton;
  QPushButton* ReadInputRegistersButton;
  QLineEdit* WriteStartRegEdit;
  QLineEdit* WriteRegCountEdit;
  QTreeWidget* RegisterListView;
  QCheckBox* RegisterBroadcastCheckBox;
  QPushButton* WriteSingleRegisterButton;
  QPushButton* WriteMultipleRegistersButton;
  QPushButton* ReadWriteMultipleRegistersButton;
  QLineEdit* MaskWriteRegAddrEdit;
  QLineEdit* AndMaskEdit;
  QLineEdit* OrMaskEdit;
  QPushButton* MaskWriteSingleRegisterButton;
  // "Server Diagnostics"
  TRadioGroup* DiagnosticActionRadioGroup;
  QPushButton* DiagnosticsButton;
  QPushButton* ReadExceptionStatusButton;
  QPushButton* ReportServerIDButton;
  // "Poll Table"
  QLineEdit* PollAddressEdit;
  QComboBox* PollFunctionComboBox;
  QLineEdit* PollStartEdit;
  QLineEdit* PollCountEdit;
  QLineEdit* PollIntervalEdit;
  QComboBox* PollFormatComboBox;
  QPushButton* PollStartButton;
  QPushButton* PollStopButton;
  QTreeWidget* PollListView;
  QLabel* PollRepliesLabel;
  QLabel* PollExceptionsLabel;
  QLabel* PollTimeoutsLabel;
  QTimer* PollTimer;
  // "Local Server's Item Map"
  QPushButton* AddButton;
  QPushButton* EditButton;
  QPushButton* RemoveButton;
  QPushButton* RemoveAllButton;
  QTreeWidget* ServerItemsListView;
  QMenu* PopupMenu1;
  QAction* AddCoilItem;
  QAction* AddDiscreteInputItem;
  QAction* AddHoldingRegisterItem;
  QAction* AddInputRegisterItem;

  // ---- Files -----------------------------------------------------------------------------------
  QString GetSettingsFileName();
  QString GetServerItemsFileName();
  QString GetTransactionLogFileName();

  // ---- Settings --------------------------------------------------------------------------------
  // A refused value raises an error naming the file, the section, the key and the value.
  void LoadSettings(TIniFile& IniFile);
  void SaveSettings(TIniFile& IniFile);
  // The window's own state (geometry, page, request fields, ports typed before): read at
  // start-up, written on closing and after the options dialog. Never refused.
  void LoadWindowState(TIniFile& IniFile);
  void SaveWindowState(TIniFile& IniFile);
  const QStringList& RememberedPorts() const { return fRememberedPorts; }
  // Opens FileName as an INI file, runs Method with it; the object goes also when Method fails.
  void WithIniFile(const QString& FileName, void (TQuillonDemoMainForm::*Method)(TIniFile&));

  // ---- Shell -----------------------------------------------------------------------------------
  void OpenConnection();
  // Returns when the connection is open or could be opened; else logs and raises EAbort.
  void EnsureConnected(const QString& DisplayText);
  void UpdateOperatingModeControls();
  void UpdateStatusBar();
  void Timer1Timer();
  QString PanelText(int Index) const;

  // Menu handlers.
  void FileSaveLogAsItemClick();
  void FileExitItemClick();
  void ToolsConnectionOptionsItemClick();
  void ToolsClientOptionsItemClick();
  void ToolsServerOptionsItemClick();
  void ToolsDiscardPendingTransactionsItemClick();
  void ToolsClearTransactionLogItemClick();
  void ToolsLogTransactionsToFileItemClick();
  void HelpAboutItemClick();

  // ---- Log -------------------------------------------------------------------------------------
  void LogMessage(const QString& Text);
  void LogLines(const QString& Text);
  void LogTransactionInit(uint32_t ID, const QString& DisplayText);
  void LogTransactionDone(uint32_t ID, const QString& DisplayText);
  void LogTransactionResult(const TTransactionInfo& Info);
  // The FAIL line of a request that will never complete.
  void LogTransactionAbandoned(uint32_t ID, TAbandonReason Reason);
  static QString AbandonText(TAbandonReason Reason);
  void LogFrameData(const TFrameData& Data, bool Sending);
  void LogDataBytes(const std::vector<uint8_t>& Data);
  void ClearTransactionLog();
  bool GetLogTransactionsToFile() const { return fLogTransactionsToFile; }
  uint32_t GetLogCounter() const { return fLogCounter; }
  static QString HexText(const std::vector<uint8_t>& Data);
  static QString CommandCodeName(uint8_t Code);
  static QString ReplyText(TServerReply Reply);

  // ---- Client console --------------------------------------------------------------------------
  void RebuildCoilList();
  void RebuildRegisterList();
  void ReadCoilsButtonClick();
  void ReadDiscreteInputsButtonClick();
  void WriteSingleCoilButtonClick();
  void WriteMultipleCoilsButtonClick();
  void ReadHoldingRegistersButtonClick();
  void ReadInputRegistersButtonClick();
  void WriteSingleRegisterButtonClick();
  void WriteMultipleRegistersButtonClick();
  void ReadWriteMultipleRegistersButtonClick();
  void MaskWriteSingleRegisterButtonClick();
  void DiagnosticsButtonClick();
  void ReadExceptionStatusButtonClick();
  void ReportServerIDButtonClick();
  // An in-place edit of a register value ended with Text.
  void RegisterListViewEdited(QTreeWidgetItem* Row, const QString& Text);
  void StartRegisterValueEdit(QTreeWidgetItem* Row);

  // Client result events.
  void ModbusClient1CoilsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                              const TBitValues& BitValues);
  void ModbusClient1DiscreteInputsRead(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                       const TBitValues& BitValues);
  void ModbusClient1SingleCoilWrite(const TTransactionInfo& Info, uint16_t BitAddr, bool BitValue);
  void ModbusClient1MultipleCoilsWrite(const TTransactionInfo& Info, uint16_t StartBit, uint16_t BitCount,
                                       const TBitValues& BitValues);
  void ModbusClient1HoldingRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                         const TRegValues& RegValues);
  void ModbusClient1InputRegistersRead(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                       const TRegValues& RegValues);
  void ModbusClient1SingleRegisterWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t RegValue);
  void ModbusClient1MultipleRegistersWrite(const TTransactionInfo& Info, uint16_t StartReg, uint16_t RegCount,
                                           const TRegValues& RegValues);
  void ModbusClient1SingleRegisterMaskWrite(const TTransactionInfo& Info, uint16_t RegAddr, uint16_t AndMask,
                                            uint16_t OrMask);
  void ModbusClient1MultipleRegistersReadWrite(const TTransactionInfo& Info, uint16_t StartRegToRead,
                                               uint16_t RegCountToRead, const TRegValues& RegValuesToRead,
                                               uint16_t StartRegToWrite, uint16_t RegCountToWrite,
                                               const TRegValues& RegValuesToWrite);
  void ModbusClient1Diagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, uint16_t Result);
  void ModbusClient1ExceptionStatusRead(const TTransactionInfo& Info, const TExceptionStatusValues& StatusValues);
  void ModbusClient1ServerIdentificationReport(const TTransactionInfo& Info, int32_t Count,
                                               const TServerIdentificationData& Data);

  // ---- Poll table ----------------------------------------------------------------------------
  // What the running poll reads and what came of it.
  struct TPollState {
    bool Running = false;
    int Function = 2;  // the function list's index: coils, discrete inputs, holding, input
    uint16_t Start = 0;
    uint16_t Count = 0;
    uint32_t PendingID = 0;  // the poll on the line, 0 when none
    uint32_t Replies = 0, Exceptions = 0, Timeouts = 0, Failures = 0;
    std::vector<uint16_t> Values;  // registers, or bits as 0 and 1
  };
  const TPollState& PollState() const { return fPoll; }
  void PollStartButtonClick();
  void StopPolling();
  void PollTimerTick();
  // A cell of the table was edited to Text: writes it to the server.
  void PollValueEdited(int Row, const QString& Text);
  // The UserData of the poll's requests, which tells their replies from the console's.
  void* PollTag() { return &fPoll; }
  // Saves the log pane's text to FileName; raises when it cannot be written.
  void SaveLogTo(const QString& FileName);

  // ---- Item map --------------------------------------------------------------------------------
  void LoadServerItems(const QString& FileName);
  void SaveServerItems(const QString& FileName);
  TServerItem* FindServerItem(uint16_t Addr, TItemKind Kind) const;
  void UpdateServerItemView(QTreeWidgetItem* Row);
  void EditSelectedServerItem();
  void AddServerItem(TItemKind Kind);
  void RemoveButtonClick();
  void RemoveAllButtonClick();
  // The row that holds Item, or none.
  QTreeWidgetItem* RowOfServerItem(const TServerItem* Item) const;
  // Replaces the item editor (tests); by default EditServerItem of ServerItemEditor.
  std::function<bool(TServerItem& Item, bool IsNewItem)> ItemEditor;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  // LoadSettings' work; Reading(Section, Key) is called before each key is read and applied.
  void ApplySettings(TIniFile& Ini, const std::function<void(const char*, const char*)>& Reading);
  // Runs a handler; an error goes to the standard error box, EAbort goes nowhere.
  void Guarded(const std::function<void()>& Handler);
  void CreateControls();
  void CreateMenu();
  // The window's default width: the design's, or wider where the font in use needs it.
  void FitDefaultWidth();
  void CreateDiscreteAccessPage();
  void CreateRegisterAccessPage();
  void CreateDiagnosticsPage();
  void CreateServerMapPage();
  void CreatePollPage();
  void WirePollPage();
  void CreateLogMenu();
  void WireComponents();
  void WireClientConsole();
  void WireItemMap();
  void WriteBanner();
  void LoadIntroduction();
  void ApplyHintTime(int Ms);

  // Log file.
  void AcquireLogFile();
  void ReleaseLogFile();
  void WriteLogFileLine(const QString& Line);

  // Connection events.
  void ModbusConnection1BeforeOpen();
  void ModbusConnection1AfterOpen();
  void ModbusConnection1BeforeClose();
  void ModbusConnection1AfterClose();
  void ModbusConnection1FatalThreadException(const std::exception& E);
  void ModbusConnection1FrameSend(const TFrameData& Data);
  void ModbusConnection1FrameReceive(const TFrameData& Data);
  void ModbusConnection1InspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                             const TFrameData& CommandData);
  void LogConnectError(const std::exception& E);

  // Client console helpers.
  void LogBroadcastNotice();
  void LogBitsProcessed(int Count, bool Coils);
  void LogRegistersProcessed(int Count, bool Holding);
  void LogBitValue(bool Coil, int Addr, bool Value);
  void LogRegisterValue(bool Holding, int Addr, int Value);
  // DONE and result lines; true when the reply was normal.
  bool LogDoneAndResult(const TTransactionInfo& Info, const QString& DisplayText);
  void ValidateDiscreteReadEdits();
  void ValidateDiscreteWriteEdits();
  void ValidateRegisterReadEdits();
  void ValidateRegisterWriteEdits();
  void ValidateMaskWriteEdits();
  uint16_t FirstCoilAddress() const;
  uint16_t FirstRegisterAddress() const;
  TBitValues CoilTicks() const;
  TRegValues RegisterValues() const;

  // Poll table.
  TPollFormat CurrentPollFormat() const;
  // Function: the function list's index of the request that Info answers.
  void PollReplied(const TTransactionInfo& Info, int Function, std::vector<uint16_t> Values);
  void ShowPollValues();
  void UpdatePollCounters();
  void ForgetPendingPoll();

  // Window state.
  QList<QLineEdit*> RequestFields() const;
  void ApplyWindowState();
  void RememberPort(const QString& Port);
  QByteArray fSavedGeometry;
  QString fSavedPage;
  QStringList fRememberedPorts;

  TPollState fPoll;
  bool fEditingPollValue = false;
  bool fLogTransactionsToFile = false;
  uint32_t fLogCounter = 0;
  // Tells queries from replies among the frames the monitor captures, in capture order.
  quillon::items::TFrameDecoder fFrameDecoder;
  std::unique_ptr<QFile> fLogFile;
  bool fDestroying = false;
  bool fEditingRegister = false;
  QString FSettingsFileName;
  QString FServerItemsFileName;
  QString FTransactionLogFileName;
};

}  // namespace quillon::demo
