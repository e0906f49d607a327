// The Ethernet/IPv4 and Ethernet/IPv6 frame checks, the ICMPv6 checksum and option walk, on
// frames that scapy built (good ones, and every kind of damage) and on the edge cases of
// their lengths, with the trace lines the checks leave.
#include <Orvan/PktUtils.h>

#include <KelTest/Capture.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "HdrTestSupport.h"
#include "PktUtilsTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::Frame;
using HdrTest::pktOf;

// Exactly this line at this level, from "<unknown>", `times` times.
U32 traced(KelTest::TraceCapture const& t, int level, std::string const& text) {
  U32 n = 0;
  // A record counts only if level, text and name all match, each match adding 1 to n.
  for (auto const& r : t.records("PktUtils")) n += r.level == level && r.text == text && r.name == "<unknown>";
  return n;
}

// Spaces cannot stand in a frame line's fields: scripts write them as '_'.
std::string spaced(std::string s) {
  // Every underscore is turned into a space, so a trace text with an underscore of its own cannot
  // be given through a frame field.
  for (char& c : s) c = c == '_' ? ' ' : c;
  return s;
}

// Pointers the checks must leave alone when they say so.
template <class T>
T* sentinel() {
  // Each type T gets one static byte, so repeated calls return the same address and a later
  // comparison shows whether a check wrote the pointer. It is there to be compared, not
  // dereferenced.
  static U8 byte;
  return reinterpret_cast<T*>(&byte);
}

// No bounds check is made. The tests use 14 for the IP header, right after Ethernet, and 54 = 14 +
// 40 for the ICMPv6 header.
U8* at(Pkt::Ptr const& p, U32 offset) { return p->front() + offset; }

std::vector<Frame> const& ipv4Frames() {
  // The code field holds the expected result, and trace, where present, a line that must be
  // logged. The smallest acceptable frame is 14 + 20 = 34 bytes, so 33 is too short. In "cut", 40
  // - 14 = 26 bytes remain while the header announces 20 + 8 + 12 = 40. "exact" announces 20 + 26
  // = 46 and passes; 47 fails. Byte 35 lies in the options, so flipping a bit there shows that the
  // checksum covers them.
  static std::vector<Frame> const frames = PktUtilsTest::scapyFrames(R"(
eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
ip = IP(src="10.0.0.1", dst="10.0.0.2", id=7)
def v4(kind, p, code, **kv):
    out(kind, p, code=code, **kv)
good = eth / ip / UDP(sport=1, dport=2) / Raw(b"x" * 18)
v4("good", good, "noError")
v4("trailing", bytes(good) + b"\0" * 12, "noError")
v4("full", eth / ip / UDP() / Raw(b"y" * 1472), "noError")
v4("options", eth / IP(dst="224.0.0.22", options=[IPOption_Router_Alert()]) / Raw(b"z" * 8), "noError")
v4("options-40", eth / IP(options=[IPOption_NOP()] * 40) / Raw(b"z" * 8), "noError")
v4("bad-checksum", eth / IP(chksum=0x1234) / UDP(), "badIpHdrChecksum", trace="IPv4_header_checksum_is_invalid")
opts = bytearray(bytes(eth / IP(options=[IPOption_NOP()] * 4) / UDP()))
opts[35] ^= 0x80
v4("bad-option-checksum", bytes(opts), "badIpHdrChecksum")
v4("short", bytes(good)[:33], "pktTooShort", trace="Packet_has_33_bytes_which_is_less_than_needed")
v4("tiny", bytes(good)[:20], "pktTooShort", trace="Packet_has_20_bytes_which_is_less_than_needed")
v4("cut", bytes(eth / ip / UDP() / Raw(b"z" * 12))[:40], "badIpPayloadLen",
   trace="IPv4_payload_length_is_larger_than_the_actual_packet_size26_vs._40")
v4("exact", eth / IP(len=46) / Raw(b"a" * 26), "noError")
v4("one-over", eth / IP(len=47) / Raw(b"a" * 26), "badIpPayloadLen")
v4("vlan", eth / Dot1Q(vlan=5) / ip / UDP(), "wrongEthType", trace="Type:_8100")
v4("ipv6", eth / IPv6() / UDP(), "wrongEthType", trace="Type:_86dd")
v4("arp", eth / ARP(), "wrongEthType", trace="Type:_806")
v4("version6", eth / IP(version=6) / UDP(), "nonIpHdr", trace="Ip_hdr_is_not_IPv4")
v4("version0", eth / IP(version=0) / UDP(), "nonIpHdr")
v4("ihl0-ffff", eth / IP(ihl=0, chksum=0xffff) / UDP(), "nonIpHdr")
v4("ihl0-0000", eth / IP(ihl=0, chksum=0) / UDP(), "nonIpHdr")
v4("ihl4", eth / IP(ihl=4) / UDP(), "nonIpHdr")
v4("ihl6-len20", eth / IP(ihl=6, len=20) / Raw(b"\0" * 12), "badIpPayloadLen")
v4("ihl15-short", eth / IP(ihl=15) / Raw(b"\0" * 8), "badIpPayloadLen")
)",
                                                                    22);
  return frames;
}

TEST(PktUtilsIpv4, FramesBuiltByScapy) {
  for (Frame const& f : ipv4Frames()) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    // Untraced, then traced: the two builds of the check give the same answers.
    EthHdr* quietEth = sentinel<EthHdr>();
    IpHdr* quietIp = sentinel<IpHdr>();
    // This call must come before the TraceCapture is created, or there would be no untraced run to
    // compare with.
    PktErrors const quiet = checkEthIpHdr(p, quietEth, quietIp);
    KelTest::TraceCapture trace;
    EthHdr* eth = sentinel<EthHdr>();
    IpHdr* ip = sentinel<IpHdr>();
    PktErrors const e = checkEthIpHdr(p, eth, ip);
    EXPECT_EQ(quiet, e);
    // Both runs look at the same packet, so equal pointers mean that each points into it rather
    // than to a copy.
    EXPECT_EQ(quietEth, eth);
    EXPECT_EQ(quietIp, ip);
    EXPECT_EQ(stringValue(e), f.text("code"));
    // The Ethernet pointer is set on every outcome, even for a frame that is too short.
    EXPECT_EQ(reinterpret_cast<U8*>(eth), p->front());
    // The IPv4 pointer is written only once length and type have passed. Later failures, such as a
    // bad version or checksum, still hand it out, so a caller cannot take a changed pointer as a
    // sign of success.
    if (e == PktErrors::pktTooShort || e == PktErrors::wrongEthType) {
      EXPECT_EQ(ip, sentinel<IpHdr>());
    } else {
      EXPECT_EQ(reinterpret_cast<U8*>(ip), at(p, 14));
    }
    EXPECT_EQ(p->stringValue(), f.bytes) << "the packet is never written";
    // Only some frames name a trace line; the entry line below is expected for all of them.
    if (f.field.count("trace")) {
      EXPECT_EQ(traced(trace, 3, spaced(f.text("trace"))), 1u);
    }
    EXPECT_EQ(traced(trace, 8, "Orvan::PktErrors Orvan::checkEthIpHdr(const Ptr&, Orvan::EthHdr*&, Orvan::IpHdr*&)"),
              1u);
    // The type and MAC lines are logged only after the type has been accepted, so the two early
    // refusals are left out.
    if (e != PktErrors::pktTooShort && e != PktErrors::wrongEthType) {
      EXPECT_EQ(traced(trace, 8, "Got required Type: 800"), 1u);
      EXPECT_EQ(traced(trace, 8, "Type: 800 src MAC: 02:00:00:00:00:01 dst MAC: 02:00:00:00:00:02"), 1u);
    }
  }
}

// A packet whose headers lie in its private head room, in front of the shared data.
Pkt::Ptr splitPkt(Bytes const& frame, U32 privateBytes) {
  // The tail goes into the shared data first; the head segment is then put in front of it, and
  // only after that do indexes 0 to privateBytes - 1 address the head. privateBytes must not
  // exceed the frame's size, or substr throws.
  Pkt::Ptr const p = pktOf(frame.substr(privateBytes));
  p->newPrivateHeadData(privateBytes);
  for (U32 i = 0; i < privateBytes; ++i) p->rawByteIs(i, U8(frame[i]));
  return p;
}

Frame const& frameOf(std::vector<Frame> const& frames, std::string const& kind) {
  for (Frame const& f : frames) {
    if (f.kind == kind) return f;
  }
  ADD_FAILURE() << "no frame " << kind;
  // Falling back to the first frame keeps the reference valid after the failure is recorded; the
  // list must not be empty.
  return frames.front();
}

TEST(PktUtilsIpv4, NothingIsReadPastTheFirstSegment) {
  // This frame has 14 + 20 + 8 + 18 = 60 bytes, which is why 59 private bytes fail and 60 pass.
  Bytes const good = frameOf(ipv4Frames(), "good").bytes;
  // With 34 private bytes the header can be read, but its 46-byte datagram has only 20 bytes in
  // that segment. The answer is pktTooShort and not badIpPayloadLen, since the packet as a whole
  // is long enough.
  struct Case {
    U32 privateBytes;
    PktErrors expected;
  } const cases[] = {
      {14, PktErrors::pktTooShort},  // the IPv4 header lies in the next segment
      {33, PktErrors::pktTooShort},
      {34, PktErrors::pktTooShort},  // the header is there, its payload is not
      {59, PktErrors::pktTooShort},
      {60, PktErrors::noError},      // the whole frame in the private segment
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.privateBytes);
    Pkt::Ptr const p = splitPkt(good, c.privateBytes);
    // The total stays 60 for every split, so a refusal can only come from the length of the first
    // segment.
    ASSERT_EQ(p->bytes(), good.size());
    EthHdr* eth = nullptr;
    IpHdr* ip = nullptr;
    EXPECT_EQ(checkEthIpHdr(p, eth, ip), c.expected);
  }
  // No segment at all.
  Pkt::Ptr const none = globalPktManager()->newPkt();
  none->sharedBufferIs(nullptr);
  EthHdr* eth = sentinel<EthHdr>();
  IpHdr* ip = sentinel<IpHdr>();
  EXPECT_EQ(checkEthIpHdr(none, eth, ip), PktErrors::pktTooShort);
  // With no segment the Ethernet pointer becomes null, while the IPv4 pointer keeps its old value.
  EXPECT_EQ(eth, nullptr);
  EXPECT_EQ(ip, sentinel<IpHdr>());
}

TEST(PktUtilsIpv4, ChecksumAsIfTheFieldWereZero) {
  // A header whose only fault is a stored 0xFFFF where the right value is 0: the sum over
  // the header as it stands is 0 all the same, but the field is compared with the value
  // computed over a zero field, so it is refused.
  Bytes frame = frameOf(ipv4Frames(), "good").bytes;
  // Make the right checksum 0 by choosing the identification word, then store 0xFFFF.
  Pkt::Ptr p = pktOf(frame);
  IpHdr* ip = reinterpret_cast<IpHdr*>(at(p, 14));
  // The field must be 0 before the sum is taken, or its old value would find its way into the
  // identification word chosen below.
  ip->checksumU16Is(0);
  ip->idU16Is(0);
  U16 const rest = ip->computedChecksumU16();  // ~sum with id 0
  ip->idU16Is(U16(rest));                      // the sum of the other words + id = 0xFFFF
  ASSERT_EQ(ip->computedChecksumU16(), 0) << "0 is the right checksum of this header";
  EthHdr* eth = nullptr;
  EXPECT_EQ(checkEthIpHdr(p, eth, ip), PktErrors::noError);
  // In one's complement 0xFFFF is another zero: 0xFFFF + 0xFFFF = 0x1FFFE folds to 0xFFFF, whose
  // complement is 0 again. A check that merely summed the whole header would accept this value.
  ip->checksumU16Is(0xFFFF);
  ASSERT_EQ(ip->computedChecksumU16(), 0) << "over the header as it stands, 0xFFFF sums the same";
  EXPECT_EQ(checkEthIpHdr(p, eth, ip), PktErrors::badIpHdrChecksum);
}

// Each frame gives the expected code of the three steps: eth, icmp and opt, where "-" means the
// step is not run. seek is the option type to look for, and found the offset of the result from
// the ICMPv6 header, or -1 for none.
std::vector<Frame> const& ipv6Frames() {
  // A solicitation takes 24 bytes, so its first option is at 24. In "ns-two" types 1, 2, 1 lie at
  // 24, 32 and 40, and 40 is expected: the last match wins. A match survives a later bad option,
  // as in "ns-zero-len-later". One leftover byte is ignored because it cannot hold a type and a
  // length. Two bytes 1, 1 claim 8 and exceed the payload, whereas a length of 0 is reported as
  // zero even when too few bytes remain.
  static std::vector<Frame> const frames = PktUtilsTest::scapyFrames(R"(
eth = Ether(src="02:00:00:00:00:01", dst="33:33:ff:00:00:07")
ip6 = IPv6(src="fe80::1", dst="ff02::1:ff00:7", hlim=255)
slla = ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:01")
tlla = ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:09")
ns = ICMPv6ND_NS(tgt="2001:db8::7")
def v6(kind, p, eth_code, icmp="-", opt="-", seek=1, found=-1, **kv):
    out(kind, p, eth=eth_code, icmp=icmp, opt=opt, seek=seek, found=found, **kv)
v6("ns-slla", eth / ip6 / ns / slla, "noError", "noError", "noError", found=24)
v6("ns-other", eth / ip6 / ns / slla, "noError", "noError", "noError", seek=2)
v6("ns-bare", eth / ip6 / ns, "noError", "noError", "noError")
v6("ns-two", eth / ip6 / ns / slla / tlla / ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:03"),
   "noError", "noError", "noError", found=40)
v6("na-tlla", eth / ip6 / ICMPv6ND_NA(R=1, S=1, tgt="2001:db8::7") / tlla, "noError", "noError", "noError", seek=2,
   found=24)
v6("rs-slla", eth / IPv6(src="fe80::1", dst="ff02::2") / ICMPv6ND_RS() / slla, "noError", "noError", "noError",
   found=8)
v6("ns-prefix-mtu", eth / ip6 / ns / ICMPv6NDOptPrefixInfo(prefix="2001:db8::") / ICMPv6NDOptMTU(mtu=1500) / slla,
   "noError", "noError", "noError", seek=5, found=56)
v6("ns-zero-len", eth / ip6 / ns / ICMPv6NDOptSrcLLAddr(len=0, lladdr="02:00:00:00:00:01"), "noError", "noError",
   "icmp6OptLenZero", trace="Option_length_cannot_be_zero.")
v6("ns-zero-len-later", eth / ip6 / ns / slla / ICMPv6NDOptDstLLAddr(len=0), "noError", "noError",
   "icmp6OptLenZero", found=24)
v6("ns-overlong", eth / ip6 / ns / ICMPv6NDOptSrcLLAddr(len=4, lladdr="02:00:00:00:00:01"), "noError", "noError",
   "icmp6OptLenExceedPayloadLen", trace="Option_length_exceeds_pkt_length.")
v6("ns-overlong-255", eth / ip6 / ns / slla / ICMPv6NDOptUnknown(type=14, len=255, data=b"\0" * 6), "noError",
   "noError", "icmp6OptLenExceedPayloadLen", found=24)
v6("ns-extra-1", eth / ip6 / ns / slla / Raw(b"\x00"), "noError", "noError", "noError", found=24)
v6("ns-extra-2", eth / ip6 / ns / slla / Raw(b"\x01\x01"), "noError", "noError", "icmp6OptLenExceedPayloadLen",
   found=24)
v6("ns-extra-3", eth / ip6 / ns / slla / Raw(b"\x05\x00\x00"), "noError", "noError", "icmp6OptLenZero", found=24)
v6("ra-options", eth / ip6 / ICMPv6ND_RA() / slla / ICMPv6NDOptMTU(), "noError", "noError",
   "icmp6TypeNotSupported")
v6("echo", eth / ip6 / ICMPv6EchoRequest(data=b"odd"), "noError", "noError", "icmp6TypeNotSupported")
v6("echo-full", eth / IPv6(src="2001:db8::1", dst="2001:db8::2") / ICMPv6EchoRequest(data=b"e" * 1438),
   "noError", "noError", "icmp6TypeNotSupported")
v6("bad-checksum", eth / ip6 / ICMPv6ND_NS(tgt="2001:db8::7", cksum=0x1234) / slla, "noError", "badIcmp6Checksum",
   trace="Icmp6_checksum_is_invalid")
v6("hop-by-hop", eth / ip6 / IPv6ExtHdrHopByHop() / ns / slla, "noError", "nextHdrIsNotIcmp6",
   trace="Next_header_is_not_Icmp6")
v6("udp", eth / ip6 / UDP(), "noError", "nextHdrIsNotIcmp6")
v6("plen-3", eth / IPv6(src="fe80::1", dst="ff02::1", plen=3) / ns, "noError", "badIp6PayloadLen", "badIp6PayloadLen",
   trace="IP6_payload_is_too_small_to_contain_Icmp6")
v6("plen-0", eth / IPv6(src="fe80::1", dst="ff02::1", plen=0, nh=58), "noError", "badIp6PayloadLen",
   "badIp6PayloadLen")
v6("cut", bytes(eth / ip6 / ns / slla)[:80], "badIp6PayloadLen",
   trace="IPv6_payload_length_is_larger_than_the_actual_packet_size._26_vs._32")
v6("one-over", eth / IPv6(src="fe80::1", dst="ff02::1", plen=33) / ns / slla, "badIp6PayloadLen")
v6("short", bytes(eth / ip6 / ns)[:53], "pktTooShort", trace="Packet_has_53_bytes_which_is_less_than_needed")
v6("header-only", eth / IPv6(src="fe80::1", dst="ff02::1", nh=59), "noError", "nextHdrIsNotIcmp6")
v6("vlan", eth / Dot1Q(vlan=7) / ip6 / ns, "wrongEthType", trace="Type:_8100")
v6("ipv4", eth / IP() / UDP() / Raw(b"x" * 20), "wrongEthType", trace="Type:_800")
v6("version4", eth / IPv6(version=4, src="fe80::1", dst="ff02::1") / ns, "nonIp6Hdr", trace="Ip_hdr_is_not_IPv6")
v6("trailing", bytes(eth / ip6 / ns / slla) + b"\xff" * 9, "noError", "noError", "noError", found=24)
)",
                                                                    30);
  return frames;
}

TEST(PktUtilsIpv6, FramesBuiltByScapy) {
  for (Frame const& f : ipv6Frames()) {
    SCOPED_TRACE(f.kind + " " + HdrTest::hex(f.bytes));
    Pkt::Ptr const p = pktOf(f.bytes);
    EthHdr* quietEth = sentinel<EthHdr>();
    Ip6Hdr* quietIp6 = sentinel<Ip6Hdr>();
    PktErrors const quiet = checkEthIp6Hdr(p, quietEth, quietIp6);
    Icmp6Hdr* quietIcmp = sentinel<Icmp6Hdr>();
    // The checksum step follows the IPv6 pointer, which may still be the sentinel after a failed
    // frame check, so it runs only on noError.
    PktErrors const quietIcmpCode =
        quiet == PktErrors::noError ? checkIcmp6CheckSum(quietIp6, quietIcmp) : PktErrors::noError;
    // Capturing starts after both quiet calls, which keeps their results free of tracing.
    KelTest::TraceCapture trace;
    EthHdr* eth = sentinel<EthHdr>();
    Ip6Hdr* ip6 = sentinel<Ip6Hdr>();
    PktErrors const e = checkEthIp6Hdr(p, eth, ip6);
    EXPECT_EQ(quiet, e) << "the untraced build agrees";
    EXPECT_EQ(quietIp6, ip6);
    EXPECT_EQ(stringValue(e), f.text("eth"));
    EXPECT_EQ(reinterpret_cast<U8*>(eth), p->front());
    EXPECT_EQ(traced(trace, 8, "Orvan::PktErrors Orvan::checkEthIp6Hdr(const Ptr&, Orvan::EthHdr*&, Orvan::Ip6Hdr*&)"),
              1u);
    if (e == PktErrors::pktTooShort || e == PktErrors::wrongEthType) {
      EXPECT_EQ(ip6, sentinel<Ip6Hdr>());
    } else {
      EXPECT_EQ(reinterpret_cast<U8*>(ip6), at(p, 14));
      EXPECT_EQ(traced(trace, 8, "Got required Type: 86dd"), 1u);
    }
    // The count starts at the IPv6 header. The shortest frame here has 53 bytes, so the
    // subtraction cannot wrap.
    U32 const ip6Bytes = U32(f.bytes.size()) - 14;
    if (f.text("icmp") != "-") {
      Icmp6Hdr* icmp = sentinel<Icmp6Hdr>();
      PktErrors const c = checkIcmp6CheckSum(ip6, icmp);
      EXPECT_EQ(stringValue(c), f.text("icmp"));
      EXPECT_EQ(c, quietIcmpCode) << "the untraced build agrees";
      EXPECT_EQ(icmp, quietIcmp);
      // The ICMPv6 pointer is handed out only when the checksum was actually compared, whether it
      // matched or not. Refusals for the next header or the payload length leave it alone.
      bool const reached = c == PktErrors::noError || c == PktErrors::badIcmp6Checksum;
      EXPECT_EQ(reinterpret_cast<U8*>(icmp), reached ? at(p, 54) : reinterpret_cast<U8*>(sentinel<Icmp6Hdr>()));
      Icmp6Hdr* bounded = sentinel<Icmp6Hdr>();
      EXPECT_EQ(checkIcmp6CheckSum(ip6, ip6Bytes, bounded), c) << "the bounded form agrees";
      EXPECT_EQ(bounded, icmp);
    }
    if (f.text("opt") != "-") {
      // The address is worked out by hand because the checksum step does not set its pointer for
      // every frame that reaches this point, "plen-3" for one.
      auto* const icmp = reinterpret_cast<Icmp6Hdr*>(at(p, 54));
      Icmp6OptionCommonHdr* option = nullptr;
      auto const seek = Icmp6OptionTypeNumber(f.num("seek"));
      PktErrors const o = getIcmp6Opt(ip6, icmp, option, seek);
      EXPECT_EQ(stringValue(o), f.text("opt"));
      S64 const found = std::stoll(f.text("found"));
      // A null option becomes -1, the script's mark for nothing found.
      EXPECT_EQ(option ? reinterpret_cast<U8*>(option) - at(p, 54) : -1, found);
      Icmp6OptionCommonHdr* bounded = nullptr;
      // Unlike the bounded checksum form, this one counts from the ICMPv6 header, hence the 40
      // bytes taken off.
      EXPECT_EQ(getIcmp6Opt(ip6, icmp, ip6Bytes - 40, bounded, seek), o) << "the bounded form agrees";
      EXPECT_EQ(bounded, option);
    }
    EXPECT_EQ(p->stringValue(), f.bytes) << "the packet is never written";
    if (f.field.count("trace")) {
      // At least once, not exactly once: the plain and the bounded form both run under this
      // capture and may each log the line.
      EXPECT_GE(traced(trace, 3, spaced(f.text("trace"))), 1u);
    }
  }
}

TEST(PktUtilsIpv6, TheWholePayloadMustLieInTheFirstSegment) {
  Bytes const ns = frameOf(ipv6Frames(), "ns-slla").bytes;  // 86 bytes
  // The private head room holds at most 64 of them.
  for (U32 split : {14u, 53u, 54u, 64u}) {
    SCOPED_TRACE(split);
    EthHdr* eth = nullptr;
    Ip6Hdr* ip6 = nullptr;
    EXPECT_EQ(checkEthIp6Hdr(splitPkt(ns, split), eth, ip6), PktErrors::pktTooShort);
  }
  EthHdr* eth = nullptr;
  Ip6Hdr* ip6 = nullptr;
  // The same bytes in one piece pass, so the refusals above are due to the split alone.
  Pkt::Ptr const whole = pktOf(ns);
  EXPECT_EQ(checkEthIp6Hdr(whole, eth, ip6), PktErrors::noError);
}

TEST(PktUtilsIpv6, SmallestFrameAndPayloadLengthBounds) {
  Bytes frame = frameOf(ipv6Frames(), "header-only").bytes;  // 54 bytes, payload length 0
  ASSERT_EQ(frame.size(), 54u);
  EthHdr* eth = nullptr;
  Ip6Hdr* ip6 = nullptr;
  EXPECT_EQ(checkEthIp6Hdr(pktOf(frame), eth, ip6), PktErrors::noError);
  // Ten bytes now follow the IPv6 header, so a payload length of 10 fits exactly and 11 is one too
  // many.
  frame += Bytes(10, '\0');
  for (U16 plen : {U16(10), U16(11), U16(0xFFFF)}) {
    SCOPED_TRACE(plen);
    Pkt::Ptr const p = pktOf(frame);
    // 0xFFFF guards against 16-bit arithmetic: 40 + 65535 = 65575 would wrap to 39 and look as if
    // it fitted.
    reinterpret_cast<Ip6Hdr*>(at(p, 14))->payloadLenIs(plen);
    EXPECT_EQ(checkEthIp6Hdr(p, eth, ip6), plen == 10 ? PktErrors::noError : PktErrors::badIp6PayloadLen);
  }
}

TEST(PktUtilsIpv6, SetThenCheckTheChecksum) {
  Bytes const frame = frameOf(ipv6Frames(), "ns-slla").bytes;
  Pkt::Ptr const p = pktOf(frame);
  auto* const ip6 = reinterpret_cast<Ip6Hdr*>(at(p, 14));
  auto* const icmp = reinterpret_cast<Icmp6Hdr*>(at(p, 54));
  // A wrong value is stored first, so the set call further down must also prove that it does not
  // count the old field into the sum.
  icmp->checksumU16Is(0xABCD);
  Icmp6Hdr* found = nullptr;
  EXPECT_EQ(checkIcmp6CheckSum(ip6, found), PktErrors::badIcmp6Checksum);
  EXPECT_EQ(icmp->checksumU16(), 0xABCD) << "the stored value stays";
  EXPECT_EQ(setIcmp6CheckSum(ip6, icmp), PktErrors::noError);
  EXPECT_EQ(p->stringValue(), frame) << "scapy's checksum again";
  EXPECT_EQ(checkIcmp6CheckSum(ip6, found), PktErrors::noError);
  // The second check would fail if the first had left the field changed, for instance zeroed for
  // the computation.
  EXPECT_EQ(checkIcmp6CheckSum(ip6, found), PktErrors::noError);
  U16 const written = icmp->checksumU16();
  // Byte 70 is 16 bytes into the ICMPv6 message, inside the target address. Flipping one bit there
  // makes the stored checksum wrong without touching the field.
  p->rawByteIs(70, U8(p->rawByte(70) ^ 1));
  EXPECT_EQ(checkIcmp6CheckSum(ip6, found), PktErrors::badIcmp6Checksum);
  EXPECT_EQ(icmp->checksumU16(), written);
  // A message elsewhere, described by the IPv6 header: written in place there.
  Bytes copy = frame.substr(54);
  auto* const apart = reinterpret_cast<Icmp6Hdr*>(copy.data());
  apart->checksumU16Is(0);
  EXPECT_EQ(setIcmp6CheckSum(ip6, apart), PktErrors::noError);
  // The addresses and length come from the IPv6 header and the message from the copy, so the
  // result equals the frame's own checksum.
  EXPECT_EQ(apart->checksumU16(), reinterpret_cast<Icmp6Hdr const*>(frame.data() + 54)->checksumU16());
  // Not ICMPv6: nothing written.
  ip6->nextHeaderIs(17);
  // A recognisable value in the field makes any write by the refused call visible.
  icmp->checksumU16Is(0x1111);
  EXPECT_EQ(setIcmp6CheckSum(ip6, icmp), PktErrors::nextHdrIsNotIcmp6);
  EXPECT_EQ(icmp->checksumU16(), 0x1111);
}

TEST(PktUtilsIpv6, BoundedFormsRefuseWhatIsNotHeld) {
  Bytes const frame = frameOf(ipv6Frames(), "ns-slla").bytes;  // payload length 32
  Pkt::Ptr const p = pktOf(frame);
  auto* const ip6 = reinterpret_cast<Ip6Hdr*>(at(p, 14));
  auto* const icmp = reinterpret_cast<Icmp6Hdr*>(at(p, 54));
  Icmp6Hdr* found = sentinel<Icmp6Hdr>();
  // 39 bytes cannot hold the IPv6 header. With 71 it is readable, but 40 + 32 = 72 are needed, so
  // the code changes from pktTooShort to badIp6PayloadLen.
  EXPECT_EQ(checkIcmp6CheckSum(ip6, 39, found), PktErrors::pktTooShort);
  EXPECT_EQ(checkIcmp6CheckSum(ip6, 71, found), PktErrors::badIp6PayloadLen);
  EXPECT_EQ(found, sentinel<Icmp6Hdr>());
  EXPECT_EQ(checkIcmp6CheckSum(ip6, 72, found), PktErrors::noError);
  Icmp6OptionCommonHdr* option = nullptr;
  // This bound covers the ICMPv6 message alone, so 31 is one byte less than the payload.
  EXPECT_EQ(getIcmp6Opt(ip6, icmp, 31, option, Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr),
            PktErrors::badIp6PayloadLen);
  EXPECT_EQ(option, nullptr);
  U16 const stored = icmp->checksumU16();
  // Zeroing the field shows two things: the refused call leaves the 0 in place, and the accepted
  // one restores the stored value.
  icmp->checksumU16Is(0);
  EXPECT_EQ(setIcmp6CheckSum(ip6, icmp, 31), PktErrors::badIp6PayloadLen);
  EXPECT_EQ(icmp->checksumU16(), 0) << "nothing written";
  EXPECT_EQ(setIcmp6CheckSum(ip6, icmp, 32), PktErrors::noError);
  EXPECT_EQ(icmp->checksumU16(), stored);
}

TEST(PktUtilsIpv6, OptionWalkEdges) {
  Bytes const ns = frameOf(ipv6Frames(), "ns-bare").bytes;  // payload exactly 24 bytes
  // 24 ends right after the message, 16 ends inside it, where a subtraction of 24 could wrap, and
  // 25 leaves one byte, too few for a type and a length.
  for (U16 plen : {U16(24), U16(16), U16(25)}) {
    SCOPED_TRACE(plen);
    // The zero bytes lie beyond the payload, or for 25 all but one of them do. A walk that went on
    // into them would read an option of length 0 and report icmp6OptLenZero instead of noError.
    Pkt::Ptr const p = pktOf(ns + Bytes(8, '\0'));
    auto* const ip6 = reinterpret_cast<Ip6Hdr*>(at(p, 14));
    ip6->payloadLenIs(plen);
    Icmp6OptionCommonHdr* option = sentinel<Icmp6OptionCommonHdr>();
    KelTest::TraceCapture trace;
    EXPECT_EQ(getIcmp6Opt(ip6, reinterpret_cast<Icmp6Hdr*>(at(p, 54)), option,
                          Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr),
              PktErrors::noError);
    EXPECT_EQ(option, sentinel<Icmp6OptionCommonHdr>()) << "no option is examined";
    // The option walk logs nothing until it examines an option, unlike the frame checks with their
    // entry line.
    EXPECT_EQ(trace.records("PktUtils").size(), 0u);
  }
  // Two bytes after the last option: it is looked at twice, then found to run past them.
  Pkt::Ptr const p = pktOf(frameOf(ipv6Frames(), "ns-extra-2").bytes);
  KelTest::TraceCapture trace;
  Icmp6OptionCommonHdr* option = nullptr;
  EXPECT_EQ(getIcmp6Opt(reinterpret_cast<Ip6Hdr*>(at(p, 14)), reinterpret_cast<Icmp6Hdr*>(at(p, 54)), option,
                        Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr),
            PktErrors::icmp6OptLenExceedPayloadLen);
  // The type is logged before the length is judged, so the good option at 24 and the two stray
  // bytes at 32 both appear.
  EXPECT_EQ(traced(trace, 8, "Found option: 1"), 2u);
  EXPECT_EQ(traced(trace, 3, "Option length exceeds pkt length."), 1u);
}

// Every length the option walk can meet, on bytes that end where the payload ends: under ASan
// a read past them would stop the test.
TEST(PktUtilsIpv6, OptionWalkReadsOnlyThePayload) {
  // The range covers an empty payload, one that ends inside the 24-byte message, and up to (64 -
  // 24) / 8 = 5 options of the smallest size.
  for (U32 plen = 0; plen <= 64; ++plen) {
    // The fill acts as both type and length: 0 gives a zero length, 1 an 8-byte option of the type
    // sought, 2 a 16-byte one of another type, and 0xFF a claim of 2040 bytes.
    for (U8 fill : {U8(0), U8(1), U8(2), U8(0xFF)}) {
      Bytes msg(plen, char(fill));
      // Type 135 is a neighbour solicitation, so options start at 24. An empty message has no byte
      // to set.
      if (plen > 0) msg[0] = char(135);
      Bytes ip6(40, '\0');
      ip6[0] = 0x60;
      // The payload length is stored high byte first and matches the bytes that follow, so the
      // unbounded call is held to the same limit as the bounded one.
      ip6[4] = char(plen >> 8);
      ip6[5] = char(plen);
      ip6[6] = 58;
      Bytes const all = ip6 + msg;
      // As the array ends with the payload, the ICMPv6 pointer is one past the end when plen is 0
      // and must not be read.
      std::unique_ptr<U8[]> exact(new U8[all.size()]);
      std::memcpy(exact.get(), all.data(), all.size());
      auto* const h = reinterpret_cast<Ip6Hdr*>(exact.get());
      Icmp6OptionCommonHdr* option = nullptr;
      getIcmp6Opt(h, reinterpret_cast<Icmp6Hdr*>(exact.get() + 40), plen, option,
                  Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr);
      getIcmp6Opt(h, reinterpret_cast<Icmp6Hdr*>(exact.get() + 40), option,
                  Icmp6OptionTypeNumber::icmp6OptionTypeSrcLinkLayerAddr);
      // Many lengths and fills leave no match, and then there is nothing to measure.
      if (option) {
        U8 const* o = reinterpret_cast<U8*>(option);
        // The option must fit whole, not just start inside. With fill 1 and plen 64 the last match
        // is at 56 and ends at 64, exactly the end of the array.
        EXPECT_LE(o + option->length() * 8, exact.get() + all.size());
      }
    }
  }
}

}  // namespace
