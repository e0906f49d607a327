// The packet utilities: the router-alert scan over IPv4 options, the link-local address of a
// MAC (against the kernel's), and the walk of the IPv6 extension headers.
#include <Orvan/PktUtils.h>

#include <KelTest/Capture.h>
#include <KelTest/Sandbox.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "HdrTestSupport.h"
#include "PktUtilsTestSupport.h"

namespace {

using namespace Orvan;
using HdrTest::Bytes;
using HdrTest::bytes;
using HdrTest::pktOf;

// A 20-byte IPv4 header whose length field covers the options after it.
Bytes ipv4With(Bytes const& options, int headerWords = -1) {
  // Total length and checksum stay 0, so an expected alert also shows that the scan needs neither
  // of them to be right.
  Bytes h = bytes({0x40, 0, 0, 0, 0, 0, 0, 0, 64, 2, 0, 0, 10, 0, 0, 1, 224, 0, 0, 22});
  // The low nibble counts the header in 4-byte words: 8 option bytes give 5 + 2 = 7, so the byte
  // is 0x47. Derived lengths need options in multiples of 4 and at most 40 bytes, or the nibble no
  // longer describes them. An explicit headerWords is used as it is, 0 included.
  h[0] = char(0x40 | (headerWords >= 0 ? headerWords : int(5 + options.size() / 4)));
  return h + options;
}

TEST(PktUtilsRouterAlert, OptionScan) {
  struct Case {
    char const* name;
    Bytes options;
    bool expected;
    // The -1 lets ipv4With derive the length from the options; the last three rows set it by hand
    // to contradict them.
    int headerWords = -1;
  } const cases[] = {
      {"no options", {}, false},
      {"router alert, copied", bytes({0x94, 4, 0, 0}), true},
      {"router alert, not copied", bytes({0x14, 4, 0, 0}), true},
      {"value 1", bytes({0x94, 4, 0, 1}), false},
      {"after two no-ops", bytes({1, 1, 0x94, 4, 0, 0, 0, 0}), true},
      {"after end of options", bytes({0, 0x94, 4, 0, 0, 0, 0, 0}), true},
      {"value 1 then 0", bytes({0x94, 4, 0, 1, 0x94, 4, 0, 0}), true},
      {"length 5 stepped over whole", bytes({0x94, 5, 0, 0, 0, 0x94, 4, 0, 0, 0, 0, 0}), true},
      {"length 5 is no alert", bytes({0x94, 5, 0, 0, 0, 0, 0, 0}), false},
      {"length 0", bytes({7, 0, 0x94, 4, 0, 0, 0, 0}), false},
      {"length beyond the options", bytes({7, 9, 0, 0}), false},
      {"no room for a length", bytes({1, 1, 1, 7}), false},
      {"length 1 steps one byte", bytes({7, 1, 1, 0x94, 4, 0, 0, 0}), true},
      {"alert cut by the header length", bytes({1, 1, 0x94, 4, 0, 0, 0, 0}), false, 6},
      {"header length 4", bytes({0x94, 4, 0, 0}), false, 4},
      {"header length 0", bytes({0x94, 4, 0, 0}), false, 0},
  };
  // The rows fix how the scan steps. A type 7 option with length 1 moves on one byte, so in {7, 1,
  // 1, 0x94, ...} the next two bytes pass as no-ops and the alert at index 3 is found. Length 0
  // ends the scan, although an alert follows at index 2. With 6 header words only 4 option bytes
  // count, which leaves {1, 1, 0x94, 4}, half an alert.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt::Ptr const p = pktOf(ipv4With(c.options, c.headerWords));
    EXPECT_EQ(routerAlertOptionSet(p), c.expected);
  }
}

TEST(PktUtilsRouterAlert, ScanStaysInsideTheOffsetWindow) {
  // The frame has 14 + 20 + 12 = 46 bytes, and the alert fills bytes 26 to 29 of the IPv4 header.
  // A scan that began at the packet's front would take the 0xEE filler for a header.
  Bytes const frame = Bytes(14, '\xEE') + ipv4With(bytes({1, 1, 1, 1, 1, 1, 0x94, 4, 0, 0, 0, 0}));
  Pkt::Ptr const p = pktOf(frame);
  p->beginOffsetIs(14);
  EXPECT_TRUE(routerAlertOptionSet(p)) << "the header starts at offsetFront()";
  // The header's length runs past offsetBytes(): the alert beyond the window is not seen.
  p->endOffsetIs(4);
  // An end offset of 4 leaves a 28-byte window, which cuts the alert in half.
  EXPECT_FALSE(routerAlertOptionSet(p));
  p->endOffsetIs(2);
  // With 30 bytes in the window the alert ends exactly at its edge and counts again.
  EXPECT_TRUE(routerAlertOptionSet(p));
  // Fewer than 20 bytes in the window.
  p->endOffsetIs(U16(frame.size() - 14 - 19));
  EXPECT_FALSE(routerAlertOptionSet(p));
  p->endOffsetIs(0);
  p->beginOffsetIs(S16(frame.size()));
  // The begin offset now equals the frame size, so the window is empty.
  EXPECT_FALSE(routerAlertOptionSet(p));
  EXPECT_FALSE(routerAlertOptionSet(Pkt::Ptr()));
  // A packet without a buffer has no header to look at; like the null pointer above, it must give
  // false.
  Pkt::Ptr const none = globalPktManager()->newPkt();
  none->sharedBufferIs(nullptr);
  EXPECT_FALSE(routerAlertOptionSet(none));
}

TEST(PktUtilsRouterAlert, TracesThePacket) {
  Pkt::Ptr const p = pktOf(ipv4With({}));
  // The capture starts once the packet is built, so the single record expected below belongs to
  // the scan alone.
  KelTest::TraceCapture trace;
  routerAlertOptionSet(p);
  std::ostringstream line;
  line << "routerAlertOptionSet( " << static_cast<void const*>(p.ptr()) << " )";
  // This has to be an ASSERT, because the lines after it index the first record.
  ASSERT_EQ(trace.records("PktUtils").size(), 1u);
  EXPECT_EQ(trace.records("PktUtils")[0].text, line.str());
  EXPECT_EQ(trace.records("PktUtils")[0].level, 8);
  EXPECT_EQ(trace.records("PktUtils")[0].name, "<unknown>");
  // Checks the expected text itself: the address must print in hex with its 0x prefix for the
  // comparison above to mean what it says.
  EXPECT_EQ(line.str().find("routerAlertOptionSet( 0x"), 0u);
}

TEST(PktUtilsRouterAlert, PacketsBuiltByScapy) {
  // Each frame carries its expected answer in the alert field, and the number after the script
  // equals its count of out() calls.
  auto const frames = PktUtilsTest::scapyFrames(R"(
from scapy.contrib.igmp import IGMP
out("igmp", IP(dst="224.0.0.22", options=[IPOption_Router_Alert()]) / IGMP(), alert=1)
out("rsvp", IP(options=[IPOption_NOP(), IPOption_Router_Alert(alert=0)]) / Raw(b"r"), alert=1)
out("other-value", IP(options=[IPOption_Router_Alert(alert=1)]) / Raw(b"r"), alert=0)
out("record-route", IP(options=[IPOption_RR(routers=["1.2.3.4"])]) / Raw(b"r"), alert=0)
out("rr-then-alert", IP(options=[IPOption_RR(routers=["1.2.3.4"]), IPOption_Router_Alert()]) / Raw(b"r"), alert=1)
out("plain", IP() / Raw(b"r" * 30), alert=0)
)",
                                                6);
  // In rr-then-alert the record-route option takes 3 + 4 = 7 bytes, so the alert starts at an odd
  // offset and the scan cannot assume 4-byte alignment.
  for (HdrTest::Frame const& f : frames) {
    SCOPED_TRACE(f.kind);
    EXPECT_EQ(routerAlertOptionSet(pktOf(f.bytes)), f.num("alert") == 1);
  }
}

TEST(PktUtilsLinkLocal, ModifiedEui64) {
  struct Case {
    char const* mac;
    char const* address;
  } const cases[] = {
      {"00:11:22:33:44:55", "fe80::211:22ff:fe33:4455"},
      {"02:00:00:00:00:01", "fe80::ff:fe00:1"},
      {"ff:ff:ff:ff:ff:ff", "fe80::fdff:ffff:feff:ffff"},
      {"00:00:00:00:00:00", "fe80::200:ff:fe00:0"},
  };
  // The 0x02 bit of the first byte is flipped, not set, and ff:fe goes in the middle: 00:11:22
  // gives 0211:22ff, while ff becomes fd. For the second MAC the flip leaves 0, so the leading
  // group vanishes into "::".
  for (Case const& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(ip6LinkLocalFromMac(EthAddr(Kel::String8(c.mac))).stringValue(), c.address);
  }
}

std::string run(std::string const& cmd) {
  std::string out;
  // Errors are merged into the output so that a failure message can show them; the exit status is
  // dropped, and a failed popen gives an empty string.
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

bool ok(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The kernel forms the same address on a veth whose address generation mode is EUI-64.
TEST(PktUtilsLinkLocal, SameAsTheKernels) {
  // The commands below create and delete network interfaces, so the sandbox has to be requested
  // before the first of them.
  KELTEST_NEED_SANDBOX();
  for (char const* mac : {"00:11:22:33:44:55", "02:00:5e:10:00:01", "fe:dc:ba:98:76:54", "0a:0b:0c:0d:0e:0f"}) {
    SCOPED_TRACE(mac);
    // The destructor runs at the end of each pass and also when an ASSERT returns early. Deleting
    // one end of a veth removes its peer too, so the next MAC can reuse both names.
    struct Gone {
      ~Gone() { ok("ip link del orvll0"); }
    } const gone;
    // The streamed part is evaluated only on failure: it runs the command again to get the error
    // text that ok() throws away.
    ASSERT_TRUE(ok(std::string("ip link add orvll0 address ") + mac + " type veth peer name orvll1"))
        << run(std::string("ip link add orvll0 address ") + mac + " type veth peer name orvll1");
    // The mode must be set before the link comes up, since that is when the kernel forms the
    // address. The peer goes up first so that orvll0 has a carrier by then.
    EXPECT_TRUE(ok("ip link set orvll0 addrgenmode eui64"));
    EXPECT_TRUE(ok("ip link set orvll1 up"));
    EXPECT_TRUE(ok("ip link set orvll0 up"));
    std::string const shown = run("ip -6 -o addr show dev orvll0 scope link");
    std::string const expected = ip6LinkLocalFromMac(EthAddr(Kel::String8(mac))).stringValue() + "/64";
    // The surrounding spaces make the whole address and prefix match, not a part of a longer one.
    EXPECT_NE(shown.find(" inet6 " + expected + " "), std::string::npos) << shown;
  }
}

std::vector<HdrTest::Frame> const& chains() {
  // In the first chain the headers sit at 40, 48, 56 and 64, eight bytes each, and UDP starts at
  // 72. The walk tests take their offsets from this layout.
  static std::vector<HdrTest::Frame> const frames = PktUtilsTest::scapyFrames(R"(
src, dst = "2001:db8::1", "2001:db8::2"
chain = IPv6(src=src, dst=dst) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting() / IPv6ExtHdrDestOpt() / \
    IPv6ExtHdrFragment() / UDP() / Raw(b"u" * 8)
out("chain", chain)
out("icmp", IPv6(src=src, dst=dst) / ICMPv6EchoRequest())
out("esp", IPv6(src=src, dst=dst, nh=50) / Raw(b"\0" * 16) )
out("long-hbh", IPv6(src=src, dst=dst) / IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0" * 60)]) / TCP())
out("lying-hbh", IPv6(src=src, dst=dst) / IPv6ExtHdrHopByHop(len=255) / UDP())
out("no-next", IPv6(src=src, dst=dst) / IPv6ExtHdrHopByHop(nh=59))
many = IPv6(src=src, dst=dst)
for i in range(180):
    many = many / IPv6ExtHdrDestOpt()
out("many", many / UDP())
)",
                                                                    7);
  return frames;
}

Bytes const& chainOf(std::string const& kind) {
  for (HdrTest::Frame const& f : chains()) {
    if (f.kind == kind) return f.bytes;
  }
  // An unknown kind is reported but does not stop the test, so the reference returned must be to
  // something that outlives the call.
  ADD_FAILURE() << kind;
  static Bytes const none;
  return none;
}

// The offset of the header found from the IPv6 header's start; -1 when not found; 0 when the
// fixed header names it (nothing written). Each walk runs over bytes that end where the
// packet ends.
S64 walk(Bytes const& packet, U32 protocol, S64 bounded = -1) {
  // An allocation of exactly the packet's size lets a memory checker catch a read even one byte
  // past the end.
  std::unique_ptr<U8[]> exact(new U8[packet.size()]);
  std::memcpy(exact.get(), packet.data(), packet.size());
  auto* const h = reinterpret_cast<Ip6Hdr*>(exact.get());
  U8* found = nullptr;
  // A negative bound picks the form that relies on the header's payload length; otherwise the
  // count of bytes held, IPv6 header included, is passed as well.
  S32 const r = bounded < 0 ? getNextProtoHdr(h, protocol, &found) : getNextProtoHdr(h, U32(bounded), protocol, &found);
  if (r == nextProtoHdrNotFound) {
    EXPECT_EQ(found, nullptr);
    return -1;
  }
  EXPECT_EQ(r, nextProtoHdrFound);
  // A result of 0 cannot be confused with a real offset, as headers after the fixed one start at
  // 40 or later.
  return found ? found - exact.get() : 0;
}

TEST(PktUtilsNextProto, WalksTheExtensionHeaders) {
  Bytes const& chain = chainOf("chain");
  EXPECT_EQ(walk(chain, 0), 0) << "the fixed header names it";
  EXPECT_EQ(walk(chain, 43), 48);
  EXPECT_EQ(walk(chain, 60), 56);
  EXPECT_EQ(walk(chain, 44), 64);
  EXPECT_EQ(walk(chain, 17), 72);
  EXPECT_EQ(walk(chain, 58), -1);
  // 17 + 256 would become 17 if the protocol were cut to a byte, and would then wrongly match UDP.
  EXPECT_EQ(walk(chain, 17 + 256), -1);
  EXPECT_EQ(walk(chainOf("icmp"), 58), 0);
  EXPECT_EQ(walk(chainOf("icmp"), 17), -1) << "ICMPv6 is not walked through";
  EXPECT_EQ(walk(chainOf("esp"), 17), -1);
  // The padding option is 2 + 60 bytes after the 2 leading bytes, so the hop-by-hop header takes
  // 64.
  EXPECT_EQ(walk(chainOf("long-hbh"), 6), 40 + 64);
  // A length byte of 255 claims (255 + 1) * 8 = 2048 bytes, far beyond the payload.
  EXPECT_EQ(walk(chainOf("lying-hbh"), 17), -1);
  EXPECT_EQ(walk(chainOf("no-next"), 17), -1);
  // 180 headers of 8 bytes put UDP at 1480; the walk must not give up after some smaller number of
  // headers.
  EXPECT_EQ(walk(chainOf("many"), 17), 40 + 180 * 8);
  // Without the pointer to write.
  Bytes copy = chain;
  EXPECT_EQ(getNextProtoHdr(reinterpret_cast<Ip6Hdr*>(copy.data()), 17, nullptr), nextProtoHdrFound);
}

TEST(PktUtilsNextProto, StaysWithinThePayloadAndTheBytesHeld) {
  Bytes chain = chainOf("chain");
  // A payload length that ends inside the fragment header.
  chain[4] = 0;
  // The payload now ends at 40 + 30 = 70. The header at 56 is still reachable, but the fragment
  // header runs to 72, so nothing behind it can be found.
  chain[5] = 30;
  EXPECT_EQ(walk(chain, 60), 56);
  EXPECT_EQ(walk(chain, 17), -1);
  chain[5] = 32;
  EXPECT_EQ(walk(chain, 17), 72) << "the UDP header may start where the payload ends";
  Bytes const& full = chainOf("chain");
  EXPECT_EQ(walk(full, 17, 72), 72);
  // With 71 bytes the fragment header lacks its last byte; with 72 it is complete, and UDP is
  // found though none of its own bytes are held.
  EXPECT_EQ(walk(full, 17, 71), -1);
  EXPECT_EQ(walk(full, 43, 48), 48);
  EXPECT_EQ(walk(full, 0, 40), 0);
  EXPECT_EQ(walk(full, 0, 39), -1) << "a header not held answers nothing";
  EXPECT_EQ(walk(full, 43, 39), -1);
  // Every truncation of every chain, and every byte value in the length fields.
  for (HdrTest::Frame const& f : chains()) {
    // Against 8-byte headers a step of 7 moves the cut by one position each time. The offsets are
    // ignored here: what counts is that reads stay inside the copy.
    for (U32 held = 40; held <= f.bytes.size(); held += 7) walk(f.bytes.substr(0, held), 17, held);
  }
  for (int v = 0; v < 256; ++v) {
    Bytes b = chainOf("chain");
    // Bytes 41 and 49 are the length fields of the headers at 40 and 48. They move in opposite
    // directions: v = 0 keeps the first at 8 bytes and makes the second claim 2048.
    b[41] = char(v);
    b[49] = char(255 - v);
    walk(b, 17);
  }
}

}  // namespace
