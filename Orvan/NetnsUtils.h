#pragma once
// Acting on network namespaces by name. `socketAt` is the one way the library opens a socket
// that belongs to a namespace; the calling thread stays where it was. `setNsByName` moves the
// calling thread and leaves it there. Both may run on any thread and affect only the calling
// one.
//
// A named namespace is a namespace file in the run directory "/var/run/netns" with a
// thread's "/proc/self/ns/net" bind-mounted onto it. The functions below return a plain
// result, report failures through errno and level-0 traces, and never throw. A name that is
// no file directly inside the run directory (empty, holding '/', "." or "..", or too long for
// a path) is refused before any other system call, with errno EINVAL (ENAMETOOLONG for a path
// that does not fit). `netNsAdd` and `validateNetNs` move the calling thread only between two
// of their own steps and bring it back.
#include <Kel/String8.h>
#include <Orvan/NetlinkRequest.h>
#include <Kel/Types.h>

#include <linux/netlink.h>

#include <dirent.h>

namespace Orvan {

// The default namespace's name, set when the library is loaded, before any call.
extern Kel::String8 defaultNsStr;
extern char const* DEFAULT_NS;

// The new descriptor, or the namespace library's negative value with errno kept.
int socketAt(int domain, int type, int protocol, char const* ns);
// 0 when the calling thread is now in the namespace, else the library's value unchanged.
int setNsByName(char const* name);

// Creates the run directory (mode 0755); a failure, an existing directory included, is only
// traced.
void mkNsRunDir();
// Makes the run directory a shared mount point, bind-mounting it onto itself first when it
// is none yet: 0, or -1 with errno of the failing mount.
int remountNsRunDir();
// The run directory, for the caller to closedir; null with errno of opendir.
DIR* openNsRunDir();
// The namespace file exists (mounted or not); false with errno ENOENT for a missing one.
bool netNsExists(char const* name);
// 0 when the name is gone (also when it never existed); -1 with errno of unlink.
int netNsDelete(char const* name);
// The inode number of the namespace file, all ones on failure.
U32 netNsInode(char const* name);
// Pins the process's own namespace under DEFAULT_NS: 0 (also when it already is), or -1.
int mountDefaultNetNs();
// Creates a new, empty namespace under the name with "lo" up: 0, or -1 with errno of the
// failing step; an existing name is left as it is (EEXIST). For DEFAULT_NS no namespace is
// made: the process's own namespace is pinned under it, as mountDefaultNetNs does.
int netNsAdd(char const* name);
// netNsDelete, then netNsAdd.
int netNsAddEvenIfPresent(char const* name);
// 0 with *valid telling whether the name can be entered, the thread where it started; -1 with
// errno of open (the flag untouched), or of the setns back when the thread could not return
// (the flag set, the thread left in the namespace under test).
int validateNetNs(Kel::String8 name, bool* valid);

}  // namespace Orvan

extern "C" {
int socket_at(int domain, int type, int protocol, char const* ns);
int setns_by_name(char const* name);
}
