// A program of the platform's own, for the secure-execution test: it loads the loader tests'
// plug-ins as any program would, traces one line and prints how many plug-ins it loaded. The
// test runs copies of it, one given a file capability, as an unprivileged user. Given a command,
// it then execs that command, which shows what descriptors survive an exec.
#include <Kel/Trace.h>
#include <Modvane/Loader.h>

#include "../plugins/KelTestModvane.h"

#include <unistd.h>

#include <cstdio>

namespace KelTestModvane {
Loader& loader() {
  static Loader* l = new Loader("KelTestModvane", nullptr);
  return *l;
}
}  // namespace KelTestModvane

int main(int argc, char** argv) {
  KelTestModvane::Registry registry;
  KelTestModvane::loader().contextIs(&registry);
  U32 n = Modvane::Impl::LoaderImpl::loadModvanes("KelTestModvane", "KelTestModvane", "", "");
  KelTestModvane::loader().contextIs(nullptr);
  Kel::TraceHandle const th("SecureProbe");
  KTRACE(th, 0, "main", "loaded " << n);
  std::printf("%u\n", unsigned(n));
  if (argc > 1) {
    std::fflush(stdout);
    ::execvp(argv[1], argv + 1);
    return 127;
  }
  return 0;
}
