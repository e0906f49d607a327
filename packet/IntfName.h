#pragma once
// The one check of every interface name the sockets of this folder hand to the kernel.
#include <Kel/String8.h>

namespace Orvan {

// The kernel keeps IFNAMSIZ - 1 bytes of a name: a longer one would act on the device its
// first bytes name, which may be another owner's. Refused with Kel::ErrnoException(EINVAL,
// "interface name longer than 15 bytes: '<name>'").
[[gnu::visibility("hidden")]] void checkInterfaceName(Kel::String8 const& name);

}  // namespace Orvan
