// Compiled with the protocol layer's include path only: the line layer above it is out of
// reach, so this must fail to compile (see the layer check in cmake/CoreLibrary.cmake).
#include "serial_device.h"

int main() { return 0; }
