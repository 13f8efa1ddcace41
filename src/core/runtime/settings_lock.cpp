/*
 * Counts read and write holds under a mutex that is held just while the counts are checked or
 * changed, not for the length of a hold; blocked threads sleep on FChanged meanwhile.
 */
#include "settings_lock.h"

#include <cassert>

namespace quillon::detail {

void TSettingsLock::BeginRead() {
  const auto Self = std::this_thread::get_id();
  std::unique_lock<std::mutex> Lock(FMutex);
  if (FWriter == Self) {
    ++FWriterReads;
    return;
  }
  FChanged.wait(Lock, [&] { return FWriter == std::thread::id(); });
  ++FReaders;
}

void TSettingsLock::EndRead() {
  std::lock_guard<std::mutex> Lock(FMutex);
  if (FWriter == std::this_thread::get_id() && FWriterReads > 0) {
    --FWriterReads;
    return;
  }
  assert(FReaders > 0);
  if (--FReaders == 0) FChanged.notify_all();
}

void TSettingsLock::BeginWrite() {
  const auto Self = std::this_thread::get_id();
  std::unique_lock<std::mutex> Lock(FMutex);
  if (FWriter == Self) {
    ++FWriteDepth;
    return;
  }
  FChanged.wait(Lock, [&] { return FWriter == std::thread::id() && FReaders == 0; });
  FWriter = Self;
  FWriteDepth = 1;
}

void TSettingsLock::EndWrite() {
  std::lock_guard<std::mutex> Lock(FMutex);
  assert(FWriter == std::this_thread::get_id() && FWriteDepth > 0);
  if (--FWriteDepth > 0) return;
  // Reads taken inside the write and not yet ended become ordinary read holds.
  FReaders += FWriterReads;
  FWriterReads = 0;
  FWriter = std::thread::id();
  // Readers and writers share this condition: with one read carried over, FReaders is 1, and
  // waking a single thread could pick a writer that must still wait while readers sleep on.
  FChanged.notify_all();
}

}  // namespace quillon::detail
