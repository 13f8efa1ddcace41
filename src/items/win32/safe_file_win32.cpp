// Windows: the same promises through Win32 file calls; the rename over the original is
// MoveFileEx with REPLACE_EXISTING and WRITE_THROUGH.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "safe_file.h"

namespace quillon::items {

namespace {

[[noreturn]] void Fail(int Error, const char* What, const std::string& FileName) {
  throw std::system_error(Error, std::generic_category(), std::string(What) + " \"" + FileName + "\"");
}

int ErrnoOf(DWORD Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

std::wstring Widen(const std::string& Text) {
  if (Text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), n);
  return wide;
}

class THandle {
 public:
  explicit THandle(HANDLE H) : FHandle(H) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) ::CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  bool Close() {
    const HANDLE h = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE FHandle;
};

}  // namespace

std::string ReadWholeFile(const std::string& FileName, size_t MaxBytes) {
  constexpr const char* What = "Cannot read file";
  const std::wstring name = Widen(FileName);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) Fail(ErrnoOf(::GetLastError()), What, FileName);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) Fail(EISDIR, What, FileName);
  THandle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) Fail(ErrnoOf(::GetLastError()), What, FileName);
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) Fail(EINVAL, What, FileName);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.Get(), &size)) Fail(ErrnoOf(::GetLastError()), What, FileName);
  if (static_cast<unsigned long long>(size.QuadPart) > MaxBytes) Fail(EFBIG, What, FileName);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size.QuadPart));
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) Fail(ErrnoOf(::GetLastError()), What, FileName);
    if (got == 0) break;
    // A file still growing while it is read is held to the same limit.
    if (bytes.size() + got > MaxBytes) Fail(EFBIG, What, FileName);
    bytes.append(chunk, got);
  }
  return bytes;
}

void WriteFileAtomically(const std::string& FileName, std::string_view Contents) {
  constexpr const char* What = "Cannot write file";
  const std::wstring target = Widen(FileName);
  std::wstring tempName;
  HANDLE tempHandle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; tempHandle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    tempName = target + L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    tempHandle = ::CreateFileW(tempName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tempHandle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (tempHandle == INVALID_HANDLE_VALUE) Fail(ErrnoOf(::GetLastError()), What, FileName);
  THandle temp(tempHandle);
  // Removes the temporary file unless the rename has consumed it.
  struct TTempGuard {
    const std::wstring* Name;
    ~TTempGuard() {
      if (Name) ::DeleteFileW(Name->c_str());
    }
  } guard{&tempName};
  while (!Contents.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(Contents.size(), 1u << 30));
    if (!::WriteFile(temp.Get(), Contents.data(), chunk, &written, nullptr)) Fail(ErrnoOf(::GetLastError()), What, FileName);
    Contents.remove_prefix(written);
  }
  if (!::FlushFileBuffers(temp.Get()) || !temp.Close()) Fail(ErrnoOf(::GetLastError()), What, FileName);
  if (!::MoveFileExW(tempName.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    Fail(ErrnoOf(::GetLastError()), What, FileName);
  guard.Name = nullptr;
}

}  // namespace quillon::items
