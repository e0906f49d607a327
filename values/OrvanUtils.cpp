#include <Orvan/OrvanUtils.h>

#include <Orvan/Checksum.h>

#include <bit>

namespace Orvan {

// The one's-complement sum does not depend on byte order (RFC 1071, 2.B): the native-order
// checksum is the big-endian one with its bytes swapped on a little-endian machine. Pieces
// of at most 65534 bytes are folded in between, so no carry is lost at any length.
U16 ipChksum(void const* data, U32 len) {
  auto p = static_cast<U8 const*>(data);
  constexpr U32 piece = 65534;
  U32 sum = 0;
  while (len > piece) {
    sum = ipChecksumChunk(p, U16(piece), sum);
    sum = (sum & 0xFFFF) + (sum >> 16);
    p += piece;
    len -= piece;
  }
  U16 const c = ipChecksumCalc(p, U16(len), sum).value();
  if constexpr (std::endian::native == std::endian::little) {
    return U16(c >> 8 | c << 8);
  } else {
    return c;
  }
}

}  // namespace Orvan
