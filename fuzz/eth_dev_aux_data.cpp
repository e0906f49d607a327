// The walk over a received message's control data for the VLAN tag the kernel reported.
// Bytes 0 and 1 give msg_controllen (little-endian), cut to the bytes that follow; those
// bytes are the control data, in an allocation of exactly that size so that a read past
// them is caught. The same walk over the same bytes followed by filler must give the same
// answer: nothing past msg_controllen may count.
#include <Orvan/EthDevPam.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

Orvan::RxVlanTag walk(uint8_t const* bytes, size_t controlLen, size_t filler) {
  // operator new's alignment is the kernel's alignment of a control buffer.
  std::unique_ptr<uint8_t[]> const control(new uint8_t[controlLen + filler]);
  if (controlLen) std::memcpy(control.get(), bytes, controlLen);
  std::memset(control.get() + controlLen, 0xFF, filler);
  msghdr msg{};
  msg.msg_control = control.get();
  msg.msg_controllen = controlLen;
  return Orvan::rxVlanTag(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) return 0;
  size_t const held = size - 2;
  size_t const controlLen = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, held);
  Orvan::RxVlanTag const exact = walk(data + 2, controlLen, 0);
  Orvan::RxVlanTag const padded = walk(data + 2, controlLen, 64);
  if (exact.present != padded.present || exact.tci != padded.tci || exact.tpid != padded.tpid) std::abort();
  // A tag needs a whole header and auxiliary data.
  if (exact.present && controlLen < CMSG_LEN(sizeof(uint32_t) * 5)) std::abort();
  return 0;
}
