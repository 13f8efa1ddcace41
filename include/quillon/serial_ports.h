// The serial ports of the machine.
#pragma once

#include <string>
#include <vector>

#include "quillon/export.h"

namespace quillon {

// Names of the serial ports present (ttyS with a UART, ttyUSB, ttyACM, ttyAMA, rfcomm, ...),
// in natural order and in the form a connection's Port accepts ("ttyUSB0"). Empty when none.
QUILLON_API std::vector<std::string> EnumSerialPorts();

}  // namespace quillon
