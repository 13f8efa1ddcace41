// The INI file: writes keep what else the file holds, numbers and booleans read strictly, a
// missing file reads as empty.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <system_error>

#include "ini_file.h"
#include "temp_dir.h"

using namespace quillon::items;
using namespace quillon::items::test;

// Checks INI reading and writing against the raw bytes on disk, which Spit puts there and Slurp
// fetches without going through TIniFile. Each write outside an update reaches the file at once,
// so the text can be compared while the object still exists. Each test that needs a file has its
// own temporary folder, so none sees another's.
TEST(IniFile, WritesKeepOtherSectionsKeysAndComments) {
  TempDir Dir;
  const std::string Path = Dir.File("a.ini");
  Spit(Path, "; kept\n[Other]\nX = 1\n\n[General]\nUnknown=abc\nLogTransactionsToFile=0\n");
  TIniFile Ini(Path);
  Ini.WriteBool("general", "LogTransactionsToFile", true);  // names compare without case
  Ini.WriteInteger("General", "New", -5);
  Ini.WriteString("Fresh", "Port", "/dev/ttyUSB0");
  EXPECT_EQ(Slurp(Path),
            "; kept\n[Other]\nX = 1\n\n[General]\nUnknown=abc\nLogTransactionsToFile=1\nNew=-5\n"
            "[Fresh]\nPort=/dev/ttyUSB0\n");
  // A second object reads what the first wrote.
  const TIniFile Again(Path);
  // The file holds "X = 1", so the blanks around the equals sign must not reach the strict integer
  // parser.
  EXPECT_EQ(Again.ReadInteger("Other", "X", 0), 1);
  EXPECT_EQ(Again.ReadString("Fresh", "Port", ""), "/dev/ttyUSB0");
}

struct TNumberCase {
  const char* Name;
  const char* Text;
  // 77 appears in no case's text, so getting it back shows that the text was rejected.
  int32_t Integer;  // read with the default 77
  bool Bool;  // read with the default true
};

// Lets GoogleTest print a failing case by its name.
std::ostream& operator<<(std::ostream& Out, const TNumberCase& Case) { return Out << Case.Name; }

class IniNumbers : public ::testing::TestWithParam<TNumberCase> {};

TEST_P(IniNumbers, IntegersAndBooleans) {
  const TNumberCase& Case = GetParam();
  TempDir Dir;
  // The line ends in CRLF, so the carriage return must be dropped before parsing: "0\r" would
  // otherwise not read as 0.
  Spit(Dir.File("b.ini"), std::string("[S]\nK=") + Case.Text + "\r\n");
  const TIniFile Ini(Dir.File("b.ini"));
  EXPECT_EQ(Ini.ReadInteger("S", "K", 77), Case.Integer);
  EXPECT_EQ(Ini.ReadBool("S", "K", true), Case.Bool);
}

// 2147483648 is one above the largest 32-bit integer and gives the default, while -2147483648
// still fits. The latter is spelled -2147483647 - 1 because the literal 2147483648 does not fit an
// int.
INSTANTIATE_TEST_SUITE_P(
    Values, IniNumbers,
    ::testing::Values(TNumberCase{"Zero", "0", 0, false}, TNumberCase{"TwoIsTrue", "2", 2, true},
                      TNumberCase{"Negative", "-12", -12, true}, TNumberCase{"PlusSign", "+3", 3, true},
                      TNumberCase{"YesIsNoInteger", "yes", 77, true}, TNumberCase{"TrailingText", "12abc", 77, true},
                      TNumberCase{"Empty", "", 77, true}, TNumberCase{"Beyond32Bits", "2147483648", 77, true},
                      TNumberCase{"Lowest", "-2147483648", -2147483647 - 1, true}),
    [](const ::testing::TestParamInfo<TNumberCase>& Info) { return std::string(Info.param.Name); });

TEST(IniFile, MissingFileReadsEmptyAndIsCreatedByTheFirstWrite) {
  TempDir Dir;
  const std::string Path = Dir.File("none.ini");
  TIniFile Ini(Path);
  EXPECT_EQ(Ini.ReadInteger("S", "K", 9), 9);
  EXPECT_FALSE(std::filesystem::exists(Path));
  Ini.WriteInteger("S", "K", 1);
  EXPECT_EQ(Slurp(Path), "[S]\nK=1\n");
}

TEST(IniFile, UnwritableFileRaises) {
  // The folder does not exist, so the write cannot create the file. Construction must succeed, as
  // it stands outside the expected throw.
  TIniFile Ini("/nonexistent-folder/x.ini");
  EXPECT_THROW(Ini.WriteInteger("S", "K", 1), std::system_error);
}
