#pragma once

namespace KelTest {
// Call first in main(): a private network and mount namespace for the whole test program.
// False when the process may not create them; privileged tests then skip.
bool enterNetSandbox();
// What the last call of enterNetSandbox() returned.
bool inNetSandbox();
}  // namespace KelTest

// Skips the current test unless the program runs inside its private network namespace.
#define KELTEST_NEED_SANDBOX()                                                   \
  do {                                                                           \
    if (!::KelTest::inNetSandbox()) GTEST_SKIP() << "needs the network sandbox"; \
  } while (0)
