#include <Orvan/PacketString.h>
#include <Orvan/Pkt.h>

#include <Kel/String8.h>
#include <KelTest/Fixture.h>

#include <sstream>
#include <vector>

namespace {

using Orvan::DedupedPacketContents;
using Orvan::PacketString;

TEST(PacketString, BothFormsOfTheSameBytesAreInterchangeable) {
  std::string bytes("\x01\x00\xFF payload", 11);
  PacketString owned{Kel::String(bytes)};
  PacketString shallow;
  shallow.shallowDataIs(reinterpret_cast<U8*>(bytes.data()), U32(bytes.size()));
  EXPECT_TRUE(shallow.shallow());
  EXPECT_EQ(shallow.size(), 11u);
  EXPECT_EQ(shallow, owned);
  EXPECT_EQ(shallow.hash(), owned.hash());
  EXPECT_EQ(owned.hash(), Kel::paulHsiehHash(bytes.data(), 11));

  PacketString copy(shallow);
  EXPECT_FALSE(copy.shallow());
  EXPECT_EQ(copy.sdata(), nullptr);
  EXPECT_EQ(copy.slen(), 0u);
  EXPECT_EQ(copy.str(), bytes);
  bytes[0] = 'x';
  EXPECT_NE(copy, shallow) << "the copy does not follow the bytes it came from";

  PacketString emptyOwned;
  PacketString emptyShallow;
  emptyShallow.shallowDataIs(nullptr, 0);
  EXPECT_EQ(emptyOwned, emptyShallow);
  EXPECT_EQ(emptyOwned.hash(), 0u);
  EXPECT_EQ(emptyShallow.hash(), 0u);
}

TEST(PacketString, OrdersByUnsignedBytesThenLength) {
  struct Case {
    char const* a;
    size_t alen;
    char const* b;
    size_t blen;
  };
  // Each a orders strictly before its b.
  Case const cases[] = {
      {"ab", 2, "abc", 3},
      {"abc", 3, "abd", 3},
      {"\x7F", 1, "\x80", 1},
      {"", 0, "\x00", 1},
      {"a\x00z", 3, "a\x01", 2},
  };
  for (auto const& c : cases) {
    PacketString a{Kel::String(c.a, c.alen)};
    std::string bBytes(c.b, c.blen);
    PacketString b;
    b.shallowDataIs(reinterpret_cast<U8*>(bBytes.data()), U32(bBytes.size()));
    SCOPED_TRACE(a.view());
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(b >= a);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a <= a && a >= a && !(a < a) && !(a > a));
  }
}

TEST(PacketString, RecordText) {
  PacketString owned{Kel::String("ab")};
  EXPECT_EQ(Orvan::valueToStrep(owned),
            "Value('Orvan::PacketString', ** {'str': 'ab', 'sdata': 0x0, 'slen': 0, 'shallow': False})");
  std::ostringstream os;
  os << owned;
  EXPECT_EQ(os.str(), Orvan::valueToStrep(owned));
}

struct Seen : DedupedPacketContents::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> keys;
  void onPacketContents(PacketString const& s) override { keys.emplace_back(s.view()); }
};

class DedupedPacketContentsTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<DedupedPacketContents> store_ = Orvan::dedupedPacketContentsFactory("dedup");
  Kel::Ptr<Seen> seen_ = new Seen(store_);
};

// A packet seen again is found through its own bytes, in place, and stored once.
TEST_F(DedupedPacketContentsTest, EqualBytesFindTheOneStoredEntry) {
  Orvan::Pkt::Ptr pkt = Orvan::globalPktManager()->newPkt();
  pkt->stringValueIs("a repeated frame");
  PacketString inPacket;
  inPacket.shallowDataIs(pkt->front(), pkt->bytes());

  auto first = store_->packetContentsIs(PacketString{Kel::String("a repeated frame")});
  auto again = store_->packetContentsIs(inPacket);
  EXPECT_EQ(first, again);
  EXPECT_EQ(store_->packetContents(inPacket), first);
  EXPECT_EQ(store_->packetContentss(), 1u);
  EXPECT_EQ(seen_->keys, std::vector<std::string>{"a repeated frame"});
  EXPECT_EQ(first->parent(), store_.ptr());
  EXPECT_EQ(first->name(), "");
}

TEST_F(DedupedPacketContentsTest, TheStoredEntryIsACopy) {
  std::string bytes = "original";
  PacketString key;
  key.shallowDataIs(reinterpret_cast<U8*>(bytes.data()), U32(bytes.size()));
  auto stored = store_->packetContentsIs(key);
  EXPECT_FALSE(stored->contents().shallow());
  bytes = "changed!";
  EXPECT_EQ(stored->contents().view(), "original");
  EXPECT_EQ(store_->packetContents(PacketString{Kel::String("original")}), stored);
  EXPECT_FALSE(store_->packetContents(key));
}

TEST_F(DedupedPacketContentsTest, RemovingEntries) {
  EXPECT_FALSE(store_->packetContentsDel(PacketString{Kel::String("absent")}));
  EXPECT_TRUE(seen_->keys.empty());

  auto a = store_->packetContentsIs(PacketString{Kel::String("a")});
  store_->packetContentsIs(PacketString{Kel::String("b")});
  store_->packetContentsIs(PacketString{Kel::String("c")});
  seen_->keys.clear();
  std::string bytes = "a";
  PacketString key;
  key.shallowDataIs(reinterpret_cast<U8*>(bytes.data()), 1);
  EXPECT_EQ(store_->packetContentsDel(key), a);
  EXPECT_EQ(a->parent(), nullptr);
  store_->packetContentsDelAll();
  EXPECT_EQ(store_->packetContentss(), 0u);
  EXPECT_EQ(seen_->keys, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
