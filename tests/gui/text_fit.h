// Finds texts that do not fit their widgets with the font in use: labels, button captions,
// group captions, tab captions, list column headers and list cells, each measured with
// QFontMetrics against the widget's size after layout.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QWidget>

namespace quillon::test {

namespace detail {

// The caption as drawn: without the mnemonic marker.
inline QString Shown(QString Text) { return Text.remove(QLatin1Char('&')); }

// An unnamed widget goes by its class name. The width is part of the text because several messages
// quote only the needed width, and the reader compares the two.
inline QString Where(const QWidget& W) {
  const QString Name = W.objectName().isEmpty() ? QString::fromLatin1(W.metaObject()->className()) : W.objectName();
  return Name + QStringLiteral(" (%1 px)").arg(W.width());
}

// Rich text is left out because the metrics would count its markup as characters.
inline void CheckLabel(const QLabel& L, QStringList& Out) {
  if (L.text().isEmpty() || L.textFormat() == Qt::RichText || !L.pixmap().isNull()) return;
  // contentsRect already excludes the frame; the label's own margin comes off each side. With a
  // 100 px contents width and a margin of 4, 92 px remain for text.
  const QRect Room = L.contentsRect().adjusted(L.margin(), L.margin(), -L.margin(), -L.margin());
  const QFontMetrics Fm(L.font());
  if (L.wordWrap()) {
    // The text is wrapped to the room's width, so too much of it shows up as height. Width is
    // compared as well, since wrapping happens between words and a single long word still sticks
    // out.
    const QRect Needed = Fm.boundingRect(Room, Qt::TextWordWrap | int(L.alignment()), L.text());
    if (Needed.height() > Room.height() || Needed.width() > Room.width())
      Out << QStringLiteral("label %1: \"%2\" needs %3x%4, has %5x%6")
                 .arg(Where(L), L.text())
                 .arg(Needed.width())
                 .arg(Needed.height())
                 .arg(Room.width())
                 .arg(Room.height());
    return;
  }
  // Without word wrap only newlines break the text, so each line is measured on its own and can
  // add its own entry.
  for (const QString& Line : L.text().split(QLatin1Char('\n'))) {
    const int Needed = Fm.horizontalAdvance(Shown(Line));
    if (Needed > Room.width())
      Out << QStringLiteral("label %1: \"%2\" needs %3 px").arg(Where(L), Line).arg(Needed);
  }
}

inline void CheckButton(const QAbstractButton& B, QStringList& Out) {
  if (B.text().isEmpty()) return;
  const QFontMetrics Fm(B.font());
  const int Text = Fm.horizontalAdvance(Shown(B.text()));
  int Needed = Text;
  if (qobject_cast<const QPushButton*>(&B)) {
    // The style's own margins around a push button's caption.
    QStyleOptionButton Opt;
    // The option needs the button's rectangle and state from here; the style would otherwise work
    // out the contents from an empty rectangle.
    Opt.initFrom(&B);
    Opt.text = B.text();
    const QRect Contents = B.style()->subElementRect(QStyle::SE_PushButtonContents, &Opt, &B);
    // What the style takes for itself is added to the caption. A 100 px button with 88 px contents
    // loses 12, so a 90 px caption needs 102 and is reported.
    Needed = Text + (B.width() - Contents.width());
  } else {
    // With ClippedTexts as the caller, only check boxes and radio buttons get here.
    Needed = B.sizeHint().width();  // indicator, spacing and caption
  }
  if (Needed > B.width()) Out << QStringLiteral("button %1: \"%2\" needs %3 px").arg(Where(B), B.text()).arg(Needed);
}

// The space for the indent is an estimate from the font, not a value from the style: a 90 px
// caption with an average character of 7 px needs 104.
inline void CheckGroupBox(const QGroupBox& G, QStringList& Out) {
  if (G.title().isEmpty()) return;
  const QFontMetrics Fm(G.font());
  // The caption starts after the frame's left indent and must end before its right edge.
  const int Needed = Fm.horizontalAdvance(Shown(G.title())) + 2 * Fm.averageCharWidth();
  if (Needed > G.width()) Out << QStringLiteral("group %1: \"%2\" needs %3 px").arg(Where(G), G.title()).arg(Needed);
}

inline void CheckTabBar(const QTabBar& Bar, QStringList& Out) {
  const QFontMetrics Fm(Bar.font());
  for (int I = 0; I < Bar.count(); ++I) {
    if (!Bar.isTabVisible(I)) continue;
    const QRect Tab = Bar.tabRect(I);
    const int Needed = Fm.horizontalAdvance(Shown(Bar.tabText(I)));
    // The second test catches a tab that is wide enough but runs past the bar. QRect::right() is
    // left + width - 1, so in a 300 px bar a tab ending flush has 299 and passes, while 300 is
    // reported.
    if (Needed > Tab.width() || Tab.right() >= Bar.width())
      Out << QStringLiteral("tab %1: \"%2\" needs %3 px, has %4 ending at %5")
                 .arg(Where(Bar), Bar.tabText(I))
                 .arg(Needed)
                 .arg(Tab.width())
                 .arg(Tab.right());
  }
}

// Compares captions and the cells of top-level items with the column's width; child items are not
// visited.
inline void CheckTree(const QTreeWidget& Tree, QStringList& Out) {
  const QHeaderView* Header = Tree.header();
  const QFontMetrics HeaderFm(Header->font());
  const int Margin = Header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, Header);
  const QFontMetrics CellFm(Tree.font());
  // Item views keep the focus frame margin plus one pixel on both sides of a cell's text: a margin
  // of 2 gives 2 * (2 + 1) = 6.
  const int CellMargin = 2 * (Tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &Tree) + 1);
  for (int Column = 0; Column < Tree.columnCount(); ++Column) {
    // A hidden section has size 0, so without this each of its texts would be reported.
    if (Header->isSectionHidden(Column)) continue;
    const int Width = Header->sectionSize(Column);
    const QString Caption = Tree.headerItem()->text(Column);
    if (!Header->isHidden() && HeaderFm.horizontalAdvance(Caption) + 2 * Margin > Width)
      Out << QStringLiteral("column header %1: \"%2\" needs %3 px, has %4")
                 .arg(Where(Tree), Caption)
                 .arg(HeaderFm.horizontalAdvance(Caption) + 2 * Margin)
                 .arg(Width);
    for (int Row = 0; Row < Tree.topLevelItemCount(); ++Row) {
      const QString Text = Tree.topLevelItem(Row)->text(Column);
      const int Needed = CellFm.horizontalAdvance(Text) + CellMargin;
      if (!Text.isEmpty() && Needed > Width) {
        Out << QStringLiteral("cell %1 row %2 column %3: \"%4\" needs %5 px, has %6")
                   .arg(Where(Tree))
                   .arg(Row)
                   .arg(Column)
                   .arg(Text)
                   .arg(Needed)
                   .arg(Width);
        // The first cut-off cell stands for its column, which keeps a long list from flooding the
        // result.
        break;
      }
    }
  }
}

}  // namespace detail

// Every visible text below Root (Root included) that its widget cuts off, one description
// each; empty when all fit. Root must have been shown and laid out.
inline QStringList ClippedTexts(QWidget& Root) {
  QStringList Out;
  // The search is recursive but does not return Root itself, hence the prepend.
  QList<QWidget*> Widgets = Root.findChildren<QWidget*>();
  Widgets.prepend(&Root);
  for (QWidget* W : Widgets) {
    // A widget is invisible when any ancestor is hidden, so pages not on display are skipped. For
    // the same reason a Root that was not shown yields an empty list, just as if everything
    // fitted.
    if (!W->isVisible()) continue;
    // Each widget gets the first check that matches. Buttons of other kinds, such as tool buttons,
    // fail the second condition and match none of the later casts.
    if (auto* L = qobject_cast<QLabel*>(W))
      detail::CheckLabel(*L, Out);
    else if (auto* B = qobject_cast<QAbstractButton*>(W); B && (qobject_cast<QPushButton*>(W) || qobject_cast<QCheckBox*>(W) || qobject_cast<QRadioButton*>(W)))
      detail::CheckButton(*B, Out);
    else if (auto* G = qobject_cast<QGroupBox*>(W))
      detail::CheckGroupBox(*G, Out);
    else if (auto* Bar = qobject_cast<QTabBar*>(W))
      detail::CheckTabBar(*Bar, Out);
    else if (auto* Tree = qobject_cast<QTreeWidget*>(W))
      detail::CheckTree(*Tree, Out);
  }
  return Out;
}

}  // namespace quillon::test
