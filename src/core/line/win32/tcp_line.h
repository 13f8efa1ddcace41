// Connecting a TCP line on Windows (Winsock 2).
#pragma once

#include <winsock2.h>

#include <cstdint>

#include "tcp_address.h"

namespace quillon::detail {

// A connected socket with TCP_NODELAY and keep-alive, not inherited by child processes, to the
// first of the host's addresses that accepts within LimitMs in all; given up when CancelEvent is
// set. It is left non-blocking, with FD_READ, FD_WRITE and FD_CLOSE signalling NetEvent (a
// manual-reset event). std::runtime_error with the reason (the resolver's or the last
// address's) otherwise.
SOCKET ConnectTcp(const TTcpAddress& Address, HANDLE NetEvent, HANDLE CancelEvent, uint32_t LimitMs);
// Makes an application's connected stream socket one of ConnectTcp's: non-blocking, signalling
// NetEvent, with the same options. std::runtime_error when it is no connected TCP socket.
void AdoptTcpSocket(SOCKET S, HANDLE NetEvent);

}  // namespace quillon::detail
