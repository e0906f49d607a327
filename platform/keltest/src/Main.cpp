#include <KelTest/Sandbox.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Before any thread exists: a private mount namespace needs a single-threaded process.
  KelTest::enterNetSandbox();
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
