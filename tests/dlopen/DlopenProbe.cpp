// A program linked with neither library, as a plug-in host or an interpreter is: it loads
// both with dlopen and calls the flat entry points, on its own thread and on a second one
// (whose thread-local data the loader allocates only on use). Plain C calls only.
//   dlopen_probe PLATFORM_LIBRARY ORVAN_LIBRARY
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

using SocketAt = int (*)(int, int, int, char const*);
using SetnsByName = int (*)(char const*);

SocketAt socketAt;
SetnsByName setnsByName;
char const* defaultNs;

int calls() {
  int fd = socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, defaultNs);
  if (fd < 0) {
    std::perror("socket_at");
    return 1;
  }
  close(fd);
  if (socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, "orvan-no-such-namespace") >= 0) {
    std::fprintf(stderr, "socket_at reached a namespace that does not exist\n");
    return 1;
  }
  if (setnsByName(defaultNs) != 0) {
    std::fprintf(stderr, "setns_by_name(%s) failed\n", defaultNs);
    return 1;
  }
  return 0;
}

void* onThread(void* result) {
  *static_cast<int*>(result) = calls();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PLATFORM_LIBRARY ORVAN_LIBRARY\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < 3; ++i) {
    if (!dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 1;
    }
  }
  socketAt = reinterpret_cast<SocketAt>(dlsym(RTLD_DEFAULT, "socket_at"));
  setnsByName = reinterpret_cast<SetnsByName>(dlsym(RTLD_DEFAULT, "setns_by_name"));
  auto const* ns = static_cast<char const* const*>(dlsym(RTLD_DEFAULT, "DEFAULT_NS"));
  if (!socketAt || !setnsByName || !ns || !*ns) {
    std::fprintf(stderr, "missing symbol\n");
    return 1;
  }
  defaultNs = *ns;
  if (calls() != 0) return 1;
  pthread_t t;
  int result = 1;
  if (pthread_create(&t, nullptr, onThread, &result) != 0 || pthread_join(t, nullptr) != 0) return 1;
  if (result != 0) return 1;
  std::printf("dlopen probe: ok\n");
  return 0;
}
