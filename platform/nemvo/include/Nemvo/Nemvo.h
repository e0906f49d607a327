#pragma once
// The namespace utilities, with C linkage and the global names callers use.
//
// Every function reaches a namespace through its file "/var/run/netns/<name>". For
// DEFAULT_NS, when no file is pinned under that name, the process's own namespace is used
// instead: a descriptor of "/proc/self/ns/net" taken at the first call of any function here
// (so a test program that enters its sandbox in main() captures the sandbox).
#include <stddef.h>

extern "C" {
extern char const* DEFAULT_NS;  // "default"
// "/var/run/netns/<name>"; the empty name gives the run directory itself.
int netnsRunPath(char* buf, size_t size, char const* name);
// 0: the calling thread is in the namespace now; -1 with errno kept and the failure text set.
int setnsByName(char const* name, int nstype);
// An owned descriptor of the namespace, or -1.
int getnsByName(char const* name, int nstype);
// A socket made inside the namespace; the calling thread's namespace is the same before and
// after. Negative with errno kept on failure.
int netnsSocketAt(int domain, int type, int protocol, char const* name);
// The text of the last failure of this thread ("" when none): "<step> <name>: <strerror>".
char const* netnsGetTracebuffer(void);
}

namespace Nemvo {
// Tests: the default namespace becomes the calling thread's current one.
void defaultNamespaceRecapture();
}  // namespace Nemvo
