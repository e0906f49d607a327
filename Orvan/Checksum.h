#pragma once
// The Internet checksum (RFC 1071) over big-endian 16-bit words, with a running 32-bit sum
// so that a caller can add a pseudo-header and several buffers before folding once.
#include <Orvan/BasicTypes.h>

namespace Orvan {

// sum plus every big-endian word of the chunk (first byte high), modulo 2^32 and unfolded.
// len must be even: an odd length stops the process.
U32 ipChecksumChunk(void const* data, U16 len, U32 sum);

// The checksum of the data of any length, starting from sum (0, or the sum of a
// pseudo-header). An odd last byte is the high half of a final word. Over data that holds
// its own correct checksum the result is 0.
IpChecksum ipChecksumCalc(void const* data, U16 len, U32 sum = 0);

}  // namespace Orvan
