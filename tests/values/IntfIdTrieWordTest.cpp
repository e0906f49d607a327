// Names read a word at a time against the byte-by-byte scan: stringToIntfId takes the numbers
// of most names from their last eight bytes and leaves the others to the scan, so for every
// name both must give the same identifier or the same error text. The names are chosen where
// the word can go wrong: numbers on the edge of the eight bytes, short names, long runs of
// digits, separators in every place, bytes of 128 and above, prefixes of every length.
#include "IntfIdFixture.h"

#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace IntfIdTestSupport;
using Orvan::IntfIdDesc;
using Orvan::IntfIdPart;

namespace {

std::string outcome(bool byScan, std::string const& name) {
  Orvan::IntfIdTrie const& t = trie();
  try {
    U64 id = byScan ? t.stringToIntfIdByScan(name.data(), U32(name.size()))
                    : t.stringToIntfId(name.data(), U32(name.size()));
    return "id " + std::to_string(id);
  } catch (Kel::RangeException const& e) {
    return "error " + e.message();
  }
}

// Printable in a failure message.
std::string shown(std::string const& name) {
  std::string s;
  for (unsigned char c : name) {
    if (c >= 32 && c < 127) {
      s += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    }
  }
  return s;
}

void expectSameWays(std::string const& name) {
  SCOPED_TRACE(shown(name));
  EXPECT_EQ(outcome(false, name), outcome(true, name));
}

// The test plug-in's types with some awkward prefixes beside them: one byte, a digit, a
// separator and a dot inside a prefix, a prefix of more than 16 bytes, a wide zero-based part.
class WordTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_NE(registry()->intfIdDesc(10), nullptr) << "the test plug-in was not loaded: MODVANE_PATH must name "
                                                      "the build's modvane directory";
    scope_ = std::make_unique<RegistryScope>(true);
    add(new IntfIdDesc(40, "A", 1), {IntfIdPart(8, false, "/")});
    add(new IntfIdDesc(41, "Q7q", 0), {IntfIdPart(4, true, "."), IntfIdPart(4, true, "/")});
    add(new IntfIdDesc(42, "Sl/", 1), {IntfIdPart(16, false, "/")});
    add(new IntfIdDesc(43, "d.t", 1), {IntfIdPart(30, true, "."), IntfIdPart(25, false, "/")});
    add(new IntfIdDesc(44, "VeryLongPrefixName-X", 1), {IntfIdPart(8, false, "/"), IntfIdPart(8, false, "/")});
    add(new IntfIdDesc(45, "Wide", 1),
        {IntfIdPart(32, true, "/"), IntfIdPart(8, false, "/"), IntfIdPart(8, false, "/"), IntfIdPart(8, false, "/")});
  }
  void TearDown() override {
    scope_.reset();
    PlatformTest::TearDown();
  }
  void add(Kel::Ptr<IntfIdDesc> d, std::initializer_list<IntfIdPart> parts) {
    U8 i = 0;
    for (IntfIdPart const& p : parts) d->partIs(i++, p);
    scope_->add(d);
  }
  std::unique_ptr<RegistryScope> scope_;
};

TEST_F(WordTest, ChosenNames) {
  std::string const names[] = {
      // Accepted names of every type, with every number count and digit count.
      "Ethernet1", "Ethernet3/1", "Ethernet3/1/4", "Ethernet16/16/8", "Ethernet255/255/255", "Management1",
      "Port-Channel5", "Port-Channel5.100", "Port-Channel100.200", "Port-Channel999999.1048575", "Vlan1",
      "Vlan4095", "Vlan0004095", "Loopback0", "Loopback65535", "Cpu", "Tunnel0", "TunnelGre7", "Vxlan65535", "A1",
      "A255", "Q7q", "Q7q3", "Q7q3.4", "Q7q15.15", "Sl/5", "d.t1", "d.t1.0", "d.t33554431.1073741823",
      "VeryLongPrefixName-X1/2", "Wide0", "Wide4294967295", "Wide1/2/3/4",
      // Numbers at the edge of the last eight bytes, and past it.
      "Vlan1234567", "Vlan12345678", "Vlan00000001", "Vlan000000001", "Ethernet1/2345678", "Ethernet12/345678",
      "Ethernet1/2/34567", "Ethernet/1234567", "Port-Channel1.234567", "Port-Channel12.34567", "Wide12345678",
      "Wide1234567", "Wide4294967296", "Wide99999999999", "Wide1/2/3/45", "Wide1/2/3/4/5", "A1/2/3/4/5",
      "1/2/3/4", "1/2/3/4/", "12345678", "123456789", "9/9/9/9",
      // Separators in every place.
      "Ethernet1/", "Ethernet/1", "Ethernet1//2", "Ethernet1/2/", "Ethernet.1", "Port-Channel1.", "Port-Channel.1",
      "Port-Channel1..2", "Port-Channel1.2.3", "Port-Channel1.2/3", "Port-Channel1/2.3", "Ethernet1.2",
      "Vlan1.2", "/", ".", "//", "/1", ".1", "1/", "1.", "1./2", "Sl/", "Sl//5", "Sl/5/", "d.t.1", "d.t1.", "d.t.",
      // Zeros and values above the mask.
      "Ethernet0", "Ethernet0/1", "Ethernet1/0", "Ethernet256", "Ethernet1/256", "Port-Channel0", "Port-Channel1.0",
      "Port-Channel0.1", "Port-Channel1.1048576", "Vlan0", "Vlan4096", "Vlan00", "Tunnel65536", "Q7q16", "Q7q0.0",
      "A0", "A256", "Wide0/0", "Wide00000000",
      // Counts: too few and too many.
      "Ethernet", "Ethernet1/2/3/4", "Port-Channel", "Port-Channel1/2.3", "Cpu1", "Cpu1/2", "Tunnel", "Tunnel1/2",
      "A", "Sl", "d.t", "Q7q1/2/3",
      // Prefixes that select no record, or another one, or that differ from the selected one.
      "", "E", "Et1", "Ethernex1", "EthernetX1", "ethernet1", "Vlan", "V1", "Vxlan", "Vx1", "TunnelGr1",
      "TunnelGreX1", "Loopbac1", "Mgmt1", "Cpu", "Cp", "Cpux", "X", "Xlan1", "VeryLongPrefixName-Y1/2",
      "VeryLongPrefixName-", "Q7", "Q71", "Q7q7q1", "Sl1", "d.u1",
      // Bytes that are not ASCII, in the numbers and in the prefix.
      "Vlan1\xB0", "Vlan\xB1", "Vlan1\xFF" "2", "\xC3\xA9thernet1", "Ethernet\x80" "1", "V\xFFlan1", "\xFF",
      "\x80\x80\x80\x80\x80\x80\x80\x80\x80", "Vlan1\x00" "2", std::string("Vlan\0" "12", 7), std::string("\0", 1),
      "Ethernet1{2", "Vlan~1", "Vlan\x7F" "1",
  };
  for (std::string const& name : names) expectSameWays(name);
}

// Names of every length up to 12, of digits, separators and a few prefix bytes: every short
// name of these bytes up to four bytes, random longer ones.
TEST_F(WordTest, ShortAndRandomNames) {
  char const bytes[] = {'0', '1', '9', '/', '.', 'A', 'V', 'l', 'Q', '7', 'q', '\xE9'};
  std::string name;
  auto every = [&](auto& self, size_t left) -> void {
    expectSameWays(name);
    if (left == 0) return;
    for (char b : bytes) {
      name.push_back(b);
      self(self, left - 1);
      name.pop_back();
    }
  };
  every(every, 4);

  std::mt19937 rng(1);
  char const* const prefixes[] = {"", "Vlan", "Ethernet", "Port-Channel", "A", "Q7q", "Sl/", "d.t", "Wide",
                                  "VeryLongPrefixName-X", "TunnelGre", "Cp"};
  std::uniform_int_distribution<size_t> prefixOf(0, std::size(prefixes) - 1), byteOf(0, std::size(bytes) - 1),
      lengthOf(0, 12);
  for (int i = 0; i < 20000; ++i) {
    name = prefixes[prefixOf(rng)];
    for (size_t n = lengthOf(rng); n > 0; --n) name.push_back(bytes[byteOf(rng)]);
    expectSameWays(name);
  }
}

}  // namespace
