// A small INI file of our own: sections in square brackets, "Key=Value" lines. A write goes to
// the disk at once, unless an update is open (BeginUpdate): then the file is written once, when
// the last update ends. Rewriting the file keeps every other section, key, comment and the order
// of what was there, and replaces the file whole (WriteFileAtomically), never in place. Section
// and key names compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::items {

class TIniFile {
 public:
  // A missing file reads as empty; it is created by the first write. A file that exists but
  // cannot be read (a directory, no permission) raises std::system_error.
  explicit TIniFile(std::string FileName);

  const std::string& GetFileName() const { return FFileName; }

  bool ValueExists(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // A value that is not a signed 32-bit decimal integer gives Default.
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
  // Any integer other than 0 is true; a value that is no integer gives Default.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  // Each raises std::system_error when the file cannot be written; the file is then as it was.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  // Writes made until the matching EndUpdate are kept in memory; the last EndUpdate writes
  // them all at once (std::system_error when it cannot). An update left without EndUpdate (an
  // exception on the way) writes nothing.
  void BeginUpdate() { ++FUpdates; }
  void EndUpdate();

  // The file's lines as they will be written.
  const std::vector<std::string>& GetLines() const { return FLines; }

 private:
  // Index of the section's header line, or -1.
  int FindSection(const std::string& Section) const;
  // Index of the key's line inside the section starting at Header, or -1.
  int FindKey(int Header, const std::string& Key) const;
  // One past the section's last key line (blank lines at its end stay after new keys).
  int SectionEnd(int Header) const;
  void UpdateFile();

  std::string FFileName;
  std::vector<std::string> FLines;
  int FUpdates = 0;
  bool FChanged = false;
};

}  // namespace quillon::items
