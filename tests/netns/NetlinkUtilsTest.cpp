// Attribute readers, the dump request, the errno exception and the byte images of the two
// requests the library builds itself.
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Kel/Exception.h>
#include <KelTest/Capture.h>

#include "NetlinkTestSupport.h"

#include <gtest/gtest.h>

#include <linux/if_link.h>
#include <linux/neighbour.h>

#include <cerrno>
#include <vector>

namespace {

using NlTest::DgramPair;

// An attribute of `type` whose length field says `len` (header included) over these bytes.
struct Attr {
  // The union gives the byte buffer the alignment of `rtattr`, so the readers can follow `rta`
  // into `bytes` without a misaligned access.
  union {
    rtattr rta;
    unsigned char bytes[64];
  };
  // The copy below has no bound of its own: after the 4-byte header, `bytes` has room for 60
  // payload bytes. The attribute's type stays 0.
  Attr(std::vector<U8> const& payload, int len = -1) {
    std::memset(bytes, 0, sizeof bytes);
    // An explicit `len` lets the header disagree with the bytes behind it. With -1, a 4-byte
    // payload gives 8; the value 2 claims less than the header itself.
    rta.rta_len = U16(len >= 0 ? len : int(RTA_LENGTH(payload.size())));
    // An empty vector may hand out a null pointer, which `memcpy` must not get even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(RTA_DATA(&rta), payload.data(), payload.size());
  }
};

std::vector<U8> const v4 = {0x0a, 0x00, 0x00, 0x01};
std::vector<U8> const mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
std::vector<U8> const v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// What the reader leaves in a target preset to a sentinel value, as text.
enum class Target { ip, eth, ip6, genV6, genV4, genUnspec, genPacket };

// Each target starts with a value that no payload here spells, so getting that value back proves
// the reader left it untouched. A zeroed target could not be told from one filled out of the
// attribute's zeroed tail.
std::string readInto(Target t, Attr& a) {
  Orvan::IpAddr ip(0x01020304);
  Orvan::EthAddr eth(0xaaaa, 0xbbbb, 0xcccc);
  Orvan::Ip6Addr ip6(0xfe800000, 0, 0, 9);
  Orvan::IpGenAddr gen(Orvan::IpAddr(0x05060708));
  // The separate data bytes differ from both the attribute and the preset, so the resulting text
  // shows which of the three sources was used.
  U8 data[4] = {192, 168, 7, 9};
  switch (t) {
    case Target::ip: Orvan::getRtaAddr(&a.rta, &ip); return ip.stringValue();
    case Target::eth: Orvan::getRtaAddr(&a.rta, &eth); return eth.stringValue();
    case Target::ip6: Orvan::getRtaAddr(&a.rta, &ip6); return ip6.stringValue();
    case Target::genV6: Orvan::getGenAddr(&a.rta, AF_INET6, &gen, data); break;
    case Target::genV4: Orvan::getGenAddr(&a.rta, AF_INET, &gen, data); break;
    case Target::genUnspec: Orvan::getGenAddr(&a.rta, AF_UNSPEC, &gen, data); break;
    case Target::genPacket: Orvan::getGenAddr(&a.rta, AF_PACKET, &gen, data); break;
  }
  return gen.stringValue();
}

struct ReaderCase {
  char const* name;
  Target target;
  std::vector<U8> payload;
  int len;  // the attribute's length field; -1: header plus payload
  char const* want;
};

TEST(NetlinkReaders, PayloadsIntoAddresses) {
  ReaderCase const cases[] = {
      {"IPv4", Target::ip, v4, -1, "10.0.0.1"},
      {"IPv4 from a longer payload", Target::ip, v6, -1, "32.1.13.184"},
      {"IPv4 short", Target::ip, {0x0a, 0, 0}, -1, "1.2.3.4"},
      {"length below the header", Target::ip, v4, 2, "1.2.3.4"},
      {"MAC", Target::eth, mac, -1, "02:11:22:33:44:55"},
      {"MAC short", Target::eth, {2, 0x11, 0x22, 0x33, 0x44}, -1, "aa:aa:bb:bb:cc:cc"},
      {"IPv6", Target::ip6, v6, -1, "2001:db8::1"},
      {"IPv6 short", Target::ip6, std::vector<U8>(v6.begin(), v6.end() - 1), -1, "fe80::9"},
      {"generic IPv6", Target::genV6, v6, -1, "2001:db8::1"},
      {"generic IPv6 short", Target::genV6, v4, -1, "5.6.7.8"},
      {"generic IPv4 reads data, not the attribute", Target::genV4, v6, -1, "192.168.7.9"},
      {"generic IPv4 with an empty attribute", Target::genV4, {}, 2, "192.168.7.9"},
      {"generic, family 0", Target::genUnspec, v6, -1, "5.6.7.8"},
      {"generic, AF_PACKET", Target::genPacket, v6, -1, "5.6.7.8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Attr a(c.payload, c.len);
    // A fresh capture per case keeps one case's trace lines out of the next one's check.
    KelTest::TraceCapture traces;
    EXPECT_EQ(readInto(c.target, a), c.want);
    // Holds for the refused cases too: a short attribute or an unsupported family is skipped
    // without a trace.
    EXPECT_TRUE(traces.records().empty());
  }
}

TEST(NetlinkReaders, GenericAddressFamilyFollowsTheReader) {
  Attr a(v6);
  Orvan::IpGenAddr gen;
  // The null data pointer shows that the IPv6 path takes its bytes from the attribute alone.
  Orvan::getGenAddr(&a.rta, AF_INET6, &gen, nullptr);
  EXPECT_EQ(gen.af(), Orvan::AddressFamily::ipv6);
  U8 data[4] = {10, 0, 0, 1};
  // The reverse of the call above: with AF_INET the attribute may be null, since the address comes
  // from `data`. It also switches `gen` from IPv6 back to IPv4.
  Orvan::getGenAddr(nullptr, AF_INET, &gen, data);
  EXPECT_EQ(gen, Orvan::IpGenAddr(Orvan::IpAddr(0x0a000001)));
}

TEST(NetlinkReaders, CacheInfoTrace) {
  // The last value is the largest 32-bit one; printed as signed it would read -1.
  nda_cacheinfo const ci{1, 2, 3, 4294967295u};
  std::vector<U8> bytes(sizeof ci);
  std::memcpy(bytes.data(), &ci, sizeof ci);
  {
    Attr a(bytes);
    KelTest::TraceCapture traces;
    Orvan::getCacheInfo(&a.rta);
    auto const got = traces.records("NetlinkUtils");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, 9);
    EXPECT_EQ(got[0].text, "NDA_CACHEINFO:\nconfirmed=1 used=2 updated=3 refcnt=4294967295");
  }
  {
    // One byte short, 15 instead of 16: the reader must print nothing rather than a partly filled
    // structure.
    Attr shortOne(std::vector<U8>(bytes.begin(), bytes.end() - 1));
    KelTest::TraceCapture traces;
    Orvan::getCacheInfo(&shortOne.rta);
    EXPECT_TRUE(traces.records().empty());
  }
}

// With level 9 off the attribute is not even looked at: a null one is harmless.
TEST(NetlinkReaders, CacheInfoReadsNothingWhileLevel9IsOff) {
  int sink[2];
  // Non-blocking, because the read at the end expects an empty pipe and would otherwise wait
  // forever.
  ASSERT_EQ(::pipe2(sink, O_NONBLOCK | O_CLOEXEC), 0);
  Kel::Trace::sinkIs(sink[1]);
  Kel::Trace::enabledIs("NetlinkUtils/0-8");
  Orvan::getCacheInfo(nullptr);
  // Trace settings outlive this test, so both go back before the checks, and the sink moves to
  // standard error before its pipe end is closed.
  Kel::Trace::enabledIs("");
  Kel::Trace::sinkIs(2);
  char c;
  // Read while the write end is still open: an empty pipe then gives -1, whereas after closing it
  // the result would be 0, end of file.
  EXPECT_EQ(::read(sink[0], &c, 1), -1);  // nothing written
  ::close(sink[0]);
  ::close(sink[1]);
}

TEST(NetlinkDumpRequest, TwentyBytesOnTheSocket) {
  DgramPair pair;
  // 20 is the 16-byte netlink header plus one family byte padded to 4.
  EXPECT_EQ(Orvan::sendNetlinkRequest(pair.lib, 7, RTM_GETLINK), 20);
  std::string const got = pair.take();
  // Must stop the test on a mismatch, since the copy and the `substr` below rely on these bytes
  // being there.
  ASSERT_EQ(got.size(), 20u);
  nlmsghdr h;
  std::memcpy(&h, got.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, 20u);
  EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
  // NLM_F_REQUEST (0x1) with the two bits of NLM_F_DUMP (0x300).
  EXPECT_EQ(h.nlmsg_flags, 0x301);
  EXPECT_EQ(h.nlmsg_seq, 7u);
  EXPECT_EQ(h.nlmsg_pid, 0u);
  EXPECT_EQ(got.substr(16), std::string(4, '\0'));  // AF_UNSPEC and padding
}

// The kernel answers the request as a dump: the sandbox's loopback, then the end.
TEST(NetlinkDumpRequest, KernelDumpsTheLinks) {
  KELTEST_NEED_SANDBOX();
  int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Orvan::sendNetlinkRequest(fd, 31, RTM_GETLINK), 20);
  bool sawLo = false;
  bool done = false;
  // Aligned because the received bytes are walked in place as `nlmsghdr` structures.
  alignas(nlmsghdr) char buf[32768];
  while (!done && NetTest::readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    int left = int(n);
    // One datagram can carry several messages; NLMSG_NEXT also takes each one's aligned length off
    // `left`, which ends the walk.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      EXPECT_EQ(h->nlmsg_seq, 31u);
      // Only ends the outer loop; this message then leaves through the `continue` below, as it is
      // not a link.
      if (h->nlmsg_type == NLMSG_DONE) done = true;
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      // The bytes left after `ifinfomsg`, counted down by RTA_NEXT in the same way as `left`.
      int alen = int(IFLA_PAYLOAD(h));
      for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, alen); rta = RTA_NEXT(rta, alen))
        if (rta->rta_type == IFLA_IFNAME) sawLo = sawLo || std::string(static_cast<char*>(RTA_DATA(rta))) == "lo";
    }
  }
  ::close(fd);
  EXPECT_TRUE(done);
  EXPECT_TRUE(sawLo);
}

TEST(NetlinkErrno, FailuresBecomeExceptions) {
  KelTest::TraceCapture traces;
  try {
    // Descriptor -1 makes the send fail with EBADF before anything leaves the process.
    Orvan::sendNetlinkRequest(-1, 1, RTM_GETADDR);
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EBADF);
    EXPECT_TRUE(e.text().empty());
  }
  EXPECT_EQ(traces.count("NetlinkUtils", 1, "Bad file descriptor from send"), 1u);

  // Drops the line of the first failure, so that the exact count of one below belongs to the
  // second.
  traces.clear();
  // Set by hand because `throwErrnoException` takes the error from `errno`; its argument only
  // names the call in the trace.
  errno = EAGAIN;
  try {
    Orvan::throwErrnoException("recv");
    ADD_FAILURE() << "no exception";
  } catch (Kel::ErrnoException const& e) {
    EXPECT_EQ(e.errnoValue(), EAGAIN);
    EXPECT_EQ(e.message(), std::strerror(EAGAIN));
    EXPECT_TRUE(e.text().empty());
  }
  auto const got = traces.records("NetlinkUtils");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[0].text, std::string(std::strerror(EAGAIN)) + " from recv");
}

// The requests' bytes, written out from the kernel's formats (x86-64: little-endian).
std::string le16(U16 v) { return std::string{char(v & 0xff), char(v >> 8)}; }
// Low half first: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(U32 v) { return le16(U16(v)) + le16(U16(v >> 16)); }

TEST(NetlinkRequestImages, PrioQdisc) {
  Orvan::PrioQdiscRequest req;
  // Four different bytes in the interface index make a swapped byte order visible.
  Orvan::buildPrioQdiscRequest(&req, 0x01020304);
  // 72 = 16 header + 20 `tcmsg` + 12 kind + 24 options. The flags 0x605 are request, acknowledge,
  // create and exclusive.
  std::string want = le32(72) + le16(36) + le16(0x605) + le32(0) + le32(0);  // nlmsghdr
  // After the family and padding: interface index, handle 1:0, the root as parent, then info.
  want += std::string(4, '\0') + le32(0x01020304) + le32(0x00010000) + le32(0xffffffff) + le32(0);  // tcmsg
  // Length 9 counts the 4-byte header and "prio" with its NUL, but not the three padding bytes.
  // The explicit 8 keeps the embedded NULs in the string.
  want += le16(9) + le16(1) + std::string("prio\0\0\0\0", 8);                                        // TCA_KIND
  // 24 = 4 header + 4 band count + 16 priority map entries, one byte each.
  want += le16(24) + le16(2) + le32(3) + std::string("\1\2\2\2\1\2\0\0\1\1\1\1\1\1\1\1", 16);      // TCA_OPTIONS
  ASSERT_EQ(req.n.nlmsg_len, 72u);
  EXPECT_EQ(std::string(req.bytes, 72), want);
  // The unused tail must be zero as well.
  EXPECT_EQ(std::string(req.bytes + 72, sizeof req.bytes - 72), std::string(sizeof req.bytes - 72, '\0'));
}

struct MoveCase {
  char const* name;
  size_t nameLen;
  U32 len;  // 0: refused
};

TEST(NetlinkRequestImages, MoveInterface) {
  // Total = 40 bytes before the name attribute, plus 4 + name + NUL rounded up to 4. For 1011
  // bytes that is 40 + 1016 = 1056; one more gives 1017, rounded to 1020, hence the 1060 in the
  // refusal's trace.
  MoveCase const cases[] = {
      {"two bytes", 2, 48}, {"four bytes", 4, 52}, {"fifteen bytes", 15, 60},
      {"largest that fits", 1011, 1056}, {"one byte more", 1012, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const intf = c.nameLen == 2 ? std::string("vA") : std::string(c.nameLen, 'n');
    Orvan::MoveIntfRequest req;
    KelTest::TraceCapture traces;
    // Cleared so that ENAMETOOLONG can only come from this call.
    errno = 0;
    int const r = Orvan::buildMoveIntfRequest(&req, intf.c_str(), 0x0b0c0d0e);
    if (!c.len) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_EQ(traces.count("NetnsUtils", 0, "message exceeded bound of 1056 (1060)"), 1u);
      continue;
    }
    ASSERT_EQ(r, 0);
    std::string want = le32(c.len) + le16(RTM_NEWLINK) + le16(0x0005) + le32(0) + le32(0);
    want += std::string(16, '\0');                          // ifinfomsg: found by name
    want += le16(8) + le16(IFLA_NET_NS_FD) + le32(0x0b0c0d0e);
    // The length counts the terminating NUL, though `intf` adds none here; the `resize` below
    // supplies it together with the padding. For "vA" the length is 7 and 46 bytes grow to 48.
    want += le16(U16(4 + c.nameLen + 1)) + le16(IFLA_IFNAME) + intf;
    want.resize(c.len, '\0');
    EXPECT_EQ(std::string(req.bytes, c.len), want);
    EXPECT_EQ(traces.count("NetnsUtils", 0), 0u);
  }
}

}  // namespace
