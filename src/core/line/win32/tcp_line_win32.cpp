#include "tcp_line.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "windows_error.h"

namespace quillon::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct TAddrInfoFree {
  void operator()(ADDRINFOA* List) const { ::freeaddrinfo(List); }
};

// Once per process, and never undone: a line may stay open until the process ends, and
// Winsock is released with it.
void StartWinsock() {
  static const int Started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (Started != 0) throw std::runtime_error("Winsock: " + WindowsErrorText(static_cast<unsigned long>(Started)));
}

#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // ws2ipdef.h of the Windows SDK; not in every mingw-w64
#endif

// Keep-alive probes notice a device server that vanished without a word (power cut, cable)
// within about a minute (Windows sends ten probes), rather than the system's two hours; the
// retransmission limit does the same while a query is left unacknowledged, where keep-alive
// does not probe. Best effort: a system that refuses one still gets a working line.
void SetOptions(SOCKET S) {
  const BOOL on = TRUE;
  const DWORD unacknowledgedS = 25;
  ::setsockopt(S, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(S, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(S, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&unacknowledgedS), sizeof unacknowledgedS);
  tcp_keepalive times{1, 10000, 5000};  // on, idle ms, interval ms
  DWORD returned = 0;
  ::WSAIoctl(S, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
}

// 0 when connected, else the Winsock error; WSAETIMEDOUT at the deadline, WSAECANCELLED on
// cancel.
int AwaitConnect(SOCKET S, HANDLE NetEvent, HANDLE CancelEvent, Clock::time_point Deadline) {
  const HANDLE waits[2] = {CancelEvent, NetEvent};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    if (left <= 0) return WSAETIMEDOUT;
    const DWORD result = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(left));
    if (result == WAIT_OBJECT_0) return WSAECANCELLED;
    if (result == WAIT_TIMEOUT) continue;
    if (result != WAIT_OBJECT_0 + 1) return static_cast<int>(::GetLastError());
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(S, NetEvent, &events) != 0) return ::WSAGetLastError();
    if (events.lNetworkEvents & FD_CONNECT) return events.iErrorCode[FD_CONNECT_BIT];
  }
}

}  // namespace

void AdoptTcpSocket(SOCKET S, HANDLE NetEvent) {
  StartWinsock();
  int type = 0;
  int size = sizeof type;
  sockaddr_storage peer{};
  int peerSize = sizeof peer;
  if (S == INVALID_SOCKET || ::getsockopt(S, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) != 0 ||
      type != SOCK_STREAM || ::getpeername(S, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
    throw std::runtime_error("not a connected TCP socket");
  ::ResetEvent(NetEvent);
  if (::WSAEventSelect(S, NetEvent, FD_READ | FD_WRITE | FD_CLOSE) != 0)
    throw std::runtime_error(WindowsErrorText(static_cast<unsigned long>(::WSAGetLastError())));
  SetOptions(S);
}

SOCKET ConnectTcp(const TTcpAddress& Address, HANDLE NetEvent, HANDLE CancelEvent, uint32_t LimitMs) {
  StartWinsock();
  const auto deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOA* found = nullptr;
  const std::string service = std::to_string(Address.Port);
  if (const int rc = ::getaddrinfo(Address.Host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error(Address.Host + ": " + WindowsErrorText(static_cast<unsigned long>(rc)));
  const std::unique_ptr<ADDRINFOA, TAddrInfoFree> list(found);
  int error = WSAEADDRNOTAVAIL;
  for (const ADDRINFOA* a = list.get(); a; a = a->ai_next) {
    const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = ::WSAGetLastError();
      continue;
    }
    ::ResetEvent(NetEvent);
    // Makes the socket non-blocking: the connect is waited for together with the cancel event.
    if (::WSAEventSelect(s, NetEvent, FD_CONNECT) != 0)
      error = ::WSAGetLastError();
    else if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0)
      error = 0;
    else if ((error = ::WSAGetLastError()) == WSAEWOULDBLOCK)
      error = AwaitConnect(s, NetEvent, CancelEvent, deadline);
    if (error == 0 && ::WSAEventSelect(s, NetEvent, FD_READ | FD_WRITE | FD_CLOSE) != 0) error = ::WSAGetLastError();
    if (error == 0) {
      SetOptions(s);
      return s;
    }
    ::closesocket(s);
    if (error == WSAETIMEDOUT || error == WSAECANCELLED) break;  // the time is used up, or closing
  }
  if (error == WSAETIMEDOUT) throw std::runtime_error("no connection within " + std::to_string(LimitMs) + " ms");
  if (error == WSAECANCELLED) throw std::runtime_error("Operation canceled");
  throw std::runtime_error(WindowsErrorText(static_cast<unsigned long>(error)));
}

}  // namespace quillon::detail
