#pragma once
// Utilities for callers outside the header overlays.
#include <Kel/Types.h>

namespace Orvan {

// The Internet checksum over words read in the machine's byte order, to be stored back in
// that order at the checksum's place. An odd last byte is the first byte of a final word.
U16 ipChksum(void const* data, U32 len);

}  // namespace Orvan
