// Differential tests against scapy, an implementation of these headers that owes nothing to
// ours: frames scapy builds are read through the wrappers and compared with the fields it
// was given, and frames the wrappers build are parsed by scapy, which checks their fields
// and checksums.
#include <Orvan/AhHdr.h>
#include <Orvan/ArpWrapper.h>
#include <Orvan/Ethernet.h>
#include <Orvan/GreHdr.h>
#include <Orvan/Ip6Hdr.h>
#include <Orvan/IpHdr.h>
#include <Orvan/MplsHdr.h>
#include <Orvan/VxlanHdr.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "HdrTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Frame;
using HdrTest::pktOf;

// Checks the wrappers against scapy in both directions. First a script prints one line per frame,
// holding a kind, the bytes in hex and name=value fields, and a test picks the wrappers by kind
// and compares field by field. Then libraryFrames builds frames through the wrappers and prints
// lines of the same shape, which a second script parses and answers with one verdict each. The
// field names tie script and C++ together, so a name changed on one side must be changed on the
// other. Both generators start from fixed seeds, so a failing frame can be produced again.
char const scapyFrames[] = R"PY(
import random, sys
from scapy.layers.l2 import Ether, Dot1Q, Dot3, ARP, LLC, SNAP, GRE
from scapy.layers.inet import IP, UDP, IPOption_Router_Alert
from scapy.layers.inet6 import IPv6, IPv6ExtHdrHopByHop, RouterAlert
from scapy.contrib.mpls import MPLS
from scapy.layers.vxlan import VXLAN
from scapy.layers.ipsec import AH
from scapy.packet import Raw

import logging
logging.getLogger('scapy.runtime').setLevel(logging.ERROR)

r = random.Random(20240607)
def mac(): return ':'.join('%02x' % r.randrange(256) for _ in range(6))
# Every address is given, so that scapy never looks one up on the network.
def eth(**kw): return Ether(dst=mac(), src=mac(), **kw)
def ip(**kw): return IP(src=ip4(), dst=ip4(), **kw)
def ip4(): return '.'.join(str(r.randrange(256)) for _ in range(4))
def ip6(): return ':'.join('%x' % r.randrange(65536) for _ in range(8))
def pay(): return Raw(bytes(r.randrange(256) for _ in range(r.randrange(0, 40))))
def out(kind, p, **f):
    print(kind, bytes(p).hex(), ' '.join('%s=%s' % kv for kv in f.items()))

for i in range(200):
    tags = [(r.randrange(8), r.randrange(2), r.randrange(4096)) for _ in range(r.randrange(4))]
    ra = r.randrange(2)
    p = Ether(dst=mac(), src=mac())
    for prio, cfi, vlan in tags:
        p = p / Dot1Q(prio=prio, id=cfi, vlan=vlan)
    p = p / IP(tos=r.randrange(256), id=r.randrange(65536), flags=r.randrange(8), frag=r.randrange(8192),
               ttl=r.randrange(256), src=ip4(), dst=ip4(), options=[IPOption_Router_Alert()] if ra else [])
    p = p / UDP(sport=r.randrange(65536), dport=r.randrange(65536)) / pay()
    q = Ether(bytes(p))
    f = dict(dst=q.dst, src=q.src, tags=len(tags), ipoff=14 + 4 * len(tags), ra=ra)
    for n, (prio, cfi, vlan) in enumerate(tags):
        f['prio%d' % n], f['cfi%d' % n], f['vlan%d' % n] = prio, cfi, vlan
    ih = q[IP]
    f.update(ihl=ih.ihl, tos=ih.tos, len=ih.len, id=ih.id, flags=int(ih.flags), frag=ih.frag, ttl=ih.ttl,
             proto=ih.proto, chksum=ih.chksum, ipsrc=ih.src, ipdst=ih.dst)
    out('ip4', p, **f)

for i in range(100):
    hbh = r.randrange(2)
    tc, fl, hlim = r.randrange(256), r.randrange(1 << 20), r.randrange(256)
    src, dst = ip6(), ip6()
    p = eth() / IPv6(tc=tc, fl=fl, hlim=hlim, src=src, dst=dst, nh=None if hbh else r.choice([6, 17, 58, 47, 51]))
    rav = r.randrange(65536)
    if hbh:
        p = p / IPv6ExtHdrHopByHop(options=[RouterAlert(value=rav)]) / UDP()
    p = p / pay()
    q = Ether(bytes(p))
    out('ip6', p, tc=tc, fl=fl, hlim=hlim, nh=q[IPv6].nh, plen=q[IPv6].plen,
        src=bytes(q)[22:38].hex(), dst=bytes(q)[38:54].hex(), hbh=hbh, ra=rav)

for i in range(60):
    op, ptype, hwlen = r.choice([1, 2, 3, 7]), r.choice([0x0800, 0x0800, 0x86dd]), r.choice([6, 6, 6, 8])
    p = eth() / ARP(op=op, ptype=ptype, hwlen=hwlen if hwlen != 6 else None, hwsrc=mac(), psrc=ip4(),
                      hwdst=mac(), pdst=ip4())
    a = Ether(bytes(p))[ARP]
    valid = int(ptype == 0x0800 and hwlen == 6)
    f = dict(op=op, valid=valid, hwtype=a.hwtype, ptype=a.ptype, hwlen=a.hwlen, plen=a.plen)
    if valid:
        f.update(hwsrc=a.hwsrc, psrc=a.psrc, hwdst=a.hwdst, pdst=a.pdst)
    out('arp', p, **f)

for i in range(80):
    c, k, s = r.randrange(2), r.randrange(2), r.randrange(2)
    key, seq, proto = r.randrange(1 << 32), r.randrange(1 << 32), r.choice([0x0800, 0x86dd, 0x6558])
    p = ip() / GRE(chksum_present=c, key_present=k, seqnum_present=s, key=key if k else None,
                   sequence_number=seq if s else None, proto=proto) / pay()
    g = IP(bytes(p))[GRE]
    out('gre', p, c=c, k=k, s=s, key=key if k else 0, seq=seq if s else 0, proto=proto,
        chksum=g.chksum if c else 0, size=4 + 4 * (c + k + s))

for i in range(60):
    n = r.randrange(1, 4)
    entries = [(r.randrange(1 << 20), r.randrange(8), r.randrange(256)) for _ in range(n)]
    p = eth(type=0x8847)
    for j, (label, cos, ttl) in enumerate(entries):
        p = p / MPLS(label=label, cos=cos, s=int(j == n - 1), ttl=ttl)
    p = p / ip()
    f = dict(n=n)
    for j, (label, cos, ttl) in enumerate(entries):
        f['label%d' % j], f['cos%d' % j], f['ttl%d' % j], f['s%d' % j] = label, cos, ttl, int(j == n - 1)
    out('mpls', p, **f)

for i in range(60):
    vni, flags, res = r.randrange(1 << 24), r.choice([0x08, 0x08, 0x00, 0x88]), r.randrange(256)
    p = ip() / UDP(dport=4789) / VXLAN(flags=flags, vni=vni, reserved2=res) / eth()
    out('vxlan', p, vni=vni, flags=flags, res=res)

for i in range(40):
    snap = r.randrange(2)
    dsap, ssap, ctrl = (0xaa, 0xaa, 3) if snap else (r.choice([0x42, 0xfe, 0xaa]), r.choice([0x42, 0xaa]), r.choice([3, 0x13]))
    if (dsap, ssap, ctrl) == (0xaa, 0xaa, 3) and not snap:
        ctrl = 0x13
    oui, code = r.choice([0x00000c, 0x000000, 0x123456]), r.choice([0x010b, 0x0800])
    p = Dot3(dst=mac(), src=mac()) / LLC(dsap=dsap, ssap=ssap, ctrl=ctrl)
    if snap:
        p = p / SNAP(OUI=oui, code=code)
    p = p / pay()
    out('llc', p, len=Dot3(bytes(p)).len, dsap=dsap, ssap=ssap, ctrl=ctrl,
        snap=int(dsap == 0xaa and ssap == 0xaa and ctrl == 3), oui=oui, code=code)

for i in range(40):
    spi, seq, nh = r.randrange(1 << 32), r.randrange(1 << 32), r.choice([6, 17, 4])
    p = ip(proto=51) / AH(nh=nh, payloadlen=4, spi=spi, seq=seq, icv=bytes(12)) / pay()
    out('ah', p, spi=spi, seq=seq, nh=nh, len=4)
)PY";

// Runs the script on the first call only and keeps the parsed frames until the process ends, so
// the returned reference stays valid.
std::vector<Frame> const& scapyCorpus() {
  static std::vector<Frame> const corpus = HdrTest::frames(HdrTest::python(scapyFrames));
  return corpus;
}

// Lets a dotted address from scapy be compared as a number with what a wrapper's value() gives.
U32 ipOf(std::string const& dotted) { return IpAddr(Kel::String8(dotted)).value(); }

TEST(HdrScapy, ScapyFramesReadThroughTheWrappers) {
  // Counts the frames of each kind. The check after the loop needs it, since a kind that the
  // script no longer prints would otherwise just leave its branch unrun and pass.
  std::map<std::string, int> seen;
  for (Frame const& f : scapyCorpus()) {
    // Puts the whole frame in hex into any failure message, so it can be parsed again by hand.
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    ++seen[f.kind];
    Pkt::Ptr const p = pktOf(f.bytes);
    if (f.kind == "ip4") {
      auto eth = ethHdrWrapperFactory(p, 0);
      EXPECT_EQ(eth->dst(), EthAddr(Kel::String8(f.text("dst"))));
      EXPECT_EQ(eth->src(), EthAddr(Kel::String8(f.text("src"))));
      U32 const tags = U32(f.num("tags"));
      // The Ethernet header names only what comes directly after it: the first tag if there is
      // one, otherwise IP.
      EXPECT_EQ(eth->ethType(), tags ? EthType::ethTypeDot1Q : EthType::ethTypeIp);
      U32 const off = eth->ipHdrOffset();
      EXPECT_EQ(off, f.num("ipoff"));
      for (U32 t = 0; t < tags; ++t) {
        // Tags follow the 14-byte header at four bytes each, so tag 1 is at 18 and tag 2 at 22.
        auto tag = eth8021QHdrWrapperFactory(p, 14 + 4 * t);
        std::string const n = std::to_string(t);
        EXPECT_EQ(tag->tagControlPriority(), f.num("prio" + n));
        EXPECT_EQ(tag->tagControlCfi(), f.num("cfi" + n) != 0);
        EXPECT_EQ(tag->tagControlVlanId(), f.num("vlan" + n));
        EXPECT_EQ(tag->ethType(), t + 1 < tags ? EthType::ethTypeDot1Q : EthType::ethTypeIp);
        // The same search started from a tag counts from that tag. With three tags the IP header
        // is at 26; from tag 1, at 18, the answer is 26 - 14 - 4 = 8.
        EXPECT_EQ(tag->ipHdrOffset(), off - 14 - 4 * t);
      }
      auto ip = ipHdrWrapperFactory(p, off);
      EXPECT_EQ(ip->version(), IpVersion(4));
      // Both sides count in 32-bit words: 5 for the plain 20-byte header, 6 when the four-byte
      // router alert option is added.
      EXPECT_EQ(ip->headerLen().value(), f.num("ihl"));
      EXPECT_EQ(ip->tos().value(), f.num("tos"));
      EXPECT_EQ(ip->totalLen(), f.num("len"));
      EXPECT_EQ(ip->id(), f.num("id"));
      U64 const flags = f.num("flags");
      // Scapy packs the three flag bits into one number, with more-fragments as 1, don't-fragment
      // as 2 and the reserved bit as 4. A value of 5 therefore means reserved and more-fragments
      // together.
      EXPECT_EQ(ip->moreFrag(), (flags & 1) != 0);
      EXPECT_EQ(ip->dontFrag(), (flags & 2) != 0);
      EXPECT_EQ(ip->reservedFragFlag(), (flags & 4) != 0);
      // Compared as the raw 13-bit field, which counts units of eight bytes; neither side converts
      // it to bytes.
      EXPECT_EQ(ip->fragmentOffset().value(), f.num("frag"));
      EXPECT_EQ(ip->ttl().value(), f.num("ttl"));
      EXPECT_EQ(ip->protocolNum(), IpProtocolNumber::ipProtoUdp);
      EXPECT_EQ(ip->checksum(), f.num("chksum"));
      // The sum runs over the header as it stands, stored checksum included, so a right header
      // gives 0. To get a value to store, the field has to be zeroed first, as libraryFrames does.
      EXPECT_EQ(ip->computedChecksum(), 0) << "scapy's checksum is right by our sum";
      EXPECT_EQ(ip->src().value(), ipOf(f.text("ipsrc")));
      EXPECT_EQ(ip->dst().value(), ipOf(f.text("ipdst")));
      // Total length less the header: 60 bytes with a header length of 6 words leave 36.
      EXPECT_EQ(ip->header()->payloadLen(), f.num("len") - 4 * f.num("ihl"));
      if (f.num("ra")) {
        // The option comes straight after the 20 fixed bytes. Without the ra field those bytes
        // belong to UDP, so they must not be read as an option.
        auto ra = ipHdrRouterAlertOptionWrapperFactory(p, off + 20);
        EXPECT_TRUE(ra->copied());
        EXPECT_EQ(ra->number(), IpHdrRouterAlertOption::numberValue());
        EXPECT_EQ(ra->length(), NetU8(4));
        EXPECT_EQ(ra->optionValue(), 0);
      }
    } else if (f.kind == "ip6") {
      auto eth = ethHdrWrapperFactory(p, 0);
      EXPECT_EQ(eth->ethType(), EthType::ethTypeIp6);
      // The reads below use fixed offsets that hold only if IPv6 starts at 14. A failure here ends
      // the whole test, so later frames go unchecked too.
      ASSERT_EQ(eth->ipHdrOffset(), 14u);
      auto ip = ip6HdrWrapperFactory(p, 14);
      EXPECT_EQ(ip->version(), IpVersion(6));
      EXPECT_EQ(ip->trafficClass().value(), f.num("tc"));
      EXPECT_EQ(ip->flowLabel().value(), f.num("fl"));
      EXPECT_EQ(ip->hopLimit(), f.num("hlim"));
      // The expected value is read back from scapy's finished bytes, because scapy fills in the
      // field itself when a hop-by-hop header follows.
      EXPECT_EQ(ip->nextHeader(), f.num("nh"));
      EXPECT_EQ(ip->payloadLen(), f.num("plen"));
      // Compared as hex of the 16 raw bytes, since one IPv6 address can be spelled in several ways
      // as text.
      EXPECT_EQ(HdrTest::hex(HdrTest::image(ip->src())), f.text("src"));
      EXPECT_EQ(HdrTest::hex(HdrTest::image(ip->dst())), f.text("dst"));
      if (f.num("hbh")) {
        EXPECT_EQ(ip->protocolNum(), IpProtocolNumber::ipProtoIpv6HopByHop);
        // 54 is 14 + 40, the start of the hop-by-hop header. The wrapper spans that header's own
        // two bytes as well as the option behind them, which is why it also answers for the next
        // header.
        auto ra = ip6HdrRouterAlertOptionWrapperFactory(p, 54);
        EXPECT_EQ(ra->nextHdrNum(), IpProtocolNumber::ipProtoUdp);
        // This length counts eight-byte units beyond the first eight bytes, so 0 stands for two
        // header bytes, the four-byte option and two bytes of padding.
        EXPECT_EQ(ra->optionLength(), 0) << "eight bytes";
        EXPECT_EQ(ra->optionType().headerType(), Ip6HdrRouterAlertOption::headerTypeValue());
        // An IPv6 option's length counts the value alone, here 2, whereas the IPv4 option's 4
        // includes its type and length bytes.
        EXPECT_EQ(ra->length(), 2);
        EXPECT_EQ(ra->optionValue(), f.num("ra"));
      }
    } else if (f.kind == "arp") {
      EXPECT_EQ(ethHdrWrapperFactory(p, 0)->ethType(), EthType::ethTypeArpIp);
      auto a = ethArpIpHdrWrapperFactory(p, 14);
      // The header counts as valid only for protocol 0x0800 with six-byte hardware addresses; an
      // IPv6 protocol type or a hardware length of 8 must make it false.
      EXPECT_EQ(a->valid(), f.num("valid") != 0);
      EXPECT_EQ(a->opcode(), f.num("op"));
      EXPECT_EQ(a->hardwareAddrSpace(), f.num("hwtype"));
      EXPECT_EQ(a->protocolAddrSpace(), f.num("ptype"));
      EXPECT_EQ(a->hardwareAddrLen(), f.num("hwlen"));
      EXPECT_EQ(a->protocolAddrLen(), f.num("plen"));
      // The script sends addresses only for frames it marks valid. The overlay's fixed positions
      // suit no other address lengths, so there is nothing to compare for the rest.
      if (f.field.count("hwsrc")) {
        EXPECT_EQ(a->senderEthAddr(), EthAddr(Kel::String8(f.text("hwsrc"))));
        EXPECT_EQ(a->senderIpAddr().value(), ipOf(f.text("psrc")));
        EXPECT_EQ(a->targetEthAddr(), EthAddr(Kel::String8(f.text("hwdst"))));
        EXPECT_EQ(a->targetIpAddr().value(), ipOf(f.text("pdst")));
      }
    } else if (f.kind == "gre") {
      EXPECT_EQ(ipHdrWrapperFactory(p, 0)->protocolNum(), IpProtocolNumber::ipProtoGre);
      // These frames start at the IP header, without Ethernet, and that header has no options, so
      // GRE begins at 20.
      auto g = greHdrWrapperFactory(p, 20);
      EXPECT_EQ(g->checksumPresent(), f.num("c") != 0);
      EXPECT_EQ(g->keyPresent(), f.num("k") != 0);
      EXPECT_EQ(g->seqNumPresent(), f.num("s") != 0);
      // Four bytes, plus four for each field present: key and sequence number without a checksum
      // give 12.
      EXPECT_EQ(g->greHeaderSize(), f.num("size"));
      EXPECT_EQ(g->protocolType(), f.num("proto"));
      // An absent field reads as 0 and the script prints 0 for it, so these three comparisons need
      // no check of the presence bits.
      EXPECT_EQ(g->checksum(), f.num("chksum"));
      EXPECT_EQ(g->key(), f.num("key"));
      EXPECT_EQ(g->sequenceNumber(), f.num("seq"));
      // The sum takes in the stored checksum and so comes to 0 only where there is one. The random
      // payload may have an odd length, which also tries how the sum handles a last single byte.
      if (g->checksumPresent()) {
        // GRE's checksum covers the GRE header and its payload.
        EXPECT_EQ(ipChecksumCalc(f.bytes.data() + 20, U16(f.bytes.size() - 20)).value(), 0);
      }
    } else if (f.kind == "mpls") {
      EXPECT_EQ(ethHdrWrapperFactory(p, 0)->ethType(), EthType::ethTypeMpls);
      for (U32 j = 0; j < f.num("n"); ++j) {
        std::string const n = std::to_string(j);
        // Each label stack entry takes four bytes, the first directly after the Ethernet header.
        // Only the last of the one to three entries has the bottom-of-stack bit.
        auto m = mplsHdrWrapperFactory(p, 14 + 4 * j);
        EXPECT_EQ(m->label(), f.num("label" + n));
        EXPECT_EQ(m->cos(), f.num("cos" + n));
        EXPECT_EQ(m->bos(), f.num("s" + n) != 0);
        EXPECT_EQ(m->ttl(), f.num("ttl" + n));
      }
    } else if (f.kind == "vxlan") {
      // 28 is the 20-byte IP header plus the 8-byte UDP header; there is no Ethernet header in
      // front.
      auto v = vxlanHdrWrapperFactory(p, 28);
      U64 const flags = f.num("flags");
      EXPECT_EQ(v->flagsVniValid(), (flags & 0x08) != 0);
      // The upper four bits of the flags byte: 0x88 gives 8 with the VNI bit also set, 0x08 gives
      // 0. None of the script's choices sets a bit below 0x08.
      EXPECT_EQ(v->flagsReserved1(), flags >> 4);
      EXPECT_EQ(v->flagsReserved0(), 0u);
      EXPECT_EQ(v->vni(), f.num("vni"));
      EXPECT_EQ(v->vniReserved(), f.num("res"));
    } else if (f.kind == "llc") {
      auto eth = ethHdrWrapperFactory(p, 0);
      EXPECT_TRUE(eth->llcType());
      EXPECT_EQ(eth->typeOrLen(), f.num("len"));
      EXPECT_EQ(eth->ethType(), EthType::ethTypeUnknown);
      // The search does not look behind an 802.2 length, so the answer is 0 even for a SNAP header
      // whose code is 0x0800.
      EXPECT_EQ(eth->ipHdrOffset(), 0u);
      auto llc = eth8022LlcHdrWrapperFactory(p, 14);
      EXPECT_EQ(llc->dsap(), Eth8022LlcSap(U8(f.num("dsap"))));
      EXPECT_EQ(llc->ssap(), Eth8022LlcSap(U8(f.num("ssap"))));
      EXPECT_EQ(llc->control(), Eth8022LlcControl(U8(f.num("ctrl"))));
      EXPECT_EQ(llc->snap(), f.num("snap") != 0);
      if (llc->snap()) {
        // SNAP follows the three LLC bytes, at 14 + 3. Other LLC frames carry a payload there that
        // may be empty, which would leave no bytes to bind to.
        auto snap = eth8022SnapHdrWrapperFactory(p, 17);
        EXPECT_EQ(snap->orgCode(), f.num("oui"));
        EXPECT_EQ(snap->localCode(), f.num("code"));
      }
    } else if (f.kind == "ah") {
      EXPECT_EQ(ipHdrWrapperFactory(p, 0)->protocolNum(), IpProtocolNumber::ipProtoAh);
      // The overlay is laid straight over the packet, so no wrapper checks the bounds. The
      // script's frames hold enough: 12 fixed bytes and 12 of integrity value after the IP header.
      AhHdr const* ah = reinterpret_cast<AhHdr const*>(p->front() + 20);
      EXPECT_EQ(ah->nextHdr(), f.num("nh"));
      // AH counts its length in 32-bit words less two: 24 bytes are six words, so the field is 4.
      EXPECT_EQ(ah->length(), f.num("len"));
      EXPECT_EQ(ah->spi().value(), f.num("spi"));
      EXPECT_EQ(ah->seqNum().value(), f.num("seq"));
    } else {
      ADD_FAILURE() << "unknown kind";
    }
  }
  for (char const* kind : {"ip4", "ip6", "arp", "gre", "mpls", "vxlan", "llc", "ah"}) {
    // Looking up a kind that was never seen inserts a zero, so a missing kind fails here like a
    // rare one.
    EXPECT_GT(seen[kind], 10) << kind;
  }
}

// Builds frames through the wrappers alone, on zeroed packets, with fields from a seeded
// generator; each line carries the frame and the fields scapy must find in it.
std::string libraryFrames() {
  std::mt19937 gen(7);
  // Gives a number from 0 to n - 1, so n must not be 0. Each call advances the one generator, and
  // adding or removing a draw changes the frames after it.
  auto rnd = [&gen](U32 n) { return U32(gen() % n); };
  std::ostringstream lines;
  for (int i = 0; i < 150; ++i) {
    U32 const tags = rnd(3);
    bool const ra = rnd(2);
    U32 const ipOff = 14 + 4 * tags;
    U32 const ihl = ra ? 6 : 5;
    U32 const payload = rnd(30);
    U32 const total = 4 * ihl + payload;
    // The packet has its full size from the start, because the wrappers write in place. With two
    // tags, a router alert and 10 payload bytes that is 22 + 24 + 10 = 56.
    Pkt::Ptr const p = pktOf(HdrTest::zeros(ipOff + total));
    std::ostringstream f;
    auto eth = ethHdrWrapperFactory(p, 0);
    // C++ leaves the order of these three draws to the compiler, so frames may differ between
    // compilers. The comparison is unaffected, as the line carries the address actually used.
    EthAddr const dst(U16(rnd(65536)), U16(rnd(65536)), U16(rnd(65536)));
    eth->dstIs(dst);
    eth->srcIs(EthAddr(0x0200, 0, U16(i)));
    eth->ethTypeIs(tags ? EthType::ethTypeDot1Q : EthType::ethTypeIp);
    f << " dst=" << dst << " tags=" << tags;
    for (U32 t = 0; t < tags; ++t) {
      auto tag = eth8021QHdrWrapperFactory(p, 14 + 4 * t);
      U8 const prio = U8(rnd(8));
      U16 const vlan = U16(rnd(4096));
      // Priority, VLAN id and CFI share 16 bits, so each of these writes must keep the others'
      // bits; scapy reads all three back.
      tag->tagControlPriorityIs(prio);
      tag->tagControlVlanIdIs(vlan);
      // Only the second tag gets the bit, so a frame with two tags holds both values.
      tag->tagControlCfiIs(t == 1);
      tag->ethTypeIs(t + 1 < tags ? EthType::ethTypeDot1Q : EthType::ethTypeIp);
      // Without the cast an eight-bit value might print as a character rather than a number.
      f << " prio" << t << "=" << unsigned(prio) << " vlan" << t << "=" << vlan << " cfi" << t << "=" << (t == 1);
    }
    auto ip = ipHdrWrapperFactory(p, ipOff);
    ip->versionIs(IpHdr::ipVersion4());
    // This setter takes bytes, while the header stores words: 24 goes in and scapy must read 6.
    ip->headerBytesIs(U16(4 * ihl));
    ip->tosIs(IpTos(U8(rnd(256))));
    ip->totalLenIs(U16(total));
    ip->idIs(U16(rnd(65536)));
    ip->dontFragIs(rnd(2));
    ip->moreFragIs(rnd(2));
    // The offset shares its 16-bit word with the flags set just before, and writing it must leave
    // them standing.
    ip->fragmentOffsetIs(IpFragmentOffset(U16(rnd(8192))));
    ip->ttlIs(IpTtl(U8(1 + rnd(255))));
    ip->protocolNumIs(IpProtocolNumber::ipProtoUdp);
    ip->srcIs(IpAddr(gen()));
    ip->dstIs(IpAddr(gen()));
    if (ra) {
      auto opt = ipHdrRouterAlertOptionWrapperFactory(p, ipOff + 20);
      EXPECT_TRUE(opt->raHeaderInstantiate());
    }
    // The checksum comes last, since it covers the whole header with its option; a later header
    // write would make it stale. The field is zeroed first so that the old value does not enter
    // the sum.
    ip->checksumIs(0);
    ip->checksumIs(ip->computedChecksum());
    // Flags use scapy's numbering, 1 for more-fragments and 2 for don't-fragment. The IP
    // destination is named dstip because dst is already the Ethernet address, and the script's
    // dictionary keeps one value per name.
    f << " ihl=" << ihl << " tos=" << unsigned(ip->tos().value()) << " len=" << total << " id=" << ip->id()
      << " flags=" << (ip->moreFrag() + 2 * ip->dontFrag()) << " frag=" << ip->fragmentOffset().value()
      << " ttl=" << unsigned(ip->ttl().value()) << " src=" << ip->src() << " dstip=" << ip->dst() << " ra=" << ra;
    lines << "ip4 " << HdrTest::hex(p->stringValue()) << f.str() << "\n";
  }
  for (int i = 0; i < 60; ++i) {
    // 14 bytes of Ethernet, 40 of IPv6 and 8 of hop-by-hop header; the payload length below counts
    // only those last 8.
    Pkt::Ptr const p = pktOf(HdrTest::zeros(14 + 40 + 8));
    ethHdrWrapperFactory(p, 0)->ethTypeIs(EthType::ethTypeIp6);
    auto ip = ip6HdrWrapperFactory(p, 14);
    ip->versionIs(Ip6Hdr::ipVersion6());
    ip->trafficClassIs(IpTrafficClass(U8(rnd(256))));
    ip->flowLabelIs(IpFlowLabel(rnd(1 << 20)));
    ip->payloadLenIs(8);
    ip->protocolNumIs(IpProtocolNumber::ipProtoIpv6HopByHop);
    ip->hopLimitIs(U8(rnd(256)));
    ip->srcIs(Ip6Addr(0xfe800000, 0, gen(), gen()));
    ip->dstIs(Ip6Addr(0xff020000, 0, 0, 1 + rnd(100)));
    auto ra = ip6HdrRouterAlertOptionWrapperFactory(p, 54);
    // Scapy must find a router alert option of length 2 here. The lines below set only the next
    // header and the value, so the type and length have to come from this call.
    EXPECT_TRUE(ra->raHeaderInstantiate());
    ra->nextHdrNumIs(IpProtocolNumber::ipProtoIcmpv6);
    U16 const value = U16(rnd(65536));
    ra->optionValueIs(value);
    // The result is dropped because binding is itself the write: left as zeros, the two bytes
    // would read as two Pad1 options, while the script demands one PadN of length 0.
    ip6HdrPadNWrapperFactory(p, 60);  // the last two bytes of the eight
    // The header fields printed here are read back through the wrapper, so scapy's view of the
    // bytes is compared with the library's own view.
    lines << "ip6 " << HdrTest::hex(p->stringValue()) << " tc=" << unsigned(ip->trafficClass().value())
          << " fl=" << ip->flowLabel().value() << " hlim=" << unsigned(ip->hopLimit()) << " src=" << ip->src()
          << " dst=" << ip->dst() << " ra=" << value << "\n";
  }
  for (int i = 0; i < 40; ++i) {
    Pkt::Ptr const p = pktOf(HdrTest::zeros(14 + 28));
    ethHdrWrapperFactory(p, 0)->ethTypeIs(EthType::ethTypeArpIp);
    auto a = ethArpIpHdrWrapperFactory(p, 14);
    a->hardwareAddrSpaceIs(EthArpIpHdrWrapper::hardwareAddrSpaceEthernet());
    a->protocolAddrSpaceIs(0x0800);
    a->hardwareAddrLenIs(6);
    a->protocolAddrLenIs(4);
    // Gives 1 or 2, request or reply. The target hardware address is left at zero and is not
    // printed, so the script does not look at it.
    a->opcodeIs(U16(1 + rnd(2)));
    a->senderEthAddrIs(EthAddr(0x0200, U16(rnd(65536)), U16(i)));
    a->senderIpAddrIs(IpAddr(gen()));
    a->targetIpAddrIs(IpAddr(gen()));
    lines << "arp " << HdrTest::hex(p->stringValue()) << " op=" << a->opcode() << " hwsrc=" << a->senderEthAddr()
          << " psrc=" << a->senderIpAddr() << " pdst=" << a->targetIpAddr() << "\n";
  }
  for (int i = 0; i < 40; ++i) {
    // 16 bytes hold the largest GRE header. A write that needed more than the packet has would be
    // refused, so the room must be there before the fields are set.
    Pkt::Ptr const p = pktOf(HdrTest::zeros(16 + 20));
    auto g = greHdrWrapperFactory(p, 0);
    // The wrapper starts read-only, and the optional fields would be silently dropped without
    // this.
    g->readOnlyIs(false);
    bool const c = rnd(2), k = rnd(2), s = rnd(2);
    U32 const key = gen(), seq = gen();
    g->protocolTypeIs(0x0800);
    // The order matters because fields already written are not moved. The checksum goes first,
    // then the key, then the sequence number; a checksum written after the key would land on the
    // key's first half. Its value is random and only read back, not verified as a sum.
    if (c) g->checksumIs(U16(rnd(65536)));
    if (k) g->keyIs(key);
    if (s) g->sequenceNumberIs(seq);
    // Cut to the header's real size, between 4 and 16 bytes, so that the unused zeros are not sent
    // on. Fields that were not written print as 0.
    lines << "gre " << HdrTest::hex(p->stringValue().substr(0, g->greHeaderSize())) << " c=" << c << " k=" << k
          << " s=" << s << " key=" << g->key() << " seq=" << g->sequenceNumber() << " chksum=" << g->checksum() << "\n";
  }
  for (int i = 0; i < 40; ++i) {
    Pkt::Ptr const p = pktOf(HdrTest::zeros(8 + 8));
    auto v = vxlanHdrWrapperFactory(p, 0);
    v->flagsVniValidIs(true);
    v->vniIs(rnd(1 << 24));
    // The MPLS entry is merely placed behind the VXLAN header to share a packet. The script parses
    // bytes 0 to 7 and 8 to 11 separately, which is why 12 bytes are printed.
    auto m = mplsHdrWrapperFactory(p, 8);
    m->labelIs(rnd(1 << 20));
    m->cosIs(U8(rnd(8)));
    m->bosIs(true);
    m->ttlIs(U8(rnd(256)));
    lines << "vxmpls " << HdrTest::hex(p->stringValue().substr(0, 12)) << " vni=" << v->vni() << " label=" << m->label()
          << " cos=" << unsigned(m->cos()) << " ttl=" << unsigned(m->ttl()) << "\n";
  }
  return lines.str();
}

// Reads a frame per line, parses it and prints either ok or a line with the mismatches found.
// Values are compared as text, so numbers must arrive in decimal and flags as 0 or 1. The IPv4
// checksum is tested twice: the sum over the header must be 0, and scapy's own value, worked out
// after the field is deleted, must equal the stored one.
char const scapyCheck[] = R"PY(
import sys
from scapy.layers.l2 import Ether, Dot1Q, ARP, GRE
from scapy.layers.inet import IP
from scapy.layers.inet6 import IPv6, IPv6ExtHdrHopByHop, RouterAlert, PadN
from scapy.contrib.mpls import MPLS
from scapy.layers.vxlan import VXLAN
from scapy.utils import checksum
import ipaddress

def check(kind, raw, f):
    bad = []
    def eq(name, got, want):
        if str(got) != str(want): bad.append('%s: scapy %s, library %s' % (name, got, want))
    if kind == 'ip4':
        p = Ether(raw)
        eq('dst', p.dst, f['dst'])
        tags = [l for l in p.layers() if l is Dot1Q]
        eq('tags', len(tags), f['tags'])
        for t in range(int(f['tags'])):
            d = p.getlayer(Dot1Q, t + 1)
            eq('prio%d' % t, d.prio, f['prio%d' % t]); eq('vlan%d' % t, d.vlan, f['vlan%d' % t])
            eq('cfi%d' % t, d.id, f['cfi%d' % t])
        ip = p[IP]
        eq('ihl', ip.ihl, f['ihl']); eq('tos', ip.tos, f['tos']); eq('len', ip.len, f['len'])
        eq('id', ip.id, f['id']); eq('flags', int(ip.flags), f['flags']); eq('frag', ip.frag, f['frag'])
        eq('ttl', ip.ttl, f['ttl']); eq('proto', ip.proto, 17); eq('src', ip.src, f['src'])
        eq('dstip', ip.dst, f['dstip'])
        hdr = bytes(ip)[:ip.ihl * 4]
        eq('checksum sum', checksum(hdr), 0)
        c = ip.chksum; del ip.chksum
        eq('checksum', IP(bytes(ip)).chksum, c)
        if f['ra'] == '1':
            o = ip.options[0]
            eq('ra option', (o.copy_flag, o.optclass, o.option, o.length, o.alert), (1, 0, 20, 4, 0))
    elif kind == 'ip6':
        p = Ether(raw)
        ip = p[IPv6]
        eq('version', ip.version, 6); eq('tc', ip.tc, f['tc']); eq('fl', ip.fl, f['fl'])
        eq('hlim', ip.hlim, f['hlim']); eq('plen', ip.plen, 8); eq('nh', ip.nh, 0)
        eq('src', ipaddress.ip_address(ip.src), ipaddress.ip_address(f['src']))
        eq('dst', ipaddress.ip_address(ip.dst), ipaddress.ip_address(f['dst']))
        h = p[IPv6ExtHdrHopByHop]
        eq('hbh nh', h.nh, 58); eq('hbh len', h.len, 0)
        eq('options', [type(o).__name__ for o in h.options], ['RouterAlert', 'PadN'])
        eq('ra value', h.options[0].value, f['ra']); eq('ra len', h.options[0].optlen, 2)
        eq('padn len', h.options[1].optlen, 0)
    elif kind == 'arp':
        a = Ether(raw)[ARP]
        eq('hwtype', a.hwtype, 1); eq('ptype', a.ptype, 0x800); eq('hwlen', a.hwlen, 6); eq('plen', a.plen, 4)
        eq('op', a.op, f['op']); eq('hwsrc', a.hwsrc, f['hwsrc']); eq('psrc', a.psrc, f['psrc'])
        eq('pdst', a.pdst, f['pdst'])
    elif kind == 'gre':
        g = GRE(raw)
        eq('c', g.chksum_present, f['c']); eq('k', g.key_present, f['k']); eq('s', g.seqnum_present, f['s'])
        eq('proto', g.proto, 0x800)
        eq('key', g.key if g.key_present else 0, f['key'])
        eq('seq', g.sequence_number if g.seqnum_present else 0, f['seq'])
        eq('chksum', g.chksum if g.chksum_present else 0, f['chksum'])
    elif kind == 'vxmpls':
        v = VXLAN(raw[:8])
        eq('I flag', int(v.flags) & 0x08, 0x08); eq('vni', v.vni, f['vni'])
        m = MPLS(raw[8:12])
        eq('label', m.label, f['label']); eq('cos', m.cos, f['cos']); eq('s', m.s, 1); eq('ttl', m.ttl, f['ttl'])
    else:
        bad.append('unknown kind')
    return bad

for n, line in enumerate(sys.stdin):
    words = line.split()
    kind, raw = words[0], bytes.fromhex(words[1])
    f = dict(w.split('=', 1) for w in words[2:])
    bad = check(kind, raw, f)
    print('ok' if not bad else 'bad %s #%d %s: %s' % (kind, n, words[1], '; '.join(bad)))
)PY";

TEST(HdrScapy, LibraryFramesCheckedByScapy) {
  std::string const frames = libraryFrames();
  // The frames go to the script on its standard input, and its output comes back as a single
  // string.
  std::string const verdicts = HdrTest::python(scapyCheck, frames);
  std::istringstream lines(verdicts);
  std::string line;
  size_t ok = 0;
  while (std::getline(lines, line)) {
    if (line == "ok") {
      ++ok;
    } else {
      ADD_FAILURE() << line;
    }
  }
  // Each frame ends in one newline, so the verdicts must match the frames in number: 150 + 60 + 40
  // + 40 + 40 = 330. A script that stopped early would report no mismatch, yet it would fall short
  // here.
  EXPECT_EQ(ok, size_t(std::count(frames.begin(), frames.end(), '\n')));
}

}  // namespace
