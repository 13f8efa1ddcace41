// Saving the programs' files: a save replaces the file whole or leaves it as it
// was, byte for byte, when the disk is full or the file may not grow. Each failure runs in a
// child process, which alone gets the small file system or the file size limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ini_file.h"
#include "safe_file.h"
#include "server_item.h"
#include "temp_dir.h"

using namespace quillon::items;
using namespace quillon::items::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const fs::path& Dir) {
  std::vector<std::string> Result;
  for (const auto& Entry : fs::directory_iterator(Dir)) Result.push_back(Entry.path().filename().string());
  std::sort(Result.begin(), Result.end());
  return Result;
}

// Runs Body in a child process and returns what it returned: "" for success, a failure's
// description, or "SKIP: why". The child is ended if it has not answered within a minute.
std::string InChild(const std::function<std::string()>& Body) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "pipe failed";
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Pipe[0]);
    std::string Result;
    try {
      Result = Body();
    } catch (const std::exception& E) {
      Result = std::string("unexpected exception: ") + E.what();
    }
    (void)!write(Pipe[1], Result.data(), Result.size());
    _exit(0);
  }
  close(Pipe[1]);
  std::string Result;
  char Chunk[512];
  pollfd Fd{Pipe[0], POLLIN, 0};
  while (poll(&Fd, 1, 60000) > 0) {
    const ssize_t Got = read(Pipe[0], Chunk, sizeof Chunk);
    if (Got <= 0) break;
    Result.append(Chunk, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
  return Result;
}

// Makes writes in Dir fail the way a full disk does: a 64 KiB file system of its own, filled
// up. "SKIP: ..." where this process may not mount one.
std::string FillUpDisk(const TempDir& Dir) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: no mount namespace here: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("quillon-test", Dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0)
    return std::string("SKIP: mounting a tmpfs is not permitted here: ") + std::strerror(errno);
  return "";
}

std::string FillRest(const TempDir& Dir) {
  std::ofstream Filler(Dir.File("filler"), std::ios::binary);
  const std::string Block(4096, 'x');
  while (Filler.write(Block.data(), Block.size()) && Filler.flush()) {
  }
  return "";
}

// Makes a file in Dir fail to grow past Limit bytes (EFBIG), as a quota would.
std::string LimitFileSize(size_t Limit) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit Limits{Limit, Limit};
  return setrlimit(RLIMIT_FSIZE, &Limits) == 0 ? "" : std::string("setrlimit: ") + std::strerror(errno);
}

std::string ItemRecords(int Count) {
  std::ostringstream Out;
  for (int I = 0; I < Count; ++I) WriteServerItem(*NewServerItem(static_cast<uint16_t>(I), ikHoldingRegister, 1, 0, 9, true), Out);
  return Out.str();
}

struct TSaveCase {
  const char* Name;
  const char* FileName;
  std::string Original;
  // Saves something larger than the original; must raise.
  std::function<void(const std::string& Path)> Save;
};

void PrintTo(const TSaveCase& Case, std::ostream* Out) { *Out << Case.Name; }

const TSaveCase kSaveCases[] = {
    {"settings", "QuillonDemo.dat", "[General]\nLogTransactionsToFile=0\n",
     [](const std::string& Path) {
       TIniFile Ini(Path);
       Ini.BeginUpdate();
       // 16 KiB: past the size limit and whatever a filled-up disk has left.
       for (int I = 0; I < 40; ++I) Ini.WriteString("ModbusConnection1", "Key" + std::to_string(I), std::string(400, 'v'));
       Ini.EndUpdate();
     }},
    {"item map", "ServerItems.dat", ItemRecords(3),
     [](const std::string& Path) { WriteFileAtomically(Path, ItemRecords(20000)); }},
};

// What a failed save must leave: the original, byte for byte, no temporary file, and an error
// that names the file and the reason.
std::string CheckFailedSave(const TempDir& Dir, const TSaveCase& Case, const std::vector<std::string>& Before) {
  const std::string Path = Dir.File(Case.FileName);
  try {
    Case.Save(Path);
    return "the save did not fail";
  } catch (const std::system_error& E) {
    const std::string Message = E.what();
    if (Message.find("Cannot write file \"" + Path + "\"") == std::string::npos) return "message: " + Message;
    if (E.code() != std::errc::no_space_on_device && E.code() != std::errc::file_too_large) return "reason: " + Message;
  }
  if (Slurp(Path) != Case.Original) return "the original file changed";
  if (Names(Dir.Path()) != Before) return "a temporary file was left behind";
  return "";
}

class FailedSave : public ::testing::TestWithParam<TSaveCase> {};

TEST_P(FailedSave, OnAFullDiskLeavesTheOriginal) {
  const TempDir Dir;
  const std::string Result = InChild([&] {
    if (std::string Skip = FillUpDisk(Dir); !Skip.empty()) return Skip;
    Spit(Dir.File(GetParam().FileName), GetParam().Original);
    FillRest(Dir);
    return CheckFailedSave(Dir, GetParam(), Names(Dir.Path()));
  });
  if (Result.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << Result.substr(6);
  EXPECT_EQ(Result, "");
}

TEST_P(FailedSave, BeyondTheFileSizeLimitLeavesTheOriginal) {
  const TempDir Dir;
  const std::string Result = InChild([&] {
    Spit(Dir.File(GetParam().FileName), GetParam().Original);
    if (std::string Error = LimitFileSize(4096); !Error.empty()) return Error;
    return CheckFailedSave(Dir, GetParam(), Names(Dir.Path()));
  });
  EXPECT_EQ(Result, "");
}

INSTANTIATE_TEST_SUITE_P(Files, FailedSave, ::testing::ValuesIn(kSaveCases),
                         [](const auto& Info) { return std::string(Info.param.FileName).substr(0, 11); });

TEST(Save, ReplacesTheFileWholeKeepingItsModeAndFollowingALink) {
  const TempDir Dir;
  const std::string Target = Dir.File("real.dat");
  Spit(Target, "old contents");
  ASSERT_EQ(chmod(Target.c_str(), 0640), 0);
  fs::create_symlink(Target, Dir.File("link.dat"));
  WriteFileAtomically(Dir.File("link.dat"), "new");
  EXPECT_EQ(Slurp(Target), "new");
  EXPECT_TRUE(fs::is_symlink(Dir.File("link.dat")));
  EXPECT_EQ(fs::status(Target).permissions(), fs::perms(0640));
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"link.dat", "real.dat"}));
}

TEST(Save, SettingsAreWrittenOnceWhenTheUpdateEndsAndNotAtAllWhenItIsAbandoned) {
  const TempDir Dir;
  const std::string Path = Dir.File("QuillonDemo.dat");
  Spit(Path, "[S]\nA=1\n");
  {
    TIniFile Ini(Path);
    Ini.BeginUpdate();
    Ini.WriteInteger("S", "A", 2);
    Ini.WriteInteger("S", "B", 3);
    EXPECT_EQ(Slurp(Path), "[S]\nA=1\n");
    Ini.EndUpdate();
    EXPECT_EQ(Slurp(Path), "[S]\nA=2\nB=3\n");
  }
  {
    TIniFile Ini(Path);
    Ini.BeginUpdate();
    Ini.WriteInteger("S", "A", 9);  // the save stops here (an exception): nothing is written
  }
  EXPECT_EQ(Slurp(Path), "[S]\nA=2\nB=3\n");
}

TEST(Read, OnlyRegularFilesWithinTheLimit) {
  const TempDir Dir;
  const std::string Fifo = Dir.File("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  Spit(Dir.File("ten"), "0123456789");
  const struct {
    std::string Path;
    size_t Limit;
    std::errc Error;
  } Cases[] = {
      {Dir.File("missing"), 100, std::errc::no_such_file_or_directory},
      {Dir.Path().string(), 100, std::errc::is_a_directory},
      {Fifo, 100, std::errc::invalid_argument},  // without a writer, and it does not block
      {"/dev/zero", 100, std::errc::invalid_argument},
      {Dir.File("ten"), 9, std::errc::file_too_large},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    try {
      ReadWholeFile(C.Path, C.Limit);
      ADD_FAILURE() << "read";
    } catch (const std::system_error& E) {
      EXPECT_EQ(E.code(), C.Error);
      EXPECT_NE(std::string(E.what()).find("Cannot read file \"" + C.Path + "\""), std::string::npos) << E.what();
    }
  }
  EXPECT_EQ(ReadWholeFile(Dir.File("ten"), 10), "0123456789");
}

}  // namespace
