/*
 * Loads the file once into FLines and answers each read by scanning those lines, so there is no
 * parsed copy to keep in step. A write looks up its section and key, changes or adds lines, and
 * calls UpdateFile, which saves all of FLines or leaves that to the end of an open update.
 * FindSection gives the header index that FindKey and SectionEnd start from.
 */
#include "ini_file.h"

#include "safe_file.h"

#include <charconv>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

namespace quillon::items {

namespace {

std::string Trim(const std::string& S) {
  const auto First = S.find_first_not_of(" \t\r");
  if (First == std::string::npos) return {};
  const auto Last = S.find_last_not_of(" \t\r");
  return S.substr(First, Last - First + 1);
}

// Folds only A to Z; other bytes, such as accented letters in UTF-8, must match exactly.
bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    const auto Lower = [](char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; };
    if (Lower(A[I]) != Lower(B[I])) return false;
  }
  return true;
}

bool IsSectionHeader(const std::string& Line, std::string* Name) {
  const std::string T = Trim(Line);
  if (T.size() < 2 || T.front() != '[' || T.back() != ']') return false;
  if (Name) *Name = Trim(T.substr(1, T.size() - 2));
  return true;
}

// The key of a "Key=Value" line; false for comments and lines without '='.
bool KeyOf(const std::string& Line, std::string& Key) {
  const std::string T = Trim(Line);
  if (T.empty() || T.front() == ';' || T.front() == '#') return false;
  const auto Eq = T.find('=');
  if (Eq == std::string::npos) return false;
  Key = Trim(T.substr(0, Eq));
  return true;
}

// The file's text; a missing file is an empty one.
std::string ReadSettingsText(const std::string& FileName) {
  try {
    return ReadWholeFile(FileName);
  } catch (const std::system_error& E) {
    // Only a missing file counts as empty. Any other error goes on, since an object built without
    // the file's lines would overwrite them at its first write.
    if (E.code() == std::errc::no_such_file_or_directory) return {};
    throw;
  }
}

}  // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  std::istringstream In(ReadSettingsText(FFileName));
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    FLines.push_back(std::move(Line));
  }
}

// Of two sections with the same name the first is used, for reads and writes alike.
int TIniFile::FindSection(const std::string& Section) const {
  std::string Name;
  for (size_t I = 0; I < FLines.size(); ++I)
    if (IsSectionHeader(FLines[I], &Name) && SameText(Name, Section)) return static_cast<int>(I);
  return -1;
}

// With a header at 0, a key at 1, a blank at 2 and the next header at 3 this gives 2, so a new key
// goes above the blank line. Comments count as content.
int TIniFile::SectionEnd(int Header) const {
  int End = Header + 1;
  int LastContent = Header + 1;
  for (; End < static_cast<int>(FLines.size()) && !IsSectionHeader(FLines[End], nullptr); ++End)
    if (!Trim(FLines[End]).empty()) LastContent = End + 1;
  return LastContent;
}

int TIniFile::FindKey(int Header, const std::string& Key) const {
  std::string Name;
  for (int I = Header + 1; I < static_cast<int>(FLines.size()) && !IsSectionHeader(FLines[I], nullptr); ++I)
    if (KeyOf(FLines[I], Name) && SameText(Name, Key)) return I;
  return -1;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  const int Header = FindSection(Section);
  return Header >= 0 && FindKey(Header, Key) >= 0;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const int Header = FindSection(Section);
  if (Header < 0) return Default;
  const int Line = FindKey(Header, Key);
  if (Line < 0) return Default;
  const std::string& Text = FLines[Line];
  // The first '=' splits the line, so a value may hold more of them. An empty value comes back
  // empty, not as Default.
  return Trim(Text.substr(Text.find('=') + 1));
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const {
  const std::string Text = ReadString(Section, Key, "");
  if (Text.empty()) return Default;
  const char* First = Text.data();
  const char* Last = First + Text.size();
  // from_chars takes a minus sign but no plus.
  if (*First == '+') ++First;
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(First, Last, Value);
  // The number must fill the whole text and fit: 12x and 2147483648 both give Default.
  if (Error != std::errc() || End != Last) return Default;
  return Value;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  const std::string Line = Key + "=" + Value;
  int Header = FindSection(Section);
  if (Header < 0) {
    FLines.push_back("[" + Section + "]");
    FLines.push_back(Line);
  } else if (const int Existing = FindKey(Header, Key); Existing >= 0) {
    FLines[Existing] = Line;
  } else {
    FLines.insert(FLines.begin() + SectionEnd(Header), Line);
  }
  UpdateFile();
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int32_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

void TIniFile::EndUpdate() {
  // Nested updates write at the outermost end, and only if a change is pending; an end without a
  // begin does nothing.
  if (FUpdates > 0 && --FUpdates == 0 && FChanged) UpdateFile();
}

void TIniFile::UpdateFile() {
  // Set before the save and cleared after it, so a save that throws stays pending and the next
  // write or outermost update end tries again.
  FChanged = true;
  if (FUpdates > 0) return;
  std::string Text;
  for (const auto& Line : FLines) Text.append(Line).append(1, '\n');
  WriteFileAtomically(FFileName, Text);
  FChanged = false;
}

}  // namespace quillon::items
