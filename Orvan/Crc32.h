#pragma once
// The standard CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320): the CRC of zlib,
// Ethernet and PNG.
#include <Kel/Types.h>

namespace Orvan {

class Crc32 {
 public:
  // 0 for an empty range; crc("123456789") is 0xCBF43926.
  static U32 crc(void const* data, U32 len) noexcept;
};

}  // namespace Orvan
