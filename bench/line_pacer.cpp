// The line pacer role: a paced virtual line (src/paced_line) in a process of its own, linked at
// DIR/a and DIR/b, until SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "line_bench.h"
#include "paced_line.h"

namespace quillon::bench {

int RunPacerRole(const TArgs& Args) {
  const std::string dir = Args.Get("dir");
  const double baud = Args.GetNumber("baud", 19200);
  const double bits = Args.GetNumber("bits", 11);
  if (dir.empty() || baud < 1 || bits < 1) {
    std::fprintf(stderr, "usage: pacer --dir DIR [--baud B] [--bits N]   (links DIR/a and DIR/b)\n");
    return 2;
  }
  // Blocked before the line's thread exists, so that it inherits the mask and only the
  // signalfd below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  int status = 0;
  try {
    paced::TPacedLineOptions options;
    options.BaudRate = static_cast<uint32_t>(baud);
    options.BitsPerCharacter = static_cast<uint32_t>(bits);
    const paced::TPacedLine line(options, dir + "/a", dir + "/b");
    std::printf("READY %s\n", line.RunsRealtime() ? "realtime" : "normal");
    std::fflush(stdout);
    pollfd fd{stopFd, POLLIN, 0};
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    // The silence before each query (a frame from A after one from B): the gap a client kept.
    const auto silence = std::chrono::duration_cast<std::chrono::microseconds>(line.CharacterTime() * 3 / 2);
    const auto frames = paced::SplitFrames(line.Log(), silence);
    std::vector<double> gaps;
    for (size_t i = 1; i < frames.size(); ++i)
      if (frames[i].From == paced::TLineEnd::A && frames[i - 1].From == paced::TLineEnd::B)
        gaps.push_back(std::chrono::duration<double, std::micro>(frames[i].Start - frames[i - 1].Delivered).count());
    std::sort(gaps.begin(), gaps.end());
    std::printf("GAP %.1f %zu\n", gaps.empty() ? -1.0 : gaps[gaps.size() / 2], gaps.size());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pacer: %s\n", e.what());
    status = 1;
  }
  close(stopFd);
  return status;
}

}  // namespace quillon::bench
