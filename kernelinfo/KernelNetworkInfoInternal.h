#pragma once
// What the kernel mirror decides from numbers alone, apart so that it can be tested without the
// machine it runs on. Internal to the library; not installed.
#include <Kel/Types.h>

namespace KernelNetworkInfo {

// The receive buffer when the machine's memory is unknown.
constexpr U32 recvBufferSizeDefault = 1048576;

// The receive buffer for sysinfo's total RAM, `totalRam` units of `memUnit` bytes: 4 MiB above
// 14 whole GiB, 2 MiB above 6, else 1 MiB. In 64 bits, so that no size wraps.
U32 recvBufferSizeForRam(U64 totalRam, U32 memUnit) noexcept;

// Empty reads in a row after which a synchronous dump is given up.
constexpr U32 maxEmptyDumpReads = 5;

}  // namespace KernelNetworkInfo
