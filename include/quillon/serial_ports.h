// The serial ports of the machine.
#pragma once

#include <string>
#include <vector>

#include "quillon/export.h"

namespace quillon {

// Names of the serial ports present (Linux: ttyS with a UART, ttyUSB, ttyACM, ttyAMA, rfcomm,
// ...; Windows: the COM ports the registry lists under HARDWARE\DEVICEMAP\SERIALCOMM), in
// natural order and in the form a connection's Port accepts ("ttyUSB0", "COM3"). Empty when none.
QUILLON_API std::vector<std::string> EnumSerialPorts();

}  // namespace quillon
