// The smallest client program: read ten holding registers and print them.
//   read_registers /dev/ttyUSB0
#include <cstdio>

#include "quillon/quillon.h"

using namespace quillon;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  try {
    TModbusConnection conn(nullptr);
    conn.SetPortProperty(argv[1]);
    TModbusClient client(nullptr);
    client.SetConnection(&conn);
    bool done = false;
    client.OnHoldingRegistersRead = [&](TObject&, const TTransactionInfo& info, uint16_t start, uint16_t count,
                                        const TRegValues& values) {
      if (info.Reply == srNormalReply)
        for (uint16_t i = 0; i < count; ++i) std::printf("%u: %u\n", start + i, values[i]);
      else
        std::printf("failed (outcome %d)\n", info.Reply);
      done = true;
    };
    conn.Open();
    client.ReadHoldingRegisters(0, 10, nullptr);
    // Events arrive through the main-thread queue, which a console program runs itself.
    TMainThreadQueue::Instance().ProcessUntil([&] { return done; }, 10000);
    return done ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
