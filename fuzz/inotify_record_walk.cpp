// What an inotify descriptor hands the namespace watcher, as arbitrary bytes: a pipe stands in
// for the descriptor, and the watcher walks every read of it. The run directory holds one
// namespace "a" and one plain file "b", so that names reach the publishing and the pending
// paths too. Everything happens inside the tests' private network and mount namespace; where
// it cannot be entered the target does nothing.
#include <Orvan/KernelNetNsInfo.h>
#include <Orvan/NetnsUtils.h>

#include <Kel/Trace.h>
#include <KelTest/Sandbox.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace {

bool const sandboxed = KelTest::enterNetSandbox();

bool const tracesOn = [] {
  Kel::Trace::sinkIs(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Kel::Trace::enabledIs("*/0-9");
  return true;
}();

struct Watcher {
  Kel::Ptr<KernelNetNsInfo::Root> root = KernelNetNsInfo::rootFactory("fuzz");
  Kel::Ptr<KernelNetNsInfo::Manager> manager;
  int in = -1;   // the watcher's end of the pipe
  int out = -1;  // the fuzzer's

  Watcher() {
    Orvan::netNsAdd("a");
    std::ofstream("/var/run/netns/b");
    manager = KernelNetNsInfo::managerFactory(nullptr, root);
    int p[2];
    if (!manager->netnsFd() || ::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
    ::close(manager->netnsFd()->descriptor());
    manager->netnsFd()->descriptorIs(p[0]);
    in = p[0];
    out = p[1];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (!sandboxed) return 0;
  static Watcher w;
  if (w.out < 0) return 0;
  // A pipe holds 64 KiB; the watcher reads at most 4096 bytes a time.
  if (size > 65536) size = 65536;
  if (::write(w.out, data, size) != ssize_t(size)) return 0;
  for (int queued = 1; queued > 0;) {
    w.manager->handleNetnsFdReadable();
    if (::ioctl(w.in, FIONREAD, &queued) != 0) break;
  }
  return 0;
}
