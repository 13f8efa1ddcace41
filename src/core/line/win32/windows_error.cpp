#include "windows_error.h"

#include <windows.h>

namespace quillon::detail {

std::string WindowsErrorText(unsigned long Error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Error,
      0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return (result.empty() ? std::string("error") : result) + " (Windows error " + std::to_string(Error) + ")";
}

}  // namespace quillon::detail
