#include <Orvan/NetnsUtils.h>

#include <Orvan/NamespaceName.h>

#include <Kel/Trace.h>
#include <Nemvo/Nemvo.h>

#include <cerrno>
#include <sched.h>

namespace Orvan {

Kel::String8 defaultNsStr = NamespaceName::defaultNamespace().value();
char const* DEFAULT_NS = defaultNsStr.c_str();

namespace {
Kel::TraceHandle const trace("NetnsUtils");
char const* const traceName = "<unknown>";
}  // namespace

int socketAt(int domain, int type, int protocol, char const* ns) {
  static char const sig[] = "int Orvan::socketAt(int, int, int, const char*)";
  KTRACE(trace, 9, traceName, sig << "ns " << ns);
  int const fd = netnsSocketAt(domain, type, protocol, ns);
  if (fd >= 0) {
    KTRACE(trace, 9, traceName, sig << " opened socket " << fd << " in ns " << ns);
    return fd;
  }
  int const saved = errno;
  KTRACE(trace, 0, traceName, "netnsSocketAt failed : " << netnsGetTracebuffer());
  errno = saved;
  return fd;
}

int setNsByName(char const* name) {
  KTRACE(trace, 9, traceName, "int Orvan::setNsByName(const char*)" << name);
  int const status = setnsByName(name, CLONE_NEWNET);
  if (status == 0) return 0;
  KTRACE(trace, 0, traceName, "Cannot setns to " << name << " : " << netnsGetTracebuffer());
  return status;
}

}  // namespace Orvan

extern "C" {
int socket_at(int domain, int type, int protocol, char const* ns) {
  return Orvan::socketAt(domain, type, protocol, ns);
}
int setns_by_name(char const* name) { return Orvan::setNsByName(name); }
}
