// The demonstration program's file formats on their own: the INI file and the RTF reader (the
// item records are tested without Qt, in records/).
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <stdexcept>

#include "IniFile.h"
#include "RtfReader.h"
#include "demo_test_support.h"

using namespace quillon;
using namespace quillon::demo;
using namespace quillon::test;

// Feeds small hand-written files and RTF strings to TIniFile, ReadRtf and LoadRtfFile and compares
// the results exactly. The INI tests look at both sides: raw bytes go in through TDemoFolder, and
// either the values read or the bytes left on disk are checked. The RTF tests read into a
// QTextDocument and then inspect its blocks and character formats. Every slot builds its own
// folder, document or INI object, so the slots do not depend on their order.
class FilesTest : public QObject {
  Q_OBJECT

 private slots:
  void IniWritesKeepOtherSectionsKeysAndComments() {
    TDemoFolder Folder;
    Folder.Write("a.ini", "; kept\n[Other]\nX = 1\n\n[General]\nUnknown=abc\nLogTransactionsToFile=0\n");
    TIniFile Ini(Folder.Path("a.ini").toStdString());
    Ini.WriteBool("general", "LogTransactionsToFile", true);  // names compare without case
    Ini.WriteInteger("General", "New", -5);
    Ini.WriteString("Fresh", "Port", "/dev/ttyUSB0");
    // Ini is still alive here, so each write must reach the disk at once and not wait for the
    // destructor. The bytes also fix the layout: a new key goes to the end of its section, a new
    // section to the end of the file, and the untouched "X = 1" keeps its spaces.
    QCOMPARE(Folder.Read("a.ini"),
             QByteArray("; kept\n[Other]\nX = 1\n\n[General]\nUnknown=abc\nLogTransactionsToFile=1\nNew=-5\n"
                        "[Fresh]\nPort=/dev/ttyUSB0\n"));
    // A second object reads what the first wrote.
    TIniFile Again(Folder.Path("a.ini").toStdString());
    QCOMPARE(Again.ReadInteger("Other", "X", 0), 1);
    QCOMPARE(Again.ReadString("Fresh", "Port", ""), std::string("/dev/ttyUSB0"));
  }

  // Qt Test pairs this table with the slot of the same name without "_data" and runs that slot
  // once per row.
  void IniIntegersAndBooleans_data() {
    QTest::addColumn<QString>("Text");
    QTest::addColumn<int>("Integer");  // with default 77
    QTest::addColumn<bool>("Bool");    // with default true
    QTest::newRow("zero") << "0" << 0 << false;
    QTest::newRow("two is true") << "2" << 2 << true;
    QTest::newRow("negative") << "-12" << -12 << true;
    QTest::newRow("plus sign") << "+3" << 3 << true;
    QTest::newRow("yes is no integer") << "yes" << 77 << true;
    QTest::newRow("trailing text") << "12abc" << 77 << true;
    QTest::newRow("empty") << "" << 77 << true;
    // One above the largest 32-bit integer: the default must come back, not a wrapped negative
    // number.
    QTest::newRow("beyond 32 bits") << "2147483648" << 77 << true;
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
    // wider type.
    QTest::newRow("lowest") << "-2147483648" << int(-2147483647 - 1) << true;
  }
  void IniIntegersAndBooleans() {
    QFETCH(QString, Text);
    QFETCH(int, Integer);
    QFETCH(bool, Bool);
    TDemoFolder Folder;
    // The line ends in CR LF on purpose: a carriage return left in the value would turn "0" into
    // text that is no integer, and 77 would come back.
    Folder.Write("b.ini", ("[S]\nK=" + Text + "\r\n").toUtf8());
    const TIniFile Ini(Folder.Path("b.ini").toStdString());
    QCOMPARE(Ini.ReadInteger("S", "K", 77), Integer);
    QCOMPARE(Ini.ReadBool("S", "K", true), Bool);
  }

  void IniMissingFileReadsEmptyAndIsCreatedByTheFirstWrite() {
    TDemoFolder Folder;
    TIniFile Ini(Folder.Path("none.ini").toStdString());
    QCOMPARE(Ini.ReadInteger("S", "K", 9), 9);
    // Reading alone must not create the file.
    QVERIFY(!Folder.Exists("none.ini"));
    Ini.WriteInteger("S", "K", 1);
    QCOMPARE(Folder.Read("none.ini"), QByteArray("[S]\nK=1\n"));
  }

  void IniUnwritableFileRaises() {
    // The constructor stands outside the check, so it must accept an unusable path; the error
    // belongs to the first write.
    TIniFile Ini("/nonexistent-folder/x.ini");
    QVERIFY_THROWS_EXCEPTION(std::system_error, Ini.WriteInteger("S", "K", 1));
  }

  void RtfParagraphsAndCharacterFormats() {
    QTextDocument Doc;
    ReadRtf(Doc,
            "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
            "{\\*\\generator hidden;}\\pard\\qc\\b Bold\\b0  and {\\i italic} \\ul u\\ulnone\\par "
            "\\cf1\\fs40 Red 20\\cf0\\fs20\\line next\\par caf\\'e9 \\u8364?x \\{b\\}\\par}");
    // The text has three \par, the last one just before the closing brace; it must not open an
    // empty fourth block.
    QCOMPARE(Doc.blockCount(), 3);
    QCOMPARE(Doc.begin().text(), QStringLiteral("Bold and italic u"));
    QCOMPARE(Doc.begin().blockFormat().alignment(), Qt::AlignHCenter);
    QCOMPARE(Doc.begin().next().text(), QStringLiteral("Red 20") + QChar(QChar::LineSeparator) + QStringLiteral("next"));
    QCOMPARE(Doc.lastBlock().text(), QStringLiteral("caf\u00e9 \u20acx {b}"));

    const auto FormatAt = [&Doc](int Position) {
      QTextCursor Cursor(&Doc);
      // A cursor reports the format of the character before it, hence the step of one to ask about
      // the character at Position.
      Cursor.setPosition(Position + 1);
      return Cursor.charFormat();
    };
    // Positions count within "Bold and italic u": 0 is the "B", 5 the "a" of "and", 9 to 14
    // "italic", 15 the space and 16 the "u".
    QCOMPARE(FormatAt(0).fontWeight(), int(QFont::Bold));
    QCOMPARE(FormatAt(5).fontWeight(), int(QFont::Normal));
    QVERIFY(FormatAt(9).fontItalic());
    QVERIFY(!FormatAt(15).fontItalic());
    QVERIFY(FormatAt(16).fontUnderline());
    const int Red = Doc.begin().next().position();
    QCOMPARE(FormatAt(Red).foreground().color(), QColor(255, 0, 0));
    // \fs counts half points, so \fs40 is 20 points.
    QCOMPARE(FormatAt(Red).fontPointSize(), 20.0);
  }

  void RtfRefusesWhatIsNoRtfAndReportsAMissingFile() {
    QTextDocument Doc;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, ReadRtf(Doc, "plain text"));
    TDemoFolder Folder;
    try {
      LoadRtfFile(Doc, Folder.Path("Introduction.rtf"));
      QFAIL("no error");
    } catch (const std::runtime_error& E) {
      // Only the start is compared, which leaves room for a reason after the path.
      QVERIFY(QString::fromUtf8(E.what()).startsWith(QStringLiteral("Cannot open file \"%1\"").arg(Folder.Path("Introduction.rtf"))));
    }
  }

  void TheShippedIntroductionReads() {
    QTextDocument Doc;
    LoadRtfFile(Doc, QStringLiteral(QUILLON_DEMO_SOURCE_DIR "/Introduction.rtf"));
    QVERIFY(Doc.toPlainText().startsWith(QStringLiteral("Welcome to QuillonDemo")));
    QVERIFY(Doc.blockCount() > 5);
    // A backslash in the text would mean that a control word had leaked through as content.
    QVERIFY(!Doc.toPlainText().contains(QLatin1Char('\\')));
    QVERIFY(!Doc.toPlainText().contains(QStringLiteral("Lucida")));  // the font table is not text
  }
};

QUILLON_DEMO_TEST_MAIN(FilesTest)
#include "files_test.moc"
