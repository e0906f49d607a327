#pragma once
// What the packet-check fuzz targets share beyond the header targets' packet of exactly the
// input's bytes: that packet laid out in one or two segments as the input chooses, and a way
// to touch every byte a check vouched for.
#include <Orvan/Pkt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PktOfBytes.h"

namespace PacketFuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The first input byte chooses how many of the others (at most 64, the private head room)
// lie in the private segment in front of the shared one; 0 or more than are left keeps them
// all in the shared segment.
inline Orvan::Pkt::Ptr pktOf(uint8_t const* data, size_t size) {
  U32 split = 0;
  if (size > 0) {
    split = data[0] % 65;
    ++data;
    --size;
  }
  if (split > size) split = 0;
  Orvan::Pkt::Ptr p = FuzzPkt::pktOf(data + split, size - split);
  if (split > 0) {
    p->newPrivateHeadData(split);
    for (U32 i = 0; i < split; ++i) p->rawByteIs(i, data[i]);
  }
  return p;
}

// Where touch() leaves its sum, so that the reads are not optimised away.
inline unsigned volatile touched;

// Reads every byte of [p, p + n): under ASan a range that leaves the packet stops here.
inline void touch(void const* p, size_t n) { touched = FuzzPkt::touch(static_cast<uint8_t const*>(p), n); }

// Whether [p, p + n) lies in [begin, end).
inline bool within(void const* p, size_t n, void const* begin, void const* end) {
  auto const* b = static_cast<uint8_t const*>(begin);
  auto const* e = static_cast<uint8_t const*>(end);
  auto const* q = static_cast<uint8_t const*>(p);
  return q >= b && q <= e && n <= size_t(e - q);
}

}  // namespace PacketFuzz
