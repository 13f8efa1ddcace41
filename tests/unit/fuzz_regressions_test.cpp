// Faults the fuzz targets (fuzz/) found, each kept with the input or situation that found it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pty_pair.h"
#include "quillon/connection.h"

namespace quillon {
namespace {

// Found when a fuzz target exited with its connections held in statics: a static that is set up
// before the process-wide main-thread queue exists is destroyed after the queue, and closing the
// open connection it holds then went through the destroyed queue (heap-use-after-free, or a
// hang, at exit). Any application keeping its connection in a global smart pointer did the same.
[[noreturn]] void ExitWithAnOpenConnectionInAStatic() {
  static std::unique_ptr<test::TPtyPair> line;
  static std::unique_ptr<TModbusConnection> connection;
  line = std::make_unique<test::TPtyPair>();
  connection = std::make_unique<TModbusConnection>(nullptr);  // creates the queue: after the statics
  connection->SetConnectionMode(cmServer);
  connection->SetPortProperty(line->SlavePath());
  connection->Open();
  std::exit(0);
}

TEST(FuzzRegressions, AnOpenConnectionHeldInAStaticClosesCleanlyAtExit) {
  // A fresh process, so that nothing has made the queue before the statics above.
  if (const char* emulator = std::getenv("QUILLON_TEST_EMULATOR"))
    GTEST_SKIP() << "starts this program again, which runs only under " << emulator << " here";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithAnOpenConnectionInAStatic(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace quillon
