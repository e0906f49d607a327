/*
 * Checks the IPv6 address value: its 16 bytes in network order, the views over them, its text form
 * and parser, predicates, order, hash and masks. Tables pin exact results and error texts, while
 * random tests compare printing and parsing with inet_ntop, inet_pton and Python's ipaddress. The
 * layout comes first because the later comparisons pass the address of an Ip6Addr straight to libc
 * or to memcmp. The generators use fixed seeds, so each run sees the same inputs.
 */
#include <Orvan/Ip6Addr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "TextCases.h"

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Orvan::Ip6Addr;
using ValueTests::parseError;
using ValueTests::thrownText;

Ip6Addr ip6(char const* t) { return Ip6Addr(Kel::String8(t)); }
// Fills the address through u16Is, not through the parser, so that a printing error and a matching
// parsing error cannot cancel out.
Ip6Addr groups(std::array<U16, 8> g) {
  Ip6Addr a;
  for (U32 i = 0; i < 8; ++i) a.u16Is(i, g[i]);
  return a;
}

// Index 0 is the most significant end in each view, and values go in and out in host order. Only
// word0Nbo gives the bytes as they lie in memory.
TEST(Ip6Addr, LayoutAndViews) {
  Ip6Addr a = ip6("2001:db8:0:1:2:3:4:5");
  U8 raw[16];
  std::memcpy(raw, &a, 16);
  EXPECT_EQ(raw[0], 0x20);
  EXPECT_EQ(raw[3], 0xb8);
  EXPECT_EQ(raw[15], 0x05);
  in6_addr ref;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:0:1:2:3:4:5", &ref), 1);
  EXPECT_EQ(std::memcmp(&a, &ref, 16), 0);
  EXPECT_EQ(a.word0(), 0x20010db8u);
  EXPECT_EQ(a.word0Nbo(), htonl(0x20010db8u));
  EXPECT_EQ(a.u32(1), 1u);
  EXPECT_EQ(a.u64(0), 0x20010db800000001ull);
  EXPECT_EQ(a.u64(1), 0x0002000300040005ull);
  EXPECT_EQ(a.u16(0), 0x2001);
  EXPECT_EQ(a.u8(1), 0x01);
  // Group 3 covers bytes 6 and 7, high byte first.
  a.u16Is(3, 0xabcd);
  EXPECT_EQ(a.u8(6), 0xab);
  EXPECT_EQ(a.u8(7), 0xcd);
  a.u64Is(1, 0x1122334455667788ull);
  EXPECT_EQ(a.stringValue(), "2001:db8:0:abcd:1122:3344:5566:7788");
  // Word 0 covers groups 0 and 1. Group 1 becomes 0 next to the zero in group 2, so the text now
  // has a run of two to shorten, where the lone zero above was printed as "0".
  a.u32Is(0, 0xfe800000u);
  a.u8Is(15, 0x99);
  EXPECT_EQ(a.stringValue(), "fe80::abcd:1122:3344:5566:7799");
  Ip6Addr b;
  U8 bytes[16];
  a.copyToBuffer(bytes);
  b.copyFromBuffer(bytes);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Ip6Addr(), Orvan::ip6AddrZero);
}

// Each index is the first one past the end of its view: 16 bytes, 8 groups, 4 words or 2 halves.
TEST(Ip6Addr, BadIndexesThrowAndChangeNothing) {
  Ip6Addr a = ip6("1::2");
  struct Case {
    std::function<void()> call;
    char const* text;
  } const cases[] = {
      {[&] { (void)a.u8(16); }, "Ip6Addr::u8: index out of range"},
      {[&] { a.u8Is(16, 1); }, "Ip6Addr::u8Is: index out of range"},
      {[&] { (void)a.u16(8); }, "Ip6Addr::u16: index out of range"},
      {[&] { a.u16Is(8, 1); }, "Ip6Addr::u16Is: index out of range"},
      {[&] { (void)a.u32(4); }, "Ip6Addr::u32: index out of range"},
      {[&] { a.u32Is(4, 1); }, "Ip6Addr::u32Is: index out of range"},
      {[&] { (void)a.u64(2); }, "Ip6Addr::u64: index out of range"},
      {[&] { a.u64Is(2, 1); }, "Ip6Addr::u64Is: index out of range"},
      {[&] { (void)Orvan::Ip6AddrU8Key(16); }, "Ip6AddrU8Key::value < 0 or > 15 not allowed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thrownText<Kel::RangeException>(c.call), c.text);
    // Compared after every case, so a setter that wrote before checking its index is caught at the
    // case that did it.
    EXPECT_EQ(a, ip6("1::2"));
  }
  // Index 0 is in range here: the delete is refused as such, with another exception type than a
  // bad index gets.
  EXPECT_EQ(thrownText<Kel::NondeletableAttrException>([&] { a.u64Del(0); }), "Ip6Addr::u64");
  EXPECT_EQ(Orvan::Ip6AddrU8Key(15).value(), 15);
  EXPECT_EQ(valueToStrep(Orvan::Ip6AddrU8Key(9)), "9");  // found by argument-dependent lookup
}

// "::" replaces the longest run of zero groups, the leftmost one among equals, and never a single
// zero. So 1,0,0,1,0,0,0,1 shortens its second run, of three, while 1,0,0,1,0,0,1,1 has two runs
// of two and shortens the first.
TEST(Ip6Addr, TextForm) {
  struct Case {
    std::array<U16, 8> g;
    char const* text;
  } const cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
      {{1, 0, 1, 1, 1, 1, 1, 1}, "1:0:1:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},
      {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},
      {{0xabcd, 0, 0, 0xf, 0xf0, 0xf00, 0, 0}, "abcd::f:f0:f00:0:0"},
      {{0, 0, 1, 0, 0, 1, 0, 0}, "::1:0:0:1:0:0"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Ip6Addr a = groups(c.g);
    EXPECT_EQ(a.stringValue(), c.text);
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), c.text);
    EXPECT_EQ(Orvan::valueToStrep(a), c.text);
    EXPECT_EQ(ip6(c.text), a);
  }
  // Hex digits are read in either case and printed in lower case.
  EXPECT_EQ(ip6("ABCD:EF01::").stringValue(), "abcd:ef01::");
}

TEST(Ip6Addr, Parsing) {
  struct Case {
    char const* text;
    char const* result;  // the printed address, or the error
  } const cases[] = {
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1::2", "1::2"},
      {"1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8"},  // the "::" may stand for no group at all
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::01.002.3.4", "::102:304"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"1:2:3:4:5:6:7:8:9", "Ip6Addr: too many colons"},
      {"1::2::3", "Ip6Addr: only one '::' allowed"},
      {":1::", "Ip6Addr: leading hex digit expected"},
      {":", "Ip6Addr: leading hex digit expected"},
      {"12345::", "Ip6Addr: too many consecutive hex digits"},
      {"1:2", "Ip6Addr: incomplete ipv6 address"},
      {"1:2:3:4:5:6:7", "Ip6Addr: incomplete ipv6 address"},
      {":::", "Ip6Addr: incomplete ipv6 address"},
      {"", "Ip6Addr: incomplete ipv6 address"},
      {"1.2.3.4", "Ip6Addr: ':' expected"},
      {"1:2:3:4:5:6:7:8.9", "Ip6Addr: ':' expected"},
      {"::1.2.3.256", "Ip6Addr: decimal value too large"},
      {"::1.2.3.1234", "Ip6Addr: too many consecutive decimal digits"},
      {"::1.2.3.", "Ip6Addr: decimal digit expected"},
      {"::1.2..3", "Ip6Addr: decimal digit expected"},
      {"::1 ", "Ip6Addr: unexpected trailing characters"},
      {"::1/64", "Ip6Addr: unexpected trailing characters"},
      {"::1.2.3.4ab", "Ip6Addr: unexpected trailing characters"},
      {"1:2:3:4:5:6:1.2.3.4:5", "Ip6Addr: ':' expected"},
      {"1:2:3:4:5:6:7:8::", "Ip6Addr: too many colons"},
      // No address is longer than 45 characters: a run of address characters that goes on
      // past them is refused, not read as the address its first 45 make.
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", "Ip6Addr: address longer than 45 characters"},
      {"0000:0000:0000:0000:0000:0000:255.255.255.2555", "Ip6Addr: address longer than 45 characters"},
      {"0000:0000:0000:0000:0000:0000:000.000.000.0000", "Ip6Addr: address longer than 45 characters"},
      {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0", "Ip6Addr: address longer than 45 characters"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = parseError<Ip6Addr>(c.text);
    // An accepted text is replaced by its printed address, so one column of the table can hold
    // either a result or an error.
    if (got == "accepted") got = ip6(c.text).stringValue();
    EXPECT_EQ(got, c.result);
  }
  // A failed assignment leaves the old value: the second "::" is found only after groups have been
  // read, and none of them may reach the object.
  Ip6Addr kept = ip6("1::1");
  EXPECT_THROW(kept.stringValueIs("1::2::3"), Kel::RangeException);
  EXPECT_EQ(kept, ip6("1::1"));

  EXPECT_EQ(ValueTests::readEmbedded<Ip6Addr>("::1 rest"), std::pair(ip6("::1"), 3L));
  EXPECT_EQ(ValueTests::readEmbedded<Ip6Addr>("fe80::1/64"), std::pair(ip6("fe80::1"), 7L));
  EXPECT_EQ(ValueTests::readEmbedded<Ip6Addr>("::1.2.3.4ab"), std::pair(ip6("::102:304"), 9L));
  // Forty-five characters and what is not an address character after them.
  EXPECT_EQ(ValueTests::readEmbedded<Ip6Addr>("0000:0000:0000:0000:0000:0000:000.000.000.000 rest"),
            std::pair(Ip6Addr(), 45L));
}

// Every combination of up to eight group tokens and at most one "::" placed anywhere:
// whatever the parser accepts has exactly eight groups, and the groups it read are the
// ones written. (A parser writing past its eighth group would be caught by the sanitizer
// build here.)
TEST(Ip6Addr, GroupWritesStayWithinEightGroups) {
  std::mt19937 rng(4);
  std::string const tokens[] = {"1", "ffff", ":", "::", "1.2.3.4", ".", "12345", "0"};
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    // 0 to 19 tokens, so the empty text and texts far beyond 45 characters both occur.
    size_t n = rng() % 20;
    for (size_t k = 0; k < n; ++k) text += tokens[rng() % 8];
    Kel::String8 s(text);
    auto pos = s.cbegin();
    try {
      // The null pointer only carries the type that selects the overload; the address is the
      // return value.
      Ip6Addr a = Orvan::sequenceToValue(pos, s.cend(), static_cast<Ip6Addr*>(nullptr));
      // pos counts what was consumed, not the length of the text: a longer text may still be
      // accepted up to a character that ends the address.
      ASSERT_LE(pos - s.cbegin(), 45);
      ASSERT_EQ(ip6(a.stringValue().c_str()), a);
    } catch (Kel::RangeException const&) {
    }
  }
}

// The two unicast link-local predicates differ in width. isLinkLocalUnicast2 looks at the first
// ten bits, so febf:: passes (fe80 and febf share 1111111010), whereas isLinkLocalUnicast also
// refuses fe80:1::1. isLinkLocal adds multicast of link scope, whatever the flag digit: ff02::1
// and ff12::1, but not ff05::1.
TEST(Ip6Addr, Predicates) {
  struct Case {
    char const* a;
    bool zero, loopback, multicast, llu, llu2, linkLocal, global, siteLocal, uniqueLocal;
  } const cases[] = {
      {"::", 1, 0, 0, 0, 0, 0, 0, 0, 0},           {"::1", 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {"fe80::1", 0, 0, 0, 1, 1, 1, 0, 0, 0},      {"fe80:1::1", 0, 0, 0, 0, 1, 0, 0, 0, 0},
      {"febf::", 0, 0, 0, 0, 1, 0, 0, 0, 0},       {"fec0::1", 0, 0, 0, 0, 0, 0, 1, 1, 0},
      {"ff02::1", 0, 0, 1, 0, 0, 1, 0, 0, 0},      {"ff05::1", 0, 0, 1, 0, 0, 0, 0, 0, 0},
      {"ff12::1", 0, 0, 1, 0, 0, 1, 0, 0, 0},      {"fc00::1", 0, 0, 0, 0, 0, 0, 1, 0, 1},
      {"fdff::", 0, 0, 0, 0, 0, 0, 1, 0, 1},       {"fe00::", 0, 0, 0, 0, 0, 0, 1, 0, 0},
      {"2001:db8::1", 0, 0, 0, 0, 0, 0, 1, 0, 0},  {"::2", 0, 0, 0, 0, 0, 0, 1, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.a);
    Ip6Addr a = ip6(c.a);
    EXPECT_EQ(a.isZero(), c.zero);
    EXPECT_EQ(a.isUnspecified(), c.zero);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    // False for every row, "::1" included.
    EXPECT_FALSE(a.isLoopbackBase());
    EXPECT_EQ(a.isMulticast(), c.multicast);
    // Unicast means no more than "not multicast", so "::" counts as unicast too.
    EXPECT_EQ(a.isUnicast(), !c.multicast);
    EXPECT_EQ(a.isLinkLocalUnicast(), c.llu);
    EXPECT_EQ(a.isLinkLocalUnicast2(), c.llu2);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    EXPECT_EQ(a.isGlobalUnicast(), c.global);
    EXPECT_EQ(a.isSiteLocal(), c.siteLocal);
    EXPECT_EQ(a.isUniqueLocal(), c.uniqueLocal);
  }
}

TEST(Ip6Addr, NamedAddressesKeepTheirOddities) {
  EXPECT_EQ(Orvan::ip6AddrAllNodes.stringValue(), "ff02::1");
  EXPECT_EQ(Orvan::ip6AddrAllRouters.stringValue(), "ff02::2");
  EXPECT_EQ(Orvan::ip6AddrAllHosts.stringValue(), "ff02::3");
  // Groups are hexadecimal: the last byte is 0x12, which is 18 in decimal.
  EXPECT_EQ(Orvan::ip6AddrVrrp.stringValue(), "ff02::12");
  EXPECT_EQ(Orvan::ip6AddrLoopback.stringValue(), "::1");
  EXPECT_EQ(Orvan::ip6AddrLinkLocalBase.stringValue(), "ff02::");
}

TEST(Ip6Addr, HashOrderAndCommonPrefix) {
  // Fixed hash values: a change in the algorithm or in the order the bytes are fed to it shows
  // here.
  EXPECT_EQ(Ip6Addr().hash(), 0xE0BDA6D1u);
  EXPECT_EQ(ip6("::1").hash(), 0x74C40DECu);
  EXPECT_LT(ip6("::1"), ip6("::2"));
  // Order is numeric from the first group down. Comparing words as a little-endian machine loads
  // them would put 0:ffff:: above 1::.
  EXPECT_LT(ip6("0:ffff::"), ip6("1::"));
  // The upper half decides alone; the larger lower half of the left side must not count.
  EXPECT_LT(ip6("1::ffff"), ip6("1:0:0:1::"));
  EXPECT_FALSE(ip6("1::") < ip6("1::"));
  EXPECT_TRUE(ip6("1::") <= ip6("1::"));
  // The top bit is set on one side only, so a signed comparison would turn this round.
  EXPECT_TRUE(ip6("8000::") > ip6("7fff:ffff::"));
  EXPECT_EQ(ip6("::").longestCommonPrefix(ip6("8000::")), 0u);
  EXPECT_EQ(ip6("fe80::").longestCommonPrefix(ip6("febf::")), 10u);
  EXPECT_EQ(ip6("::").longestCommonPrefix(ip6("::1")), 127u);
  // Equal addresses have no differing bit, and the answer is the full width.
  EXPECT_EQ(ip6("1::1").longestCommonPrefix(ip6("1::1")), 128u);
  // The first 64 bits agree and bit 64 is the first to differ, so the count has to carry over from
  // the upper half into the lower.
  EXPECT_EQ(ip6("1:2:3:4::").longestCommonPrefix(ip6("1:2:3:4:8000::")), 64u);
}

TEST(Ip6Addr, MasksAndMulticastMappings) {
  Ip6Addr a = ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // Lengths 0 and 128 are the ends to watch in any mask made by shifting: shifting a word by its
  // whole width is undefined in C++.
  EXPECT_EQ(a.ip6AddrMaskedByLength(0), Ip6Addr());
  EXPECT_EQ(a.ip6AddrMaskedByLength(128), a);
  EXPECT_EQ(a.ip6AddrMaskedByLength(12), ip6("fff0::"));
  // One bit past the middle: the upper half stays whole and the fifth group keeps only its top
  // bit, 0x8000.
  EXPECT_EQ(a.ip6AddrMaskedByLength(65), ip6("ffff:ffff:ffff:ffff:8000::"));
  EXPECT_EQ(Orvan::mask6FromLen(10), ip6("ffc0::"));
  // Only the low 24 bits, 45:6789, go behind ff02::1:ff; the 23 above them is dropped. The
  // Ethernet address then takes 33:33 and the low 32 bits, ff:45:67:89.
  EXPECT_EQ(ip6("2001:db8::1:2345:6789").solicitedNodeMulticastAddr(), ip6("ff02::1:ff45:6789"));
  EXPECT_EQ(ip6("ff02::1:ff45:6789").mcastEtherAddress(), Orvan::EthAddr(Kel::String8("33:33:ff:45:67:89")));
}

TEST(Ip6AddrDeathTest, MaskLongerThan128Stops) {
  Ip6Addr a = ip6("1::1");
  EXPECT_DEATH(a.ip6AddrMaskedByLength(129), "len <= 128");
  // The largest U32, which is also what a length of -1 turns into.
  EXPECT_DEATH(Orvan::mask6FromLen(0xFFFFFFFFu), "len <= 128");
}

// Groups with random zero runs (many of equal length) and random digit counts.
std::vector<Ip6Addr> zeroRunAddresses(size_t count) {
  // Seeded on each call, so a shorter list is the beginning of a longer one.
  std::mt19937 rng(1234);
  std::vector<Ip6Addr> out;
  for (size_t i = 0; i < count; ++i) {
    std::array<U16, 8> g{};
    for (auto& x : g) {
      // About half of the groups stay zero from the initialisation, which makes runs, and ties
      // between runs, frequent.
      if (rng() % 2) continue;
      // Shifts by 16, 20, 24 or 28 leave 16, 12, 8 or 4 bits, so groups of one to four hex digits
      // all come up often.
      x = U16(rng() >> (16 + 4 * (rng() % 4)));
    }
    out.push_back(groups(g));
  }
  return out;
}

// Differential against glibc's inet_ntop. Its one deliberate difference from our text: it
// writes ::a.b.c.d and ::ffff:a.b.c.d for the IPv4-compatible and -mapped forms, which we
// print in hexadecimal groups.
TEST(Ip6Addr, TextAgreesWithInetNtop) {
  char buf[INET6_ADDRSTRLEN];
  int dotted = 0;
  for (Ip6Addr const& a : zeroRunAddresses(50000)) {
    ASSERT_NE(inet_ntop(AF_INET6, &a, buf, sizeof buf), nullptr);
    std::string ref = buf;
    // The dotted texts cannot be compared as strings, so each side reads the other's text and must
    // arrive at the same address.
    if (ref.find('.') != std::string::npos) {
      ++dotted;
      in6_addr back;
      ASSERT_EQ(inet_pton(AF_INET6, a.stringValue().c_str(), &back), 1);
      ASSERT_EQ(std::memcmp(&back, &a, 16), 0);
      ASSERT_EQ(ip6(buf), a);
      continue;
    }
    ASSERT_EQ(a.stringValue(), ref);
  }
  // Shows that the dotted branch was really taken.
  EXPECT_GT(dotted, 0);
}

// The same addresses through Python's ipaddress, whose str() follows our rules exactly,
// dotted forms included.
TEST(Ip6Addr, TextAgreesWithPythonIpaddress) {
  auto addrs = zeroRunAddresses(20000);
  // A writable array, because mkstemp puts the final name in place of the X's.
  char path[] = "/tmp/orvan-ip6-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (auto const& a : addrs) {
    U8 b[16];
    a.copyToBuffer(b);
    // Raw bytes as 32 hex digits per line, so neither side's address parser takes part in the
    // comparison.
    for (U8 x : b) std::fprintf(f, "%02x", x);
    std::fputc('\n', f);
  }
  // Closing flushes the buffered lines, and must happen before the child process reads the file.
  std::fclose(f);
  // The \n is a real line break inside the shell's single quotes; Python does not allow a for loop
  // after a semicolon on the import line.
  std::string cmd = std::string("python3 -c 'import ipaddress,sys\nfor l in sys.stdin: print(ipaddress.IPv6Address(bytes.fromhex(l.strip())))' < ") + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char line[128];
  while (std::fgets(line, sizeof line, p)) lines.emplace_back(line, std::strcspn(line, "\n"));
  int status = pclose(p);
  // Removed before the checks below, any of which can leave the test early.
  unlink(path);
  // Skipped only if nothing was printed. A script that fails halfway has produced lines, and then
  // fails on the count below.
  if (status != 0 && lines.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(lines.size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) ASSERT_EQ(addrs[i].stringValue(), lines[i]);
}

// Parsing against inet_pton on random texts. Where both accept, the values agree. Our
// parser also accepts, deliberately:
// - a "::" that stands for no group at all when seven colon units are there already
//   ('1:2:3:4:5:6:7::8');
// - leading zeros in the bytes of a dotted IPv4 part ('::01.2.3.4'), read as decimal.
bool knownDifference(std::string const& t) {
  // Counts colon units, with "::" as one. "1:2:3:4:5:6:7::8" has six single colons and one double,
  // which makes 7.
  size_t units = 0;
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k] != ':') continue;
    ++units;
    if (k + 1 < t.size() && t[k + 1] == ':') ++k;
  }
  bool dotted = t.find('.') != std::string::npos;
  if (t.find("::") != std::string::npos && units + (dotted ? 1 : 0) == 7) return true;
  if (dotted) {
    // Without any colon rfind gives npos, and adding 1 wraps to 0, the start of the text.
    size_t start = t.rfind(':') + 1;
    for (size_t k = start; k < t.size(); ++k) {
      // A zero that begins a byte and is followed by something other than a dot: "01" matches, a
      // plain "0" does not.
      if (t[k] == '0' && (k == start || t[k - 1] == '.') && k + 1 < t.size() && t[k + 1] != '.') return true;
    }
  }
  return false;
}

TEST(Ip6Addr, ParsingAgreesWithInetPton) {
  std::mt19937 rng(77);
  int both = 0;
  // The agreement is one-sided: what inet_pton accepts must be accepted with the same bytes, but
  // what only our parser accepts must be a known difference. An ASSERT in here leaves just the
  // lambda, so the loops go on after a failure.
  auto check = [&](std::string const& text) {
    in6_addr ref;
    bool libc = inet_pton(AF_INET6, text.c_str(), &ref) == 1;
    bool ours = parseError<Ip6Addr>(text) == "accepted";
    SCOPED_TRACE(text);
    if (libc) {
      ASSERT_TRUE(ours);
      Ip6Addr a = ip6(text.c_str());
      ASSERT_EQ(std::memcmp(&a, &ref, 16), 0);
      ++both;
    } else if (ours) {
      ASSERT_TRUE(knownDifference(text));
    }
  };
  char buf[INET6_ADDRSTRLEN];
  for (Ip6Addr const& a : zeroRunAddresses(20000)) {
    check(a.stringValue());
    ASSERT_NE(inet_ntop(AF_INET6, &a, buf, sizeof buf), nullptr);
    // The second text differs from the first where inet_ntop writes the dotted form.
    check(buf);
  }
  // Colons and dots are repeated to make them likelier; with one of each, few random texts would
  // resemble an address.
  std::string const alphabet = "0123456789abcdefABCDEF::::::...";
  for (int i = 0; i < 300000; ++i) {
    std::string text;
    size_t len = 1 + rng() % 24;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    check(text);
  }
  // Mutations of valid texts: one character changed, dropped or doubled.
  auto addrs = zeroRunAddresses(20000);
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::string t = addrs[i].stringValue();
    // The shortest printed address is "::", so the size is never zero here.
    size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: t.erase(at, 1); break;
      default: t.insert(at, 1, t[at]); break;
    }
    check(t);
  }
  // The first loop alone yields 2 * 20000 = 40000 texts that both accept, so passing this needs
  // some random or mutated texts accepted by both as well.
  EXPECT_GT(both, 40000);
  // Confirms that both kinds of difference still exist: inet_pton returns 0 for texts it considers
  // malformed.
  EXPECT_TRUE(knownDifference("1:2:3:4:5:6:7::8"));
  in6_addr ref;
  EXPECT_EQ(inet_pton(AF_INET6, "1:2:3:4:5:6:7::8", &ref), 0);
  EXPECT_EQ(inet_pton(AF_INET6, "::01.2.3.4", &ref), 0);
}

}  // namespace
