// The poll table's value formats: how a block of registers is shown in its cells and how a
// typed cell becomes the registers to write. Pure functions, so that tests check them alone.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillon::demo {

// In the order of the format list on the poll page.
enum TPollFormat {
  pfUnsigned,
  pfSigned,
  pfHex,
  pfBinary,
  pfInt32HighFirst,
  pfInt32LowFirst,
  pfFloatHighFirst,
  pfFloatLowFirst,
};

QStringList PollFormatCaptions();

// Registers per value: 2 for the 32-bit formats, else 1.
int PollFormatWidth(TPollFormat Format);

// The text of the cell of Words[Index]. A 32-bit value shows in the row of its first register;
// the row of its second one, and a first register without a second, stay empty.
QString PollValueText(const std::vector<uint16_t>& Words, size_t Index, TPollFormat Format);

// The registers (1 or 2, per PollFormatWidth) that Text stands for, or none when it is not a
// value of Format. Integers accept the `$` and `0x` prefixes.
std::optional<std::vector<uint16_t>> ParsePollValue(const QString& Text, TPollFormat Format);

}  // namespace quillon::demo
