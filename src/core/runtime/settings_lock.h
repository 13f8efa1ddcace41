// The connection's settings lock: many readers or one writer, and the writer may take it again,
// for reading or for writing, on its own thread without blocking (a setter holding it for
// writing calls getters that take it for reading).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillon::detail {

class TSettingsLock {
 public:
  TSettingsLock() = default;
  TSettingsLock(const TSettingsLock&) = delete;
  TSettingsLock& operator=(const TSettingsLock&) = delete;

  // Blocks while another thread holds the lock for writing. Readers are not ordered behind a
  // waiting writer: a reader that already holds the lock must be able to re-take it.
  void BeginRead();
  void EndRead();
  // Blocks while another thread holds the lock in any way. A thread that holds it only for
  // reading must not ask for writing: that would wait for itself.
  void BeginWrite();
  void EndWrite();

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::thread::id FWriter;   // none when not held for writing
  int FWriteDepth = 0;       // write holds of FWriter
  int FWriterReads = 0;      // read holds that FWriter took while writing
  int FReaders = 0;          // read holds of the other threads
};

class TReadGuard {
 public:
  explicit TReadGuard(TSettingsLock& Lock) : FLock(Lock) { FLock.BeginRead(); }
  ~TReadGuard() { FLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TSettingsLock& FLock;
};

class TWriteGuard {
 public:
  explicit TWriteGuard(TSettingsLock& Lock) : FLock(Lock) { FLock.BeginWrite(); }
  ~TWriteGuard() { FLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TSettingsLock& FLock;
};

}  // namespace quillon::detail
