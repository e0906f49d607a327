#pragma once
// The namespace utilities, with C linkage and the global names callers use.
//
// Every function reaches a namespace through its file "/var/run/netns/<name>". For
// DEFAULT_NS, when no file is pinned under that name, the process's own namespace is used
// instead: a descriptor of "/proc/self/ns/net" taken at the first call of any function here
// (so a test program that enters its sandbox in main() captures the sandbox).
//
// The functions that reach a namespace refuse (EINVAL) an empty name and one that holds a '/'
// or is "." or "..": it would name something other than a file directly inside the run
// directory.
#include <stddef.h>

extern "C" {
extern char const* DEFAULT_NS;  // "default"
// "/var/run/netns/<name>"; the empty (or null) name gives the run directory itself. 0, or
// -1 with an empty buffer (EINVAL for a refused name, ENAMETOOLONG when the path does not fit).
int netnsRunPath(char* buf, size_t size, char const* name);
// 0: the calling thread is in the namespace now; -1 with errno kept and the failure text set.
// A thread already there does not move, so it needs no privilege.
int setnsByName(char const* name, int nstype);
// An owned descriptor of the namespace, or -1.
int getnsByName(char const* name, int nstype);
// A socket made inside the namespace; the calling thread's namespace is the same before and
// after; it only moves (and needs the privilege to) when it is elsewhere. Negative with errno
// kept on failure.
int netnsSocketAt(int domain, int type, int protocol, char const* name);
// The text of the last failure of this thread ("" when none): "<step> <name>: <strerror>".
char const* netnsGetTracebuffer(void);
}

namespace Nemvo {
// The namespace the process started in, as DEFAULT_NS falls back to it: a descriptor taken at
// the first call of any function here and kept for the process (never close it), or -1 when
// it could not be opened. Whatever thread asks, and wherever that thread is now.
int processNamespaceFd();
// Tests: the default namespace becomes the calling thread's current one. Safe while other
// threads use the default: they see the old namespace or the new one.
void defaultNamespaceRecapture();
}  // namespace Nemvo
