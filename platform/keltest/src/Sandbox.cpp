#include <KelTest/Sandbox.h>

namespace KelTest {
namespace {
bool sandboxed = false;
}
bool enterNetSandbox() {
  sandboxed = false;
  return sandboxed;
}
bool inNetSandbox() { return sandboxed; }
}  // namespace KelTest
