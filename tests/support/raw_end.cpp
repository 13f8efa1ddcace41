#include "raw_end.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillon::test {

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point Deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TRawEnd::TRawEnd(const std::string& Path) : FFd(::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  if (FFd < 0) throw std::system_error(errno, std::generic_category(), "open " + Path);
  termios tio{};
  if (tcgetattr(FFd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(FFd, TCSANOW, &tio);
  }
}

TRawEnd::~TRawEnd() { ::close(FFd); }

void TRawEnd::Write(const Bytes& Data) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (size_t done = 0; done < Data.size();) {
    const ssize_t n = ::write(FFd, Data.data() + done, Data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << std::strerror(errno);
    pollfd fd{FFd, POLLOUT, 0};
    ASSERT_GT(::poll(&fd, 1, MsUntil(deadline)), 0) << "the line takes nothing";
  }
}

Bytes TRawEnd::Read(size_t Count, std::chrono::milliseconds Bound) {
  const auto deadline = Clock::now() + Bound;
  Bytes data;
  uint8_t chunk[512];
  while (data.size() < Count) {
    pollfd fd{FFd, POLLIN, 0};
    const int rc = ::poll(&fd, 1, MsUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::read(FFd, chunk, std::min(sizeof chunk, Count - data.size()));
    if (n > 0) data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

}  // namespace quillon::test
