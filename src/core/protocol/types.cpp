/*
 * Turns the line settings into numbers: the rate in bits per second and the bits one character
 * takes on the wire.
 */
#include "quillon/types.h"

namespace quillon {

uint32_t BaudRateValue(TBaudRate Rate) {
  static constexpr uint32_t Rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,   14400,
                                       19200, 38400, 56000, 57600, 115200, 128000, 256000, 0};
  return (Rate >= br110 && Rate <= brCustom) ? Rates[Rate] : 0;
}

uint32_t EffectiveBaudRate(TBaudRate Rate, uint32_t CustomBaudRate) {
  return Rate == brCustom ? CustomBaudRate : BaudRateValue(Rate);
}

uint32_t BitsPerCharacter(TDataBits DataBits, TParityScheme Parity, TStopBits StopBits) {
  // Start, data, parity and stop bits: 8 data bits with even parity and one stop bit give 1 + 8 +
  // 1 + 1 = 11.
  return 1u + (DataBits == db7 ? 7u : 8u) + (Parity != psNone ? 1u : 0u) + (StopBits == sb2 ? 2u : 1u);
}

}  // namespace quillon

namespace quillon {

const char* QuillonVersionLine() { return "Quillon " QUILLON_VERSION; }

}  // namespace quillon
