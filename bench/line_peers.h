// The line benchmark's two implementations side by side: what the client and server roles and
// the paired role share.
#pragma once

#include <modbus.h>

#include <memory>
#include <string>

#include "quillon/quillon.h"

namespace quillon::bench {

// libmodbus's own handle, closed and freed however the run ends.
struct TModbusCloser {
  void operator()(modbus_t* Ctx) const {
    modbus_close(Ctx);
    modbus_free(Ctx);
  }
};
using TModbusHandle = std::unique_ptr<modbus_t, TModbusCloser>;

// An RTU client context for unit 1 at Baud, 8N1; null (the reason on standard error) when the
// line cannot be opened.
TModbusHandle OpenLibmodbus(const std::string& Device, int Baud);

// Baud as a named rate where there is one, else as a custom rate.
void SetRate(TModbusConnection& Conn, int Baud);

}  // namespace quillon::bench
