// Connecting a TCP line on POSIX.
#pragma once

#include <cstdint>

#include "tcp_address.h"

namespace quillon::detail {

// A connected, non-blocking, close-on-exec socket with TCP_NODELAY and keep-alive, to the first
// of the host's addresses that accepts within LimitMs in all; given up when CancelFd becomes
// readable. std::runtime_error with the reason (the resolver's or the last address's) otherwise.
int ConnectTcp(const TTcpAddress& Address, int CancelFd, uint32_t LimitMs);
// TCP_NODELAY and keep-alive, as ConnectTcp sets them.
void ConfigureTcpSocket(int Fd);

}  // namespace quillon::detail
