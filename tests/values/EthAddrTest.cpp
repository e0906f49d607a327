/*
 * Checks the six-byte and eight-byte hardware address values: their byte layout, text forms,
 * indexed access, ordering, hash and the mappings to other address kinds. Most tests build their
 * values from text through mac() and compare them with values built from words or with the
 * canonical text. Error cases go through parseError and thrownText, which give the exception text
 * to compare. The C library's ether_aton and ether_ntoa serve as an independent reference for the
 * colon form. The tests share no mutable state and can run in any order.
 */
#include <Orvan/EthAddr.h>
#include <Orvan/IpMcastAddr.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include "TextCases.h"

#include <netinet/ether.h>

#include <functional>
#include <random>
#include <sstream>

namespace {

using Orvan::EthAddr;
using Orvan::Eui64;
using Orvan::Eui64U8Key;
using ValueTests::parseError;
using ValueTests::thrownText;

// Goes through the text parser, so tests using it depend on the parsing checked in TextForms. The
// constructor taking three words avoids the parser.
EthAddr mac(char const* t) { return EthAddr(Kel::String8(t)); }

TEST(EthAddr, LayoutIsTheWireBytes) {
  EthAddr a(0x001a, 0x2b3c, 0x4d5e);
  U8 raw[6];
  // Copies from the start of the object, so the six address bytes must begin at offset zero. A
  // virtual function or a member placed before them would break this.
  std::memcpy(raw, &a, 6);
  U8 const want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(std::memcmp(raw, want, 6), 0);
  U8 copied[6];
  a.copyToBuffer(copied);
  EXPECT_EQ(std::memcmp(copied, want, 6), 0);
  // Words are returned in host order although the bytes are kept in wire order: bytes 00 1a read
  // as 0x001a.
  EXPECT_EQ(a.word0(), 0x001a);
  EXPECT_EQ(a.word(2), 0x4d5e);
  EXPECT_EQ(a.byte(0), 0x00);
  EXPECT_EQ(a.byte(5), 0x5e);
  EXPECT_EQ(EthAddr(), EthAddr::ethAddrZero);
}

// Colons and hyphens separate six byte groups, dots separate three word groups. Leading zeros may
// be left out or added, so 05e is 0x5e. Output is always lower case with full zero padding.
TEST(EthAddr, TextForms) {
  for (char const* text : {"00:1a:2B:3c:4D:5e", "00-1a-2b-3c-4d-5e", "001a.2b3c.4d5e", "0:1a:2b:3c:4d:5e",
                           "00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:05e", "00:1a:2b:3c:4d:5e"}) {
    SCOPED_TRACE(text);
    EthAddr a = mac(text);
    EXPECT_EQ(a, EthAddr(0x001a, 0x2b3c, 0x4d5e));
    EXPECT_EQ(a.stringValue(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(a.displayString(), "001a.2b3c.4d5e");
  }
  std::ostringstream os;
  os << mac("0:1:2:3:4:5");
  EXPECT_EQ(os.str(), "00:01:02:03:04:05");
  EXPECT_EQ(Orvan::valueToStrep(mac("ff:ff:ff:ff:ff:fe")), "ff:ff:ff:ff:ff:fe");
  // The limit is on a group's value, not on its number of digits.
  EXPECT_EQ(mac("000000ff:1:2:3:4:5").byte(0), 0xff);
  EXPECT_EQ(mac("1.2.3"), EthAddr(1, 2, 3));
}

// Separators may not be mixed, blanks are not trimmed and the group count must be exact. A long
// run of zeros does not hide an overflow: a group that ends in 100 is still 0x100, above 0xff.
TEST(EthAddr, RefusedTexts) {
  for (char const* text : {"100:1:2:3:4:5", "00:11-22:33:44:55", "00:11:22:33:44", "00:11:22:33:44:", "001a2b3c4d5e",
                           "", " 00:11:22:33:44:55", "00:11:22:33:44:55 ", "00:11:22:33:44:55:66", "0011.2233.4455.6677",
                           "10000.0.0", "00:11:22:33:44:g5", "00::11:22:33:44", ":00:11:22:33:44:55", "00;11;22;33;44;55",
                           "0000000000000000000100:1:2:3:4:5", "00:11:22:33:44:550", "00:11:22-33:44:55",
                           "00-11:22:33:44:55", "00:11:22:33:44:55-", "00:11:22:33:4g:55"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseError<EthAddr>(text), "Invalid EthAddr");
    // A failed assignment must leave the former address whole, even when the error comes after
    // several good groups.
    EthAddr kept(1, 2, 3);
    EXPECT_THROW(kept.stringValueIs(text), Kel::RangeException);
    EXPECT_EQ(kept, EthAddr(1, 2, 3));
  }
  // Embedded: the reader stops right after the last group.
  EXPECT_EQ(ValueTests::readEmbedded<EthAddr>("00:11:22:33:44:55:66"), std::pair(mac("00:11:22:33:44:55"), 17L));
}

// glibc's ether_aton reads the colon form with one or two digits per byte; on those texts
// the two must agree, and ether_ntoa's text (no leading zeros) must parse back.
TEST(EthAddr, AgreesWithEtherAton) {
  // The fixed seed gives the same 5000 addresses on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int i = 0; i < 5000; ++i) {
    ether_addr e;
    for (auto& b : e.ether_addr_octet) b = U8(rng());
    // ether_ntoa returns a static buffer that its next call overwrites, so the text is parsed at
    // once.
    EthAddr a = mac(ether_ntoa(&e));
    ASSERT_EQ(std::memcmp(&a, e.ether_addr_octet, 6), 0);
    ether_addr* back = ether_aton(a.stringValue().c_str());
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(std::memcmp(back->ether_addr_octet, &a, 6), 0);
  }
}

TEST(EthAddr, Predicates) {
  EXPECT_TRUE(EthAddr::ethAddrBroadcast.isBroadcast());
  // Broadcast has the group bit set too, yet it is reported apart from multicast. Code that wants
  // both must ask both predicates.
  EXPECT_FALSE(EthAddr::ethAddrBroadcast.isMulticast());
  EXPECT_FALSE(EthAddr::ethAddrBroadcast.isUnicast());
  EXPECT_TRUE(mac("01:00:5e:00:00:01").isMulticast());
  EXPECT_FALSE(mac("01:00:5e:00:00:01").isUnicast());
  EXPECT_TRUE(EthAddr::ethAddrZero.isUnicast());
  EXPECT_TRUE(mac("33:33:00:00:00:01").isIp6Multicast());
  EXPECT_FALSE(mac("33:34:00:00:00:01").isIp6Multicast());
  // The two constants hold one address, so a destination address alone cannot tell these protocols
  // apart.
  EXPECT_EQ(EthAddr::ethAddrLldp, EthAddr::ethAddrPtpPeerDelay);
  EXPECT_EQ(EthAddr::ethAddrPvst.stringValue(), "01:00:0c:cc:cc:cd");
  EXPECT_EQ(EthAddr::ethAddrIsisAllIS.stringValue(), "09:00:2b:00:00:05");
  EXPECT_EQ(EthAddr::ethAddrMicroBfd.stringValue(), "01:00:5e:90:00:01");
  EXPECT_EQ(EthAddr::ethAddrPtp.stringValue(), "01:1b:19:00:00:00");
}

TEST(EthAddr, IndexedAccess) {
  EthAddr a = mac("00:11:22:33:44:55");
  a.byteIs(5, 0xAB);
  EXPECT_EQ(a, mac("00:11:22:33:44:ab"));
  a.byteIs(0, 0xCD);
  EXPECT_EQ(a, mac("cd:11:22:33:44:ab"));
  // Word 1 covers bytes 2 and 3, high byte first, so 0xBEEF is written as be, ef.
  a.wordIs(1, 0xBEEF);
  EXPECT_EQ(a, mac("cd:11:be:ef:44:ab"));
  struct Case {
    char const* name;
    // The calls capture the address by reference, so the check after each one would see a partial
    // write. The indexes are the first past the end: 6 for bytes, 3 for words.
    std::function<void()> call;
    char const* text;
  } const cases[] = {
      {"byte", [&] { (void)a.byte(6); }, "EthAddr::byte: index out of range"},
      {"byteIs", [&] { a.byteIs(6, 1); }, "EthAddr::byteIs: index out of range"},
      {"word", [&] { (void)a.word(3); }, "EthAddr::word: index out of range"},
      {"wordIs", [&] { a.wordIs(3, 1); }, "EthAddr::wordIs: index out of range"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownText<Kel::RangeException>(c.call), c.text);
    EXPECT_EQ(a, mac("cd:11:be:ef:44:ab"));
  }
  // Index 0 is valid, so it is the deletion itself that is refused.
  EXPECT_EQ(thrownText<Kel::NondeletableAttrException>([&] { a.byteDel(0); }), "EthAddr::byte");
  EXPECT_EQ(thrownText<Kel::NondeletableAttrException>([&] { a.wordDel(0); }), "EthAddr::word");
}

TEST(EthAddr, OrderAndHash) {
  // Tells numeric order from stored words: 0x00ff is below 0x0100, but read little-endian the same
  // bytes would give 0xff00 and 0x0001.
  EXPECT_LT(mac("00:00:00:00:00:ff"), mac("00:00:00:00:01:00"));
  EXPECT_LT(mac("00:ff:ff:ff:ff:ff"), mac("01:00:00:00:00:00"));
  EXPECT_FALSE(mac("01:00:00:00:00:00") < mac("01:00:00:00:00:00"));
  EXPECT_TRUE(mac("01:00:00:00:00:00") <= mac("01:00:00:00:00:00"));
  EXPECT_TRUE(mac("01:00:00:00:00:01") > mac("01:00:00:00:00:00"));
  EthAddr a = mac("00:1a:2b:3c:4d:5e");
  // The first two words are XORed into the upper half: 0x001a ^ 0x2b3c is 0x2b26, so 0x2b264d5e is
  // mixed. Swapping those two words gives the same hash.
  EXPECT_EQ(a.hash(), Orvan::hash32shift(U32(0x001a ^ 0x2b3c) << 16 | 0x4d5e));
}

TEST(EthAddr, Eui64InsertsFfFf) {
  // This is not the IPv6 interface identifier form, which inserts ff:fe and inverts the
  // universal/local bit.
  EXPECT_EQ(mac("00:1a:2b:3c:4d:5e").eui64().stringValue(), "00:1a:2b:ff:ff:3c:4d:5e");
  EXPECT_EQ(mac("02:00:00:00:00:01").eui64().byte(0), 0x02);  // universal/local bit kept
}

TEST(EthAddr, IpMulticastMapping) {
  EXPECT_EQ(Orvan::ipMcastMacAddr(Orvan::IpAddr(Kel::String8("239.129.2.3"))), mac("01:00:5e:01:02:03"));
  EXPECT_EQ(Orvan::ipMcastMacAddr(Orvan::IpAddr(Kel::String8("224.0.0.251"))), mac("01:00:5e:00:00:fb"));
  // The mapping does not refuse an address that is not multicast, so the caller has to check that
  // first.
  EXPECT_EQ(Orvan::ipMcastMacAddr(Orvan::IpAddr(Kel::String8("10.255.255.255"))), mac("01:00:5e:7f:ff:ff"));
  EXPECT_TRUE(Orvan::isIpMcastMacAddr(mac("01:00:5e:7f:00:01")));
  // 0x80 in the fourth byte is the bit that the mapping clears, so it lies outside the multicast
  // block.
  EXPECT_FALSE(Orvan::isIpMcastMacAddr(mac("01:00:5e:80:00:01")));
  EXPECT_FALSE(Orvan::isIpMcastMacAddr(mac("01:00:5f:00:00:01")));
}

TEST(Eui64, TextAndWords) {
  Eui64 e(Kel::String8("00:11:22:33:44:55:66:77"));
  EXPECT_EQ(e, Eui64(Kel::String8("0011.2233.4455.6677")));
  EXPECT_EQ(e, Eui64(Kel::String8("00-11-22-33-44-55-66-77")));
  EXPECT_EQ(e.stringValue(), "00:11:22:33:44:55:66:77");
  std::ostringstream os;
  // The key prints as the number 7, not as the character with that code.
  os << e << ' ' << Eui64U8Key(7);
  EXPECT_EQ(os.str(), "00:11:22:33:44:55:66:77 7");
  EXPECT_EQ(e.word(1), 0x2233);
  e.wordIs(3, 0xabcd);
  EXPECT_EQ(e.byte(6), 0xab);
  EXPECT_EQ(e.byte(7), 0xcd);
  EXPECT_NE(e, Eui64());
  e.byteDelAll();
  EXPECT_EQ(e, Eui64());
  // Six-byte texts are refused rather than widened. Conversion from an EthAddr goes through
  // eui64().
  for (char const* text : {"00:11:22:33:44:55", "0011.2233.4455", "00:11:22:33:44:55:66:77:88", "00:11:22:33:44:55:66:777",
                           "0011.2233.4455.6677 ", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseError<Eui64>(text), "Invalid Eui64");
  }
  // Byte indexes are checked by the key type, so byte(8) reports the key's message. Word indexes
  // are checked by the accessor and name it.
  struct Case {
    std::function<void()> call;
    char const* text;
  } const cases[] = {
      {[&] { (void)e.word(4); }, "Eui64::word: index out of range"},
      {[&] { e.wordIs(4, 0); }, "Eui64::wordIs: index out of range"},
      {[&] { (void)Eui64U8Key(8); }, "Eui64U8Key::value < 0 or > 7 not allowed"},
      {[&] { (void)e.byte(8); }, "Eui64U8Key::value < 0 or > 7 not allowed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thrownText<Kel::RangeException>(c.call), c.text);
  }
  EXPECT_EQ(thrownText<Kel::NondeletableAttrException>([&] { e.wordDel(0); }), "Eui64::word");
}

}  // namespace
