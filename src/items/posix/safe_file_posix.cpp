#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace quillon::items {

namespace {

// Closes a descriptor on every path out.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // close() reports late write errors (NFS, some fuse file systems): they count.
  bool Close() {
    const int Fd = FFd;
    FFd = -1;
    return ::close(Fd) == 0;
  }

 private:
  int FFd;
};

[[noreturn]] void Fail(int Error, const char* What, const std::string& FileName) {
  throw std::system_error(Error, std::generic_category(), std::string(What) + " \"" + FileName + "\"");
}

// The file a save replaces: the target of a symbolic link, the name itself otherwise.
std::string SaveTarget(const std::string& FileName) {
  struct stat Link {};
  if (::lstat(FileName.c_str(), &Link) != 0 || !S_ISLNK(Link.st_mode)) return FileName;
  std::unique_ptr<char, decltype(&std::free)> Resolved(::realpath(FileName.c_str(), nullptr), &std::free);
  return Resolved ? std::string(Resolved.get()) : FileName;
}

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t Written = ::write(Fd, Data.data(), Data.size());
    if (Written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data.remove_prefix(static_cast<size_t>(Written));
  }
  return true;
}

}  // namespace

std::string ReadWholeFile(const std::string& FileName, size_t MaxBytes) {
  constexpr const char* What = "Cannot read file";
  // Non-blocking, so that a FIFO without a writer cannot hold the open.
  TFd File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (File.Get() < 0) Fail(errno, What, FileName);
  struct stat Info {};
  if (::fstat(File.Get(), &Info) != 0) Fail(errno, What, FileName);
  if (S_ISDIR(Info.st_mode)) Fail(EISDIR, What, FileName);
  if (!S_ISREG(Info.st_mode)) Fail(EINVAL, What, FileName);
  if (static_cast<unsigned long long>(Info.st_size) > MaxBytes) Fail(EFBIG, What, FileName);
  std::string Bytes;
  Bytes.reserve(static_cast<size_t>(Info.st_size));
  char Chunk[65536];
  for (;;) {
    const ssize_t Got = ::read(File.Get(), Chunk, sizeof Chunk);
    if (Got < 0) {
      if (errno == EINTR) continue;
      Fail(errno, What, FileName);
    }
    if (Got == 0) break;
    // A file still growing while it is read is held to the same limit.
    if (Bytes.size() + static_cast<size_t>(Got) > MaxBytes) Fail(EFBIG, What, FileName);
    Bytes.append(Chunk, static_cast<size_t>(Got));
  }
  return Bytes;
}

void WriteFileAtomically(const std::string& FileName, std::string_view Contents) {
  constexpr const char* What = "Cannot write file";
  const std::string Target = SaveTarget(FileName);
  const size_t Slash = Target.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Target.substr(0, Slash));

  // Created the way an ordinary save creates a file, so that a new file gets the umask's mode.
  std::string TempName;
  int TempFd = -1;
  for (int Attempt = 0; TempFd < 0 && Attempt < 100; ++Attempt) {
    TempName = Target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(Attempt);
    TempFd = ::open(TempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (TempFd < 0 && errno != EEXIST) break;
  }
  if (TempFd < 0) Fail(errno, What, FileName);
  TFd Temp(TempFd);
  // Removes the temporary file unless the rename has consumed it.
  struct TTempGuard {
    const std::string* Name;
    ~TTempGuard() {
      if (Name) ::unlink(Name->c_str());
    }
  } Guard{&TempName};

  // An existing file keeps its mode.
  struct stat Existing {};
  if (::stat(Target.c_str(), &Existing) == 0 && ::fchmod(Temp.Get(), Existing.st_mode & 07777) != 0)
    Fail(errno, What, FileName);
  if (!WriteAll(Temp.Get(), Contents) || ::fsync(Temp.Get()) != 0 || !Temp.Close())
    Fail(errno, What, FileName);
  if (::rename(TempName.c_str(), Target.c_str()) != 0) Fail(errno, What, FileName);
  Guard.Name = nullptr;
  // The rename itself reaches the disk with the folder; a folder that cannot be synced
  // (some network file systems) still holds the new file.
  TFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() >= 0) ::fsync(Dir.Get());
}

}  // namespace quillon::items
