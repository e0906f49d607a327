// Natural ordering of interface names and the 32-bit form of identifiers.
#include "IntfIdFixture.h"

#include <Orvan/IntfId.h>
#include <Orvan/OrvanUtils.h>

#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace IntfIdTestSupport;
using Orvan::IntfId;
using Orvan::IntfIdDesc;
using Orvan::IntfIdPart;
using Orvan::compareIntfName;

namespace {

int sign(S32 v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Pa, Pb and a type whose names can hold four numbers all after "/", which the natural
// pattern does not match.
class NameOrderTest : public TwoTypeTest {
 protected:
  void SetUp() override {
    TwoTypeTest::SetUp();
    Kel::Ptr<IntfIdDesc> q = new IntfIdDesc(3, "Pq", 1);
    for (U8 i = 0; i < 4; ++i) q->partIs(i, IntfIdPart(6, false, "/"));
    scope_->add(q);
  }
};

TEST_F(NameOrderTest, NaturalOrder) {
  struct Case {
    IntfId a;
    IntfId b;
    int expected;
  };
  Case const cases[] = {
      {IntfId("Pa3"), IntfId("Pa12"), -1},
      {IntfId("Pa12"), IntfId("Pa3"), 1},
      // "Pa": type 1 with no part at all; the letters are equal and it has fewer groups.
      {IntfId(0x0000000002000000ull), IntfId("Pa1"), -1},
      {IntfId("Pa1/2"), IntfId("Pa1/2"), 0},
      {IntfId("Pa1.5"), IntfId("Pa1/2"), -1},
      {IntfId("Pb1"), IntfId("Pa9"), 1},
      {IntfId("Pa2/3.4"), IntfId("Pa3.4"), -1},
      {IntfId("Pa3.4"), IntfId("Pa3.12"), -1},
      {IntfId("Pa3/1"), IntfId("Pa3.1"), 1},
      {IntfId("Pq1/2/3"), IntfId("Pq1/2/4"), -1},
      // Not matched by the pattern: after every matched name, by bytes among themselves.
      {IntfId("Pq1/2/3/4"), IntfId("Pb4095"), 1},
      {IntfId("Pa1"), IntfId("Pq1/2/3/4"), -1},
      {IntfId(), IntfId("Pa1"), 1},
      {IntfId(), IntfId(), 0},
      {IntfId(), IntfId("Pq1/2/3/4"), -1},
      {IntfId("Pq1/2/3/10"), IntfId("Pq1/2/3/4"), -1},
      {IntfId("Pq1/2/3/4"), IntfId("Pq1/2/3/4"), 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.a.stringValue() + " " + c.b.stringValue());
    EXPECT_EQ(sign(compareIntfName(c.a, c.b)), c.expected);
    EXPECT_EQ(sign(compareIntfName(c.b, c.a)), -c.expected);
  }
}

TEST_F(NameOrderTest, ComparisonsAreTraced) {
  compareIntfName(IntfId("Pa3"), IntfId("Pa12"));
  EXPECT_TRUE(traces_->contains("OrvanUtils", "a substr=Pa, b substr=Pa"));
  EXPECT_TRUE(traces_->contains("OrvanUtils", "a substr=3, b substr=12"));
  EXPECT_TRUE(traces_->contains("OrvanUtils", "   apart=3, bpart=12"));
  EXPECT_TRUE(traces_->contains("OrvanUtils", "   cmp=-1"));
}

TEST_F(NameOrderTest, UnprintableIdentifierThrows) {
  EXPECT_THROW(compareIntfName(IntfId(0x0000000012000000ull), IntfId("Pa1")), Kel::RangeException);
  EXPECT_THROW(compareIntfName(IntfId("Pa1"), IntfId(0x0000000012000000ull)), Kel::RangeException);
  // What was remembered before the throw still holds.
  EXPECT_LT(compareIntfName(IntfId("Pa1"), IntfId("Pa2")), 0);
}

// What a comparison remembers of a name lasts only until the names change.
TEST_F(NameOrderTest, NewNamesAfterARegistration) {
  IntfId a("Pa3"), b("Pb3");
  EXPECT_LT(compareIntfName(a, b), 0);
  scope_->mgr().intfIdDescDel(1);
  Kel::Ptr<IntfIdDesc> renamed = typePa();
  renamed->prefixIs(0, "Pz");
  scope_->add(renamed);
  ASSERT_EQ(a.stringValue(), "Pz3");
  EXPECT_GT(compareIntfName(a, b), 0);
}

// Sorting with the plug-in's types: a strict weak order that puts letters first, then
// numbers by value.
class PluginNameOrderTest : public KelTest::PlatformTest {};

TEST_F(PluginNameOrderTest, SortsNaturally) {
  ASSERT_NE(registry()->intfIdDesc(10), nullptr) << "the test plug-in was not loaded";
  std::vector<std::string> const sorted = {
      "Cpu",           "Ethernet1",       "Ethernet1/1",      "Ethernet1/1/1",   "Ethernet1/1/2",
      "Ethernet1/2",   "Ethernet1/2/1",   "Ethernet1/10",     "Ethernet2",       "Ethernet2/1",
      "Ethernet3/4/12", "Ethernet10",     "Ethernet10/1",     "Loopback0",       "Loopback1",
      "Management1",   "Management2",     "Port-Channel1",    "Port-Channel1.1", "Port-Channel1.20",
      "Port-Channel2", "Port-Channel2.1", "Port-Channel100",  "Tunnel0",         "Tunnel7",
      "Tunnel65535",   "TunnelGre0",      "TunnelGre9",       "Vlan2",           "Vlan40",
      "Vlan4095",      "Vxlan1",
  };
  std::vector<IntfId> ids;
  for (auto const& n : sorted) ids.emplace_back(n);
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(ids.begin(), ids.end(), rng);
    std::sort(ids.begin(), ids.end(), [](IntfId a, IntfId b) { return compareIntfName(a, b) < 0; });
    std::vector<std::string> names;
    for (IntfId id : ids) names.push_back(id.stringValue());
    ASSERT_EQ(names, sorted);
  }
  for (IntfId a : ids)
    for (IntfId b : ids) EXPECT_EQ(sign(compareIntfName(a, b)), -sign(compareIntfName(b, a)));
}

// Threads other than the loop's sort names too: each keeps its own match block and keys.
TEST_F(PluginNameOrderTest, ThreadsCompareAtOnce) {
  ASSERT_NE(registry()->intfIdDesc(10), nullptr) << "the test plug-in was not loaded";
  constexpr int threads = 4, names = 1500;
  std::vector<std::vector<IntfId>> ids(threads);
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < names; ++i)
      ids[t].emplace_back("Ethernet" + std::to_string(t + 1) + "/" + std::to_string(i / 250 + 1) + "/" +
                          std::to_string(i % 250 + 1));
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      auto const& mine = ids[t];
      for (size_t i = 0; i + 1 < mine.size(); ++i) {
        if (compareIntfName(mine[i], mine[i + 1]) >= 0) ++wrong;
        if (compareIntfName(mine[i + 1], mine[i]) <= 0) ++wrong;
      }
    });
  }
  for (auto& th : running) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IntfIdU32, ConversionBothWays) {
  EXPECT_EQ(Orvan::intfToU32(IntfId(0x0000000002000003ull)), 0x02000003u);
  EXPECT_EQ(Orvan::u32ToIntfId(0x02000003u), IntfId(0x0000000002000003ull));
  EXPECT_EQ(Orvan::u32ToIntfId(0xFFFFFFFFu), IntfId());
  EXPECT_FALSE(Orvan::u32ToIntfId(0xFFFFFFFFu));
  EXPECT_EQ(Orvan::u32ToIntfId(0).intfId(), 0u);
  EXPECT_EQ(Orvan::intfToU32(IntfId()), 0xFFFFFFFFu);
  EXPECT_DEATH(Orvan::intfToU32(IntfId(0x0000000402000003ull)), "!\\(id >> 32\\)");
  EXPECT_DEATH(Orvan::intfToU32(IntfId(0x4000000002000003ull)), "!\\(id >> 32\\)");
}

}  // namespace
