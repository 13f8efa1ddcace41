// The demonstration program's RTF reader on its own (the INI file and the item records are
// tested without Qt, in tests/items/).
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <stdexcept>

#include "RtfReader.h"
#include "demo_test_support.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::test;

// Feeds RTF to the reader from a literal string and from files, then inspects the QTextDocument it
// filled: blocks, text and character formats. Each slot works on a fresh document and needs no
// window. Input without an RTF header and a missing file must both end in std::runtime_error.
class FilesTest : public QObject {
  Q_OBJECT

 private slots:
  void RtfParagraphsAndCharacterFormats() {
    QTextDocument Doc;
    ReadRtf(Doc,
            "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
            "{\\*\\generator hidden;}\\pard\\qc\\b Bold\\b0  and {\\i italic} \\ul u\\ulnone\\par "
            "\\cf1\\fs40 Red 20\\cf0\\fs20\\line next\\par caf\\'e9 \\u8364?x \\{b\\}\\par}");
    // Three \par marks give three blocks: the last one adds no empty fourth, and \line stays
    // inside its block as a line separator.
    QCOMPARE(Doc.blockCount(), 3);
    QCOMPARE(Doc.begin().text(), QStringLiteral("Bold and italic u"));
    QCOMPARE(Doc.begin().blockFormat().alignment(), Qt::AlignHCenter);
    QCOMPARE(Doc.begin().next().text(), QStringLiteral("Red 20") + QChar(QChar::LineSeparator) + QStringLiteral("next"));
    QCOMPARE(Doc.lastBlock().text(), QStringLiteral("caf\u00e9 \u20acx {b}"));

    // QTextCursor::charFormat() describes the character before the cursor, hence the step of one
    // past Position.
    const auto FormatAt = [&Doc](int Position) {
      QTextCursor Cursor(&Doc);
      Cursor.setPosition(Position + 1);
      return Cursor.charFormat();
    };
    // Offsets count in "Bold and italic u": 0 is B, 5 the a of "and", 9 to 14 "italic", 16 the
    // underlined u.
    QCOMPARE(FormatAt(0).fontWeight(), int(QFont::Bold));
    QCOMPARE(FormatAt(5).fontWeight(), int(QFont::Normal));
    QVERIFY(FormatAt(9).fontItalic());
    QVERIFY(!FormatAt(15).fontItalic());
    QVERIFY(FormatAt(16).fontUnderline());
    const int Red = Doc.begin().next().position();
    QCOMPARE(FormatAt(Red).foreground().color(), QColor(255, 0, 0));
    // \fs counts half-points, so \fs40 is 20 pt.
    QCOMPARE(FormatAt(Red).fontPointSize(), 20.0);
  }

  void RtfRefusesWhatIsNoRtfAndReportsAMissingFile() {
    QTextDocument Doc;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ReadRtf(Doc, "plain text"));
    TDemoFolder Folder;
    // Caught by hand because the message is checked too, not only the type.
    try {
      LoadRtfFile(Doc, Folder.Path("Introduction.rtf"));
      QFAIL("no error");
    } catch (const std::runtime_error& E) {
      QVERIFY(QString::fromUtf8(E.what()).startsWith(QStringLiteral("Cannot open file \"%1\"").arg(Folder.Path("Introduction.rtf"))));
    }
  }

  void TheShippedIntroductionReads() {
    QTextDocument Doc;
    LoadRtfFile(Doc, QStringLiteral(QUILLON_DEMO_SOURCE_DIR "/Introduction.rtf"));
    QVERIFY(Doc.toPlainText().startsWith(QStringLiteral("Welcome to QuillonDemo")));
    QVERIFY(Doc.blockCount() > 5);
    QVERIFY(!Doc.toPlainText().contains(QLatin1Char('\\')));
    QVERIFY(!Doc.toPlainText().contains(QStringLiteral("Lucida")));  // the font table is not text
  }
};

QUILLON_DEMO_TEST_MAIN(FilesTest)
#include "files_test.moc"
