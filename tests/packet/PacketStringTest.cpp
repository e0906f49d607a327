/*
 * Checks a byte string that either owns its bytes or merely points at someone else's, and a store
 * that keeps one entry for each distinct content. The store builds on the string: a lookup may use
 * a shallow key that points into a packet, so both forms must hash and compare alike, while the
 * key that is kept must be owned. The store tests follow entries through insertion, lookup,
 * deletion and the end of the store, with a notifiee recording the keys it is told.
 */
#include <Orvan/PacketString.h>

#include <Orvan/Pkt.h>

#include <Kel/ValueText.h>
#include <KelTest/Fixture.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Orvan::DedupedPacketContents;
using Orvan::PacketContents;
using Orvan::PacketString;
using Orvan::Pkt;

// Two forms for each side of a comparison give four combinations, all of which must agree.
enum class Form { owned, shallow };

// A shallow string pointing into b; built in place, since any copy would be owned.
struct Shallow {
  // Just the address is kept, so b must outlive this object and must not be changed in a way that
  // moves its bytes.
  explicit Shallow(std::string const& b) { s.shallowDataIs(reinterpret_cast<U8 const*>(b.data()), U32(b.size())); }
  PacketString s;
};

TEST(PacketString, FormsAndCopies) {
  PacketString empty;
  EXPECT_FALSE(empty.shallow());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.sdata(), nullptr);

  // The explicit length keeps the zero byte and the c; read as a C string the literal would end
  // after "ab".
  std::string bytes("ab\0c", 4);
  PacketString s;
  s.strIs("xyz");
  s.shallowDataIs(reinterpret_cast<U8 const*>(bytes.data()), 4);
  EXPECT_TRUE(s.shallow());
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.str(), "xyz") << "the owned bytes stay, but no longer count";
  EXPECT_EQ(s.data(), reinterpret_cast<U8 const*>(bytes.data())) << "pointing, not copied";

  struct {
    char const* name;
    PacketString copy;
  } const copies[] = {
      {"copy of a shallow string", PacketString(s)},
      {"assignment from a shallow string", [&] {
         // Starts with owned bytes, so the assignment has to replace a value and not merely fill
         // an empty string.
         PacketString a;
         a.strIs("old");
         a = s;
         return a;
       }()},
  };
  bytes[0] = 'Z';  // the copies must not see it
  for (auto const& c : copies) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.copy.shallow());
    EXPECT_EQ(c.copy.sdata(), nullptr);
    EXPECT_EQ(c.copy.slen(), 0u);
    EXPECT_EQ(c.copy.str(), std::string("ab\0c", 4));
    EXPECT_EQ(c.copy.size(), 4u);
  }

  // Owned bytes are shared by copies, never copied again.
  PacketString owned(copies[0].copy);
  EXPECT_EQ(owned.data(), copies[0].copy.data());
  PacketString self;
  self.shallowDataIs(reinterpret_cast<U8 const*>(bytes.data()), 4);
  // Source and target are the same object here. The bytes would be lost if the assignment dropped
  // the pointer before copying what it points at.
  PacketString const& same = self;
  self = same;
  EXPECT_FALSE(self.shallow()) << "even assigned to itself a string ends owned";
  // The Z shows when the copy is taken: at the assignment, after bytes[0] was changed above.
  EXPECT_EQ(self.str(), std::string("Zb\0c", 4));
  // Up to here owned and copies[0] share their bytes; a new value for one must not reach the
  // other.
  owned.strIs("new");
  EXPECT_EQ(copies[0].copy.str(), std::string("ab\0c", 4));
}

TEST(PacketString, EqualityHashAndOrderInBothForms) {
  // The order is by unsigned byte first, then by length. 0x7f sorts before 0x80, which as a signed
  // char would be -128. 0xff sorts after 0x01 0x02 although it is shorter. "a" with a zero byte
  // behind it sorts after plain "a", so zero bytes count like others.
  struct {
    std::string a, b;
    int order;  // a against b: -1, 0, 1
  } const cases[] = {
      {"", "", 0},
      {"ab", "ab", 0},
      {"ab", "abc", -1},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"\x7f", "\x80", -1},
      {"\xff", "\x01\x02", 1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {std::string("a\0", 2), "a", 1},
      {"", "a", -1},
  };
  for (auto const& c : cases) {
    for (Form fa : {Form::owned, Form::shallow}) {
      for (Form fb : {Form::owned, Form::shallow}) {
        SCOPED_TRACE(testing::Message() << "'" << c.a << "' vs '" << c.b << "', forms " << int(fa) << int(fb));
        // sa and sb point into the table row, which outlives them.
        Shallow sa(c.a), sb(c.b);
        PacketString oa(c.a), ob(c.b);
        PacketString const& a = fa == Form::owned ? oa : sa.s;
        PacketString const& b = fb == Form::owned ? ob : sb.s;
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a <= b, c.order <= 0);
        EXPECT_EQ(a > b, c.order > 0);
        EXPECT_EQ(a >= b, c.order >= 0);
        if (c.order == 0) {
          EXPECT_EQ(a.hash(), b.hash());
        }
        // The hash comes from the bytes alone, whatever the form. If the forms hashed differently,
        // a hashed lookup with a shallow key would miss an owned entry with the same bytes. No
        // bytes hash to 0.
        EXPECT_EQ(a.hash(), c.a.empty() ? 0u : Kel::paulHsiehHash(c.a.data(), U32(c.a.size())));
      }
    }
  }
}

TEST(PacketString, RecordText) {
  PacketString owned;
  owned.strIs("ab");
  EXPECT_EQ(owned.stringValue(), "Value('Orvan::PacketString', ** {'str': 'ab', 'sdata': 0x0, 'slen': 0, 'shallow': False})");
  std::ostringstream os;
  os << PacketString();
  EXPECT_EQ(os.str(), "Value('Orvan::PacketString', ** {'str': '', 'sdata': 0x0, 'slen': 0, 'shallow': False})");

  U8 bytes[3] = {1, 2, 3};
  PacketString shallow;
  shallow.shallowDataIs(bytes, 3);
  // The text shows the address and not the bytes, so the expected string is put together at run
  // time from the array's own address.
  EXPECT_EQ(shallow.stringValue(), "Value('Orvan::PacketString', ** {'str': '', 'sdata': " +
                                       Kel::valueToStrepOfRawPtr(bytes) + ", 'slen': 3, 'shallow': True})");
}

TEST(PacketStringDeathTest, ShallowNullWithBytes) {
  PacketString s;
  s.shallowDataIs(nullptr, 0);  // no bytes: harmless
  EXPECT_EQ(s.size(), 0u);
  // The pattern is a regular expression: unescaped, the two bars would separate alternatives and
  // let a shorter text match.
  EXPECT_DEATH(s.shallowDataIs(nullptr, 3), "s != 0 \\|\\| l == 0");
}

// Every key the store notifies, and whether it was owned when told.
struct SeenContents : DedupedPacketContents::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> keys;
  bool allOwned = true;
  void onPacketContents(PacketString const& k) override {
    // Copied during the callback, so the record does not depend on the key's lifetime. data() and
    // size() describe the bytes in either form, whereas str() leaves out those of a shallow key.
    keys.emplace_back(reinterpret_cast<char const*>(k.data()), k.size());
    // Stays false once a single shallow key has been seen.
    allOwned = allOwned && !k.shallow();
  }
};

class DedupedPacketContentsTest : public KelTest::PlatformTest {
 protected:
  // The fixture's references are dropped before the base class tears down; left to member
  // destruction, they would be held until after it.
  void TearDown() override {
    seen_ = nullptr;
    store_ = nullptr;
    PlatformTest::TearDown();
  }
  Kel::Ptr<DedupedPacketContents> store_ = Orvan::dedupedPacketContentsFactory("dedup");
  Kel::Ptr<SeenContents> seen_ = new SeenContents(store_);
};

TEST_F(DedupedPacketContentsTest, ReplicatedNames) {
  EXPECT_EQ(store_->name(), "dedup");
  EXPECT_STREQ(store_->fwkType().name(), "Orvan::DedupedPacketContents");
  ASSERT_EQ(store_->fwkType().attrs().size(), 1u);
  EXPECT_STREQ(store_->fwkType().attrs()[0].name, "packetContents");
  EXPECT_EQ(store_->fwkType().attrs()[0].id, 258u);
  Kel::Ptr<PacketContents> c = new PacketContents(PacketString());
  EXPECT_STREQ(c->fwkType().name(), "Orvan::PacketContents");
  EXPECT_STREQ(c->fwkType().attrs()[0].name, "contents");
  EXPECT_EQ(c->name(), "");
}

TEST_F(DedupedPacketContentsTest, FindsStoredContentsByTheBytesInAPacket) {
  Orvan::globalPktManager();  // process-wide, made on first use: not a leak of this test
  // Destroyed after the pointers declared below it. The store is a fixture member and lives
  // longer, so the test empties it by hand at the end.
  KelTest::LiveObjects live;
  Pkt::Ptr pkt = Orvan::globalPktManager()->newPkt();
  pkt->stringValueIs("\x45\x00\x00\x1c payload");
  PacketString inPkt;
  // Takes the address and length once: the key follows later changes to these bytes, but not a
  // change of the packet's length.
  inPkt.shallowDataIs(pkt->front(), pkt->bytes());

  Kel::Ptr<PacketContents> first = store_->packetContentsIs(inPkt);
  ASSERT_TRUE(first);
  EXPECT_EQ(seen_->keys, std::vector<std::string>{pkt->stringValue()});
  EXPECT_TRUE(seen_->allOwned) << "a notified key must not point into the packet";
  EXPECT_FALSE(first->contents().shallow());
  EXPECT_NE(first->contents().data(), pkt->front()) << "the stored contents is a copy";
  EXPECT_EQ(first->parent(), store_.ptr());
  EXPECT_EQ(first->parentAttrId(), DedupedPacketContents::packetContentsId);
  auto it = store_->packetContentsIter();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key().data(), first->contents().data()) << "the key shares the one copy of the bytes";

  // The same bytes again, owned this time and then through the packet: one entry, one notification.
  EXPECT_EQ(store_->packetContentsIs(PacketString(pkt->stringValue())), first);
  EXPECT_EQ(store_->packetContentsIs(inPkt), first);
  EXPECT_EQ(store_->packetContents(inPkt), first);
  EXPECT_EQ(store_->packetContentss(), 1u);
  EXPECT_EQ(seen_->keys.size(), 1u);

  // Changing the packet behind the shallow key leaves the stored entry as it was.
  std::string const before = pkt->stringValue();
  // Overwrites the first byte in place, so inPkt reads as different bytes although nobody has set
  // it again.
  pkt->rawByteIs(0, 0x60);
  EXPECT_EQ(first->contents(), PacketString(before));
  EXPECT_FALSE(store_->packetContents(inPkt)) << "the changed bytes are not stored";
  EXPECT_EQ(store_->packetContents(PacketString(before)), first);
  // The changed bytes are new to the store, so they get an entry beside the first instead of
  // altering it.
  Kel::Ptr<PacketContents> second = store_->packetContentsIs(inPkt);
  EXPECT_NE(second, first);
  EXPECT_EQ(store_->packetContentss(), 2u);

  // Removing the packet's bytes leaves the store whole: no key points into them.
  pkt = nullptr;
  // With the packet released, inPkt must not be read any more: the lookup uses an owned key, and
  // inPkt is merely assigned over below.
  EXPECT_EQ(store_->packetContents(PacketString(before)), first);
  first = second = nullptr;
  inPkt = PacketString();
  store_->packetContentsDelAll();
  EXPECT_EQ(store_->packetContentss(), 0u);
}

// Uses a local store instead of the fixture's, because the test itself has to end the store while
// an entry is still held.
TEST(DedupedPacketContents, DeletionAndLifetimes) {
  KelTest::LiveObjects live;
  Kel::Ptr<DedupedPacketContents> store = Orvan::dedupedPacketContentsFactory("dedup");
  Kel::Ptr<SeenContents> seen = new SeenContents(store);
  Kel::Ptr<PacketContents> a = store->packetContentsIs(PacketString("a"));
  // No bytes are a content like any other: they can be stored, counted and deleted.
  Kel::Ptr<PacketContents> empty = store->packetContentsIs(PacketString());
  store->packetContentsIs(PacketString("b"));

  // The rows run in order against one store, so "a" is absent in the third because the second
  // removed it. Each key is shallow, while the stored ones were given owned.
  struct {
    char const* name;
    std::string bytes;
    bool stored;
  } const dels[] = {{"absent bytes", "c", false}, {"a shallow key of stored bytes", "a", true},
                    {"deleted already", "a", false}, {"the empty contents", "", true}};
  for (auto const& d : dels) {
    SCOPED_TRACE(d.name);
    // Leaves out the insertions and the earlier rows, so the check below sees this deletion alone.
    seen->keys.clear();
    Shallow key(d.bytes);
    Kel::Ptr<PacketContents> gone = store->packetContentsDel(key.s);
    EXPECT_EQ(bool(gone), d.stored);
    // Deleting bytes that are not stored returns null and tells nobody; a real deletion reports
    // its key once.
    EXPECT_EQ(seen->keys, d.stored ? std::vector<std::string>{d.bytes} : std::vector<std::string>{});
    if (gone) {
      // The removed entry is handed back detached from the store but with its bytes intact.
      EXPECT_EQ(gone->parent(), nullptr);
      EXPECT_EQ(gone->contents(), key.s);
    }
  }
  // The loop's own pointer is gone by now, so a is the last holder.
  EXPECT_EQ(a->references(), 1u) << "the store let go of the removed entry";
  EXPECT_EQ(empty->contents().size(), 0u);
  EXPECT_EQ(store->packetContentss(), 1u);

  // Entries still held when the store goes lose their parent and stay alive.
  Kel::Ptr<PacketContents> b = store->packetContents(PacketString("b"));
  // Held by the store alone, unlike b, which the test holds as well.
  store->packetContentsIs(PacketString("d"));
  seen = nullptr;
  store = nullptr;
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(b->contents(), PacketString("b"));
}

TEST_F(DedupedPacketContentsTest, DeleteAllNotifiesEachKey) {
  for (char const* k : {"x", "yy", "zzz"}) store_->packetContentsIs(PacketString(k));
  seen_->keys.clear();
  store_->packetContentsDelAll();
  // Compared as a sequence, so a different order of deletion would fail here as well as a missing
  // key.
  EXPECT_EQ(seen_->keys, (std::vector<std::string>{"x", "yy", "zzz"}));
  EXPECT_EQ(store_->packetContentss(), 0u);
  seen_->keys.clear();
  // An empty store has no key to report.
  store_->packetContentsDelAll();
  EXPECT_TRUE(seen_->keys.empty());
}

}  // namespace
