// Counters of a measured block: allocations, CPU time and wake-ups per thread, system calls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "line_bench.h"

namespace quillon::bench {

namespace {

// Constant-initialised: operator new runs before any dynamic initialisation.
constinit std::atomic<uint64_t> gOwnAllocations{0};
// Each counted allocation goes through this pointer, so the target can be switched at run time. It
// points at gOwnAllocations from the start and is never null, which lets CountAllocation
// dereference it unchecked.
constinit std::atomic<std::atomic<uint64_t>*> gAllocationCounter{&gOwnAllocations};

// Relaxed order is enough, since the count publishes no other data; fetch_add keeps concurrent
// increments from being lost.
void CountAllocation() { gAllocationCounter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed); }

// Counts once per call, before the first attempt, so retries after a handler and calls that end in
// bad_alloc do not change the figure by more than one.
void* Allocate(std::size_t Size) {
  CountAllocation();
  // malloc(0) may return null, which the loop below would take for exhausted memory.
  if (Size == 0) Size = 1;
  for (;;) {
    if (void* p = std::malloc(Size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler may release memory, install another handler or throw; when it returns, the
    // allocation is tried again.
    handler();
  }
}

void* AllocateAligned(std::size_t Size, std::align_val_t Alignment) {
  CountAllocation();
  const auto align = static_cast<std::size_t>(Alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc may require: Size 20 at alignment
  // 16 gives 35 / 16 * 16 = 32. Zero becomes one whole unit.
  const std::size_t size = Size == 0 ? align : (Size + align - 1) / align * align;
  for (;;) {
    if (void* p = std::aligned_alloc(align, size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Turns bad_alloc, or whatever a new handler throws, into the null that the nothrow forms must
// return; an exception leaving a noexcept function would end the process.
template <typename F>
void* NoThrow(F&& Allocation) noexcept {
  try {
    return Allocation();
  } catch (...) {
    return nullptr;
  }
}

// Thread ids at the moment of the call, empty when the task directory cannot be opened, for
// instance because the process has ended.
std::vector<int> TaskIds(int Pid, const std::vector<int>& LeaveOut) {
  std::vector<int> ids;
  const std::string path = "/proc/" + std::to_string(Pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
      const int tid = std::atoi(entry->d_name);
      if (std::find(LeaveOut.begin(), LeaveOut.end(), tid) == LeaveOut.end()) ids.push_back(tid);
    }
  closedir(dir);
  return ids;
}

std::string TaskFile(int Pid, int Tid, const char* Name) {
  return "/proc/" + std::to_string(Pid) + "/task/" + std::to_string(Tid) + "/" + Name;
}

}  // namespace

uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, so the product is 64-bit: 5 s and 7 ns give 5000000007.
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t AllocationCount() { return gAllocationCounter.load(std::memory_order_relaxed)->load(std::memory_order_relaxed); }

void CountAllocationsIn(std::atomic<uint64_t>* Counter) {
  if (Counter == nullptr) Counter = &gOwnAllocations;
  // Counter takes over the count so far, replacing what it held: after 500 allocations it starts
  // at 500. This comes before the switch below, as a later store would wipe out increments already
  // made in it.
  if (Counter != &gOwnAllocations) Counter->store(gOwnAllocations.load());
  // From here each operator new writes through Counter, so its memory must stay mapped until the
  // target is changed again.
  gAllocationCounter.store(Counter);
}

// The totals are cumulative per thread, so a block's cost is the difference of two calls. A thread
// that ended in between is missing from the second sum.
TTaskTotals TaskTotals(int Pid, const std::vector<int>& LeaveOut) {
  TTaskTotals totals;
  for (int tid : TaskIds(Pid, LeaveOut)) {
    std::ifstream sched(TaskFile(Pid, tid, "schedstat"));
    double runNs = 0;
    // The first field is run time in nanoseconds: 2500 adds 2.5 us. A thread that has gone since
    // the listing fails to read and adds nothing.
    if (sched >> runNs) totals.CpuUs += runNs / 1000;
    std::ifstream status(TaskFile(Pid, tid, "status"));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        totals.Wakeups += std::atof(line.c_str() + line.find(':') + 1);
  }
  return totals;
}

TSyscallCounter::TSyscallCounter(int Pid, const std::vector<int>& LeaveOut) {
  int id = -1;
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream in(path);
    if (in >> id) break;
  }
  // Still -1 only when neither path gave anything to parse.
  if (id < 0) {
    FError = "no tracepoint raw_syscalls:sys_enter (tracefs not mounted)";
    return;
  }
  for (int tid : TaskIds(Pid, LeaveOut)) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    // Any CPU (-1), no group (-1). The event is not created disabled, so it counts from here on,
    // and without inherit it covers this thread alone, not ones started later.
    const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
      FError = "perf_event_open for thread " + std::to_string(tid) + ": " + std::strerror(errno);
      // Descriptors already opened stay in FFds, and the destructor closes them, since the
      // constructor still finishes normally.
      return;
    }
    FFds.push_back(static_cast<int>(fd));
  }
  // Without this, a sum over no counters would pass for a measured zero.
  if (FFds.empty()) FError = "process " + std::to_string(Pid) + " has no threads";
}

TSyscallCounter::~TSyscallCounter() {
  for (int fd : FFds) close(fd);
}

// Counts since the counters were opened, not since the last call; subtract two readings to measure
// a block.
uint64_t TSyscallCounter::Read() const {
  uint64_t sum = 0;
  for (int fd : FFds) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) sum += value;
  }
  return sum;
}

TSharedCounter::TSharedCounter(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + Path);
  // A new file reads as zeros.
  if (ftruncate(fd, sizeof(std::atomic<uint64_t>)) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "ftruncate " + Path);
  }
  // MAP_SHARED makes increments visible to other processes mapping the same file. The mapping
  // outlives the descriptor closed below.
  void* map = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  close(fd);
  if (map == MAP_FAILED) throw std::system_error(error, std::generic_category(), "mmap " + Path);
  FValue = static_cast<std::atomic<uint64_t>*>(map);
}

TSharedCounter::~TSharedCounter() { munmap(FValue, sizeof(std::atomic<uint64_t>)); }

}  // namespace quillon::bench

// The replaceable global allocation functions, counting.
void* operator new(std::size_t Size) { return quillon::bench::Allocate(Size); }
void* operator new[](std::size_t Size) { return quillon::bench::Allocate(Size); }
void* operator new(std::size_t Size, std::align_val_t Alignment) { return quillon::bench::AllocateAligned(Size, Alignment); }
void* operator new[](std::size_t Size, std::align_val_t Alignment) {
  return quillon::bench::AllocateAligned(Size, Alignment);
}
// Goes through the same Allocate as the throwing form, so it is counted alike.
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  return quillon::bench::NoThrow([=] { return quillon::bench::Allocate(Size); });
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  return quillon::bench::NoThrow([=] { return quillon::bench::Allocate(Size); });
}
void* operator new(std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return quillon::bench::NoThrow([=] { return quillon::bench::AllocateAligned(Size, Alignment); });
}
void* operator new[](std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  return quillon::bench::NoThrow([=] { return quillon::bench::AllocateAligned(Size, Alignment); });
}
// Memory comes from malloc or aligned_alloc, and free takes both, so the forms below can ignore
// size and alignment. Nothing is subtracted: the figure is calls made, not blocks alive.
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
// The nothrow forms are what a new (std::nothrow) expression calls when the constructor throws.
void operator delete(void* P, const std::nothrow_t&) noexcept { std::free(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { std::free(P); }
void operator delete(void* P, std::align_val_t, const std::nothrow_t&) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t, const std::nothrow_t&) noexcept { std::free(P); }
