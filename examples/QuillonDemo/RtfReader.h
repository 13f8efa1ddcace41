// A small RTF reader for the common subset, since Qt reads no RTF: paragraphs and line breaks,
// bold, italic, underline, font size, the colour table, alignment, left indent, \'hh characters
// (Windows-1252) and \uN characters; fonts are taken as the pane's; unknown destinations are
// skipped.
#pragma once

#include <QByteArray>
#include <QString>

class QTextDocument;

namespace quillon::demo {

// Replaces Document's content with the text of Rtf. Raises std::runtime_error when Rtf does not
// begin with "{\rtf".
void ReadRtf(QTextDocument& Document, const QByteArray& Rtf);

// ReadRtf with the content of a file; raises std::runtime_error ("Cannot open file ...") when
// the file cannot be read.
void LoadRtfFile(QTextDocument& Document, const QString& FileName);

}  // namespace quillon::demo
