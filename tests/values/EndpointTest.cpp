// Endpoints, connection tuples and the protocol selector.
#include <Orvan/ConnTuple.h>
#include <Orvan/Endpoint.h>
#include <Orvan/Protocol.h>

#include <Kel/Exception.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ValueTestUtil.h"

namespace {

using Orvan::ConnTuple;
using Orvan::HostAndPort;
using Orvan::Ip6Addr;
using Orvan::Ip6AndPort;
using Orvan::IpAddr;
using Orvan::IpAndPort;
using Orvan::Protocol;

// Goes through operator<<, so the tests compare the text a caller would see on a stream. The order
// test also uses it to label a failing pair.
template <class T>
std::string printed(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

IpAddr const ip10_1(0x0A000001);

TEST(EndpointTest, IpAndPortOrdersByAddressValueThenPort) {
  struct Case {
    IpAndPort a, b;
    bool less;
  } const cases[] = {
      {{ip10_1, 80}, {ip10_1, 8080}, true},
      {{ip10_1, 8080}, {ip10_1, 80}, false},
      {{IpAddr(0x09FFFFFF), 65535}, {IpAddr(0x0A000000), 0}, true},
      // Host order, not the stored word: 1.0.0.0 is above 0.0.0.255.
      {{IpAddr(0x000000FF), 9}, {IpAddr(0x01000000), 0}, true},
      {{ip10_1, 80}, {ip10_1, 80}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(printed(c.a) + " vs " + printed(c.b));
    ValueTest::expectOrder(c.a, c.b, c.less);
  }
  EXPECT_NE(IpAndPort(ip10_1, 80), IpAndPort(ip10_1, 8080));
  EXPECT_EQ(IpAndPort(ip10_1, 80), IpAndPort(ip10_1, 80));
  EXPECT_EQ(IpAndPort(), IpAndPort(IpAddr(), 0));
}

TEST(EndpointTest, Ip6AndPortOrdersByAddressThenPort) {
  // The last words, 1 and 0x100, differ in different bytes. Compared as network-order words on a
  // little-endian machine they would read 0x01000000 and 0x00010000, and the order would be
  // reversed.
  Ip6Addr const low(0x20010db8, 0, 0, 1), high(0x20010db8, 0, 0, 0x100);
  ValueTest::expectOrder(Ip6AndPort(low, 65535), Ip6AndPort(high, 0), true);
  ValueTest::expectOrder(Ip6AndPort(high, 1), Ip6AndPort(high, 2), true);
  // The higher address loses the comparison even though its port, 2, is below 3.
  ValueTest::expectOrder(Ip6AndPort(high, 2), Ip6AndPort(low, 3), false);
  ValueTest::expectOrder(Ip6AndPort(high, 2), Ip6AndPort(high, 2), false);
  EXPECT_NE(Ip6AndPort(high, 2), Ip6AndPort(high, 3));
}

TEST(EndpointTest, ConnTupleOrdersBySourceThenDestinationThenProtocol) {
  IpAndPort const src(ip10_1, 1024), dst(IpAddr(0x0A000002), 80);
  ConnTuple const tcp(src, dst, 6), udp(src, dst, 17);
  // Both ends are equal here, so only the protocol numbers, 6 and 17, are left to decide.
  ValueTest::expectOrder(tcp, udp, true);
  ValueTest::expectOrder(udp, tcp, false);
  EXPECT_NE(tcp, udp);
  // A smaller source port wins whatever the destinations.
  ConnTuple const lowPort({ip10_1, 1}, {IpAddr(0xFFFFFFFF), 65535}, 255);
  ValueTest::expectOrder(lowPort, tcp, true);
  // Destination port 79 against 80 settles the order before protocol 255 against 6 is looked at.
  ValueTest::expectOrder(ConnTuple(src, {IpAddr(0x0A000002), 79}, 255), tcp, true);
  EXPECT_EQ(ConnTuple(), ConnTuple(IpAndPort(), IpAndPort(), 0));
}

TEST(EndpointTest, HostNamesCompareByTheirBytes) {
  EXPECT_EQ(HostAndPort("server", 22), HostAndPort("server", 22));
  // Case is not folded, so a caller that wants names to match as DNS does must normalise them
  // first.
  EXPECT_NE(HostAndPort("server", 22), HostAndPort("Server", 22));
  EXPECT_NE(HostAndPort("server", 22), HostAndPort("server", 23));
  EXPECT_EQ(HostAndPort().hostname(), "");
  EXPECT_EQ(HostAndPort().port(), 0);
}

TEST(EndpointTest, HashesFollowTheirMixingRules) {
  // The integer hash of 0 and of 0x04030201 are known values of that hash.
  EXPECT_EQ(IpAndPort().hash(), 0xCAA3CAA3u);
  // The port is folded into the address before mixing: 0x04030200 with port 1 becomes 0x04030201.
  // This value and the next therefore share a hash although they are not equal.
  EXPECT_EQ(IpAndPort(IpAddr(0x04030200), 1).hash(), 0x90AF30C6u);
  EXPECT_EQ(IpAndPort(IpAddr(0x04030201), 0).hash(), 0x90AF30C6u);
  Ip6Addr const a(0x20010db8, 0, 0, 0x51);
  EXPECT_EQ(Ip6AndPort(a, 0x50).hash(), Ip6AndPort(Ip6Addr(0x20010db8, 0, 0, 0x51), 0x50).hash());
  EXPECT_EQ(Ip6AndPort(a, 0).hash(), Orvan::hash32shift(a.hash()));
  // The port is XORed into the address hash and the result is mixed once more. Port 0 leaves the
  // XOR without effect, which is the check before this one.
  EXPECT_EQ(Ip6AndPort(a, 0x1234).hash(), Orvan::hash32shift(a.hash() ^ 0x1234));

  for (Kel::String8 const host : {"", "a", "server.example"}) {
    SCOPED_TRACE(host);
    // The port enters low byte first, so 0x1F90 gives 0x90 and then 0x1F. The host name's own hash
    // is handed on as the third argument, also for the empty name.
    EXPECT_EQ(HostAndPort(host, 0x1F90).hash(), ValueTest::oneAtATimeBytes({0x90, 0x1F}, 2, host.hash()));
  }

  IpAndPort const src(ip10_1, 1024), dst(IpAddr(0xC0A80001), 443);
  // The expected input is nine bytes: four of the source hash and four of the destination hash,
  // low byte first, then one for the protocol.
  std::vector<U8> bytes;
  for (U32 w : {src.hash(), dst.hash()})
    for (int i = 0; i < 4; ++i) bytes.push_back(U8(w >> (8 * i)));
  bytes.push_back(6);
  EXPECT_EQ(ConnTuple(src, dst, 6).hash(), ValueTest::oneAtATimeBytes(bytes));
  // The hash depends on direction, so the two directions of one connection must not be expected to
  // share it.
  EXPECT_NE(ConnTuple(src, dst, 6).hash(), ConnTuple(dst, src, 6).hash());
}

// Addresses appear without quotes and a quote inside a host name gets a backslash. A tuple nests
// the full records of its two endpoints.
TEST(EndpointTest, RecordTexts) {
  struct Case {
    std::string text, expected;
  } const cases[] = {
      {printed(HostAndPort("srv's", 22)), "Value('Orvan::HostAndPort', ** {'hostname': 'srv\\'s', 'port': 22})"},
      {printed(IpAndPort(ip10_1, 80)), "Value('Orvan::IpAndPort', ** {'ip': 10.0.0.1, 'port': 80})"},
      {printed(Ip6AndPort(Ip6Addr(0x20010db8, 0, 0, 1), 443)),
       "Value('Orvan::Ip6AndPort', ** {'ip': 2001:db8::1, 'port': 443})"},
      {printed(Ip6AndPort()), "Value('Orvan::Ip6AndPort', ** {'ip': ::, 'port': 0})"},
      {printed(ConnTuple({ip10_1, 1024}, {IpAddr(0x0A000002), 80}, 6)),
       "Value('Orvan::ConnTuple', ** {'srcAddr': Value('Orvan::IpAndPort', ** {'ip': 10.0.0.1, 'port': 1024}), "
       "'dstAddr': Value('Orvan::IpAndPort', ** {'ip': 10.0.0.2, 'port': 80}), 'proto': 6})"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.text, c.expected);
  EXPECT_EQ(Orvan::valueToStrep(IpAndPort(ip10_1, 80)), printed(IpAndPort(ip10_1, 80)));
}

TEST(ProtocolTest, QuotedNamesInAnyCaseAndWhatTheReaderLeaves) {
  struct Case {
    // A std::string, not a char pointer, because one case has a zero byte inside its quotes and
    // needs an explicit length.
    std::string text;
    U32 value;  // 0: refused with "Protocol"
    // Characters consumed, quotes included: 5 for 'tcp' and 6 for 'icmp'. A refused text consumes
    // none.
    long taken;
  } const cases[] = {
      {"'TCP'", 6, 5},      {"'Tcp'", 6, 5},      {"'tcp'", 6, 5},        {"'udp'x", 17, 5},
      {"'gre'", 47, 5},     {"'icmp'", 1, 6},     {"'IcMp' rest", 1, 6},  {"'UDP''tcp'", 17, 5},
      {"tcp", 0, 0},        {"'sctp'", 0, 0},     {"", 0, 0},             {"'tcp", 0, 0},
      {"'icmp", 0, 0},      {" 'tcp'", 0, 0},     {"\"tcp\"", 0, 0},      {"'tc'", 0, 0},
      {"'gre ", 0, 0},      {"'icmpv6'", 0, 0},   {"'icmp'v6", 1, 6},   {std::string("'t\0p'", 5), 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Kel::String8 const text(c.text);
    // 99 is not a result of the cases, so finding it afterwards shows that a refused read left the
    // old value alone.
    Protocol p(99);
    auto pos = text.cbegin();
    std::string error = "accepted";
    try {
      p.setFromSequence(pos, text.cend());
    } catch (Kel::RangeException const& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.value ? "accepted" : "Protocol");
    EXPECT_EQ(p.value(), c.value ? c.value : 99u);
    EXPECT_EQ(pos - text.cbegin(), c.taken);
  }
}

TEST(ProtocolTest, StreamReadsOneWord) {
  // The stream reader takes a whole blank-delimited word. The tail "trailing" is used up with
  // 'udp', which is why the second read starts at 'tcp'.
  std::istringstream two("  'udp'trailing 'tcp'");
  EXPECT_EQ(Protocol(two).value(), 17u);
  EXPECT_EQ(Protocol(two).value(), 6u);
  for (char const* bad : {"", "   ", "tcp 'tcp'", "x'tcp'"}) {
    SCOPED_TRACE(bad);
    std::istringstream is(bad);
    // The braces matter: as a statement, Protocol(is) would declare a new variable named is and
    // read nothing.
    EXPECT_THROW(Protocol{is}, Kel::RangeException);
  }
}

// Numbers without a word print as UnknownProtocol, so the number is lost. The words come out
// without the quotes that setFromSequence demands, so printed text cannot be fed back as it
// stands.
TEST(ProtocolTest, PrintsTheUpperCaseWord) {
  struct Case {
    U32 value;
    char const* text;
  } const cases[] = {{1, "ICMP"}, {6, "TCP"}, {17, "UDP"}, {47, "GRE"}, {0, "UnknownProtocol"},
                     {50, "UnknownProtocol"}, {Protocol::any, "UnknownProtocol"}, {0xFFFFFFFF, "UnknownProtocol"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(printed(Protocol(c.value)), c.text);
    EXPECT_EQ(Orvan::valueToStrep(Protocol(c.value)), c.text);
  }
}

}  // namespace
