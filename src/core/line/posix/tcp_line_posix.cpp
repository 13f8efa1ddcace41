#include "tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillon::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct TAddrInfoFree {
  void operator()(addrinfo* List) const { freeaddrinfo(List); }
};

}  // namespace

// Keep-alive probes notice a device server that vanished without a word (power cut, cable)
// within about half a minute, rather than the system's two hours; the user time-out does the
// same while a query is left unacknowledged, where keep-alive does not probe.
void ConfigureTcpSocket(int Fd) {
  const int on = 1;
  const int idle = 10, interval = 5, count = 3;
  const unsigned unacknowledgedMs = 25000;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(Fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

namespace {

// 0 when connected, else the error; ETIMEDOUT at the deadline, ECANCELED on cancel.
int AwaitConnect(int Fd, int CancelFd, Clock::time_point Deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd fds[2] = {{Fd, POLLOUT, 0}, {CancelFd, POLLIN, 0}};
    const int rc = poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (fds[1].revents != 0) return ECANCELED;
    if (rc == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

int ConnectTcp(const TTcpAddress& Address, int CancelFd, uint32_t LimitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(Address.Port);
  if (const int rc = getaddrinfo(Address.Host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error(Address.Host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  const std::unique_ptr<addrinfo, TAddrInfoFree> list(found);
  int error = EADDRNOTAVAIL;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = AwaitConnect(fd, CancelFd, deadline);
    if (error == 0) {
      ConfigureTcpSocket(fd);
      return fd;
    }
    ::close(fd);
    if (error == ETIMEDOUT || error == ECANCELED) break;  // the time is used up, or closing
  }
  if (error == ETIMEDOUT)
    throw std::runtime_error("no connection within " + std::to_string(LimitMs) + " ms");
  throw std::runtime_error(std::strerror(error));
}

}  // namespace quillon::detail
