// A connection opened on one end of a pseudo-terminal, with the test as the other device on
// the line, and a way to wait for events on the main thread.
#pragma once

#include <gtest/gtest.h>

#include "hex.h"
#include "main_thread_wait.h"
#include "pty_pair.h"
#include "quillon/connection.h"

namespace quillon::test {

class ConnectionFixture : public ::testing::Test {
 protected:
  TPtyPair Line;
  TModbusConnection Conn{nullptr};

  // Opens Conn on the pty: ReceiveTimeout 300 ms, MinimumSilentInterval 10 ms, TurnaroundDelay 10 ms.
  void OpenConnection(TConnectionMode Mode = cmClient, TTransmissionMode Transmission = tmRTU);
  // One frame the library wrote: bytes up to ~30 ms of silence; empty when nothing came within TimeoutMs.
  Bytes PeerRead(int TimeoutMs = 3000);
  void PeerWrite(const Bytes& Data);
  // Sends Query as the peer and reads the reply on another thread, while this (main) thread
  // serves the connection's events.
  Bytes PeerAsk(const Bytes& Query, int TimeoutMs = 3000);
  void TearDown() override;
};

}  // namespace quillon::test
