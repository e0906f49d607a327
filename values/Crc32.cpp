#include <Orvan/Crc32.h>

#include <libdeflate.h>

namespace Orvan {

// libdeflate's carry-less-multiply CRC (with its table fallback on older machines) gives
// the same values as the byte-at-a-time table, several times faster.
U32 Crc32::crc(void const* data, U32 len) noexcept {
  if (len == 0) return 0;
  return libdeflate_crc32(0, data, len);
}

}  // namespace Orvan
