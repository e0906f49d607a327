/*
 * Checks the IPv4 address type from its stored bytes up to its text form. Fixed tables cover
 * parsing, the class predicates, the named constants and the ordering, and two further tests set
 * the parser against libc. The address is held in network byte order, while value() and the
 * comparisons work in host order, so many of the expected values are chosen to show a mix-up of
 * the two. Refusals share the single text "Invalid IpAddr" and leave the target address as it was.
 */
#include <Orvan/IpAddr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "TextCases.h"

#include <arpa/inet.h>

#include <random>
#include <sstream>
#include <string>

namespace {

using Orvan::IpAddr;

IpAddr ip(char const* text) { return IpAddr(Kel::String8(text)); }

TEST(IpAddr, StoresTheWireBytesAndReadsHostOrder) {
  IpAddr a = ip("1.2.3.4");
  U8 bytes[4];
  a.copyToBuffer(bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  U32 stored;
  // Copying the object's own memory shows that its first four bytes are the network-order word
  // itself, so it can be laid over packet data. value() swaps that word on a little-endian host.
  std::memcpy(&stored, &a, 4);
  EXPECT_EQ(stored, a.valueNbo());
  EXPECT_EQ(a.value(), 0x01020304u);
  EXPECT_EQ(a.stringValue(), "1.2.3.4");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "1.2.3.4");
  EXPECT_EQ(IpAddr(), IpAddr::ipAddrZero);
  a.valueNboIs(htonl(0x0A000001));
  EXPECT_EQ(a.stringValue(), "10.0.0.1");
  EXPECT_EQ(Orvan::valueToStrep(a), "10.0.0.1");
}

TEST(IpAddr, HashIsWangOverTheStoredWord) {
  EXPECT_EQ(IpAddr().hash(), 0xCAA3CAA3u);
  EXPECT_EQ(ip("1.2.3.4").hash(), 0x90AF30C6u);
}

TEST(IpAddr, RefusedTextsKeepTheAddress) {
  struct Case {
    char const* text;
  } const cases[] = {
      {"1.2.3"},      {"1.2.3."},  {"1..2.3.4"}, {" 1.2.3.4"}, {"1.2.3.256"}, {""},
      {"1.2.3.4x"},   {"1.2.3.4.5"}, {"+1.2.3.4"}, {"1.2.3.-4"}, {"1,2.3.4"},  {"1.2.3.4 "},
      // Digit runs saturate: neither wraps into a small octet.
      {"1.2.3.4294967552"}, {"4294967297.0.0.1"}, {"1.2.3.99999999999999999999"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueTests::parseError<IpAddr>(c.text), "Invalid IpAddr");
    IpAddr kept = ip("9.9.9.9");
    EXPECT_THROW(kept.stringValueIs(c.text), Kel::RangeException);
    EXPECT_EQ(kept, ip("9.9.9.9"));
  }
  EXPECT_EQ(ip("010.0.0.1"), ip("10.0.0.1"));  // leading zeros read as decimal
  // The number of digits in an octet is not limited, only its value: ten digits that come to 255
  // are accepted.
  EXPECT_EQ(ip("0000000255.0.0.1").value(), 0xFF000001u);
}

TEST(IpAddr, SequenceStopsBehindTheFourthOctet) {
  struct Case {
    char const* text;
    // Counts the characters taken up to the end of the fourth octet. That octet takes every digit
    // that follows, so "1.2.3.0004" uses 10 and not 7, and reading ends at the first character
    // that is not a digit.
    long used;
  } const cases[] = {
      {"1.2.3.4x", 7}, {"1.2.3.4.5", 7}, {"1.2.3.4/8", 7}, {"1.2.3.004:80", 9}, {"1.2.3.0004", 10},
      {"001.002.003.004", 15}, {"0001.2.3.4 and more text", 10}, {"1.2.3.4.5.6.7.8.9.10.11.12", 7},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueTests::readEmbedded<IpAddr>(c.text), std::pair(ip("1.2.3.4"), c.used));
  }
}

TEST(IpAddr, ClassPredicates) {
  struct Case {
    char const* addr;
    bool multicast, unicast, reservedMulticast, loopback, loopbackBase, reserved, priv, linkLocal, thisNet;
  } const cases[] = {
      {"255.255.255.255", 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"224.0.0.1", 1, 0, 1, 0, 0, 0, 0, 0, 0},
      {"224.0.1.1", 1, 0, 0, 0, 0, 0, 0, 0, 0},       {"239.255.255.255", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"127.0.0.1", 0, 1, 0, 1, 0, 0, 0, 0, 0},       {"127.0.0.0", 0, 1, 0, 1, 1, 0, 0, 0, 0},
      {"240.0.0.0", 0, 1, 0, 0, 0, 1, 0, 0, 0},       {"255.255.255.254", 0, 1, 0, 0, 0, 1, 0, 0, 0},
      {"10.0.0.0", 0, 1, 0, 0, 0, 0, 1, 0, 0},        {"172.31.255.255", 0, 1, 0, 0, 0, 0, 1, 0, 0},
      {"172.32.0.0", 0, 1, 0, 0, 0, 0, 0, 0, 0},      {"172.15.255.255", 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {"11.0.0.1", 0, 1, 0, 0, 0, 0, 0, 0, 0},        {"192.169.0.1", 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {"192.168.255.1", 0, 1, 0, 0, 0, 0, 1, 0, 0},   {"0.1.2.3", 0, 1, 0, 0, 0, 0, 0, 0, 1},
      {"169.254.7.7", 0, 1, 0, 0, 0, 0, 0, 1, 0},     {"169.255.0.0", 0, 1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.addr);
    IpAddr a = ip(c.addr);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isUnicast(), c.unicast);
    EXPECT_EQ(a.isReservedMulticast(), c.reservedMulticast);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isLoopbackBase(), c.loopbackBase);
    EXPECT_EQ(a.isReserved(), c.reserved);
    EXPECT_EQ(a.isPrivate(), c.priv);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    // For IPv4 the two link-local questions have one answer, so they share a column.
    EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(a.isThisNetwork(), c.thisNet);
  }
}

TEST(IpAddr, NamedAddresses) {
  EXPECT_EQ(IpAddr::ipAddrBroadcast.stringValue(), "255.255.255.255");
  EXPECT_EQ(IpAddr::ipAddrAllRouters.stringValue(), "224.0.0.2");
  EXPECT_EQ(IpAddr::ipAddrPimRouters.stringValue(), "224.0.0.13");
  EXPECT_EQ(IpAddr::ipAddrVrrp.stringValue(), "224.0.0.18");
  EXPECT_EQ(IpAddr::ipAddrIgmpRouters.stringValue(), "224.0.0.22");
  EXPECT_EQ(IpAddr::ipAddrPrivate172Base.stringValue(), "172.16.0.0");
  EXPECT_EQ(IpAddr::ipAddrLinkLocalBase.stringValue(), "169.254.0.0");
  EXPECT_EQ(IpAddr::ipAddrReservedBase.stringValue(), "240.0.0.0");
}

TEST(IpAddr, OrderIsByHostValueAndCommonPrefixCountsBits) {
  EXPECT_LT(ip("9.0.0.0"), ip("10.0.0.0"));
  EXPECT_FALSE(ip("1.0.0.0") < ip("0.0.0.1"));
  EXPECT_TRUE(ip("1.0.0.0") > ip("0.0.0.1"));
  EXPECT_TRUE(ip("1.2.3.4") <= ip("1.2.3.4"));
  EXPECT_TRUE(ip("1.2.3.4") >= ip("1.2.3.4"));
  EXPECT_FALSE(ip("1.2.3.5") <= ip("1.2.3.4"));
  // The two addresses differ only in the lowest bit, so 31 leading bits agree. Equal addresses
  // have no differing bit at all and must give the full 32.
  EXPECT_EQ(ip("10.0.0.0").longestCommonPrefix(ip("10.0.0.1")), 31u);
  EXPECT_EQ(ip("0.0.0.0").longestCommonPrefix(ip("128.0.0.0")), 0u);
  EXPECT_EQ(ip("7.7.7.7").longestCommonPrefix(ip("7.7.7.7")), 32u);
}

// Differential against libc. Deliberate differences of our parser, left out of the
// comparisons below and checked on their own:
// - leading zeros are decimal ('010.0.0.1' is 10.0.0.1): inet_pton refuses them and
//   inet_aton reads them as octal;
// - inet_aton also takes hexadecimal ('0x0a.0.0.1') and short forms ('10.1', '167772161');
//   we take only four decimal octets;
// - sequenceToValue stops behind the fourth octet and leaves the rest to its caller.
TEST(IpAddr, AgreesWithLibc) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure comes
  // back on the next run.
  std::mt19937 rng(20240601);
  char buf[INET_ADDRSTRLEN];
  for (int i = 0; i < 20000; ++i) {
    U32 v = rng();
    // The mask keeps octets one and three and clears two and four, in every fourth address.
    if (i % 4 == 1) v &= 0xFF00FF00u;  // zero octets
    IpAddr a(v);
    in_addr in{a.valueNbo()};
    ASSERT_NE(inet_ntop(AF_INET, &in, buf, sizeof buf), nullptr);
    ASSERT_EQ(a.stringValue(), buf);
    in_addr back{};
    // The text comes from inet_ntop, which writes no leading zeros, so both libc readers must
    // agree with ours on it.
    ASSERT_EQ(inet_pton(AF_INET, buf, &back), 1);
    ASSERT_EQ(ip(buf).valueNbo(), back.s_addr);
    ASSERT_EQ(inet_aton(buf, &back), 1);
    ASSERT_EQ(ip(buf).valueNbo(), back.s_addr);
  }
  // Random texts over the parser's alphabet: whatever inet_pton accepts, we accept with the
  // same value, and what we accept without a leading zero, inet_pton accepts too.
  std::string const alphabet = "0123456789.....x ";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // Lengths run from 1 to 16, one more than the longest plain dotted address, 255.255.255.255.
    size_t len = 1 + rng() % 16;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    in_addr ref{};
    bool libc = inet_pton(AF_INET, text.c_str(), &ref) == 1;
    bool ours = ValueTests::parseError<IpAddr>(text) == "accepted";
    bool leadingZero = false;
    for (size_t k = 0; k + 1 < text.size(); ++k) {
      if (text[k] == '0' && (k == 0 || text[k - 1] == '.') && text[k + 1] >= '0' && text[k + 1] <= '9') {
        leadingZero = true;
      }
    }
    SCOPED_TRACE(text);
    if (libc) {
      ASSERT_TRUE(ours);
      ASSERT_EQ(ip(text.c_str()).valueNbo(), ref.s_addr);
      ++accepted;
    } else if (ours) {
      // Our parser may accept more than inet_pton, but a leading zero is the only excuse.
      ASSERT_TRUE(leadingZero);
    }
  }
  // Most random texts are refused by both parsers. Without this floor the loop could pass without
  // comparing any values.
  EXPECT_GT(accepted, 100);
}

TEST(IpAddr, KnownDifferencesFromLibc) {
  in_addr ref{};
  EXPECT_EQ(inet_pton(AF_INET, "010.0.0.1", &ref), 0);
  ASSERT_EQ(inet_aton("010.0.0.1", &ref), 1);
  // inet_aton reads 010 as octal, which is 8, while our parser reads the same digits as ten and
  // gives 0x0A in the top octet.
  EXPECT_EQ(ntohl(ref.s_addr), 0x08000001u);
  EXPECT_EQ(ip("010.0.0.1").value(), 0x0A000001u);
  EXPECT_EQ(inet_aton("10.1", &ref), 1);
  EXPECT_EQ(ValueTests::parseError<IpAddr>("10.1"), "Invalid IpAddr");
  EXPECT_EQ(inet_aton("0x0a.0.0.1", &ref), 1);
  EXPECT_EQ(ValueTests::parseError<IpAddr>("0x0a.0.0.1"), "Invalid IpAddr");
}

}  // namespace
