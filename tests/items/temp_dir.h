// A fresh temporary folder for a test, removed with everything in it at the end, and whole-file
// reads and writes that go around the code under test.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quillon::items::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string Pattern = (fs::temp_directory_path() / "quillon-items-XXXXXX").string();
    if (!mkdtemp(Pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    FPath = Pattern;
  }
  ~TempDir() {
    std::error_code Ignored;
    fs::remove_all(FPath, Ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

inline std::string Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void Spit(const std::string& Path, const std::string& Bytes) { std::ofstream(Path, std::ios::binary) << Bytes; }

}  // namespace quillon::items::test
