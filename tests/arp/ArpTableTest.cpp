// The shared ARP table: the row image and key hash against a python reference, the key's
// ordering and equality, the texts, and the Status on the stand-in table platform.
#include "ArpTableTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Shm.h>
#include <KelTest/Time.h>
#include <Vibro/Vibro.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ArpTest;
using Orvan::AddressFamily;

// A key or row built from its raw image, as another process may have written it.
template <class T>
T fromImage(std::string const& hex) {
  // Two hex digits make one byte, so "0a1b" would fill a two-byte T with 0x0a and then 0x1b, in
  // memory order. The string therefore has to hold exactly twice sizeof(T) digits.
  unsigned char bytes[sizeof(T)];
  EXPECT_EQ(hex.size(), 2 * sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = U8(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  T out;
  // Copying over the finished object bypasses T's constructors and setters, so values they might
  // refuse or normalise, such as a flag byte of 255, reach the test unchanged. The cast to void*
  // tells the compiler that overwriting a class object bytewise is meant.
  std::memcpy(static_cast<void*>(&out), bytes, sizeof out);
  return out;
}

// An address as another process may store it: any family number over any sixteen bytes.
Orvan::IpGenAddr oddFamily(U32 family, Orvan::Ip6Addr bytes) {
  // The local struct mirrors the layout of IpGenAddr: the family number first, then the sixteen
  // address bytes. std::bit_cast compiles only while both types have the same size and are
  // trivially copyable, so a change of size stops the build here.
  struct {
    U32 family;
    Orvan::Ip6Addr bytes;
  } const image{family, bytes};
  return std::bit_cast<Orvan::IpGenAddr>(image);
}

template <class T>
std::string imageOf(T const& v) {
  // The inverse of fromImage: the bytes are taken in memory order and written as lower-case hex,
  // two digits each. The expected strings must use lower case too, because they are compared as
  // text.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, static_cast<void const*>(&v), sizeof bytes);
  std::string out;
  // Two digits and the terminating null that snprintf writes.
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The values are kept raw so that a case can say what the library's own types may not: family is a
// plain number and the flags are whole bytes. Each case is used twice, as an input line for the
// python script and as the expected field values in the test.
struct ImageCase {
  char const* name;
  U32 vrf;
  U64 intfId;
  U32 family;
  char const* addr;
  char const* mac;  // twelve hex digits
  U8 isStatic;
  U8 isHostRoute;
};

// Every field distinct from its neighbours' bytes, and the hostile shapes another process may
// store: a family the library does not know, flag bytes other than 0 and 1.
ImageCase const imageCases[] = {
    {"ipv4 static", 7, 0x0000000114000401ull, 1, "10.1.2.3", "001122334455", 1, 0},
    {"ipv6 host route", 0x01020304, 0x8000000012345678ull, 2, "2001:db8::a:b", "a1b2c3d4e5f6", 0, 1},
    {"default key", 0xFFFFFFFF, Orvan::IntfId::emptyIntfId, 0, "::", "000000000000", 0, 0},
    {"unknown family, flag bytes 2 and 255", 5, unnamedIntf, 7, "fe80::1:2:3:4", "ffeeddccbbaa", 2, 255},
};

// "<image hex> <hash>" per case from the python reference, which shares no code with the library.
std::vector<std::pair<std::string, U32>> referenceImages() {
  char path[] = "/tmp/arpTableXXXXXX";
  // mkstemp replaces the six X's in the array itself, so path must be writable and names the real
  // file only from here on.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string lines;
  for (ImageCase const& c : imageCases) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%u %llx %u %s %s %u %u\n", c.vrf, static_cast<unsigned long long>(c.intfId),
                  c.family, c.addr, c.mac, c.isStatic, c.isHostRoute);
    lines += buf;
  }
  EXPECT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
  close(fd);
  // The input goes through a file because popen opens a pipe in one direction only, and that one
  // is needed here to read the script's output.
  std::string const cmd = std::string("/usr/bin/python3 ") + ARP_TEST_DIR + "/arp_hashes.py table < " + path;
  std::vector<std::pair<std::string, U32>> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // A row image is 40 bytes, or 80 hex digits, which fits the 95 characters the scan allows plus
    // the terminator. Reading stops at the first line that does not give both an image and a hash,
    // so a script that prints nothing yields an empty vector.
    char image[96];
    unsigned long h;
    while (std::fscanf(p, "%95s %lu", image, &h) == 2) out.emplace_back(image, U32(h));
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(ArpTableImage, RowsAndHashesMatchThePythonReference) {
  // The results are matched to imageCases by position alone, so the script has to answer in input
  // order with one line per case.
  auto const want = referenceImages();
  if (want.empty()) GTEST_SKIP() << "/usr/bin/python3 cannot run here";
  // No output at all skips the test, but partial output is a failure. It has to be fatal, since
  // the code after the loop reads want[2] and want[3] directly.
  ASSERT_EQ(want.size(), std::size(imageCases));
  for (size_t i = 0; i < want.size(); ++i) {
    ImageCase const& c = imageCases[i];
    SCOPED_TRACE(c.name);
    auto const& [image, hash] = want[i];
    // The python image read as a row: every field where the library reads it.
    Row const r = fromImage<Row>(image);
    // The key is taken out of the row once and its parts are checked against the case, so a field
    // at the wrong offset shows up as a wrong value under the case's name.
    ArpKey const k = r.key();
    EXPECT_EQ(k.vrfId().value(), c.vrf);
    EXPECT_EQ(k.intfId().intfId(), c.intfId);
    EXPECT_EQ(U32(k.addr().af()), c.family);
    EXPECT_EQ(k.hash(), hash);
    EXPECT_EQ(r.isStatic(), c.isStatic != 0);
    EXPECT_EQ(r.isHostRoute(), c.isHostRoute != 0);
    EXPECT_EQ(imageOf(r.ethAddr()), c.mac);
    // Only families 0, 1 and 2 can be built through the library's interface; the case with family
    // 7 exists as a raw image only. Family 0 comes from the default constructor, because an
    // address text of "::" stands for IPv6.
    if (c.family <= 2) {
      // A row the library builds has the python image byte for byte.
      Orvan::IpGenAddr const a = c.family == 0 ? Orvan::IpGenAddr() : gen(c.addr);
      Row const built(ArpKey(VrfId(c.vrf), Orvan::IntfId(c.intfId), a), r.ethAddr(), c.isStatic, c.isHostRoute);
      // Equal bytes and equal rows are separate checks: the first pins the stored layout, the
      // second the comparison operator applied to a row that came from raw bytes.
      EXPECT_EQ(imageOf(built), image);
      EXPECT_EQ(built, r);
    }
  }
  // Flags compare by the truth they read: the bytes 2 and 255 equal the bytes 1 and 1.
  Row r = fromImage<Row>(want[3].first);
  // want[3] is the case with flag bytes 2 and 255, so this block depends on the order of
  // imageCases. Setting both flags to true on the copy rewrites those bytes, which the inequality
  // of the two images confirms before the rows are compared.
  Row canonical = r;
  canonical.isStaticIs(true);
  canonical.isHostRouteIs(true);
  EXPECT_NE(imageOf(r), imageOf(canonical));
  EXPECT_EQ(r, canonical);
  // A default row is the default key, whose 32 bytes are the first 64 digits of case 2, followed
  // by six zero bytes for the MAC and two for the flags.
  EXPECT_EQ(imageOf(Row()), want[2].first.substr(0, 64) + "000000000000" + "0000");
}

TEST(ArpTableKey, OrderingEqualityAndHashAsOneTable) {
  Orvan::IpGenAddr const unknownZero;
  struct Case {
    char const* name;
    ArpKey a, b;
    bool equal, less, sameHash;
  } const cases[] = {
      {"same key", key(1, "Ethernet1", "10.0.0.1"), key(1, "Ethernet1", "10.0.0.1"), true, false, true},
      {"unknown before ipv4 0.0.0.0", ArpKey(VrfId(1), intf("Ethernet1"), unknownZero), key(1, "Ethernet1", "0.0.0.0"),
       false, true, true},
      {"VRF first, whatever follows", key(1, "Vlan4000", "255.255.255.255"), key(2, "Ethernet1", "0.0.0.1"), false,
       true, false},
      {"10.0.0.2 before 10.0.0.10", key(3, "Ethernet1", "10.0.0.2"), key(3, "Ethernet1", "10.0.0.10"), false, true,
       false},
      {"ipv4 and the ipv6 of its bytes", key(3, "Ethernet1", "10.1.2.3"), key(3, "Ethernet1", "a01:203::"), false,
       true, true},
      {"interface as unsigned 64 bits", ArpKey(VrfId(3), Orvan::IntfId(0x7FFFFFFFFFFFFFFFull), gen("10.0.0.1")),
       ArpKey(VrfId(3), Orvan::IntfId(0x8000000000000000ull), gen("10.0.0.1")), false, true, false},
      {"VRF as unsigned", key(0x7FFFFFFF, "Ethernet1", "10.0.0.1"), key(0x80000000, "Ethernet1", "10.0.0.1"), false,
       true, false},
      {"ipv6 groups big-endian", key(3, "Ethernet1", "2001:db8::ff"), key(3, "Ethernet1", "2001:db8::100"), false,
       true, false},
  };
  // In each case a is either equal to b or ordered before it. That is why two columns are enough
  // to predict all the comparison operators in both directions, and why b < a and a > b are
  // expected to be false throughout. New cases must keep the smaller key first.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_FALSE(c.b < c.a);
    EXPECT_TRUE(c.a <= c.b);
    EXPECT_EQ(c.b <= c.a, c.equal);
    EXPECT_EQ(c.b > c.a, c.less);
    EXPECT_FALSE(c.a > c.b);
    EXPECT_TRUE(c.b >= c.a);
    EXPECT_EQ(c.a >= c.b, c.equal);
    EXPECT_EQ(c.a.hash() == c.b.hash(), c.sameHash);
  }
  // A row's equality looks at every field.
  Row const r = row(1, "Ethernet1", "10.0.0.1", "00:11:22:33:44:55", true, false);
  // The copy is reset to r before each change, so a single field differs at a time and each
  // inequality proves that this field takes part in the comparison.
  Row other = r;
  EXPECT_EQ(other, r);
  other.ethAddrIs(mac("00:11:22:33:44:56"));
  EXPECT_NE(other, r);
  other = r;
  other.isStaticIs(false);
  EXPECT_NE(other, r);
  other = r;
  other.isHostRouteIs(true);
  EXPECT_NE(other, r);
  other = r;
  other.keyIs(key(1, "Ethernet1", "10.0.0.2"));
  EXPECT_NE(other, r);
}

TEST(ArpTableText, TextFormsAndDrumoString) {
  // An address of a family the library does not know prints its sixteen bytes.
  ArpKey odd = key(5, "Ethernet1", "2001:db8::1");
  // Only the family number changes; the sixteen bytes stay those of 2001:db8::1, so the key is
  // expected to print exactly like the IPv6 one.
  odd.addrIs(oddFamily(7, ip6("2001:db8::1")));
  // Confirms that addrIs kept the number 7. If the setter normalised it, the last case below would
  // silently test an ordinary address.
  ASSERT_EQ(U32(odd.addr().af()), 7u);
  struct Case {
    char const* name;
    Row r;
    char const* keyText;
    // Null when the row's text is not compared. The odd-family case uses this, as its text carries
    // no family number and could not read back as the same key.
    char const* rowText;
    char const* drumo;
  } const cases[] = {
      {"the example of the format", row(0, "Ethernet1", "10.0.0.1", "00:11:22:33:44:55", false, true),
       "Value('Arp::Table::ArpKey', ** {'vrfId': 0, 'intfId': 'Ethernet1', 'addr': 10.0.0.1})",
       "Value('Arp::Table::ArpEntry', ** {'key': Value('Arp::Table::ArpKey', ** {'vrfId': 0, 'intfId': 'Ethernet1', "
       "'addr': 10.0.0.1}), 'ethAddr': 00:11:22:33:44:55, 'isStatic': False, 'isHostRoute': True})",
       "[0,Et1,10.0.0.1]0011.2233.4455,static N,host Y"},
      {"ipv6, static", row(7, "Port-Channel5.100", "2001:db8::1", "02:00:00:00:00:0a", true, false),
       "Value('Arp::Table::ArpKey', ** {'vrfId': 7, 'intfId': 'Port-Channel5.100', 'addr': 2001:db8::1})",
       "Value('Arp::Table::ArpEntry', ** {'key': Value('Arp::Table::ArpKey', ** {'vrfId': 7, 'intfId': "
       "'Port-Channel5.100', 'addr': 2001:db8::1}), 'ethAddr': 02:00:00:00:00:0a, 'isStatic': True, 'isHostRoute': "
       "False})",
       "[7,Po5.100,2001:db8::1]0200.0000.000a,static Y,host N"},
      {"the default row", Row(),
       "Value('Arp::Table::ArpKey', ** {'vrfId': 4294967295, 'intfId': '', 'addr': ::})",
       "Value('Arp::Table::ArpEntry', ** {'key': Value('Arp::Table::ArpKey', ** {'vrfId': 4294967295, 'intfId': '', "
       "'addr': ::}), 'ethAddr': 00:00:00:00:00:00, 'isStatic': False, 'isHostRoute': False})",
       "[4294967295,,::]0000.0000.0000,static N,host N"},
      {"an interface this registry cannot name",
       Row(ArpKey(VrfId(9), Orvan::IntfId(unnamedIntf), gen("10.9.9.9")), mac("00:00:00:00:00:01"), false, false),
       "Value('Arp::Table::ArpKey', ** {'vrfId': 9, 'intfId': '0x0000000050000007', 'addr': 10.9.9.9})",
       "Value('Arp::Table::ArpEntry', ** {'key': Value('Arp::Table::ArpKey', ** {'vrfId': 9, 'intfId': "
       "'0x0000000050000007', 'addr': 10.9.9.9}), 'ethAddr': 00:00:00:00:00:01, 'isStatic': False, 'isHostRoute': "
       "False})",
       "[9,0x0000000050000007,10.9.9.9]0000.0000.0001,static N,host N"},
      {"a family the library does not know", Row(odd, mac("00:00:00:00:00:02"), false, false),
       "Value('Arp::Table::ArpKey', ** {'vrfId': 5, 'intfId': 'Ethernet1', 'addr': 2001:db8::1})", nullptr,
       "[5,Et1,2001:db8::1]0000.0000.0002,static N,host N"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream keyOut, rowOut;
    keyOut << c.r.key();
    rowOut << c.r;
    EXPECT_EQ(keyOut.str(), c.keyText);
    if (c.rowText) {
      EXPECT_EQ(rowOut.str(), c.rowText);
    }
    // The short form abbreviates the interface name, writes the MAC in three dotted groups and
    // shows the flags as Y or N, so 'Ethernet1' becomes Et1 and 00:11:22:33:44:55 becomes
    // 0011.2233.4455.
    EXPECT_EQ(c.r.drumoString(), c.drumo);
    // The texts read back; the default's ipunknown address reads back as the IPv6 ::.
    if (!c.rowText || c.r == Row()) continue;
    Kel::String8 const text = rowOut.str();
    // The reading constructor advances this iterator, so it must be a named variable. Finding it
    // at the end afterwards proves that the whole text was consumed.
    auto pos = text.cbegin();
    Row const back(pos, text.cend());
    EXPECT_EQ(back, c.r);
    EXPECT_TRUE(pos == text.cend());
    Kel::String8 const kt = keyOut.str();
    auto kpos = kt.cbegin();
    EXPECT_EQ(ArpKey(kpos, kt.cend()), c.r.key());
  }
  // Any field order, defaults for missing fields; the reader's own errors.
  Kel::String8 const partial = "Value('Arp::Table::ArpEntry', ** {'isStatic': True})";
  auto pos = partial.cbegin();
  // Everything the text leaves out, the whole key included, is expected to keep its default value.
  Row expected;
  expected.isStaticIs(true);
  EXPECT_EQ(Row(pos, partial.cend()), expected);
  // The reader is expected to refuse an unknown attribute name, a number that does not fit and an
  // interface name it cannot parse. 4294967296 is one more than the largest 32-bit value,
  // 4294967295.
  struct Bad {
    char const* text;
    char const* error;
  } const bad[] = {
      {"Value('Arp::Table::ArpKey', ** {'vrf': 1})", "ArpKey has no such attribute: vrf"},
      {"Value('Arp::Table::ArpKey', ** {'vrfId': 4294967296})", "Number out of range (attribute vrfId)"},
      {"Value('Arp::Table::ArpKey', ** {'intfId': 'Nonsense1'})", "Invalid IntfId"},
  };
  for (Bad const& b : bad) {
    SCOPED_TRACE(b.text);
    Kel::String8 const t = b.text;
    auto at = t.cbegin();
    // A text that reads without an error is a failure too, and an exception of a type other than
    // RangeException leaves the handler and fails the test. The message is searched for the
    // expected part, so text around it does not matter.
    try {
      ArpKey k(at, t.cend());
      ADD_FAILURE() << "read " << k;
    } catch (Kel::RangeException const& e) {
      EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
    }
  }
}

// --- Status --------------------------------------------------------------------------------

struct Recorder : ArpStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // The interface is left out of the label, so two keys that differ only in it would look the same
  // in the log.
  static std::string label(ArpKey const& k) { return std::to_string(k.vrfId().value()) + "," + k.addr().stringValue(); }
  void onArpEntry(ArpKey const& k) override {
    // The call is logged before the throw, so a failing recorder still shows that it was reached.
    log.push_back("arp " + label(k));
    if (throws) throw std::runtime_error("recorder failed");
  }
  void onNeighborEntry(ArpKey const& k) override {
    log.push_back("neighbor " + label(k));
    if (throws) throw std::runtime_error("recorder failed");
  }
  void onArpEntrykelImmediate() override { log.push_back("arp table"); }
  void onNeighborEntrykelImmediate() override { log.push_back("neighbor table"); }
  // Receives the id of the attribute whose handler threw, which lets a test see the failures
  // without the writer's call being interrupted.
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
  std::vector<std::string> log;
  std::vector<Kel::AttributeId> failures;
  bool throws = false;
};

using ArpStatusTest = ArpTableFixture;

U64 counter(char const* name) { return Vibro::writer()->counter(name); }

// The order is writes, deletions, notifications, so {3, 4, 5} in the tests below means three Is
// calls, four Del calls and five notifications.
std::vector<U64> counters(char const* table) {
  std::string t = table;
  return {counter((t + "Is").c_str()), counter((t + "Del").c_str()), counter((t + "Notify").c_str())};
}

TEST_F(ArpStatusTest, TypeAttributesAndBinding) {
  auto w = arpWriter(16);
  Kel::TypeInfo const& t = w->fwkType();
  EXPECT_STREQ(t.name(), "Arp::Table::Status");
  EXPECT_EQ(t.base(), &Kel::Entity::typeInfo());
  struct Attr {
    char const* name;
    Kel::AttributeId id;
  } const attrs[] = {{"arpEntry", 258}, {"neighborEntry", 259}, {"arpEntryControl", 260}, {"neighborEntryControl", 261}};
  for (Attr const& a : attrs) {
    // Fatal, because the next line dereferences the same pointer.
    ASSERT_NE(t.attr(a.name), nullptr) << a.name;
    EXPECT_EQ(t.attr(a.name)->id, a.id) << a.name;
  }
  EXPECT_EQ(w->arpEntryControl().tableName(), "arpEntry");
  // The path is made of the parent entity, the status and the table: "proc", "arp" and "arpEntry".
  // The reader has a different parent entity of the same name, which is how it reaches the same
  // table.
  EXPECT_EQ(w->arpEntryControl().path(), "proc/arp/arpEntry");
  EXPECT_EQ(w->neighborEntryControl().path(), "proc/arp/neighborEntry");
  EXPECT_EQ(w->arpEntryControl().mode(), KelDrumo::Mode::write);
  EXPECT_EQ(w->neighborEntryControl().capacity(), 16u);
  auto r = arpReader();
  EXPECT_EQ(r->arpEntryControl().mode(), KelDrumo::Mode::read);
  // Bound, not attached, until it has a parent.
  auto loose = Arp::Table::statusFactory("loose");
  EXPECT_FALSE(loose->arpEntryControl().attached());
  EXPECT_EQ(loose->arpEntry(key(0, "Ethernet1", "10.0.0.1")), Row());
}

TEST_F(ArpStatusTest, OperationsCountVersionAndNotify) {
  auto w = arpWriter();
  Kel::Ptr<Recorder> rec = new Recorder(w.ptr());
  Row const r1 = row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01");
  Row const r2 = row(1, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02");

  // The version is compared relative to this starting value, the counters as absolute totals.
  U64 v = w->version();
  w->arpEntryIs(r1);
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{1, 0, 1}));
  EXPECT_EQ(w->version(), v + 1);
  EXPECT_EQ(w->arpEntry(r1.key()), r1);
  // The identical row is counted and told again.
  w->arpEntryIs(r1);
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{2, 0, 2}));
  EXPECT_EQ(w->version(), v + 2);
  EXPECT_EQ(rec->log, (std::vector<std::string>{"arp 1,10.0.0.1", "arp 1,10.0.0.1"}));

  // newArpEntry stores and does nothing else.
  EXPECT_EQ(w->newArpEntry(r2), r2);
  EXPECT_EQ(w->arpEntry(r2.key()), r2);
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{2, 0, 2}));
  EXPECT_EQ(w->version(), v + 2);
  EXPECT_EQ(w->arpEntries(), 2u);

  // An absent key: counted, nothing else, the default row returned.
  Row const gone = w->arpEntryDel(key(1, "Ethernet1", "10.0.0.99"));
  EXPECT_EQ(gone, Row());
  EXPECT_EQ(gone.key().vrfId(), VrfId::null());
  EXPECT_EQ(gone.key().intfId(), Orvan::IntfId());
  EXPECT_EQ(gone.key().addr().af(), AddressFamily::ipunknown);
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{2, 1, 2}));
  EXPECT_EQ(w->version(), v + 2);
  EXPECT_EQ(w->arpEntryDel(r2.key()), r2);
  // Both deletions are counted, but only the one that removed a row raised the version and
  // notified.
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{2, 2, 3}));
  EXPECT_EQ(w->version(), v + 3);

  // By iterator; one standing on no row counts and returns the default.
  ArpStatus::Iterator it = w->arpEntryIter();
  ASSERT_TRUE(it.valid());
  // Only r1 is left, so the iterator must stand on it. Deleting through the iterator leaves it
  // usable: the next increment moves it past the end.
  EXPECT_EQ(w->arpEntryDel(it), r1);
  w->arpEntryIterInc(it);
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(w->arpEntryDel(it), Row());
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{2, 4, 4}));

  // The in-place write: counted, committed, told.
  Row* slot = w->arpEntryTable().directWrite(r2.key());
  *slot = r2;
  w->arpEntryCommit(slot);
  EXPECT_EQ(w->arpEntry(r2.key()), r2);
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{3, 4, 5}));
  // Two more than after the deletion of r2: one for the deletion through the iterator and one for
  // the commit.
  EXPECT_EQ(w->version(), v + 5);

  // DelAll of three IPv6 rows: three removals, each counted and told; of none, nothing.
  rec->log.clear();
  for (char const* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3"}) w->neighborEntryIs(row(2, "Vlan10", a, "02:00:00:00:00:01"));
  w->neighborEntryDelAll();
  EXPECT_EQ(w->neighborEntries(), 0u);
  EXPECT_EQ(counters("neighborEntry"), (std::vector<U64>{3, 3, 6}));
  EXPECT_EQ(rec->log.size(), 6u);
  // Only the first eleven characters are checked, so the test does not depend on the order in
  // which the rows are removed.
  EXPECT_EQ(rec->log.back().substr(0, 11), "neighbor 2,");
  w->neighborEntryDelAll();
  EXPECT_EQ(counters("neighborEntry"), (std::vector<U64>{3, 3, 6}));
  EXPECT_EQ(w->arpEntries(), 1u);  // the other table is left alone

  w->arpEntryNotifyCollection();
  w->neighborEntryNotifyCollection();
  EXPECT_EQ(std::vector<std::string>(rec->log.end() - 2, rec->log.end()),
            (std::vector<std::string>{"arp table", "neighbor table"}));
  EXPECT_EQ(counter("arpEntryNotify"), 5u);  // no counter for the whole table
}

TEST_F(ArpStatusTest, AFullTableRefusesTheRowAndTellsNobody) {
  auto w = arpWriter(2);
  Kel::Ptr<Recorder> rec = new Recorder(w.ptr());
  w->arpEntryIs(row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
  w->arpEntryIs(row(1, "Ethernet1", "10.0.0.2", "00:00:00:00:00:01"));
  U64 const v = w->version();
  Row const third = row(1, "Ethernet1", "10.0.0.3", "00:00:00:00:00:01");
  EXPECT_THROW(w->arpEntryIs(third), Kel::MemoryLimitExceededException);
  // The refused write counts as the third Is call but causes no notification, so the two totals
  // differ by one.
  EXPECT_EQ(counters("arpEntry"), (std::vector<U64>{3, 0, 2}));
  EXPECT_EQ(w->version(), v);
  EXPECT_EQ(rec->log.size(), 2u);
  EXPECT_EQ(w->arpEntry(third.key()), Row());
  // Replacing a stored row still works.
  w->arpEntryIs(row(1, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02"));
  EXPECT_EQ(w->arpEntries(), 2u);
}

TEST_F(ArpStatusTest, EachCorruptionPath) {
  auto w = arpWriter();
  Kel::Ptr<Recorder> rec = new Recorder(w.ptr());
  std::vector<std::string> reports;
  w->arpEntryTable().corruptionHandlerIs([&](Kel::String8 const& m) { reports.push_back(m); });
  Row const r1 = row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01");
  Row const r2 = row(1, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02");
  w->arpEntryIs(r1);
  w->arpEntryIs(r2);
  // Forgets the two writes above, so that the log can be expected to be empty at the end.
  rec->log.clear();
  U64 const v = w->version();
  struct Case {
    char const* name;
    std::function<void()> op;
    char const* assertText;
  } const cases[] = {
      {"write", [&] { w->arpEntryIs(row(1, "Ethernet1", "10.0.0.3", "00:00:00:00:00:03")); },
       "DrumoMap::safeWrite() in no man's land"},
      {"remove", [&] { w->arpEntryDel(r1.key()); }, "DrumoMap::safeRemove() in no man's land"},
      {"lookup reads the default row", [&] { EXPECT_EQ(w->arpEntry(r1.key()), Row()); }, ""},
      {"a walk ends quietly, rows kept", [&] { w->arpEntryDelAll(); }, ""},
  };
  // Each injected corruption is met by one operation and must be reported exactly once, under its
  // own message. Clearing the reports and arming the corruption have to come directly before the
  // operation.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    w->arpEntryTable().injectCorruption("torn " + std::string(c.name));
    EXPECT_EQ(KelTest::assertText(c.op), c.assertText);
    EXPECT_EQ(reports, (std::vector<std::string>{"torn " + std::string(c.name)}));
  }
  // The corruption does not outlast the operation that met it: both rows are still readable,
  // although a removal and a DelAll were attempted, and the version has not moved.
  EXPECT_EQ(w->arpEntries(), 2u);
  EXPECT_EQ(w->arpEntry(r1.key()), r1);
  EXPECT_EQ(w->version(), v);
  EXPECT_TRUE(rec->log.empty());

  // A commit: the staging copy is made before the corruption is armed.
  reports.clear();
  Row* slot = w->arpEntryTable().directWrite(r1.key());
  w->arpEntryTable().injectCorruption("torn commit");
  EXPECT_EQ(KelTest::assertText([&] { w->arpEntryCommit(slot); }), "DrumoMap::directCommit() in no man's land");
  EXPECT_EQ(reports, (std::vector<std::string>{"torn commit"}));
  EXPECT_EQ(w->version(), v);
}

TEST_F(ArpStatusTest, AThrowingNotifieeDoesNotStopTheNext) {
  auto w = arpWriter();
  Kel::Ptr<Recorder> first = new Recorder(w.ptr());
  Kel::Ptr<Recorder> second = new Recorder(w.ptr());
  first->throws = true;
  w->arpEntryIs(row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
  w->neighborEntryIs(row(1, "Ethernet1", "2001:db8::1", "00:00:00:00:00:01"));
  // 258 and 259 are the ids of arpEntry and neighborEntry. The first recorder is called again for
  // the second write even though it threw on the first one.
  EXPECT_EQ(first->failures, (std::vector<Kel::AttributeId>{258, 259}));
  EXPECT_EQ(second->log, (std::vector<std::string>{"arp 1,10.0.0.1", "neighbor 1,2001:db8::1"}));
  EXPECT_TRUE(second->failures.empty());
}

TEST_F(ArpStatusTest, TheReaderHearsTheWritersKeysOnTheLoop) {
  auto w = arpWriter();
  Row const r1 = row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01");
  w->arpEntryIs(r1);  // before the reader: no change for it
  auto r = arpReader();
  // The recorder hangs on the reader's binding, so it logs what arrives through the shared table
  // and not the writer's own notifications.
  Kel::Ptr<Recorder> rec = new Recorder(r.ptr());
  EXPECT_EQ(r->arpEntry(r1.key()), r1);
  Row const r6 = row(0, "Vlan10", "fe80::1", "00:00:00:00:00:06", true, true);
  w->neighborEntryIs(r6);
  w->arpEntryDel(r1.key());
  EXPECT_TRUE(rec->log.empty());  // a loop turn later
  ASSERT_TRUE(KelTest::runUntil([&] { return rec->log.size() >= 2; }));
  // Waiting for two entries alone would miss an extra one. Settling gives late notifications time
  // to arrive before the exact comparison, and sorting removes any dependence on which table is
  // delivered first.
  KelTest::settle();
  std::sort(rec->log.begin(), rec->log.end());
  EXPECT_EQ(rec->log, (std::vector<std::string>{"arp 1,10.0.0.1", "neighbor 0,fe80::1"}));
  EXPECT_EQ(r->arpEntry(r1.key()), Row());
  EXPECT_EQ(r->neighborEntry(r6.key()), r6);
  // Writer and reader count on the same cells: the reader's deliveries add to the notify count.
  EXPECT_EQ(counter("arpEntryNotify"), 2u + 1u);
  EXPECT_EQ(counter("neighborEntryNotify"), 1u + 1u);
  EXPECT_EQ(counter("arpEntryIs"), 1u);
  std::vector<Row> walked;
  for (auto it = r->neighborEntryIter(); it.valid(); r->neighborEntryIterInc(it)) walked.push_back(it.row());
  EXPECT_EQ(walked, (std::vector<Row>{r6}));
  // A reader does not write.
  EXPECT_EQ(KelTest::assertText([&] { r->arpEntryIs(r1); }), "DrumoMap arpEntry: not attached as writer");
}

using ArpStatusDeathTest = ArpStatusTest;

TEST_F(ArpStatusDeathTest, ACommitOfNoSlotStops) {
  // The death test style is a process-wide flag, so it is saved here and put back at the end for
  // the tests that follow. With "fast" the child is forked and runs the statement at once, without
  // starting the test program again.
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  auto w = arpWriter();
  // The commit runs in the child process, which must die with this text on its error output; the
  // parent's table is untouched.
  EXPECT_DEATH(w->arpEntryCommit(nullptr), "Assertion failed: ArpTable: slot != nullptr");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
