// The DHCPv6 views over arbitrary bytes. Byte 0 is the offset of the views; bit 7 of byte 1
// puts (byte 1 & 63) bytes of private head data in front of the window; the rest is the
// window itself. No view may read or write outside the window, every option kept lies
// wholly inside it, the walk always ends, and the only refusal is Kel::InternalException
// from lenIs and dataIs.
#include "PktOfBytes.h"

#include <Orvan/Dhcp6Hdr.h>

#include <Kel/Exception.h>

#include <cstdlib>

namespace {

using namespace Orvan;

U8 scratch[65536];

void walk(Kel::Ptr<Pkt> const& p, U16 offset, unsigned depth) {
  U32 const window = p->sharedBuffer()->dataBytes();
  auto const opts = dhcp6OptionsFactory(p, offset);
  for (auto it = opts->optionIter(); it.valid(); ++it) {
    Dhcp6Option const& o = *it.value();
    if (!o.data() || U32(o.offset()) + 4 + o.len() > window) std::abort();
    FuzzPkt::touch(o.data(), o.len());
    // A relayed message, or options inside an option: walked again from inside.
    if (depth < 4 && o.len() >= 4) walk(p, U16(o.offset() + 4), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) return 0;
  U16 const offset = data[0];
  U8 const privateBytes = (data[1] & 0x80) ? (data[1] & 63) : 0;
  Kel::Ptr<Pkt> const p = FuzzPkt::pktOf(data + 2, size - 2);
  if (privateBytes) p->newPrivateHeadData(privateBytes);

  walk(p, offset, 0);

  auto reg = dhcp6RegHdrFactory(p, offset);
  reg->xidIs(Dhcp6Xid(reg->xid().byte3(), 1, 2));
  reg->msgTypeIs(Dhcp6MsgType::reply);
  auto relay = dhcp6RelayHdrFactory(p, offset);
  relay->hopCountInc(1);
  relay->linkAddrIs(relay->peerAddr());
  relay->peerAddrIs(Ip6Addr(1, 2, 3, 4));

  auto o = dhcp6OptionFactory(p, offset);
  if (o->data()) FuzzPkt::touch(o->data(), o->len());
  o->optTypeIs(Dhcp6OptionType::clientId);
  try {
    o->dataIs(scratch);
  } catch (Kel::InternalException const&) {
  }
  try {
    o->lenIs(U16(o->len() ^ data[1]));
    if (!o->data()) std::abort();
    FuzzPkt::touch(o->data(), o->len());
    o->dataIs(scratch);
  } catch (Kel::InternalException const&) {
  }
  return 0;
}
