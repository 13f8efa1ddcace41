// Shared by the fuzz targets: invariant checks that abort, a reader of the fuzz input, the
// worker's reply classification, and active connections on pseudo-terminals for the parts of
// the library that insist on an operational connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/client.h"
#include "quillon/codec.h"
#include "quillon/connection.h"
#include "quillon/transaction.h"
#include "quillon/types.h"

namespace quillon::fuzz {

using Bytes = std::vector<uint8_t>;

// Prints the broken invariant and aborts, which the fuzzer reports as a crash.
[[noreturn]] void Fail(const char* File, int Line, const std::string& What);

#define FUZZ_CHECK(Condition)                                                \
  do {                                                                       \
    if (!(Condition)) ::quillon::fuzz::Fail(__FILE__, __LINE__, #Condition); \
  } while (0)

// 0 <= Position <= Size <= Capacity.
void CheckBuffer(const TModbusBuffer& Buffer);

// The fuzz input read front to back; once it is used up every read gives zeros.
class TInput {
 public:
  TInput(const uint8_t* Data, size_t Size) : FData(Data), FLeft(Size) {}
  bool Empty() const { return FLeft == 0; }
  size_t Left() const { return FLeft; }
  uint8_t Byte();
  uint16_t Word();            // high byte first
  Bytes Block(size_t Count);  // up to Count bytes
  Bytes Rest();

 private:
  const uint8_t* FData;
  size_t FLeft;
};

// Contents of a buffer (its Size bytes).
Bytes Contents(const TModbusBuffer& Buffer);
// Contents followed by their RTU CRC or ASCII LRC.
Bytes WithErrorCheck(TTransmissionMode Mode, const Bytes& Frame);
// The line form of frame contents (error check included), as the worker writes it.
Bytes LineForm(TTransmissionMode Mode, const Bytes& Frame);

// How the worker classifies one read of N line bytes for transaction T (reply buffer filled as
// it does). Returns srUnexpectedReply when the worker would go on listening.
TServerReply ClassifyRead(const TFrameCodec& ClientCodec, const Bytes& Line, TModbusTransaction& T);

// A pseudo-terminal: the fuzzer holds the master end, the library opens SlavePath().
class TPty {
 public:
  TPty();
  ~TPty();
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;
  int Master() const { return FMaster; }
  const std::string& SlavePath() const { return FSlavePath; }
  // All of Data into the master (bounded; aborts when the line stays full).
  void Write(const Bytes& Data);
  // Exactly Count bytes, or what arrived until BoundMs passed.
  Bytes Read(size_t Count, int BoundMs);
  // Whatever is waiting now.
  Bytes Drain();

 private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
};

// Runs the main-thread queue until Done or BoundMs; aborts with What when the bound passes.
void WaitOrFail(const std::function<bool()>& Done, int BoundMs, const char* What);

// Any exception that reaches the application's handler is a fault of the library here: the
// fuzz targets' own handlers never raise into it.
void InstallAbortingExceptionHandler();

// An active client-mode connection on a pseudo-terminal, with a client for server 0x11 and one
// for address 0, and a record of the queries they build.
class TClientRig {
 public:
  static constexpr uint8_t ServerAddress = 0x11;

  explicit TClientRig(TTransmissionMode Mode);
  ~TClientRig();

  TModbusConnection& Connection() { return FConnection; }
  TModbusClient& Client() { return FClient; }
  TModbusClient& BroadcastClient() { return FBroadcast; }
  TTransmissionMode Mode() const { return FConnection.GetTransmissionMode(); }

  // Runs Request on Client (a request method of the client), lets the worker send it and time
  // out, and returns the query contents as the worker sent them (error check included).
  Bytes Capture(TModbusClient& Client, const std::function<void()>& Request);

  // A transaction of the connection's capacity holding Query, as the client would enqueue it.
  std::unique_ptr<TModbusTransaction> MakeTransaction(TModbusClient& Originator, const Bytes& Query, bool Custom,
                                                      bool Promiscuous);

 private:
  TPty FLine;
  TModbusConnection FConnection{nullptr};
  TModbusClient FClient{nullptr};
  TModbusClient FBroadcast{nullptr};
};

}  // namespace quillon::fuzz
