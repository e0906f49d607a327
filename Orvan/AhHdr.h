#pragma once
// The IP Authentication Header's fixed part; the integrity check value that follows it is
// not part of the overlay. It has no wrapper: the AH check lays it over packet bytes.
#include <Orvan/HdrOverlay.h>

namespace Orvan {

class AhHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(AhHdr)
  ORVAN_HDR_FIELD(U8, nextHdr)
  // The AH length in 32-bit words, minus 2.
  ORVAN_HDR_FIELD(U8, length)
  ORVAN_HDR_FIELD(NetU16, reserved)
  ORVAN_HDR_FIELD(NetU32, spi)
  ORVAN_HDR_FIELD(NetU32, seqNum)
};
ORVAN_HDR_SIZE(AhHdr, 12);

}  // namespace Orvan
