// The name trie: names to identifiers and back, every name error in the order the checks
// run, field access, and the build's assertions on invalid descriptors.
#include "IntfIdFixture.h"

#include <Orvan/IntfId.h>
#include <Orvan/IntfIdDesc.h>
#include <Orvan/IntfIdTrie.h>

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <string>

using namespace IntfIdTestSupport;
using Orvan::IntfId;
using Orvan::IntfIdDesc;
using Orvan::IntfIdPart;

namespace {

U64 toId(std::string const& name) { return registry()->stringToIntfId(name); }
std::string toName(U64 id, bool full = true) { return registry()->intfIdToString(id, full); }

std::string errorOf(std::string const& name) {
  try {
    U64 id = toId(name);
    return "accepted as " + std::to_string(id);
  } catch (Kel::RangeException const& e) {
    return e.message();
  }
}

class TrieTest : public TwoTypeTest {};

struct NameCase {
  char const* name;
  U64 id;
  char const* printed;
};

TEST_F(TrieTest, NamesToIdentifiersAndBack) {
  NameCase const cases[] = {
      {"Pa3", 0x0000000002000003ull, "Pa3"},
      {"Pa2/3", 0x0000000002000203ull, "Pa2/3"},
      {"Pa2/3.4", 0x0000000402000203ull, "Pa2/3.4"},
      {"Pa3.4", 0x0000000402000003ull, "Pa3.4"},
      {"Pa03", 0x0000000002000003ull, "Pa3"},
      {"Pa255/255.65535", 0x0000FFFF0200FFFFull, "Pa255/255.65535"},
      // Leading zeros add nothing, however many there are: they never saturate.
      {"Pa000000000000000000000000000003", 0x0000000002000003ull, "Pa3"},
      {"Pa0000000001/0002.00000000000000000000000007", 0x0000000702000102ull, "Pa1/2.7"},
      {"Pb", 0x0000000004000000ull, "Pb0"},
      {"Pb0", 0x0000000004000000ull, "Pb0"},
      {"Pb4095", 0x0000000004000FFFull, "Pb4095"},
      {"", IntfId::emptyIntfId, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(toId(c.name), c.id);
    EXPECT_EQ(toName(c.id), c.printed);
    // The canonical name parses back to the same identifier.
    EXPECT_EQ(toId(toName(c.id)), c.id);
  }
}

TEST_F(TrieTest, RootTestsTheFirstPositionWherePrefixesDiffer) {
  ASSERT_EQ(trie().nodeCount(), 1u);
  EXPECT_EQ(trie().node(0).position, 1u);
}

struct ErrorCase {
  std::string name;
  char const* text;  // with %s for the name
};

TEST_F(TrieTest, EveryNameErrorInTheOrderOfTheChecks) {
  std::string const digits30 = "123456789012345678901234567890";
  ErrorCase const cases[] = {
      // Separators.
      {"Pa3/", "Invalid IntfId <%s>"},
      {"Pa/3", "Invalid IntfId <%s>"},
      {"Pa1..2", "Invalid IntfId <%s>"},
      {"Pa1.2/3", "Invalid IntfId <%s>"},
      {"Pa1//2", "Invalid IntfId <%s>"},
      {"/3", "Invalid IntfId <%s>"},
      {".", "Invalid IntfId <%s>"},
      // A bad separator further right is found before a fourth separator.
      {"Pa1/2/3/4/", "Invalid IntfId <%s>"},
      {"Pa1/2/3/4/5", "Invalid IntfId, too many parts <%s>"},
      {"Pa1/2/3/4/5/6/7", "Invalid IntfId, too many parts <%s>"},
      // The prefix selects no record.
      {"Pc1", "Invalid IntfId <%s>"},
      {"P", "Invalid IntfId <%s>"},
      {"5", "Invalid IntfId <%s>"},
      {"P{1", "Invalid IntfId <%s>"},
      // Bytes of 128 and above are unsigned: no slot, no match, nothing read outside the node.
      {"P\xE9" "1", "Invalid IntfId <%s>"},
      {"P\x80", "Invalid IntfId <%s>"},
      {"P\xFF" "1/2", "Invalid IntfId <%s>"},
      // The dot is checked against the selected record before the prefix is compared.
      {"Pb1.2", "Invalid IntfId <%s> - . not expected"},
      {"Xb1.2", "Invalid IntfId <%s> - . not expected"},
      {"Xa1.2", "Invalid IntfId <%s>"},
      {"Pa", "Invalid IntfId, zero parts not valid <%s>"},
      {"Xa", "Invalid IntfId, zero parts not valid <%s>"},
      {"Paa3", "Invalid IntfId <%s>"},
      {"Xa3", "Invalid IntfId <%s>"},
      // Counts: the absent dot part makes a fifth part of four numbers.
      {"Pa1/2/3/4", "Invalid IntfId too few/many parts <%s>"},
      {"Pa1/2/3.4", "Invalid IntfId too few/many parts <%s>"},
      {"Pb1/2", "Invalid IntfId too few/many parts <%s>"},
      // Values: saturated, never wrapped into a small number.
      {"Pa256", "Invalid IntfId, part too large <%s>"},
      {"Pa1.65536", "Invalid IntfId, part too large <%s>"},
      {"Pb4096", "Invalid IntfId, part too large <%s>"},
      {"Pb4294967301", "Invalid IntfId, part too large <%s>"},
      {"Pb4294967296", "Invalid IntfId, part too large <%s>"},
      {"Pb18446744073709551617", "Invalid IntfId, part too large <%s>"},
      {"Pb" + digits30, "Invalid IntfId, part too large <%s>"},
      {"Pa1/" + digits30 + ".1", "Invalid IntfId, part too large <%s>"},
      {"Pa0", "Invalid IntfId, zero not valid <%s>"},
      {"Pa3.0", "Invalid IntfId, zero not valid <%s>"},
      {"Pa0/3", "Invalid IntfId, zero not valid <%s>"},
      // Parts are checked from part 0 upward, size before zero within a part.
      {"Pa0/300", "Invalid IntfId, part too large <%s>"},
      {"Pa300/0", "Invalid IntfId, zero not valid <%s>"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.text;
    expected.replace(expected.find("%s"), 2, c.name);
    EXPECT_EQ(errorOf(c.name), expected);
  }
}

TEST_F(TrieTest, NoMatchIsTraced) {
  errorOf("Pc1");
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "No Match Pc1"));
  errorOf("Pa1/2/3/4");
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "Matched Pa but too few/many parts. min:1 max:3"));
}

TEST_F(TrieTest, PrintingErrorsAndShortNames) {
  try {
    toName(0x0000000012000000ull);
    FAIL() << "printed an unregistered type";
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), "Invalid IntfId 0x12000000");
  }
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "No match for id301989888"));
  // Subtype 1 of a registered type has no record either.
  EXPECT_THROW(toName(0x4000000002000003ull), Kel::RangeException);
  EXPECT_EQ(toName(IntfId::emptyIntfId), "");
  EXPECT_EQ(toName(IntfId::emptyIntfId, false), "");
  // Without a short prefix the short name is the full name.
  EXPECT_EQ(toName(0x0000000002000203ull, false), "Pa2/3");

  scope_->mgr().intfIdDescDel(1);
  scope_->add(typePa("Q"));
  EXPECT_EQ(toName(0x0000000002000203ull, false), "Q2/3");
  EXPECT_EQ(toName(0x0000000002000203ull, true), "Pa2/3");
  // Short names are for showing only: they do not parse.
  EXPECT_THROW(toId("Q2/3"), Kel::RangeException);
}

TEST_F(TrieTest, WidePartsPrintEveryDigit) {
  Kel::Ptr<IntfIdDesc> d = new IntfIdDesc(3, "Pd", 1);
  d->partIs(0, IntfIdPart(30, false, "."));
  d->partIs(1, IntfIdPart(25, false, "/"));
  scope_->add(d);
  U64 id = toId("Pd33554431.1073741823");
  EXPECT_EQ(id, (U64(1073741823) << 32) | (U64(3) << 25) | 33554431u);
  EXPECT_EQ(toName(id), "Pd33554431.1073741823");
  EXPECT_EQ(errorOf("Pd1.1073741824"), "Invalid IntfId, part too large <Pd1.1073741824>");
}

TEST_F(TrieTest, FieldAccess) {
  Orvan::IntfIdTrie const& t = trie();
  EXPECT_EQ(t.numParts(toId("Pa3")), 1);
  EXPECT_EQ(t.numParts(toId("Pa2/3.4")), 3);
  EXPECT_EQ(t.numParts(toId("Pa2/3")), 2);
  EXPECT_EQ(t.numParts(toId("Pa3.4")), 2);
  EXPECT_EQ(t.numParts(toId("Pb")), 1);  // zero-based: 0 counts

  U64 id = toId("Pa2/3.4");
  EXPECT_EQ(t.part(id, 0), 4u);
  EXPECT_EQ(t.part(id, 1), 3u);
  EXPECT_EQ(t.part(id, 2), 2u);
  EXPECT_EQ(t.intfIdWithPart(id, 0, 9), toId("Pa2/3.9"));
  EXPECT_EQ(t.intfIdWithPart(id, 2, 7), toId("Pa7/3.4"));
  // Not masked: a value wider than part 1 runs into part 2.
  EXPECT_EQ(t.intfIdWithPart(id, 1, 0x101), toId("Pa3/1.4"));
  EXPECT_DEATH(t.part(0x0000000012000000ull, 0), "r != nullptr && n < r->numParts");
  EXPECT_DEATH(t.part(id, 3), "r != nullptr && n < r->numParts");
}

TEST_F(TrieTest, WithoutDescriptorsNoNameConverts) {
  scope_->mgr().intfIdDescDelAll();
  // No descriptor at all, then only descriptors that name no prefix: the trie is empty either way.
  Kel::Ptr<IntfIdDesc> noPrefix = new IntfIdDesc(1, "Pa", 0);
  noPrefix->prefixDel(0);
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    if (registered) scope_->add(noPrefix);
    EXPECT_EQ(trie().typeIdPrefix(1), nullptr);
    EXPECT_EQ(errorOf("Pa3"), "Invalid IntfId <Pa3>");
    EXPECT_EQ(errorOf("5"), "Invalid IntfId <5>");
    EXPECT_EQ(toId(""), IntfId::emptyIntfId);
    EXPECT_THROW(toName(0x0000000002000003ull), Kel::RangeException);
    EXPECT_EQ(toName(IntfId::emptyIntfId), "");
  }
}

TEST_F(TrieTest, RebuildsReuseThePage) {
  U32 before = trie().pageBytes();
  EXPECT_EQ(before % U32(sysconf(_SC_PAGESIZE)), 0u);
  // Many prefixes grow the page in whole pages; removing them keeps it.
  for (U8 t = 20; t < 120; ++t) {
    std::string prefix = "Grow" + std::string(1, char('a' + t % 26)) + std::string(1, char('a' + t / 26));
    Kel::Ptr<IntfIdDesc> d = new IntfIdDesc(t, prefix, 1);
    d->partIs(0, IntfIdPart(8, false, "/"));
    scope_->add(d);
  }
  U32 grown = trie().pageBytes();
  EXPECT_GT(grown, before);
  EXPECT_EQ(grown % U32(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(toId("Growzc7"), (U64(77) << 25) | 7u);
  EXPECT_EQ(toName((U64(119) << 25) | 1u), "Growpe1");
  for (U8 t = 20; t < 120; ++t) scope_->mgr().intfIdDescDel(t);
  EXPECT_EQ(trie().pageBytes(), grown);
  EXPECT_EQ(toId("Pa2/3"), 0x0000000002000203ull);
}

TEST_F(TrieTest, TreeIsTraced) {
  traces_->clear();
  scope_->add(new IntfIdDesc(3, "Pab", 0));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "index 1 "));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "\\_ \"b\" - Pb (8)"));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "\\_ \"a\"-|"));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "\\_ end - Pa (4)"));
  EXPECT_TRUE(traces_->contains("IntfIdDesc", "\\_ \"b\" - Pab (12)"));
  EXPECT_EQ(toId("Pab"), U64(3) << 25);
  EXPECT_EQ(toId("Pa1"), 0x0000000002000001ull);
}

// Invalid descriptors are a plug-in's programming error: the build stops the process.
TEST_F(TrieTest, BuildStopsOnInvalidDescriptors) {
  Kel::Ptr<IntfIdDesc> dotAfterSlash = new IntfIdDesc(3, "Pd", 1);
  dotAfterSlash->partIs(0, IntfIdPart(8, false, "/"));
  dotAfterSlash->partIs(1, IntfIdPart(8, false, "."));
  EXPECT_DEATH(scope_->mgr().intfIdDescIs(dotAfterSlash), "! slashSeparatorSeen");

  Kel::Ptr<IntfIdDesc> twoDots = new IntfIdDesc(3, "Pd", 1);
  twoDots->partIs(0, IntfIdPart(8, false, "."));
  twoDots->partIs(1, IntfIdPart(8, false, ".x"));
  EXPECT_DEATH(scope_->mgr().intfIdDescIs(twoDots), "intfTypes\\[ intfType \\]->dotSeparatorPresent == false");

  EXPECT_DEATH(scope_->mgr().intfIdDescIs(new IntfIdDesc(3, "Pa", 1)), "depth != 255");
  EXPECT_DEATH(scope_->mgr().intfIdDescIs(new IntfIdDesc(3, "P\x7F", 1)), "prefix character in 1 .. 122");
  EXPECT_DEATH(scope_->mgr().intfIdDescIs(new IntfIdDesc(3, "P\xC3\xA9", 1)), "prefix character in 1 .. 122");
}

// The same trie with the test plug-in's types, loaded with the library.
class PluginTrieTest : public KelTest::PlatformTest {};

TEST_F(PluginTrieTest, NamesOfThePluginsTypes) {
  ASSERT_NE(registry()->intfIdDesc(10), nullptr) << "the test plug-in was not loaded: MODVANE_PATH must name "
                                                    "the build's modvane directory";
  struct Case {
    char const* name;
    U64 id;
    char const* shortName;
  };
  Case const cases[] = {
      {"Ethernet1", (U64(10) << 25) | 1u, "Et1"},
      {"Ethernet3/1", (U64(10) << 25) | 0x0301u, "Et3/1"},
      {"Ethernet3/1/4", (U64(10) << 25) | 0x030104u, "Et3/1/4"},
      {"Management1", (U64(1) << 62) | (U64(10) << 25) | 1u, "Ma1"},
      {"Port-Channel5", (U64(11) << 25) | 5u, "Po5"},
      {"Port-Channel5.100", (U64(100) << 32) | (U64(11) << 25) | 5u, "Po5.100"},
      {"Vlan4095", (U64(12) << 25) | 4095u, "Vl4095"},
      {"Loopback0", U64(13) << 25, "Lo0"},
      {"Cpu", U64(14) << 25, "Cpu"},
      {"Tunnel0", U64(15) << 25, "Tu0"},
      {"TunnelGre7", (U64(1) << 62) | (U64(15) << 25) | 7u, "TuG7"},
      {"Vxlan65535", (U64(2) << 62) | (U64(15) << 25) | 65535u, "Vx65535"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    IntfId id(c.name);
    EXPECT_EQ(id.intfId(), c.id);
    EXPECT_EQ(id.stringValue(), c.name);
    EXPECT_EQ(id.shortName(), c.shortName);
  }
  char const* const invalid[] = {"Ethernet",   "Ethernet0",  "Ethernet1/2/3/4", "Ethernet1.2", "Port-Channel",
                                 "Vlan4096",   "Cpu1",       "Tunnel",          "TunnelGr1",   "Tunnel1.1",
                                 "Management", "Loopback70000"};
  for (char const* name : invalid) {
    SCOPED_TRACE(name);
    EXPECT_THROW(IntfId{name}, Kel::RangeException);
  }
}

}  // namespace
