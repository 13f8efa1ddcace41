// Standard output on POSIX, written without waiting. A pipe or a terminal is opened anew with
// O_NONBLOCK, so that the flag stays off the file description the shell and others share (a
// terminal made non-blocking under a shell breaks the shell); a socket takes MSG_DONTWAIT; a file
// never makes a write wait for a reader.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "output.h"

namespace quillon::cli {

namespace {

class TOutputDescriptor {
 public:
  TOutputDescriptor() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      FSocket = true;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO))) {
      // Where that cannot be had, writes go to descriptor 1 after the loop's poll said it takes more.
      const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) FFd = fd;
    }
  }
  ~TOutputDescriptor() {
    if (FFd != STDOUT_FILENO) ::close(FFd);
  }
  TOutputDescriptor(const TOutputDescriptor&) = delete;
  TOutputDescriptor& operator=(const TOutputDescriptor&) = delete;

  int Fd() const { return FFd; }
  bool Socket() const { return FSocket; }

 private:
  int FFd = STDOUT_FILENO;
  bool FSocket = false;
};

const TOutputDescriptor& Output() {
  static const TOutputDescriptor output;
  return output;
}

}  // namespace

size_t WriteSomeOutput(const char* Data, size_t Size) {
  const TOutputDescriptor& out = Output();
  for (;;) {
    const ssize_t n = out.Socket() ? ::send(out.Fd(), Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : ::write(out.Fd(), Data, Size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw std::system_error(errno, std::generic_category(), "standard output");
  }
}

std::intptr_t OutputWaitHandle() { return Output().Fd(); }

}  // namespace quillon::cli
