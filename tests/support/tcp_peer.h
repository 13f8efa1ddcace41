// A device server on the loopback address for TCP line tests, whose behaviour the test scripts
// byte by byte, and a loopback port that refuses connections. BSD sockets or Winsock; every wait
// is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hex.h"
#include "quillon/native_handles.h"

namespace quillon::test {

// A socket on 127.0.0.1 at a port of the system's choosing. Listening, it takes one
// connection; not listening, it refuses them, and the port stays no one else's meanwhile.
class TLoopbackPort {
 public:
  explicit TLoopbackPort(bool Listen);  // std::runtime_error when no socket can be had
  ~TLoopbackPort();
  TLoopbackPort(const TLoopbackPort&) = delete;
  TLoopbackPort& operator=(const TLoopbackPort&) = delete;
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

 protected:
  struct TSockets;
  std::unique_ptr<TSockets> S;
  uint16_t FPort = 0;
};

class TTcpPeer : public TLoopbackPort {
 public:
  TTcpPeer() : TLoopbackPort(true) {}
  ~TTcpPeer() { CloseConnection(); }
  bool Accept();  // within 5 s
  // A new socket connected to this peer, as an application that connects by itself has one
  // (Accept takes the other end); NoPortHandle when it cannot be had.
  TPortHandle Dial();
  Bytes Read(size_t Count);  // until Count bytes, the peer's close, or 5 s without a byte
  void Write(const Bytes& Data);  // all of it, or a test failure
  void CloseConnection();
};

// Whether bytes wait within TimeoutMs on a TCP line's socket (the device's GetHandle()).
bool SocketReadable(TPortHandle Socket, int TimeoutMs);

}  // namespace quillon::test
