// A virtual serial line: a pseudo-terminal whose master end the program serves and whose
// slave end (a path under /dev/pts) any Modbus master opens like a serial port.
#pragma once

#include <string>

namespace quillon::cli {

class TVirtualLine {
 public:
  // Makes the pseudo-terminal and, when Link is not empty, a symbolic link to its slave end
  // (replacing an older link, never another kind of file). TRunError when either fails, naming
  // the Option that gave the link.
  explicit TVirtualLine(const std::string& Link, const char* Option = "--link");
  // Removes the link if it still points to this line, then closes both ends.
  ~TVirtualLine();
  TVirtualLine(const TVirtualLine&) = delete;
  TVirtualLine& operator=(const TVirtualLine&) = delete;

  int MasterFd() const { return FMaster; }
  int SlaveFd() const { return FSlave; }
  const std::string& SlavePath() const { return FSlavePath; }
  const std::string& Link() const { return FLink; }
  // The path users should open: the link when there is one.
  const std::string& UserPath() const { return FLink.empty() ? FSlavePath : FLink; }

 private:
  void Release();

  int FMaster = -1;
  // Kept open so that the master never sees the line hang up between two users.
  int FSlave = -1;
  std::string FSlavePath;
  std::string FLink;
};

}  // namespace quillon::cli
