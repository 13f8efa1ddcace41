#include "tcp_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace quillon::test {

namespace {

#ifdef _WIN32
using TSocket = SOCKET;
constexpr TSocket NoSocket = INVALID_SOCKET;
TSocket NewSocket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
TSocket AcceptOne(TSocket Listen) { return ::accept(Listen, nullptr, nullptr); }
void CloseSocket(TSocket Socket) { ::closesocket(Socket); }
bool Readable(TSocket Socket, int TimeoutMs) {
  WSAPOLLFD p{Socket, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, TimeoutMs) == 1;
}
// Winsock for the test's own sockets, started and ended in pairs.
struct TSocketSystem {
  TSocketSystem() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
  }
  ~TSocketSystem() { ::WSACleanup(); }
};
#else
using TSocket = int;
constexpr TSocket NoSocket = -1;
// Close-on-exec: a child process of another test must not keep the peer's end open.
TSocket NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
TSocket AcceptOne(TSocket Listen) { return ::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC); }
void CloseSocket(TSocket Socket) { ::close(Socket); }
bool Readable(TSocket Socket, int TimeoutMs) {
  pollfd p{Socket, POLLIN, 0};
  return ::poll(&p, 1, TimeoutMs) == 1;
}
struct TSocketSystem {};
#endif

}  // namespace

struct TLoopbackPort::TSockets {
  TSocketSystem System;
  TSocket Listen = NoSocket;
  TSocket Conn = NoSocket;
};

TLoopbackPort::TLoopbackPort(bool Listen) : S(std::make_unique<TSockets>()) {
  S->Listen = NewSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (S->Listen == NoSocket || ::bind(S->Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (Listen && ::listen(S->Listen, 1) != 0) ||
      ::getsockname(S->Listen, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    if (S->Listen != NoSocket) CloseSocket(S->Listen);
    throw std::runtime_error("no loopback socket");
  }
  FPort = ntohs(a.sin_port);
}

TLoopbackPort::~TLoopbackPort() { CloseSocket(S->Listen); }

TPortHandle TTcpPeer::Dial() {
  const TSocket s = NewSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(FPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == NoSocket) return NoPortHandle;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return NoPortHandle;
  }
  return static_cast<TPortHandle>(s);
}

bool TTcpPeer::Accept() {
  if (!Readable(S->Listen, 5000)) return false;
  S->Conn = AcceptOne(S->Listen);
  return S->Conn != NoSocket;
}

Bytes TTcpPeer::Read(size_t Count) {
  Bytes data;
  while (data.size() < Count && Readable(S->Conn, 5000)) {
    char chunk[256];
    const auto n = ::recv(S->Conn, chunk, static_cast<int>(std::min(sizeof chunk, Count - data.size())), 0);
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

void TTcpPeer::Write(const Bytes& Data) {
  const long n = ::send(S->Conn, reinterpret_cast<const char*>(Data.data()), static_cast<int>(Data.size()), 0);
  ASSERT_EQ(n, static_cast<long>(Data.size()));
}

void TTcpPeer::CloseConnection() {
  if (S->Conn != NoSocket) CloseSocket(S->Conn);
  S->Conn = NoSocket;
}

bool SocketReadable(TPortHandle Socket, int TimeoutMs) { return Readable(static_cast<TSocket>(Socket), TimeoutMs); }

}  // namespace quillon::test
