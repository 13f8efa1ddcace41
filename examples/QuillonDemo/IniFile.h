// A small INI file of our own: sections in square brackets, "Key=Value" lines. Every write goes
// to the disk at once, and rewriting the file keeps every other section, key, comment and the
// order of what was there. Section and key names compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::demo {

class TIniFile {
 public:
  // A missing file reads as empty; it is created by the first write.
  explicit TIniFile(std::string FileName);

  const std::string& GetFileName() const { return FFileName; }

  bool ValueExists(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // A value that is not a signed 32-bit decimal integer gives Default.
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
  // Any integer other than 0 is true; a value that is no integer gives Default.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  // Each raises std::system_error when the file cannot be written.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  // The file's lines as they will be written.
  const std::vector<std::string>& GetLines() const { return FLines; }

 private:
  // Index of the section's header line, or -1.
  int FindSection(const std::string& Section) const;
  // Index of the key's line inside the section starting at Header, or -1.
  int FindKey(int Header, const std::string& Key) const;
  // One past the section's last key line (blank lines at its end stay after new keys).
  int SectionEnd(int Header) const;
  void UpdateFile() const;

  std::string FFileName;
  std::vector<std::string> FLines;
};

}  // namespace quillon::demo
