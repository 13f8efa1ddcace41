#include "connection_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillon::test {

void ConnectionFixture::OpenConnection(TConnectionMode Mode, TTransmissionMode Transmission) {
  Conn.SetConnectionMode(Mode);
  Conn.SetTransmissionMode(Transmission);
  Conn.SetPortProperty(Line.SlavePath());
  Conn.SetReceiveTimeout(300);
  Conn.SetMinimumSilentInterval(10);
  Conn.SetTurnaroundDelay(10);
  Conn.Open();
}

Bytes ConnectionFixture::PeerRead(int TimeoutMs) {
  Bytes frame;
  const int fd = Line.MasterFd();
  int wait = TimeoutMs;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) return frame;
    uint8_t chunk[600];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return frame;
    frame.insert(frame.end(), chunk, chunk + n);
    // Once bytes have come, 30 ms without more ends the frame; TimeoutMs applies to the first wait
    // only.
    wait = 30;
  }
}

void ConnectionFixture::PeerWrite(const Bytes& Data) { Line.WriteMaster(Data); }

Bytes ConnectionFixture::PeerAsk(const Bytes& Query, int TimeoutMs) {
  PeerWrite(Query);
  Bytes reply;
  std::atomic<bool> got{false};
  std::thread peer([&] {
    reply = PeerRead(TimeoutMs);
    got = true;
  });
  WaitFor([&] { return got.load(); }, TimeoutMs + 2000);
  peer.join();
  return reply;
}

void ConnectionFixture::TearDown() { Conn.Close(); }

}  // namespace quillon::test
