// Every header wrapper bound to arbitrary bytes at every offset where its fixed part fits,
// with every accessor called, reads and writes. The packet's buffer is exactly the input, so
// any byte a wrapper reaches beyond what the packet holds (an option, a GRE field, a
// checksummed length, a tag) leaves the allocation and is caught under ASan. Writes change
// the bytes the next wrappers see, which is only more arbitrary input.
#include <Orvan/AhHdr.h>
#include <Orvan/ArpWrapper.h>
#include <Orvan/Ethernet.h>
#include <Orvan/GreHdr.h>
#include <Orvan/Ip6Hdr.h>
#include <Orvan/IpHdr.h>
#include <Orvan/MimHdr.h>
#include <Orvan/MplsHdr.h>
#include <Orvan/VxlanHdr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace {

using namespace Orvan;

// Keeps the optimiser from dropping reads whose results are not otherwise used.
volatile U64 sink;
// Takes anything that converts to U64 and folds it into the volatile sink. Each call is then an
// observable read and write, so the accessors in its argument really run. The total itself means
// nothing and may wrap.
template <class T>
void use(T const& v) {
  sink = sink + U64(v);
}

// Tags and the IP offset are found from the packet's own type fields, so the answer varies with
// the bytes, but its form is fixed and can be checked.
void ethernet(Pkt::Ptr const& p, U32 off) {
  auto w = ethHdrWrapperFactory(p, off);
  use(w->dst().word0());
  use(w->src().word2());
  use(w->typeOrLen());
  use(w->llcType());
  use(U32(w->ethType()));
  U32 const ip = w->ipHdrOffset();
  // 0 stands for no IP header found. Any other offset is the 14-byte Ethernet header plus whole
  // 4-byte steps: 18 and 22 pass, 16 aborts. The test against 14 must come first, because the
  // subtraction is unsigned: 10 - 14 wraps to a multiple of 4 and would pass.
  if (ip != 0 && (ip < 14 || (ip - 14) % 4 != 0)) std::abort();
  w->ethTypeIs(w->ethType());
  w->dstIs(w->src());
}

void tag(Pkt::Ptr const& p, U32 off) {
  auto w = eth8021QHdrWrapperFactory(p, off);
  use(w->tagControl().value());
  use(w->typeOrLen());
  use(w->ipHdrOffset());
  w->tagControlPriorityIs(w->tagControlPriority());
  // The one write here that inverts its field instead of putting the same value back, so the type
  // lookup below runs on a changed tag.
  w->tagControlCfiIs(!w->tagControlCfi());
  w->tagControlVlanIdIs(w->tagControlVlanId());
  use(U32(w->ethType()));
  w->typeOrLenIs(w->typeOrLen());
}

void llcSnap(Pkt::Ptr const& p, U32 off) {
  auto llc = eth8022LlcHdrWrapperFactory(p, off);
  use(llc->dsap().value() + llc->ssap().value() + llc->control().value());
  use(llc->snap());
  llc->controlIs(llc->control());
  // The table vouches only for the LLC header at this offset, so the SNAP wrapper, bound at the
  // same offset, needs its own test. The subtraction cannot wrap, since the caller keeps off
  // within frontBytes().
  if (p->frontBytes() - off >= sizeof(Eth8022SnapHdr)) {
    auto snap = eth8022SnapHdrWrapperFactory(p, off);
    use(snap->orgCode() + snap->localCode() + snap->orgCode0() + snap->orgCode1() + snap->orgCode2());
    snap->orgCodeIs(snap->orgCode());
    snap->localCodeIs(snap->localCode());
  }
}

// Only the fixed header is known to fit. The header length field is arbitrary and can claim up to
// 60 bytes when 20 are held, so the checksum and the printer have to bound themselves by the
// packet.
void ip(Pkt::Ptr const& p, U32 off) {
  auto w = ipHdrWrapperFactory(p, off);
  use(w->version().value() + w->headerLen().value() + w->headerBytes() + w->tos().value());
  use(w->totalLen() + w->id() + w->fragmentOffset().value() + w->moreFrag() + w->dontFrag());
  use(w->reservedFragFlag() + w->ttl().value() + w->protocol().value() + w->checksum());
  use(U32(w->protocolNum()) + w->src().value() + w->dst().value() + w->header()->payloadLen());
  use(w->computedChecksum());
  std::ostringstream os;
  os << *w;  // whatever length the header claims
  use(os.str().size());
  w->checksumIs(w->checksum());
  w->fragmentOffsetIs(w->fragmentOffset());
  w->headerLenIs(w->headerLen());
}

void ipOption(Pkt::Ptr const& p, U32 off) {
  auto w = ipHdrRouterAlertOptionWrapperFactory(p, off);
  use(w->copied() + w->optionClass() + w->number());
  use(w->length().value() + w->optionValue());
  bool const whole = w->raHeader() != nullptr;
  // The full option must be offered exactly when all its bytes are held: a null with enough bytes
  // is as much a failure as a pointer with too few.
  if (whole != (p->frontBytes() - off >= sizeof(IpHdrRouterAlertOption))) std::abort();
  w->lengthIs(w->length());
  w->optionValueIs(w->optionValue());
  // Asked again after the length and value writes, the answer must not change, as it depends on
  // the bytes held and not on what the option says. Those writes run even when the option is cut
  // short.
  if (w->raHeaderInstantiate() != whole) std::abort();
  w->numberIs(w->number());
}

void ip6(Pkt::Ptr const& p, U32 off) {
  auto w = ip6HdrWrapperFactory(p, off);
  use(w->version().value() + w->trafficClass().value() + w->flowLabel().value() + w->payloadLen());
  use(w->nextHeader() + U32(w->protocolNum()) + w->hopLimit() + w->src().word0() + w->dst().word3());
  std::ostringstream os;
  os << w->header();
  use(os.str().size());
  w->flowLabelIs(w->flowLabel());
  w->protocolNumIs(w->protocolNum());
}

// Follows the same pattern as ipOption: the common part fits, the whole option may not, and both
// ways of asking for it must agree with the byte count.
void ip6Option(Pkt::Ptr const& p, U32 off) {
  auto w = ip6HdrRouterAlertOptionWrapperFactory(p, off);
  use(w->nextHeader() + w->optionLength() + U32(w->nextHdrNum()));
  use(w->optionType().value() + w->length() + w->optionValue());
  bool const whole = w->raHeader() != nullptr;
  if (whole != (p->frontBytes() - off >= sizeof(Ip6HdrRouterAlertOption))) std::abort();
  w->optionTypeIs(w->optionType());
  w->lengthIs(w->length());
  w->optionValueIs(w->optionValue());
  if (w->raHeaderInstantiate() != whole) std::abort();
}

void ip6Pad(Pkt::Ptr const& p, U32 off) {
  use(ip6HdrPad1WrapperFactory(p, off)->pad());
  if (p->frontBytes() - off >= sizeof(Ip6HdrPadN)) {
    auto w = ip6HdrPadNWrapperFactory(p, off);
    // The length is the low byte of the offset, so 300 gives 44. Sweeping the offsets therefore
    // tries many lengths, including ones longer than what is left, before handleHeader and pad()
    // run on them.
    w->lengthIs(U8(off));
    w->handleHeader();
    use(w->pad() + w->length());
  }
}

void gre(Pkt::Ptr const& p, U32 off) {
  auto w = greHdrWrapperFactory(p, off);
  use(w->checksumPresent() + w->keyPresent() + w->seqNumPresent() + w->protocolType() + w->greHeaderSize());
  // Read whether or not the flags say these optional fields are present, and even when only the
  // fixed header is held.
  use(w->checksum() + w->key() + w->sequenceNumber());
  w->readOnlyIs(false);
  w->sequenceNumberIs(w->sequenceNumber());
  w->keyIs(w->key());
  w->checksumIs(w->checksum());
  w->protocolTypeIs(w->protocolType());
  // Flipping the key flag changes which optional fields the header claims, so the read after it
  // takes the opposite case from the earlier one, possibly with no room for a key.
  w->keyPresentIs(!w->keyPresent());
  use(w->key());
}

// Groups several headers under one table entry sized for MplsHdr. Every block tests its own size
// against what is left, and later blocks see the bytes earlier ones wrote.
void small(Pkt::Ptr const& p, U32 off) {
  U32 const left = p->frontBytes() - off;
  if (left >= sizeof(MplsHdr)) {
    auto w = mplsHdrWrapperFactory(p, off);
    use(w->label() + w->cos() + w->bos() + w->ttl());
    w->labelIs(w->label());
    w->ttlIs(w->ttl());
  }
  if (left >= sizeof(MimHdr)) {
    auto w = mimHdrWrapperFactory(p, off);
    use(w->serviceIntfEthType() + w->serviceIntfTag().value() + w->isid());
    w->isidIs(w->isid());
  }
  if (left >= sizeof(VxlanHdr)) {
    auto w = vxlanHdrWrapperFactory(p, off);
    use(w->flagsVniValid() + w->flagsReserved0() + w->flagsReserved1() + w->vni() + w->vniReserved());
    w->vniIs(w->vni());
    std::ostringstream os;
    os << w->header();
  }
  // Read through a plain cast with no wrapper to check bounds, so this size test is the only thing
  // keeping the reads inside the packet.
  if (left >= sizeof(AhHdr)) {
    AhHdr const* ah = reinterpret_cast<AhHdr const*>(p->front() + off);
    use(ah->nextHdr() + ah->length() + ah->spi().value() + ah->seqNum().value());
  }
  if (left >= sizeof(EthArpIpHdr)) {
    auto w = ethArpIpHdrWrapperFactory(p, off);
    // The result of valid() is only recorded: the fields are read and written for malformed ARP
    // headers too.
    use(w->valid() + w->opcode() + w->hardwareAddrSpace() + w->protocolAddrSpace());
    use(w->hardwareAddrLen() + w->protocolAddrLen() + w->senderIpAddr().value() + w->targetIpAddr().value());
    use(w->senderEthAddr().word0() + w->targetEthAddr().word1());
    w->targetIpAddrIs(w->senderIpAddr());
  }
}

// Pairs a function with the bytes it may take for granted: run is called only where size bytes are
// held from the offset. Anything larger must be tested inside the function.
struct Entry {
  U32 size;
  void (*run)(Pkt::Ptr const&, U32);
};

// Order matters to what is exercised, since each entry sweeps the whole packet and leaves its
// writes for the next.
Entry const entries[] = {
    {sizeof(EthHdr), ethernet},
    {sizeof(Eth8021QHdr), tag},
    {sizeof(Eth8022LlcHdr), llcSnap},
    {sizeof(IpHdr), ip},
    {sizeof(IpHdrOptionCommon), ipOption},
    {sizeof(Ip6Hdr), ip6},
    {sizeof(Ip6HdrOptionCommon), ip6Option},
    {sizeof(Ip6HdrPad1), ip6Pad},
    {sizeof(GreHdr), gre},
    {sizeof(MplsHdr), small},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0 || size > 0xFFFF) return 0;
  auto const& mgr = globalPktManager();
  Pkt::Ptr const p = mgr->newPkt();
  p->sharedBufferIs(nullptr);
  p->sharedBufferIs(mgr->newSharedBuffer(U32(size)));
  p->stringValueIs(Kel::String8(reinterpret_cast<char const*>(data), size));
  for (Entry const& e : entries) {
    // Written as a sum because frontBytes() - e.size would wrap for a short packet: with 10 bytes
    // and a 14-byte header, 14 <= 10 fails at once and nothing runs.
    for (U32 off = 0; off + e.size <= p->frontBytes(); ++off) e.run(p, off);
  }
  // The free searches over the same bytes, given exactly the length held from each start.
  for (U32 off = 0; off < size; ++off) {
    U8 const* at = p->front() + off;
    // Unlike the table's functions, these get no minimum size: near the end the length falls to 1,
    // less than the header type the pointer is cast to, so the search must check the length before
    // reading any field.
    use(ipHdrOffset(reinterpret_cast<EthHdr const*>(at), U32(size - off)));
    use(ipHdrOffset(reinterpret_cast<Eth8021QHdr const*>(at), U32(size - off)));
  }
  return 0;
}
