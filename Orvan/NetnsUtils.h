#pragma once
// Acting inside a named network namespace. `socketAt` is the one way the library opens a
// socket that belongs to a namespace; the calling thread stays where it was. `setNsByName`
// moves the calling thread and leaves it there. Both may run on any thread and affect only
// the calling one.
#include <Kel/String8.h>

namespace Orvan {

// The default namespace's name, set when the library is loaded, before any call.
extern Kel::String8 defaultNsStr;
extern char const* DEFAULT_NS;

// The new descriptor, or the namespace library's negative value with errno kept.
int socketAt(int domain, int type, int protocol, char const* ns);
// 0 when the calling thread is now in the namespace, else the library's value unchanged.
int setNsByName(char const* name);

}  // namespace Orvan

extern "C" {
int socket_at(int domain, int type, int protocol, char const* ns);
int setns_by_name(char const* name);
}
