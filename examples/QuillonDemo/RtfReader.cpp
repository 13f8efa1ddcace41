/*
 * Reads a subset of RTF into a QTextDocument in one pass over the bytes. Run walks the input and
 * saves or restores the formatting state at braces, ControlWord splits off a backslash sequence,
 * and Apply changes the state or emits a character. Text and Paragraph write to the document
 * through one cursor, using the state in force at that moment. Paragraph breaks are held back
 * until more text or another break comes, and unknown words are ignored or hide their group.
 */
#include "RtfReader.h"

#include <QColor>
#include <QFile>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace quillon::demo {

namespace {

// Windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0xFFFD};

// Takes an unsigned byte, because a plain char may be negative above 0x7F and would miss the range
// test. A byte such as 0xE9 maps to the code point of the same number.
QChar FromCp1252(unsigned char Byte) {
  if (Byte >= 0x80 && Byte <= 0x9F) return QChar(Cp1252High[Byte - 0x80]);
  return QChar(static_cast<char16_t>(Byte));
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Everything a closing brace must undo belongs in here, since the whole struct is copied at each
// opening brace. What has to outlive a group, such as the colour list, is a member of the parser.
struct TState {
  bool Skip = false;       // inside a destination whose text is not shown
  bool ColorTable = false;  // inside \colortbl
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  int HalfPoints = 0;  // 0: the document's default size
  int Color = 0;       // index into the colour table; 0 is the default colour
  int UnicodeSkip = 1;  // \ucN: characters that stand in for a \uN character
  Qt::Alignment Align = Qt::AlignLeft;
  int LeftIndentTwips = 0;
  int FirstIndentTwips = 0;
  int SpaceAfterTwips = 0;
};

class TRtfParser {
 public:
  TRtfParser(QTextDocument& Document, const QByteArray& Rtf) : FDocument(Document), FRtf(Rtf), FCursor(&Document) {}

  void Run() {
    // Checked before the document is cleared, so a file of another format leaves the document as
    // it was.
    if (!FRtf.startsWith("{\\rtf")) throw std::runtime_error("The file is not in rich text format.");
    FDocument.clear();
    FCursor = QTextCursor(&FDocument);
    ApplyBlockFormat();
    while (FPos < FRtf.size()) {
      const char C = FRtf[FPos];
      if (C == '{') {
        FStack.push_back(FState);
        ++FPos;
        FGroupStart = true;
      } else if (C == '}') {
        // The last colour may lack its semicolon. It has to be finished before the state is
        // restored, because that ends the colour table.
        if (FState.ColorTable) FinishColor(false);
        // A closing brace too many finds the stack empty and is passed over, keeping the current
        // state.
        if (!FStack.empty()) {
          FState = FStack.back();
          FStack.pop_back();
        }
        ++FPos;
        FGroupStart = false;
      } else if (C == '\\') {
        ControlWord();
        FGroupStart = false;
      } else if (C == '\r' || C == '\n') {
        // Raw line ends are only layout of the file. They don't clear FGroupStart, so a
        // destination word may stand on the line after its brace.
        ++FPos;
      } else {
        if (FState.ColorTable && C == ';') {
          FinishColor(true);
        } else if (!FState.Skip) {
          if (FUnicodePending > 0)
            --FUnicodePending;
          else
            Text(FromCp1252(static_cast<unsigned char>(C)));
        }
        ++FPos;
        FGroupStart = false;
      }
    }
  }

 private:
  void ControlWord() {
    ++FPos;  // the backslash
    if (FPos >= FRtf.size()) return;
    const char C = FRtf[FPos];
    if (!std::isalpha(static_cast<unsigned char>(C))) {
      ++FPos;
      switch (C) {
        case '\\': case '{': case '}': Emit(QChar::fromLatin1(C)); break;
        case '~': Emit(QChar(0x00A0)); break;
        case '-': break;  // optional hyphen
        case '_': Emit(QChar(0x2011)); break;
        case '*': FState.Skip = true; break;  // an optional destination we do not know
        case '\'': {
          // Both digits are consumed even when they are not hexadecimal, in which case nothing is
          // emitted. "\'e9" gives 14 * 16 + 9 = 233.
          if (FPos + 1 < FRtf.size()) {
            const int Hi = HexDigit(FRtf[FPos]), Lo = HexDigit(FRtf[FPos + 1]);
            FPos += 2;
            if (Hi >= 0 && Lo >= 0) Emit(FromCp1252(static_cast<unsigned char>(Hi * 16 + Lo)));
          }
          break;
        }
        case '\r': case '\n': Paragraph(); break;
        default: break;
      }
      return;
    }
    const int Start = FPos;
    while (FPos < FRtf.size() && std::isalpha(static_cast<unsigned char>(FRtf[FPos]))) ++FPos;
    const QByteArray Word = FRtf.mid(Start, FPos - Start);
    bool HasParam = false;
    int Param = 0;
    const int ParamStart = FPos;
    if (FPos < FRtf.size() && (FRtf[FPos] == '-' || std::isdigit(static_cast<unsigned char>(FRtf[FPos])))) {
      ++FPos;
      while (FPos < FRtf.size() && std::isdigit(static_cast<unsigned char>(FRtf[FPos]))) ++FPos;
      bool Ok = false;
      // The conversion fails for a lone minus or a number too large for int. The word then counts
      // as having no parameter, and Param is 0.
      Param = FRtf.mid(ParamStart, FPos - ParamStart).toInt(&Ok);
      HasParam = Ok;
    }
    // Only one space is taken; a second one is text.
    if (FPos < FRtf.size() && FRtf[FPos] == ' ') ++FPos;  // the delimiter belongs to the word
    Apply(Word, HasParam, Param);
  }

  void Apply(const QByteArray& W, bool HasParam, int Param) {
    // A toggle word is on without a number and off with 0: "\b" starts bold and "\b0" ends it.
    const bool On = !HasParam || Param != 0;
    // Destinations whose text is not part of the document.
    static const char* const Skipped[] = {"fonttbl", "stylesheet", "info", "pict", "header", "footer",
                                          "headerl", "headerr", "footerl", "footerr", "footnote", "object",
                                          "listtable", "listoverridetable", "rsidtbl", "generator",
                                          "xmlnstbl", "themedata", "colorschememapping", "latentstyles",
                                          "datastore", "filetbl", "revtbl", "fldinst"};
    for (const char* S : Skipped)
      if (W == S) {
        FState.Skip = true;
        return;
      }
    if (W == "colortbl") {
      // Skip keeps the table's characters out of the text, while ColorTable lets Run and this
      // method still read its colours. Both end with the group.
      FState.Skip = true;
      FState.ColorTable = true;
      FColors.clear();
      FColorPending = false;
      return;
    }
    if (FState.ColorTable) {
      if (W == "red") FRed = Param, FColorPending = true;
      else if (W == "green") FGreen = Param, FColorPending = true;
      else if (W == "blue") FBlue = Param, FColorPending = true;
      return;
    }
    if (W == "par") Paragraph();
    else if (W == "line") Emit(QChar(QChar::LineSeparator));
    else if (W == "tab") Emit(QChar('\t'));
    else if (W == "b") FState.Bold = On;
    else if (W == "i") FState.Italic = On;
    else if (W == "ul") FState.Underline = On;
    else if (W == "ulnone") FState.Underline = false;
    else if (W == "fs") FState.HalfPoints = HasParam ? Param : 0;
    else if (W == "cf") FState.Color = HasParam ? Param : 0;
    else if (W == "plain") {
      FState.Bold = FState.Italic = FState.Underline = false;
      FState.HalfPoints = 0;
      FState.Color = 0;
    } else if (W == "pard") {
      FState.Align = Qt::AlignLeft;
      FState.LeftIndentTwips = FState.FirstIndentTwips = FState.SpaceAfterTwips = 0;
    } else if (W == "ql") FState.Align = Qt::AlignLeft;
    else if (W == "qc") FState.Align = Qt::AlignHCenter;
    else if (W == "qr") FState.Align = Qt::AlignRight;
    else if (W == "qj") FState.Align = Qt::AlignJustify;
    else if (W == "li") FState.LeftIndentTwips = Param;
    else if (W == "fi") FState.FirstIndentTwips = Param;
    else if (W == "sa") FState.SpaceAfterTwips = Param;
    else if (W == "uc") FState.UnicodeSkip = HasParam ? Param : 1;
    else if (W == "u" && HasParam) {
      // The parameter is a signed 16-bit number, so upper code units arrive negative: -3913 +
      // 65536 = 61623.
      Emit(QChar(static_cast<char16_t>(Param < 0 ? Param + 65536 : Param)));
      FUnicodePending = FState.UnicodeSkip;
    } else if (W == "bullet") Emit(QChar(0x2022));
    else if (W == "emdash") Emit(QChar(0x2014));
    else if (W == "endash") Emit(QChar(0x2013));
    else if (W == "lquote") Emit(QChar(0x2018));
    else if (W == "rquote") Emit(QChar(0x2019));
    else if (W == "ldblquote") Emit(QChar(0x201C));
    else if (W == "rdblquote") Emit(QChar(0x201D));
    else if (FGroupStart && FStack.size() > 1 && W != "rtf" && W != "ansi") {
      // A group that opens with a word we do not know is most likely a destination.
      static const char* const Formatting[] = {"f", "lang", "cs", "s", "ltrch", "rtlch", "loch", "hich", "dbch", "field", "fldrslt"};
      // Reached only by a word no branch above took, and only in a group inside the outermost one.
      // "{\f1 text}" is kept as formatting, while an unlisted word in the place of \f1 hides its
      // group.
      bool Known = false;
      for (const char* S : Formatting) Known = Known || W == S;
      if (!Known) FState.Skip = true;
    }
  }

  // Explicit means a semicolon was seen. In "{\colortbl;\red255\green0\blue0;}" the first one adds
  // an invalid colour as entry 0, the second adds red as entry 1, and the brace adds nothing.
  void FinishColor(bool Explicit) {
    if (!FColorPending && !Explicit) return;
    FColors.push_back(FColorPending ? QColor(FRed, FGreen, FBlue) : QColor());  // entry 0: automatic
    FColorPending = false;
    FRed = FGreen = FBlue = 0;
  }

  // For characters that come from control words, which may stand inside a skipped group. Text
  // itself doesn't check, so its callers have to.
  void Emit(QChar Ch) {
    if (FState.Skip) return;
    Text(Ch);
  }

  void Text(QChar Ch) {
    if (FBlockPending) {
      FCursor.insertBlock();
      FBlockPending = false;
    }
    ApplyBlockFormat();
    QTextCharFormat Format;
    Format.setFontWeight(FState.Bold ? QFont::Bold : QFont::Normal);
    Format.setFontItalic(FState.Italic);
    Format.setFontUnderline(FState.Underline);
    // Sizes come in half points, so "\fs21" is 10.5; dividing by an integer would lose the half.
    if (FState.HalfPoints > 0) Format.setFontPointSize(FState.HalfPoints / 2.0);
    // Index 0, an index past the table and an automatic entry all leave the default colour.
    if (FState.Color > 0 && FState.Color < static_cast<int>(FColors.size()) && FColors[FState.Color].isValid())
      Format.setForeground(FColors[FState.Color]);
    FCursor.insertText(QString(Ch), Format);
  }

  // "a\par b\par" makes two blocks, as the last break stays pending. In "a\par\par b" the second
  // break finds the first still pending and opens an empty block, so there are three.
  void Paragraph() {
    if (FState.Skip) return;
    ApplyBlockFormat();
    // The block is opened by the next text, so that a closing \par adds no empty line.
    if (FBlockPending) FCursor.insertBlock();
    FBlockPending = true;
  }

  void ApplyBlockFormat() {
    // While a break is pending the cursor still stands in the finished paragraph, and settings
    // meant for the next one must not change it.
    if (FBlockPending) return;
    QTextBlockFormat Format;
    Format.setAlignment(FState.Align);
    // 1440 twips to the inch over 96 pixels gives 15, so an indent of 720 becomes 48 pixels.
    Format.setLeftMargin(FState.LeftIndentTwips / 15.0);  // twips to pixels at 96 dpi
    Format.setTextIndent(FState.FirstIndentTwips / 15.0);
    Format.setBottomMargin(FState.SpaceAfterTwips / 15.0);
    // A hanging indent ("\li240\fi-240\bullet\tab") wants its tab to reach the indent.
    if (FState.FirstIndentTwips < 0 && FState.LeftIndentTwips > 0)
      Format.setTabPositions({QTextOption::Tab(FState.LeftIndentTwips / 15.0, QTextOption::LeftTab)});
    FCursor.setBlockFormat(Format);
  }

  QTextDocument& FDocument;
  // Only a reference is kept, so the bytes must outlive the parser. ReadRtf meets this by running
  // a temporary parser within one statement.
  const QByteArray& FRtf;
  QTextCursor FCursor;
  int FPos = 0;
  TState FState;
  std::vector<TState> FStack;
  std::vector<QColor> FColors;
  int FRed = 0, FGreen = 0, FBlue = 0;
  bool FColorPending = false;
  int FUnicodePending = 0;
  bool FGroupStart = false;
  bool FBlockPending = false;
};

}  // namespace

void ReadRtf(QTextDocument& Document, const QByteArray& Rtf) { TRtfParser(Document, Rtf).Run(); }

// Throws when the file can't be opened, with the system's reason in the text, and passes on the
// format error from Run. The document is unchanged in both cases.
void LoadRtfFile(QTextDocument& Document, const QString& FileName) {
  QFile File(FileName);
  if (!File.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, File.errorString()).toStdString());
  ReadRtf(Document, File.readAll());
}

}  // namespace quillon::demo
