// The main window's frame: building it, the operating modes, the status bar, opening the
// connection, the connection's events, the settings file and the transaction log.
#include "QuillonDemoMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QSaveFile>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>
#include <QProxyStyle>
#include <QTabBar>
#include <QRegularExpression>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <limits>
#include <system_error>

#include "ini_file.h"
#include "QuillonAboutBox.h"
#include "RtfReader.h"
#include "quillon/editor/ModbusConnectionEditor.h"
#include "quillon/exception_handler.h"
#include "quillon/messages.h"
#include "quillon/qt/application.h"

namespace quillon::demo {

namespace {

// A static inside a function is built on first use, so GetProgramFolder and SetProgramFolder can
// be called at any time, even while other statics are still being initialised. An empty string
// means that no override is set.
QString& ProgramFolderOverride() {
  static QString Folder;
  return Folder;
}

// Adds a slash only when the folder lacks one, so that callers can append a bare file name:
// "/opt/demo" and "/opt/demo/" both give "/opt/demo/". An empty folder would become "/", which is
// why SetProgramFolder tests for empty first.
QString WithSeparator(QString Folder) {
  if (!Folder.endsWith(QLatin1Char('/'))) Folder += QLatin1Char('/');
  return Folder;
}

QString Q(const std::string& S) { return QString::fromStdString(S); }
QString Q(const char* S) { return QString::fromUtf8(S); }

// The time separator of the user's locale, taken from its time format.
QChar TimeSeparator() {
  // Worked out once per run. The scan starts at the first h or H so that text in front of the hour
  // cannot supply the character, then skips letters and spaces: "h:mm AP" gives ':' and "HH.mm"
  // gives '.'. A format without an hour is scanned from its start, and one without any such
  // character falls back to ':'.
  static const QChar Separator = [] {
    const QString Format = QLocale::system().timeFormat(QLocale::ShortFormat);
    const auto Hour = Format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    for (auto I = Hour < 0 ? 0 : Hour; I < Format.size(); ++I)
      if (!Format[I].isLetter() && !Format[I].isSpace()) return Format[I];
    return QChar(':');
  }();
  return Separator;
}

// Stored integers are signed 32-bit: unsigned settings beyond that cannot be stored, and
// negative ones cannot be applied.
[[noreturn]] void RangeError() { throw std::range_error("Range check error"); }

// Guards the way in, from file to component. Without the check a stored -1 would be cast to
// 4294967295 and applied as a huge timeout or retry count; here it throws, and LoadSettings turns
// that into a message naming the key.
uint32_t ToUnsigned(int32_t Value) {
  if (Value < 0) RangeError();
  return static_cast<uint32_t>(Value);
}

// Guards the way out, from component to file. 2147483647 is the largest value that passes;
// 2147483648 would be written as a negative number, which ToUnsigned would refuse at the next
// start.
int32_t ToStored(uint32_t Value) {
  if (Value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) RangeError();
  return static_cast<int32_t>(Value);
}

// An ordinal outside its type is replaced by the key's default.
template <typename E>
E Ordinal(int32_t Value, E Last, E Default) {
  // Any number from 0 to Last is taken as an enumerator, so E must count up from 0 without gaps
  // and Last must really be its highest value. Adding an enumerator after Last means changing the
  // calls in ApplySettings too, or the new value is read back as Default.
  return (Value >= 0 && Value <= static_cast<int32_t>(Last)) ? static_cast<E>(Value) : Default;
}

// Narrower tab padding than the platform style's, so that the tabs of one mode fit one row.
class TCompactTabStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric Metric, const QStyleOption* Option, const QWidget* Widget) const override {
    if (Metric == PM_TabBarTabHSpace) return 10;
    return QProxyStyle::pixelMetric(Metric, Option, Widget);
  }
};

// Paints the grid lines of a report-style list over each cell.
class TGridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The cell is painted first and the lines go on top, so a selection's background does not hide
  // them. Just the right and bottom edges are drawn, since the left and top ones come from the
  // neighbouring cells. Saving and restoring the painter keeps the pen from leaking into the cells
  // painted next.
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::paint(Painter, Option, Index);
    Painter->save();
    Painter->setPen(Option.palette.color(QPalette::Midlight));
    Painter->drawLine(Option.rect.topRight(), Option.rect.bottomRight());
    Painter->drawLine(Option.rect.bottomLeft(), Option.rect.bottomRight());
    Painter->restore();
  }
};

// A status bar panel. It takes the width its text needs in the font in use, never less than
// the design's width and never more than twice it; text wider than that (a long device path)
// ends in an ellipsis instead of a cut glyph, and text() stays whole. A panel without a design
// width takes whatever room the bar leaves it.
class TStatusPanel : public QLabel {
 public:
  // A design width of 0 selects the Ignored policy, under which the layout disregards the size
  // hint and gives the panel whatever is left over. A positive width selects Fixed, so the panel
  // is exactly as wide as sizeHint says.
  TStatusPanel(int DesignWidth, QWidget* Parent) : QLabel(Parent), FDesignWidth(DesignWidth) {
    setSizePolicy(DesignWidth > 0 ? QSizePolicy::Fixed : QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  // The width that shows Text whole.
  int WidthFor(const QString& Text) const { return fontMetrics().horizontalAdvance(Text) + 2 * (Indent() + frameWidth()); }

  QSize sizeHint() const override {
    QSize Size = QLabel::sizeHint();
    // With a design width of 160, a text needing 100 pixels gives 160, one needing 250 gives 250
    // and one needing 400 gives 320, where paintEvent then shortens it.
    if (FDesignWidth > 0) Size.setWidth(std::clamp(WidthFor(text()), FDesignWidth, 2 * FDesignWidth));
    return Size;
  }
  // A sized panel reports its hint as its minimum as well, so that a crowded bar cannot squeeze it
  // below the width its text was given.
  QSize minimumSizeHint() const override { return FDesignWidth > 0 ? sizeHint() : QLabel::minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter P(this);
    drawFrame(&P);
    // The same margins that WidthFor adds are taken off here: the frame through contentsRect and
    // Indent on both sides. The two must stay in step, or a panel that is exactly WidthFor wide
    // would show an ellipsis although its text fits.
    const QRect Area = contentsRect().adjusted(Indent(), 0, -Indent(), 0);
    const QString Shown = fontMetrics().elidedText(text(), Qt::ElideRight, Area.width());
    style()->drawItemText(&P, Area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), Shown,
                          foregroundRole());
  }

 private:
  int Indent() const { return fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2; }  // QLabel's own
  int FDesignWidth;
};

// The window's width and the page control's width as designed. FitDefaultWidth uses their
// difference, so the log pane keeps its designed share when the pages need more room.
constexpr int DesignWidth = 842;
constexpr int DesignPageWidth = 393;

const char* const SGeneral = "General";
const char* const SConnection = "ModbusConnection1";

}  // namespace

QFont DesignFont(int Points) {
  QFont Font;
  // fontconfig would stand in a wide face for Tahoma; a narrow one keeps the design's layout.
  Font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("Arial")});
  Font.setPointSize(Points);
  return Font;
}

// Text that is not a number gives 0, so a caller cannot tell it from a typed "0". Where that
// matters, call TryStrToInt64 directly, as PromptedAddress does.
int64_t NumberIn(const QString& Text) {
  int64_t Value = 0;
  return TryStrToInt64(Text, Value) ? Value : 0;
}

// A view does not take ownership of its delegate, so the list is made the delegate's parent and
// deletes it along with itself.
void ShowGridLines(QTreeWidget* List) { List->setItemDelegate(new TGridDelegate(List)); }

// Widens Column of List to its design width or, when wider, to what its caption and Texts need.
void FitColumn(QTreeWidget* List, int Column, int DesignWidth, const QStringList& Texts) {
  const QFontMetrics Cells(List->font());
  const QFontMetrics Header(List->header()->font());
  // The margin an item view leaves on both sides of a cell's text: the style's focus margin plus
  // one pixel, twice. A style margin of 2 gives 6. Without it a text measured to fit exactly would
  // still be shown with an ellipsis.
  const int CellMargin = 2 * (List->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, List) + 1);
  const int HeaderMargin = 2 * List->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, List->header());
  int Width = std::max(DesignWidth, Header.horizontalAdvance(List->headerItem()->text(Column)) + HeaderMargin);
  for (const QString& Text : Texts) Width = std::max(Width, Cells.horizontalAdvance(Text) + CellMargin);
  List->setColumnWidth(Column, Width);
}

// The override wins over the folder of the executable, and both forms end in a slash. The default
// file names are built from this once and then kept, so an override has to be set before the form
// is constructed.
QString GetProgramFolder() {
  if (!ProgramFolderOverride().isEmpty()) return ProgramFolderOverride();
  return WithSeparator(QCoreApplication::applicationDirPath());
}

void SetProgramFolder(const QString& Folder) {
  // An empty folder removes the override instead of becoming "/", so GetProgramFolder goes back to
  // the executable's folder.
  ProgramFolderOverride() = Folder.isEmpty() ? QString() : WithSeparator(Folder);
}

// ---- Creation and destruction ----------------------------------------------------------------

TQuillonDemoMainForm::TQuillonDemoMainForm(QWidget* Parent) : QMainWindow(Parent) {
  try {
    // 1. The window, its controls and components.
    ModbusConnection1 = std::make_unique<TModbusConnection>(nullptr);
    // The components get no owner because the unique_ptr members own them. The connection has to
    // exist first, since the client and the server are attached to it, and the destructor releases
    // them in the reverse order.
    ModbusConnection1->SetName("ModbusConnection1");
    ModbusClient1 = std::make_unique<TModbusClient>(nullptr);
    ModbusClient1->SetName("ModbusClient1");
    ModbusClient1->SetConnection(ModbusConnection1.get());
    // So that every request logged with INIT gets its DONE or FAIL line.
    ModbusClient1->SetReportAbandonedTransactions(true);
    ModbusServer1 = std::make_unique<TModbusServer>(nullptr);
    ModbusServer1->SetName("ModbusServer1");
    ModbusServer1->SetConnection(ModbusConnection1.get());
    // The controls come before the events are wired, because the handlers write to the log pane
    // and the status panels. Both come before the settings, so that whatever applying a setting
    // triggers finds a complete window.
    CreateControls();
    WireComponents();
    // 2. Hints stay for 20 seconds.
    ApplyHintTime(20000);
    // 3. Settings.
    WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::LoadSettings);
    // The poll page was built before the settings were read, so its address field is filled again
    // with the address just loaded.
    PollAddressEdit->setText(QString::number(ModbusClient1->GetServerAddress()));
    WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::LoadWindowState);
    // 4. Item map.
    LoadServerItems(GetServerItemsFileName());
    // 5. Introduction.
    LoadIntroduction();
    // 6. to 8.
    setWindowTitle(TQuillonApplication::Title());
    ToolsLogTransactionsToFileItem->setChecked(fLogTransactionsToFile);
    // The title and the check mark depend on nothing but the loaded settings, and the start page
    // is chosen before OpenConnection hides the tabs that do not belong to the current mode.
    PageControl1->setCurrentWidget(IntroductionTabSheet);
    // 9. and 10. The register list shows addresses left and values right from the start
    // (columns fixed when the list was built); both lists get their design rows.
    RebuildCoilList();
    RebuildRegisterList();
    // 11. and 12.
    WriteBanner();
    // A port that cannot be opened is logged and does not stop the window from coming up. This
    // call also sets the first four status texts, and those panels take their width from their
    // text, so FitDefaultWidth has to follow it. ApplyWindowState comes last, as FitDefaultWidth
    // would replace any size set before it.
    OpenConnection();
    FitDefaultWidth();
    ApplyWindowState();
  } catch (...) {
    // When a constructor throws, the class's own destructor does not run, but its members are
    // still destroyed. Setting the flag here makes the close and abandon events raised during that
    // return early, as they do in a normal shutdown.
    fDestroying = true;
    throw;
  }
}

TQuillonDemoMainForm::~TQuillonDemoMainForm() {
  // Set before anything is released: resetting the components can raise close and abandon events,
  // and their handlers test this flag before they touch the log or the status bar.
  fDestroying = true;
  // Timer1's handler dereferences ModbusConnection1, so no tick may be served once the components
  // are gone.
  Timer1->stop();
  PollTimer->stop();
  // Components first, while the controls their events touch still exist.
  ModbusServer1.reset();
  ModbusClient1.reset();
  ModbusConnection1.reset();
  if (fLogFile) fLogFile->close();
}

// The wrapper for handlers called from Qt signals, because an exception must not travel through
// Qt's event dispatch. EAbort means that the user has already been told, as after EnsureConnected,
// and ends the action silently; everything else goes to the application's exception handler. New
// menu items and timers should go through it as well.
void TQuillonDemoMainForm::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const EAbort&) {
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
}

void TQuillonDemoMainForm::ApplyHintTime(int Ms) {
  // Sets the duration on the widgets that exist now and already have a tooltip, so it has to run
  // after CreateControls. A tooltip added later keeps Qt's own duration.
  for (QWidget* W : findChildren<QWidget*>())
    if (!W->toolTip().isEmpty()) W->setToolTipDuration(Ms);
}

// Builds the widget tree without reading any setting. The tab sheets are made and added first and
// then filled by their Create...Page methods, so the tab order is fixed here, whatever order the
// pages are filled in.
void TQuillonDemoMainForm::CreateControls() {
  setObjectName(QStringLiteral("QuillonDemoMainForm"));
  setFont(DesignFont(8));
  resize(DesignWidth, 587);
  setMinimumSize(504, 574);

  auto* Central = new QWidget(this);
  auto* Layout = new QHBoxLayout(Central);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  setCentralWidget(Central);

  PageControl1 = new QTabWidget(Central);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  // Qt's tabs cannot wrap onto a second row; the tabs of one mode fit in one.
  auto* TabStyle = new TCompactTabStyle;
  TabStyle->setParent(this);  // outlives the tab bar, which is destroyed with the central widget
  PageControl1->tabBar()->setStyle(TabStyle);
  PageControl1->tabBar()->setExpanding(false);
  PageControl1->tabBar()->setElideMode(Qt::ElideNone);
  Layout->addWidget(PageControl1);

  IntroductionTabSheet = new QWidget;
  IntroductionTabSheet->setObjectName(QStringLiteral("IntroductionTabSheet"));
  auto* IntroLayout = new QVBoxLayout(IntroductionTabSheet);
  IntroLayout->setContentsMargins(4, 4, 4, 4);
  IntroductionRichEdit = new QTextEdit(IntroductionTabSheet);
  IntroductionRichEdit->setObjectName(QStringLiteral("IntroductionRichEdit"));
  IntroductionRichEdit->setReadOnly(true);
  IntroductionRichEdit->setFont(QFont(QStringLiteral("Lucida Sans Unicode"), 9));
  IntroductionRichEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette IntroPalette = IntroductionRichEdit->palette();
  // Background and text colours are both taken from the tooltip palette. Setting just one could
  // leave light text on a light ground under a dark theme.
  IntroPalette.setColor(QPalette::Base, QApplication::palette().color(QPalette::ToolTipBase));
  IntroPalette.setColor(QPalette::Text, QApplication::palette().color(QPalette::ToolTipText));
  IntroductionRichEdit->setPalette(IntroPalette);
  IntroLayout->addWidget(IntroductionRichEdit);
  PageControl1->addTab(IntroductionTabSheet, QStringLiteral("Introduction"));

  DiscreteAccessTabSheet = new QWidget;
  DiscreteAccessTabSheet->setObjectName(QStringLiteral("DiscreteAccessTabSheet"));
  PageControl1->addTab(DiscreteAccessTabSheet, QStringLiteral("Discrete Access"));
  RegisterAccessTabSheet = new QWidget;
  RegisterAccessTabSheet->setObjectName(QStringLiteral("RegisterAccessTabSheet"));
  PageControl1->addTab(RegisterAccessTabSheet, QStringLiteral("Register Access"));
  DiagnosticsTabSheet = new QWidget;
  DiagnosticsTabSheet->setObjectName(QStringLiteral("DiagnosticsTabSheet"));
  PageControl1->addTab(DiagnosticsTabSheet, QStringLiteral("Server Diagnostics"));
  PollTabSheet = new QWidget;
  PollTabSheet->setObjectName(QStringLiteral("PollTabSheet"));
  PageControl1->addTab(PollTabSheet, QStringLiteral("Poll Table"));
  ServerMapTabSheet = new QWidget;
  ServerMapTabSheet->setObjectName(QStringLiteral("ServerMapTabSheet"));
  PageControl1->addTab(ServerMapTabSheet, QStringLiteral("Local Server's Item Map"));
  CreateDiscreteAccessPage();
  CreateRegisterAccessPage();
  CreateDiagnosticsPage();
  CreatePollPage();
  CreateServerMapPage();
  // The design's width, or what the widest page needs in the font in use (a long group caption).
  PageControl1->setFixedWidth(std::max(DesignPageWidth, PageControl1->minimumSizeHint().width()));

  Panel1 = new QFrame(Central);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::NoFrame);
  Panel1->setFixedWidth(2);
  Layout->addWidget(Panel1);

  LogMemo = new QPlainTextEdit(Central);
  LogMemo->setObjectName(QStringLiteral("LogMemo"));
  LogMemo->setReadOnly(true);
  // Long lines (an error's text, a frame) wrap at the pane's edge, so that none is cut.
  LogMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  LogMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Zero means no limit: the pane keeps all lines until the log is cleared, so a saved log is
  // complete.
  LogMemo->setMaximumBlockCount(0);
  QFont LogFont(QStringLiteral("Lucida Console"), 8);
  LogFont.setStyleHint(QFont::TypeWriter);
  LogMemo->setFont(LogFont);
  // The log pane has the only stretch factor in the row, and its two neighbours have fixed widths,
  // so all width gained by enlarging the window goes to the log.
  Layout->addWidget(LogMemo, 1);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(true);
  setStatusBar(StatusBar1);
  // The last panel is the rest of the bar, however long its text: its text's width must not
  // push it past the window's edge.
  const int Widths[5] = {160, 170, 180, 140, 0};
  for (int I = 0; I < 5; ++I) {
    StatusPanels[I] = new TStatusPanel(Widths[I], StatusBar1);
    StatusPanels[I]->setObjectName(QStringLiteral("StatusPanel%1").arg(I));
    StatusPanels[I]->setFrameShape(QFrame::Panel);
    StatusPanels[I]->setFrameShadow(QFrame::Sunken);
    StatusBar1->addWidget(StatusPanels[I], I < 4 ? 0 : 1);
  }

  CreateMenu();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(200);
  connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
  // The first tick needs a running event loop, so starting the timer here, halfway through the
  // constructor, does not call Timer1Timer on an unfinished window.
  Timer1->start();
}

void TQuillonDemoMainForm::FitDefaultWidth() {
  // The design's width, plus what the page control grew by (its width is fixed).
  int Width = DesignWidth + PageControl1->minimumWidth() - DesignPageWidth;
  // Enough for every status panel, the activity panel with its longest text included.
  auto* Activity = static_cast<TStatusPanel*>(StatusPanels[4]);
  int ActivityWidth = 0;
  // These are the texts Timer1Timer shows, with 1024 as a sample count. A text changed or added
  // there has to be changed here too, or the default width may cut it.
  for (const QString& Text : {QStringLiteral("Waiting for user to initiate Modbus transactions..."),
                              QStringLiteral("Modbus Transactions Pending: 1024"), QStringLiteral("Servicing Modbus requests..."),
                              QStringLiteral("Monitoring network traffic...")})
    ActivityWidth = std::max(ActivityWidth, Activity->WidthFor(Text));
  // Lays the window out at that width and widens it by what the activity panel still lacks
  // (spacing and the size grip are the bar's own business). The grip is laid out only once
  // it is shown, which the bar does when the window first shows.
  QSizeGrip* Grip = StatusBar1->findChild<QSizeGrip*>();
  // A hidden widget takes no room in a layout. Measured without the grip, the activity panel would
  // come out too wide and lose that room once the window is shown. The grip is hidden again
  // afterwards, so the bar's own handling of it is undisturbed.
  const bool ShowGripForLayout = Grip && Grip->isHidden();
  if (ShowGripForLayout) Grip->setVisible(true);
  resize(Width, height());
  // Forces both layouts to run now. Normally they wait for the event loop, and Activity->width()
  // below would still be the old width.
  layout()->activate();
  StatusBar1->layout()->activate();
  if (ShowGripForLayout) Grip->setVisible(false);
  // The other panels are fixed, so each added pixel reaches the activity panel. If it needs 330
  // and was given 300, the window grows by 30; if it has enough, the width stays as it is.
  if (const int Lacking = ActivityWidth - Activity->width(); Lacking > 0) resize(Width + Lacking, height());
}

void TQuillonDemoMainForm::CreateMenu() {
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  setMenuBar(MainMenu1);
  // Creates a menu item whose handler runs inside Guarded. The handler is a member function
  // without arguments, so the checked flag that triggered carries is dropped; the log-to-file item
  // is wired separately further down for that reason.
  const auto Item = [this](QMenu* Menu, const char* Name, const QString& Caption, void (TQuillonDemoMainForm::*Handler)()) {
    QAction* Action = Menu->addAction(Caption);
    Action->setObjectName(QString::fromLatin1(Name));
    connect(Action, &QAction::triggered, this, [this, Handler] { Guarded([this, Handler] { (this->*Handler)(); }); });
    return Action;
  };
  QMenu* File = MainMenu1->addMenu(QStringLiteral("&File"));
  File->setObjectName(QStringLiteral("FileMenu"));
  FileSaveLogAsItem = Item(File, "FileSaveLogAsItem", QStringLiteral("&Save Log As..."), &TQuillonDemoMainForm::FileSaveLogAsItemClick);
  FileSaveLogAsItem->setShortcut(QKeySequence::SaveAs);
  // Not every platform theme binds a key to the standard Save As action. Where the sequence comes
  // out empty, a fixed one takes its place.
  if (FileSaveLogAsItem->shortcut().isEmpty()) FileSaveLogAsItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
  File->addSeparator();
  FileExitItem = Item(File, "FileExitItem", QStringLiteral("E&xit"), &TQuillonDemoMainForm::FileExitItemClick);
  FileExitItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  QMenu* Tools = MainMenu1->addMenu(QStringLiteral("&Tools"));
  Tools->setObjectName(QStringLiteral("ToolsMenu"));
  ToolsConnectionOptionsItem = Item(Tools, "ToolsConnectionOptionsItem", QStringLiteral("Modbus &Connection Options..."),
                                    &TQuillonDemoMainForm::ToolsConnectionOptionsItemClick);
  ToolsConnectionOptionsItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
  ToolsClientOptionsItem = Item(Tools, "ToolsClientOptionsItem", QStringLiteral("Modbus C&lient Options..."),
                                &TQuillonDemoMainForm::ToolsClientOptionsItemClick);
  ToolsClientOptionsItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
  ToolsServerOptionsItem = Item(Tools, "ToolsServerOptionsItem", QStringLiteral("Modbus &Server Options..."),
                                &TQuillonDemoMainForm::ToolsServerOptionsItemClick);
  // The same keys as the client options. They do not clash, because UpdateOperatingModeControls
  // shows at most one of the two items and Qt does not serve the shortcut of a hidden action.
  ToolsServerOptionsItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+K")));
  Tools->addSeparator();
  ToolsDiscardPendingTransactionsItem =
      Item(Tools, "ToolsDiscardPendingTransactionsItem", QStringLiteral("&Discard Pending Transactions"),
           &TQuillonDemoMainForm::ToolsDiscardPendingTransactionsItemClick);
  ToolsDiscardPendingTransactionsItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+D")));
  ToolsClearTransactionLogItem = Item(Tools, "ToolsClearTransactionLogItem", QStringLiteral("Clear &Transaction Log"),
                                      &TQuillonDemoMainForm::ToolsClearTransactionLogItemClick);
  ToolsClearTransactionLogItem->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
  ToolsLogTransactionsToFileItem = Item(Tools, "ToolsLogTransactionsToFileItem",
                                        QStringLiteral("Log Transactions To &File"),
                                        &TQuillonDemoMainForm::ToolsLogTransactionsToFileItemClick);
  ToolsLogTransactionsToFileItem->setCheckable(true);
  // The handler sets the check mark itself, from the setting.
  disconnect(ToolsLogTransactionsToFileItem, &QAction::triggered, this, nullptr);
  connect(ToolsLogTransactionsToFileItem, &QAction::triggered, this, [this] {
    // A checkable action has already flipped its own mark when triggered arrives. This puts it
    // back to the setting still in force; the click handler then changes the setting and moves the
    // mark to match.
    ToolsLogTransactionsToFileItem->setChecked(fLogTransactionsToFile);
    Guarded([this] { ToolsLogTransactionsToFileItemClick(); });
  });
  QMenu* Help = MainMenu1->addMenu(QStringLiteral("&Help"));
  Help->setObjectName(QStringLiteral("HelpMenu"));
  HelpAboutItem = Item(Help, "HelpAboutItem", QStringLiteral("&About Quillon..."), &TQuillonDemoMainForm::HelpAboutItemClick);
  HelpAboutItem->setShortcut(QKeySequence::HelpContents);
  CreateLogMenu();
}

// The log pane's own menu: copy what is selected (every line when nothing is), select all.
void TQuillonDemoMainForm::CreateLogMenu() {
  LogCopyItem = new QAction(QStringLiteral("&Copy"), LogMemo);
  LogCopyItem->setObjectName(QStringLiteral("LogCopyItem"));
  LogCopyItem->setShortcut(QKeySequence::Copy);
  // Limits the key to the moments when the log pane itself has the focus, so that copying in the
  // edit fields of the other pages still works. The Select All item is limited in the same way.
  LogCopyItem->setShortcutContext(Qt::WidgetShortcut);
  connect(LogCopyItem, &QAction::triggered, this, [this] {
    const QString Selected = LogMemo->textCursor().selectedText();
    // The cursor's text separates paragraphs with U+2029.
    QString Text = Selected.isEmpty() ? LogMemo->toPlainText() : QString(Selected).replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    QGuiApplication::clipboard()->setText(Text);
  });
  LogSelectAllItem = new QAction(QStringLiteral("Select &All"), LogMemo);
  LogSelectAllItem->setObjectName(QStringLiteral("LogSelectAllItem"));
  LogSelectAllItem->setShortcut(QKeySequence::SelectAll);
  LogSelectAllItem->setShortcutContext(Qt::WidgetShortcut);
  connect(LogSelectAllItem, &QAction::triggered, LogMemo, &QPlainTextEdit::selectAll);
  LogMemo->addAction(LogCopyItem);
  LogMemo->addAction(LogSelectAllItem);
  // The pane shows the actions added to it as its context menu, in place of the standard one of a
  // text edit, so the order of the addAction calls is the order in the menu.
  LogMemo->setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Connects the components' events to methods of this form. The lambdas capture this, so the
// components must not outlive the form's controls; the destructor resets them before Qt deletes
// the child widgets.
void TQuillonDemoMainForm::WireComponents() {
  TModbusConnection& C = *ModbusConnection1;
  C.OnBeforeOpen = [this](TObject&) { ModbusConnection1BeforeOpen(); };
  C.OnAfterOpen = [this](TObject&) { ModbusConnection1AfterOpen(); };
  C.OnBeforeClose = [this](TObject&) { ModbusConnection1BeforeClose(); };
  C.OnAfterClose = [this](TObject&) { ModbusConnection1AfterClose(); };
  C.OnFatalThreadException = [this](TObject&, const std::exception& E) { ModbusConnection1FatalThreadException(E); };
  C.OnFrameSend = [this](TObject&, const TFrameData& Data) { ModbusConnection1FrameSend(Data); };
  C.OnFrameReceive = [this](TObject&, const TFrameData& Data) { ModbusConnection1FrameReceive(Data); };
  C.OnInspectCapturedFrame = [this](TObject&, uint8_t ServerAddress, uint8_t CommandCode, const TFrameData& Data) {
    ModbusConnection1InspectCapturedFrame(ServerAddress, CommandCode, Data);
  };
  ModbusClient1->OnTransactionAbandoned = [this](TObject&, const TTransactionInfo& Info, uint8_t, TAbandonReason Reason) {
    LogTransactionAbandoned(Info.ID, Reason);
  };
  WireClientConsole();
  WirePollPage();
  WireItemMap();
}

void TQuillonDemoMainForm::LoadIntroduction() {
  IntroductionRichEdit->clear();
  // A missing or unreadable introduction is not fatal: the error's text is shown on the page in
  // its place, and the constructor carries on.
  try {
    LoadRtfFile(*IntroductionRichEdit->document(), GetProgramFolder() + QStringLiteral("Introduction.rtf"));
  } catch (const std::exception& E) {
    IntroductionRichEdit->setPlainText(Q(E.what()));
  }
  IntroductionRichEdit->moveCursor(QTextCursor::Start);
}

void TQuillonDemoMainForm::WriteBanner() {
  // Needs the settings to be loaded, since the first line depends on fLogTransactionsToFile. With
  // that setting on, the whole banner also goes to the log file. An empty message still produces a
  // line holding just the time.
  LogMessage(fLogTransactionsToFile ? QStringLiteral("Transactions are now being logged to both screen and file.")
                                    : QStringLiteral("Transactions are now being logged to screen only."));
  LogMessage(QString());
  LogMessage(QStringLiteral("This is a demonstration of the Quillon visual component library for C++20 "
                            "programs built with GCC or Clang, CMake and Qt 6."));
  LogMessage(Q(VersionLine));
  LogMessage(QString());
  LogMessage(QStringLiteral("To specify the operating mode of this demo:"));
  LogMessage(QStringLiteral("(1) Select \"Tools -> Modbus Connection Options...\" from the main menu."));
  LogMessage(QStringLiteral("(2) A dialog window will appear."));
  LogMessage(QStringLiteral("(3) Switch to \"Modbus Transaction Management\" tab."));
  LogMessage(QStringLiteral("(4) Locate \"Connection Mode\" group box."));
  LogMessage(QStringLiteral("(5) Select \"Client\" radio button to operate in client mode."));
  LogMessage(QStringLiteral("(6) Select \"Server\" radio button to operate in server mode."));
  LogMessage(QStringLiteral("(7) Select \"Monitor\" radio button to monitor network traffic."));
  LogMessage(QStringLiteral("(8) Click OK to close the dialog window and apply the changes."));
  LogMessage(QString());
}

// ---- Files -------------------------------------------------------------------------------------

QString TQuillonDemoMainForm::GetSettingsFileName() {
  // Built on first use and then kept, so later calls return the same path even if the program
  // folder changes. A name already in the field is left alone. The other two file names work in
  // the same way.
  if (FSettingsFileName.isEmpty()) FSettingsFileName = GetProgramFolder() + QStringLiteral("QuillonDemo.dat");
  return FSettingsFileName;
}

QString TQuillonDemoMainForm::GetServerItemsFileName() {
  if (FServerItemsFileName.isEmpty()) FServerItemsFileName = GetProgramFolder() + QStringLiteral("ServerItems.dat");
  return FServerItemsFileName;
}

QString TQuillonDemoMainForm::GetTransactionLogFileName() {
  if (FTransactionLogFileName.isEmpty())
    FTransactionLogFileName = GetProgramFolder() + QStringLiteral("TransactionLog.txt");
  return FTransactionLogFileName;
}

// ---- Settings ----------------------------------------------------------------------------------

void TQuillonDemoMainForm::WithIniFile(const QString& FileName, void (TQuillonDemoMainForm::*Method)(TIniFile&)) {
  // The object lives for this one call. Loading and saving share this path; a method that throws
  // leaves before EndUpdate, and the exception goes on to the caller.
  const auto IniFile = std::make_unique<TIniFile>(FileName.toStdString());
  // One write for the whole save, and none when it fails half-way.
  IniFile->BeginUpdate();
  (this->*Method)(*IniFile);
  IniFile->EndUpdate();
}

void TQuillonDemoMainForm::LoadSettings(TIniFile& Ini) {
  // Every value is applied right after it is read, so a refusal belongs to the key read last.
  const char* Section = SGeneral;
  // Section and Key live outside the try block, so they still name the last key announced when the
  // catch block runs.
  const char* Key = "";
  try {
    ApplySettings(Ini, [&](const char* NextSection, const char* NextKey) {
      Section = NextSection;
      Key = NextKey;
    });
  } catch (const std::exception& E) {
    // Read again as plain text, because the typed value may be just what was refused. For
    // MaxRetries=-5 the message shows "-5" as it stands in the file, followed by the reason.
    const QString Value = Q(Ini.ReadString(Section, Key, ""));
    throw std::runtime_error(QStringLiteral("The setting %1=%2 in section [%3] of \"%4\" was refused: %5")
                                 .arg(QString::fromLatin1(Key), Value, QString::fromLatin1(Section),
                                      Q(Ini.GetFileName()), Q(E.what()))
                                 .toStdString());
  }
}

// Reading is called with section and key before each value is fetched. The Int and Bool helpers do
// so themselves; a value read directly from Ini needs its own call first, as Port and the two
// addresses have, or an error would be blamed on the key before it.
void TQuillonDemoMainForm::ApplySettings(TIniFile& Ini, const std::function<void(const char*, const char*)>& Reading) {
  TModbusConnection& C = *ModbusConnection1;
  const auto Int = [&](const char* Key, int32_t Default) {
    Reading(SConnection, Key);
    return Ini.ReadInteger(SConnection, Key, Default);
  };
  const auto Bool = [&](const char* Key, bool Default) {
    Reading(SConnection, Key);
    return Ini.ReadBool(SConnection, Key, Default);
  };

  fLogTransactionsToFile = Ini.ReadBool(SGeneral, "LogTransactionsToFile", false);
  // An unknown ordinal quietly becomes the default, while a negative count or time is refused with
  // an exception. So a BaudRate number above brCustom gives br19200, and the custom rate is then
  // not read at all.
  C.SetBaudRate(Ordinal(Int("BaudRate", br19200), brCustom, br19200));
  if (C.GetBaudRate() == brCustom) C.SetCustomBaudRate(ToUnsigned(Int("CustomBaudRate", 19200)));
  C.SetConnectionMode(Ordinal(Int("ConnectionMode", cmClient), cmMonitor, cmClient));
  C.SetDataBits(Ordinal(Int("DataBits", db8), db8, db8));
  C.SetDTREnabled(Bool("DTREnabled", true));
  // On for new settings (the monitor cannot tell a query from a prompt reply without it); a file
  // of an earlier version, written before the key existed, keeps the framing it had.
  C.SetEarlyFrameCompletion(Bool("EarlyFrameCompletion", !Ini.ValueExists(SConnection, "Port")));
  C.SetEchoQueryBeforeReply(Bool("EchoQueryBeforeReply", false));
  C.SetFlowControl(Ordinal(Int("FlowControl", fcNone), fcDtrDsr, fcNone));
  C.SetMaxRetries(ToUnsigned(Int("MaxRetries", 1)));
  C.SetMinimumSilentInterval(ToUnsigned(Int("MinimumSilentInterval", 50)));
  C.SetParity(Ordinal(Int("Parity", psEven), psEven, psEven));
  Reading(SConnection, "Port");
  C.SetPortProperty(Ini.ReadString(SConnection, "Port", "COM1"));
  C.SetReceiveTimeout(ToUnsigned(Int("ReceiveTimeout", 1000)));
  C.SetRefetchDelay(ToUnsigned(Int("RefetchDelay", 0)));
  C.SetRTSEnabled(Bool("RTSEnabled", true));
  C.SetRTSHoldDelay(ToUnsigned(Int("RTSHoldDelay", 0)));
  C.SetSendTimeout(ToUnsigned(Int("SendTimeout", 1000)));
  C.SetSilentInterval(ToUnsigned(Int("SilentInterval", 4)));
  C.SetStopBits(Ordinal(Int("StopBits", sb1), sb2, sb1));
  C.SetThreadPriority(Ordinal(Int("ThreadPriority", tpNormal), tpTimeCritical, tpNormal));
  C.SetTransmissionMode(Ordinal(Int("TransmissionMode", tmRTU), tmASCII, tmRTU));
  C.SetTurnaroundDelay(ToUnsigned(Int("TurnaroundDelay", 100)));

  // Makes sure that the cast cannot wrap: without it 257 would become address 1. The range is that
  // of a byte, wider than the 1 to 247 accepted by the options prompts.
  const auto Byte = [](int32_t Value) {
    if (Value < 0 || Value > 255) RangeError();
    return static_cast<uint8_t>(Value);
  };
  Reading("ModbusClient1", "ServerAddress");
  ModbusClient1->SetServerAddress(Byte(Ini.ReadInteger("ModbusClient1", "ServerAddress", 1)));
  Reading("ModbusServer1", "Address");
  ModbusServer1->SetAddress(Byte(Ini.ReadInteger("ModbusServer1", "Address", 1)));
}

// The counterpart of ApplySettings: a key added to one has to be added to the other under the same
// name. Enumerations are stored as their numbers, so changing the order of their members would
// change the meaning of files already written.
void TQuillonDemoMainForm::SaveSettings(TIniFile& Ini) {
  const TModbusConnection& C = *ModbusConnection1;
  const auto Int = [&](const char* Key, int32_t Value) { Ini.WriteInteger(SConnection, Key, Value); };
  const auto Bool = [&](const char* Key, bool Value) { Ini.WriteBool(SConnection, Key, Value); };

  Ini.WriteBool(SGeneral, "LogTransactionsToFile", fLogTransactionsToFile);
  Int("BaudRate", C.GetBaudRate());
  // Written under the same condition as it is read. With a standard rate the key is not touched
  // here, and ApplySettings does not look at it.
  if (C.GetBaudRate() == brCustom) Int("CustomBaudRate", ToStored(C.GetCustomBaudRate()));
  Int("ConnectionMode", C.GetConnectionMode());
  Int("DataBits", C.GetDataBits());
  Bool("DTREnabled", C.GetDTREnabled());
  Bool("EarlyFrameCompletion", C.GetEarlyFrameCompletion());
  Bool("EchoQueryBeforeReply", C.GetEchoQueryBeforeReply());
  Int("FlowControl", C.GetFlowControl());
  Int("MaxRetries", ToStored(C.GetMaxRetries()));
  Int("MinimumSilentInterval", ToStored(C.GetMinimumSilentInterval()));
  Int("Parity", C.GetParity());
  // The presence of this key also tells ApplySettings that the file has been saved before, which
  // decides the default of EarlyFrameCompletion. It therefore has to be written on every save.
  Ini.WriteString(SConnection, "Port", C.GetPort());
  Int("ReceiveTimeout", ToStored(C.GetReceiveTimeout()));
  Int("RefetchDelay", ToStored(C.GetRefetchDelay()));
  Bool("RTSEnabled", C.GetRTSEnabled());
  Int("RTSHoldDelay", ToStored(C.GetRTSHoldDelay()));
  Int("SendTimeout", ToStored(C.GetSendTimeout()));
  Int("SilentInterval", ToStored(C.GetSilentInterval()));
  Int("StopBits", C.GetStopBits());
  Int("ThreadPriority", C.GetThreadPriority());
  Int("TransmissionMode", C.GetTransmissionMode());
  Int("TurnaroundDelay", ToStored(C.GetTurnaroundDelay()));
  Ini.WriteInteger("ModbusClient1", "ServerAddress", ModbusClient1->GetServerAddress());
  Ini.WriteInteger("ModbusServer1", "Address", ModbusServer1->GetAddress());
}

// ---- Shell -------------------------------------------------------------------------------------

void TQuillonDemoMainForm::LogConnectError(const std::exception& E) {
  LogMessage(QStringLiteral("Error while connecting to \"%1\".").arg(Q(ModbusConnection1->GetPort())));
  // The error's text may hold several lines, so it goes through LogLines, which gives each its own
  // time stamp.
  LogLines(Q(E.what()));
}

void TQuillonDemoMainForm::OpenConnection() {
  // A standard exception ends here as log lines, so callers learn the outcome from GetActive and
  // not from a catch. The menus, tabs and status bar are brought up to date after success and
  // failure alike.
  try {
    ModbusConnection1->Open();
  } catch (const std::exception& E) {
    LogConnectError(E);
  }
  UpdateOperatingModeControls();
  UpdateStatusBar();
}

void TQuillonDemoMainForm::EnsureConnected(const QString& DisplayText) {
  // On return the connection is active. Otherwise one attempt to open it is made, and if that
  // fails EAbort ends the caller's action. Guarded swallows it, so the user sees the reason in the
  // log and no message box.
  if (ModbusConnection1->GetActive()) return;
  OpenConnection();
  if (!ModbusConnection1->GetActive()) {
    LogMessage(QStringLiteral("Modbus transaction \"%1\" could not be initiated.").arg(DisplayText));
    throw EAbort();
  }
}

void TQuillonDemoMainForm::UpdateOperatingModeControls() {
  // In client mode the four request pages and the client's menu items are visible, in server mode
  // the item map and the server options, in monitor mode none of these. The Introduction tab
  // always stays, so there is a page left to show.
  const TConnectionMode Mode = ModbusConnection1->GetConnectionMode();
  ToolsClientOptionsItem->setVisible(Mode == cmClient);
  ToolsServerOptionsItem->setVisible(Mode == cmServer);
  ToolsDiscardPendingTransactionsItem->setVisible(Mode == cmClient);
  // Polling sends requests as a client and its page is about to be hidden, so it must not go on in
  // another mode.
  if (Mode != cmClient) StopPolling();
  for (QWidget* Page : {DiscreteAccessTabSheet, RegisterAccessTabSheet, DiagnosticsTabSheet, PollTabSheet})
    PageControl1->setTabVisible(PageControl1->indexOf(Page), Mode == cmClient);
  PageControl1->setTabVisible(PageControl1->indexOf(ServerMapTabSheet), Mode == cmServer);
}

void TQuillonDemoMainForm::UpdateStatusBar() {
  const TConnectionMode Mode = ModbusConnection1->GetConnectionMode();
  // Indexed by the enumerator's value, so the names must stand in the order of TConnectionMode,
  // and a new mode needs an entry here.
  static const char* const ModeNames[] = {"CLIENT", "SERVER", "MONITOR"};
  StatusPanels[0]->setText(QStringLiteral("Operating Mode: %1").arg(Q(ModeNames[Mode])));
  switch (Mode) {
    case cmClient:
      StatusPanels[1]->setText(QStringLiteral("Remote Modbus Address: %1").arg(ModbusClient1->GetServerAddress()));
      break;
    case cmServer:
      StatusPanels[1]->setText(QStringLiteral("Local Modbus Address: %1").arg(ModbusServer1->GetAddress()));
      break;
    case cmMonitor:
      StatusPanels[1]->setText(QStringLiteral("No address required"));
      break;
  }
  StatusPanels[2]->setText(
      QStringLiteral("Effective Silent Interval: %1 ms").arg(ModbusConnection1->GetRealSilentInterval()));
  StatusPanels[3]->setText(ModbusConnection1->GetActive()
                               ? QStringLiteral("Connected to \"%1\"").arg(Q(ModbusConnection1->GetPort()))
                               : QStringLiteral("Not connected"));
  StatusPanels[3]->setToolTip(StatusPanels[3]->text());  // a long device path does not fit the panel
}

void TQuillonDemoMainForm::Timer1Timer() {
  // Stays empty while there is no connection, which clears the panel. The panel is refreshed on
  // each tick, so the text follows the pending count and the mode without any event having to
  // report a change.
  QString Text;
  if (ModbusConnection1->GetActive()) {
    switch (ModbusConnection1->GetConnectionMode()) {
      case cmClient: {
        const int32_t N = ModbusConnection1->CountPendingTransactions(nullptr);
        Text = N <= 0 ? QStringLiteral("Waiting for user to initiate Modbus transactions...")
                      : QStringLiteral("Modbus Transactions Pending: %1").arg(N);
        break;
      }
      case cmServer: Text = QStringLiteral("Servicing Modbus requests..."); break;
      case cmMonitor: Text = QStringLiteral("Monitoring network traffic..."); break;
    }
  }
  StatusPanels[4]->setText(Text);
}

QString TQuillonDemoMainForm::PanelText(int Index) const { return StatusPanels[Index]->text(); }

void TQuillonDemoMainForm::FileExitItemClick() { close(); }

void TQuillonDemoMainForm::FileSaveLogAsItemClick() {
  const QString FileName = QFileDialog::getSaveFileName(this, QStringLiteral("Save Log As"), GetProgramFolder(),
                                                        QStringLiteral("Text files (*.txt);;All files (*)"));
  // A cancelled dialog returns an empty name, and nothing is written.
  if (!FileName.isEmpty()) SaveLogTo(FileName);
}

void TQuillonDemoMainForm::SaveLogTo(const QString& FileName) {
  // QSaveFile writes to a temporary file and replaces the target in commit. If any of the three
  // steps below fails, a file that already had this name keeps its old content.
  QSaveFile File(FileName);
  // The pane's text has no break after its last line, so one is added: "a\nb" is written as
  // "a\r\nb\r\n", in the same form as the lines of the transaction log.
  const QByteArray Bytes = LogMemo->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toUtf8() + "\r\n";
  if (!File.open(QIODevice::WriteOnly) || File.write(Bytes) != Bytes.size() || !File.commit())
    throw std::runtime_error(
        QStringLiteral("Cannot write to \"%1\". %2").arg(FileName, File.errorString()).toStdString());
}

void TQuillonDemoMainForm::ToolsConnectionOptionsItemClick() {
  try {
    if (EditModbusConnection(ModbusConnection1.get(), QStringLiteral("Modbus Connection Options"), fRememberedPorts)) {
      RememberPort(Q(ModbusConnection1->GetPort()));
      WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveWindowState);
      ModbusConnection1->Open();
    }
  } catch (const std::exception& E) {
    LogConnectError(E);
  }
  // Runs whether the dialog was accepted or not and whether the port opened or not. Settings that
  // were accepted are thus kept even if the device is absent at the moment, and the next start
  // tries them again.
  WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveSettings);
  UpdateOperatingModeControls();
  UpdateStatusBar();
}

namespace {

// The address typed into an options prompt: 1 to 247.
uint8_t PromptedAddress(const QString& Text) {
  int64_t Value = 0;
  // Text that is not a number and a number outside the range get different messages. "abc" stops
  // here, "0" and "248" at the next line, and "247" passes. The range test also makes the cast to
  // a byte lossless.
  if (!TryStrToInt64(Text, Value)) throw std::runtime_error(QStringLiteral("'%1' is not a valid server address.").arg(Text).toStdString());
  if (Value < 1 || Value > 247) throw EQuillonError(SValueMustBeBetween, {1, 247});
  return static_cast<uint8_t>(Value);
}

}  // namespace

void TQuillonDemoMainForm::ToolsClientOptionsItemClick() {
  bool Ok = false;
  const QString Text = QInputDialog::getText(
      this, QStringLiteral("Modbus Client Options"),
      QStringLiteral("Enter the address of a remote server (acceptable values are 1 through 247):"), QLineEdit::Normal,
      QString::number(ModbusClient1->GetServerAddress()), &Ok);
  if (!Ok) return;
  // PromptedAddress throws before the setter is reached, so a refused entry leaves the address,
  // the settings file and the status bar as they were. Guarded reports the error.
  ModbusClient1->SetServerAddress(PromptedAddress(Text));
  PollAddressEdit->setText(QString::number(ModbusClient1->GetServerAddress()));
  WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveSettings);
  UpdateStatusBar();
}

void TQuillonDemoMainForm::ToolsServerOptionsItemClick() {
  bool Ok = false;
  const QString Text = QInputDialog::getText(
      this, QStringLiteral("Modbus Server Options"),
      QStringLiteral("Enter the address of a local server (acceptable values are 1 through 247):"), QLineEdit::Normal,
      QString::number(ModbusServer1->GetAddress()), &Ok);
  if (!Ok) return;
  ModbusServer1->SetAddress(PromptedAddress(Text));
  WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveSettings);
  UpdateStatusBar();
}

void TQuillonDemoMainForm::ToolsDiscardPendingTransactionsItemClick() {
  ModbusConnection1->DiscardPendingTransactions();
  ForgetPendingPoll();  // a discarded poll never answers
  LogMessage(QStringLiteral("All pending transactions have been discarded."));
}

void TQuillonDemoMainForm::ToolsClearTransactionLogItemClick() { ClearTransactionLog(); }

void TQuillonDemoMainForm::ToolsLogTransactionsToFileItemClick() {
  // Logged while file logging is still on, so that this line becomes the last one in the file. The
  // opposite message below waits until the flag is set, so that it is the first one to reach the
  // file.
  if (fLogTransactionsToFile) LogMessage(QStringLiteral("Transactions are now being logged to screen only."));
  fLogTransactionsToFile = !fLogTransactionsToFile;
  WithIniFile(GetSettingsFileName(), &TQuillonDemoMainForm::SaveSettings);
  ToolsLogTransactionsToFileItem->setChecked(fLogTransactionsToFile);
  if (fLogTransactionsToFile) LogMessage(QStringLiteral("Transactions are now being logged to both screen and file."));
}

void TQuillonDemoMainForm::HelpAboutItemClick() { ShowAboutBox(this); }

// ---- Connection events -------------------------------------------------------------------------

void TQuillonDemoMainForm::ModbusConnection1BeforeOpen() {
  LogMessage(QStringLiteral("Connecting to \"%1\"...").arg(Q(ModbusConnection1->GetPort())));
}

void TQuillonDemoMainForm::ModbusConnection1AfterOpen() {
  // A new capture: the turn of queries and replies starts afresh.
  fFrameDecoder.Reset();
  LogMessage(QStringLiteral("Connected to \"%1\".").arg(Q(ModbusConnection1->GetPort())));
}

void TQuillonDemoMainForm::ModbusConnection1BeforeClose() {
  // The connection can be closed by its own destruction, when the form is already being taken
  // apart and must no longer write to the log.
  if (fDestroying) return;
  LogMessage(QStringLiteral("Disconnecting from \"%1\"...").arg(Q(ModbusConnection1->GetPort())));
}

void TQuillonDemoMainForm::ModbusConnection1AfterClose() {
  // More than a matter of tidiness: UpdateStatusBar reads ModbusClient1 or ModbusServer1, and the
  // destructor has reset both by the time the connection goes.
  if (fDestroying) return;
  LogMessage(QStringLiteral("Disconnected."));
  UpdateStatusBar();
}

void TQuillonDemoMainForm::ModbusConnection1FatalThreadException(const std::exception& E) {
  LogMessage(QStringLiteral("*** FATAL THREAD EXCEPTION ***"));
  LogLines(Q(E.what()));
}

void TQuillonDemoMainForm::ModbusConnection1FrameSend(const TFrameData& Data) { LogFrameData(Data, true); }

void TQuillonDemoMainForm::ModbusConnection1FrameReceive(const TFrameData& Data) { LogFrameData(Data, false); }

void TQuillonDemoMainForm::ModbusConnection1InspectCapturedFrame(uint8_t ServerAddress, uint8_t CommandCode,
                                                                 const TFrameData& CommandData) {
  LogMessage(QStringLiteral("Inspecting captured frame:"));
  LogMessage(QStringLiteral("Server address = %1").arg(ServerAddress));
  // The code is padded to two upper-case digits: 3 is shown as "$03 (Read Holding Registers)" and
  // 16 as "$10 (Write Multiple Registers)".
  LogMessage(QStringLiteral("Command code = $%1 (%2)")
                 .arg(QString::number(CommandCode, 16).toUpper().rightJustified(2, QLatin1Char('0')),
                      CommandCodeName(CommandCode)));
  LogMessage(QStringLiteral("Command data = %1").arg(HexText(CommandData)));
  // The decoder keeps track of whose turn it is, query or reply. Each captured frame therefore has
  // to pass through it once and in the order of arrival; an additional call would shift the frames
  // that follow.
  LogMessage(Q(fFrameDecoder.Decode(ServerAddress, CommandCode, CommandData.data(), CommandData.size()).Text));
  LogMessage(QString());
}

// ---- Log ---------------------------------------------------------------------------------------

QString TQuillonDemoMainForm::HexText(const std::vector<uint8_t>& Data) {
  // Three characters per byte, the last being a space, which is also left at the end: the bytes 10
  // and 255 give "0A FF ". Empty data gets a visible word, so that a log line does not look cut
  // off.
  if (Data.empty()) return QStringLiteral("<empty>");
  QString Text;
  Text.reserve(static_cast<qsizetype>(Data.size() * 3));
  static const char Digits[] = "0123456789ABCDEF";
  for (const uint8_t B : Data) {
    Text += QLatin1Char(Digits[B >> 4]);
    Text += QLatin1Char(Digits[B & 0x0F]);
    Text += QLatin1Char(' ');
  }
  return Text;
}

QString TQuillonDemoMainForm::CommandCodeName(uint8_t Code) {
  // The whole code is compared. A code with the exception bit set, such as 131 for a failed read
  // of holding registers, matches no case and gets the default text.
  switch (Code) {
    case 1: return QStringLiteral("Read Coils");
    case 2: return QStringLiteral("Read Discrete Inputs");
    case 3: return QStringLiteral("Read Holding Registers");
    case 4: return QStringLiteral("Read Input Registers");
    case 5: return QStringLiteral("Write Single Coil");
    case 6: return QStringLiteral("Write Single Register");
    case 7: return QStringLiteral("Read Exception Status");
    case 8: return QStringLiteral("Diagnostics");
    case 15: return QStringLiteral("Write Multiple Coils");
    case 16: return QStringLiteral("Write Multiple Registers");
    case 17: return QStringLiteral("Report Server ID");
    case 20: return QStringLiteral("Read File Record");
    case 21: return QStringLiteral("Write File Record");
    case 22: return QStringLiteral("Mask Write Register");
    case 23: return QStringLiteral("Read Write Multiple Registers");
    default: return QStringLiteral("Uknown command");
  }
}

QString TQuillonDemoMainForm::ReplyText(TServerReply Reply) {
  switch (Reply) {
    case srNone: return QStringLiteral("FAIL: Response timeout expired");
    case srInvalidFrame: return QStringLiteral("FAIL: Response frame corrupted");
    case srUnexpectedReply: return QStringLiteral("FAIL: Mistargeted response");
    case srUnmatchedReply: return QStringLiteral("FAIL: Unmatched response");
    // Counted as a pass because the server did answer with a well-formed reply.
    // LogTransactionResult adds a second line naming the exception.
    case srExceptionReply: return QStringLiteral("PASS: Modbus exception response");
    case srNormalReply: return QStringLiteral("PASS: Normal response");
  }
  // Reached with a value outside the enumeration. The switch has no default label, so a compiler
  // can warn when a new enumerator is left out.
  return QString();
}

void TQuillonDemoMainForm::LogMessage(const QString& Text) {
  const QTime Now = QTime::currentTime();
  const QChar Sep = TimeSeparator();
  // Each arg call fills the lowest marker still present, giving "09:05:07.042 text". Text has to
  // come last: a marker such as "%1" inside a message would otherwise be filled by a later call.
  const QString Line = QStringLiteral("%1%2%3%4%5.%6 %7")
                           .arg(Now.hour(), 2, 10, QLatin1Char('0'))
                           .arg(Sep)
                           .arg(Now.minute(), 2, 10, QLatin1Char('0'))
                           .arg(Sep)
                           .arg(Now.second(), 2, 10, QLatin1Char('0'))
                           .arg(Now.msec(), 3, 10, QLatin1Char('0'))
                           .arg(Text);
  LogMemo->appendPlainText(Line);
  // The line is already on the screen when the file is written. A failing write throws to the
  // caller of LogMessage, but the message itself is not lost.
  if (fLogTransactionsToFile) WriteLogFileLine(Line);
}

void TQuillonDemoMainForm::LogLines(const QString& Text) {
  if (Text.isEmpty()) return;
  QString Normal = Text;
  // The pair is replaced first; the other way round, each "\r\n" would become two breaks. For
  // "a\r\nb\r" the result is "a\nb\n", which splits into "a", "b" and an empty piece that is
  // removed below. Blank lines in the middle are kept.
  Normal.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList Lines = Normal.split(QLatin1Char('\n'));
  if (Normal.endsWith(QLatin1Char('\n'))) Lines.removeLast();
  for (const QString& Line : Lines) LogMessage(Line);
}

void TQuillonDemoMainForm::LogTransactionInit(uint32_t ID, const QString& DisplayText) {
  // The number is padded to five digits, so 42 is shown as 00042; a longer one is not cut. The
  // same form in the INIT, DONE and FAIL lines lets one transaction be followed through the log.
  LogMessage(QStringLiteral("[ID: %1] INIT: %2").arg(ID, 5, 10, QLatin1Char('0')).arg(DisplayText));
}

void TQuillonDemoMainForm::LogTransactionDone(uint32_t ID, const QString& DisplayText) {
  LogMessage(QStringLiteral("[ID: %1] DONE: %2").arg(ID, 5, 10, QLatin1Char('0')).arg(DisplayText));
}

void TQuillonDemoMainForm::LogTransactionAbandoned(uint32_t ID, TAbandonReason Reason) {
  // Releasing the components during shutdown can abandon requests that are still pending, and by
  // then the log must not be used.
  if (fDestroying) return;
  LogMessage(QStringLiteral("[ID: %1] %2").arg(ID, 5, 10, QLatin1Char('0')).arg(AbandonText(Reason)));
}

QString TQuillonDemoMainForm::AbandonText(TAbandonReason Reason) {
  switch (Reason) {
    case arDiscarded: return QStringLiteral("FAIL: Request discarded");
    case arConnectionClosed: return QStringLiteral("FAIL: Connection closed");
    case arLineLost: return QStringLiteral("FAIL: Connection lost");
  }
  return QString();
}

void TQuillonDemoMainForm::LogTransactionResult(const TTransactionInfo& Info) {
  LogMessage(QStringLiteral("[ID: %1] %2").arg(Info.ID, 5, 10, QLatin1Char('0')).arg(ReplyText(Info.Reply)));
  if (Info.Reply == srExceptionReply)
    LogMessage(QStringLiteral("Modbus exception type: ") + Q(ModbusClient1->ExceptionCodeToStr(Info.ExceptionCode)));
}

void TQuillonDemoMainForm::LogFrameData(const TFrameData& Data, bool Sending) {
  LogMessage((Sending ? QStringLiteral("[-------->] SEND: ") : QStringLiteral("[<--------] RECV: ")) + HexText(Data));
}

void TQuillonDemoMainForm::LogDataBytes(const std::vector<uint8_t>& Data) { LogMessage(HexText(Data)); }

void TQuillonDemoMainForm::AcquireLogFile() {
  // The file is shared by nested users and counted in fLogCounter: the first one opens it, later
  // ones find it open. The new file object moves into fLogFile once it is open, so a failed open
  // leaves no half-made state behind.
  if (!fLogFile) {
    auto File = std::make_unique<QFile>(GetTransactionLogFileName());
    // ReadWrite opens an existing file without cutting it and creates a missing one.
    if (!File->open(QIODevice::ReadWrite))
      throw std::runtime_error(
          QStringLiteral("Cannot open file \"%1\". %2").arg(File->fileName(), File->errorString()).toStdString());
    fLogFile = std::move(File);
  }
  // Repeated at each acquisition, so that writing starts at the end even after another user has
  // moved the position or truncated the file.
  if (!fLogFile->seek(fLogFile->size())) {
    // Without other holders the file is closed again, so a failed call leaves things as they were.
    // The counter is raised as the very last step; a caller must therefore not call ReleaseLogFile
    // after a failed AcquireLogFile.
    if (fLogCounter == 0) fLogFile.reset();
    throw std::runtime_error(QStringLiteral("Cannot seek in \"%1\".").arg(GetTransactionLogFileName()).toStdString());
  }
  if (fLogCounter == std::numeric_limits<uint32_t>::max()) throw std::overflow_error("Arithmetic overflow");
  ++fLogCounter;
}

void TQuillonDemoMainForm::ReleaseLogFile() {
  // Each successful AcquireLogFile needs exactly one call of this. The file is closed when the
  // last holder lets go, so code holding it around many lines saves opening it for each. The count
  // does not drop below zero.
  if (fLogCounter > 0) --fLogCounter;
  if (fLogCounter == 0 && fLogFile) {
    fLogFile->close();
    fLogFile.reset();
  }
}

void TQuillonDemoMainForm::WriteLogFileLine(const QString& Line) {
  // Stands outside the try block on purpose: if it throws, nothing was acquired, and the handler
  // below must not release anything.
  AcquireLogFile();
  try {
    const QByteArray Bytes = Line.toUtf8() + QByteArrayLiteral("\r\n");
    // The flush hands the line to the system at once, even when an outer holder keeps the file
    // open, and lets a write error surface with the line that caused it.
    if (fLogFile->write(Bytes) != Bytes.size() || !fLogFile->flush())
      throw std::runtime_error(
          QStringLiteral("Cannot write to \"%1\". %2").arg(fLogFile->fileName(), fLogFile->errorString()).toStdString());
  } catch (...) {
    ReleaseLogFile();
    throw;
  }
  ReleaseLogFile();
}

void TQuillonDemoMainForm::ClearTransactionLog() {
  LogMemo->clear();
  // The pane is cleared in any case; the file is emptied only while logging to it is switched on,
  // so earlier records survive a clear made with file logging off.
  if (!fLogTransactionsToFile) return;
  AcquireLogFile();
  try {
    // Truncates through the shared handle, so it also works while another holder has the file
    // open. The next AcquireLogFile seeks to the new end, which is the start of the file.
    if (!fLogFile->resize(0))
      throw std::runtime_error(
          QStringLiteral("Cannot truncate \"%1\". %2").arg(fLogFile->fileName(), fLogFile->errorString()).toStdString());
  } catch (...) {
    ReleaseLogFile();
    throw;
  }
  ReleaseLogFile();
}

}  // namespace quillon::demo
