#include "virtual_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "options.h"

namespace quillon::cli {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

void SetCloseOnExec(int Fd) {
  const int flags = fcntl(Fd, F_GETFD);
  if (flags >= 0) fcntl(Fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

TVirtualLine::TVirtualLine(const std::string& Link, const char* Option) {
  char name[PATH_MAX] = {};
  if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
    throw TRunError("cannot make a pseudo-terminal: " + ErrnoText());
  SetCloseOnExec(FMaster);
  SetCloseOnExec(FSlave);
  FSlavePath = name;
  if (Link.empty()) return;

  struct stat st {};
  if (lstat(Link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    Release();
    throw TUsageError(std::string(Option) + ": " + Link + " exists and is not a symbolic link");
  }
  // Made aside and renamed over, so that a stale link of an earlier run is replaced at once.
  const std::string temporary = Link + ".tmp" + std::to_string(getpid());
  if (symlink(FSlavePath.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), Link.c_str()) != 0) {
    const std::string error = ErrnoText();
    unlink(temporary.c_str());
    Release();
    throw TRunError(std::string(Option) + ": cannot make " + Link + ": " + error);
  }
  FLink = Link;
}

TVirtualLine::~TVirtualLine() { Release(); }

void TVirtualLine::Release() {
  if (!FLink.empty()) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(FLink.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so its length bounds the string. A link since redirected to
    // another line is left alone.
    if (n > 0 && FSlavePath == std::string(target, static_cast<size_t>(n))) unlink(FLink.c_str());
    FLink.clear();
  }
  if (FSlave >= 0) ::close(FSlave);
  if (FMaster >= 0) ::close(FMaster);
  // Resetting to -1 makes a second Release harmless.
  FSlave = FMaster = -1;
}

}  // namespace quillon::cli
