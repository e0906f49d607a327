#pragma once
// The packet the header fuzz targets run on: its only segment is a buffer of exactly the
// given bytes, at the very end of its allocation, so that any read or write past them leaves
// the allocation and is caught by the address sanitizer.
#include <Orvan/Pkt.h>

#include <Kel/String8.h>

#include <cstddef>
#include <cstdint>

namespace FuzzPkt {

inline Orvan::Pkt::Ptr pktOf(uint8_t const* data, size_t size) {
  auto const& mgr = Orvan::globalPktManager();
  Orvan::Pkt::Ptr p = mgr->newPkt();
  p->sharedBufferIs(nullptr);
  p->sharedBufferIs(mgr->newSharedBuffer(U32(size)));
  if (size) p->stringValueIs(Kel::String8(reinterpret_cast<char const*>(data), size));
  return p;
}

// Every byte of n from p, so that the sanitizer sees each of them read.
inline unsigned touch(uint8_t const* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace FuzzPkt
