/*
 * Checks an insertion-ordered hash map, the collections an entity owns, and a fixed-size array
 * with a used length. Most tests are tables: a short script or lambda per row is run, and the
 * resulting contents, counters and notification log are compared with text. Map and array rows
 * start from a fresh object, while the step tables for the owned collections share one owner, so
 * their expected numbers accumulate and the rows depend on their order. Two further tests drive
 * the map with seeded random operations beside a simple model and compare the two as they go. For
 * the owned collections, notifications travel through the owner into a string log that outlives
 * it.
 */
#include <Kel/Collections.h>
#include <Kel/HashMap.h>
#include <Kel/PodArray.h>
#include <KelTest/Fixture.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using StrMap = Kel::HashMap<Kel::String8, int>;

// The text of the exception E that op throws.
template <class E>
std::string thrownText(std::function<void()> const& op) {
  // Just E and types derived from it are caught here, so an exception of another type leaves this
  // function instead of being taken for the expected one.
  try {
    op();
  } catch (E const& e) {
    return e.what();
  }
  // Reached when op returns normally; a missing exception then shows up as a text mismatch in the
  // caller's comparison.
  return "<no exception>";
}

// Takes the iterator by value, so the caller's own iterator stays where it was. The walk starts at
// the given member, not at the front, and an invalid iterator gives an empty string.
std::string walk(StrMap::Iterator it) {
  std::string out;
  for (; it.valid(); ++it) out += (out.empty() ? "" : " ") + it.key();
  return out;
}

// "+k" inserts k, "-k" erases k, "x" erases the parked iterator's member, "C" clears.
void play(StrMap& m, std::string const& ops, StrMap::Iterator* parked = nullptr) {
  // Reading by whitespace lets an empty script run nothing. A script containing "x" dereferences
  // parked, so it needs the third argument.
  std::istringstream in(ops);
  std::string op;
  // Numbers the insertions of this call from 1. Inserting a present key uses up a number too,
  // although the map keeps its old value.
  int seq = 0;
  while (in >> op) {
    if (op[0] == '+')
      m.insert(op.substr(1), ++seq);
    else if (op[0] == '-')
      m.erase(op.substr(1));
    else if (op == "x")
      m.erase(*parked);
    else if (op == "C")
      m.clear();
  }
}

TEST(HashMap, OrderIsInsertionOrderAcrossEraseAndReinsert) {
  struct Case {
    char const* name;
    char const* ops;
    char const* order;
  } const cases[] = {
      {"appends", "+c +a +b", "c a b"},
      {"present key keeps its place", "+a +b +a", "a b"},
      {"erased head", "+a +b +c -a", "b c"},
      {"erased middle", "+a +b +c -b", "a c"},
      {"erased tail then append", "+a +b +c -c +d", "a b d"},
      {"reinserted goes last", "+a +b +c -a +a", "b c a"},
      {"absent erase", "+a -z", "a"},
      {"cleared and refilled", "+a +b C +b +a", "b a"},
      {"all erased", "+a +b -b -a", ""},
  };
  // A new map per row keeps the rows independent. The order is read twice, through an explicit
  // iterator and through range-for, because callers use both.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StrMap m;
    play(m, c.ops);
    EXPECT_EQ(walk(m.begin()), c.order);
    std::string ranged;
    for (auto& e : m) ranged += (ranged.empty() ? "" : " ") + e.key();
    EXPECT_EQ(ranged, c.order);
    // The expected size is derived from the order text: one more than its spaces, or 0 for an
    // empty text. "a b d" has two spaces, giving 3.
    EXPECT_EQ(m.size(), U32(std::count(c.order, c.order + std::strlen(c.order), ' ') + (*c.order ? 1 : 0)));
  }
}

// A map that loses a member and gains another, as a set of marks does for every record,
// builds the new member in the storage of the old one; a member an iterator still stands on
// keeps its storage until the iterator leaves.
TEST(HashMap, AMemberErasedLeavesItsStorageToTheNext) {
  StrMap m;
  m.insert("a", 1);
  // The address of the value stands for the member's storage; comparing later addresses with it
  // tells whether that storage was used again.
  int const* const first = m.find("a");
  m.erase("a");
  m.insert("b", 2);
  EXPECT_EQ(m.find("b"), first);
  {
    // The inner scope limits how long the iterator holds on to b. While it stands there, c must be
    // built elsewhere and the key of the erased b must stay readable.
    StrMap::Iterator const parked = m.at("b");
    m.erase("b");
    m.insert("c", 3);
    EXPECT_NE(m.find("c"), first);
    EXPECT_EQ(parked.key(), "b");
  }
  // By now the iterator has left. Which storage d receives is not checked, just that the map still
  // works after the held storage was given up.
  m.erase("c");
  m.insert("d", 4);
  EXPECT_EQ(*m.find("d"), 4);
  EXPECT_EQ(m.size(), 1u);
}

// A walk can start at a key found by at(). Starting at b skips the erased c and gives "b d", while
// an erased key and one never inserted both give an invalid iterator.
TEST(HashMap, RestartsAtAKey) {
  StrMap m;
  play(m, "+a +b +c +d -c");
  EXPECT_EQ(walk(m.at("b")), "b d");
  EXPECT_EQ(walk(m.at("d")), "d");
  EXPECT_FALSE(m.at("c").valid());  // erased
  EXPECT_FALSE(m.at("z"));
  EXPECT_EQ(m.at("a"), m.begin());
  EXPECT_EQ(m.last().key(), "d");
}

// Parks an iterator, changes the map underneath it, then advances once. For example, parked on d
// with "x -c +e +f", both the member and its predecessor are gone, yet ++ must reach e, the first
// member appended afterwards.
TEST(HashMap, AParkedIteratorContinuesFromItsPlace) {
  struct Case {
    char const* name;
    char const* park;
    char const* ops;  // run while the iterator stands on `park`
    char const* rest;  // the walk after one ++
  } const cases[] = {
      {"nothing changes", "b", "", "c d"},
      {"its member erased", "b", "x", "c d"},
      {"its member erased by key", "b", "-b", "c d"},
      {"it and the next erased", "b", "x -c", "d"},
      {"it and all behind erased", "b", "x -c -d", ""},
      {"it erased, tail erased, member appended", "b", "x -d +e", "c e"},
      {"on the tail, erased, member appended", "d", "x +e", "e"},
      {"on the tail, erased twice over, appended", "d", "x -c +e +f", "e f"},
      {"its key reinserted after it", "b", "x +b", "c d b"},
      {"members before it erased", "c", "-a -b", "d"},
      {"map cleared and refilled", "b", "C +y +z", "y z"},
      {"next erased, member appended", "b", "-c +e", "d e"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    StrMap m;
    play(m, "+a +b +c +d");
    StrMap::Iterator it = m.at(c.park);
    // Handing over the iterator itself lets "x" erase through it, whereas "-b" erases the same
    // member by key; both routes must leave it able to continue.
    play(m, c.ops, &it);
    EXPECT_EQ(it.key(), c.park);  // readable after its member went
    // Finding the key again is not enough, since it may belong to a new member. After "x +b" the
    // map has a b, but at("b") differs from the parked iterator, so the iterator still counts as
    // standing on an erased member.
    bool erased = !m.find(c.park) || m.at(c.park) != it;
    EXPECT_EQ(it.valid(), !erased);
    ++it;
    EXPECT_EQ(walk(it), c.rest);
  }
}

// Against a model that keeps every member ever inserted with its insertion number: an
// iterator's ++ goes to the first live member inserted after the one it stands on.
TEST(HashMap, RandomWalksMatchAModel) {
  // Entries are appended with rising seq and stay in the model after erasure, so vector order is
  // insertion order and the place of an erased member remains known.
  struct ModelEntry {
    int key;
    int seq;
    bool live;
  };
  struct Parked {
    Kel::HashMap<int, int>::Iterator it;
    int seq;  // -1: at the end
  };
  // The fixed seed makes a failing step repeatable. Adding, removing or reordering calls to rng
  // changes the whole sequence after that point.
  std::mt19937 rng(20240611);
  Kel::HashMap<int, int> m;
  std::vector<ModelEntry> model;
  std::vector<Parked> parked;
  // Insertion numbers start at 1 and double as the map's values, which lets a parked iterator's
  // value be compared directly with its model entry. It also leaves -1 free to mean the end.
  int seq = 0;
  // The first match is the nearest one because the model is sorted by seq. With live entries 2 and
  // 5, liveAfter(2) gives 5 and liveAfter(5) gives -1.
  auto liveAfter = [&](int s) -> int {
    for (auto const& e : model)
      if (e.seq > s && e.live) return e.seq;
    return -1;
  };
  auto entryOf = [&](int s) -> ModelEntry& {
    for (auto& e : model)
      if (e.seq == s) return e;
    // ADD_FAILURE records the failure without leaving the lambda, so a reference still has to be
    // returned.
    ADD_FAILURE() << "no model entry " << s;
    return model.front();
  };
  // At most one entry per key is live, because an insertion is modelled just when the key has no
  // live entry. Older, erased entries with the same key are passed over.
  auto liveKey = [&](int k) -> ModelEntry* {
    for (auto& e : model)
      if (e.key == k && e.live) return &e;
    return nullptr;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // Twelve keys are few enough that insertions, erasures and reinsertions keep meeting the same
    // key.
    int k = int(rng() % 12);
    switch (rng() % 8) {
      case 0:
      case 1:
        if (!liveKey(k)) {
          EXPECT_TRUE(m.insert(k, ++seq).second);
          model.push_back({k, seq, true});
        } else {
          // -1 is no entry's number. Had the insertion overwritten the value, a live iterator
          // parked on k would fail the value check at the end of the step.
          EXPECT_FALSE(m.insert(k, -1).second);
        }
        break;
      case 2:
        // The map is changed before the model, so liveKey still tells whether the erasure should
        // have found something.
        EXPECT_EQ(m.erase(k), liveKey(k) != nullptr);
        if (ModelEntry* e = liveKey(k)) e->live = false;
        break;
      case 3:
        if (!parked.empty()) {
          Parked& p = parked[rng() % parked.size()];
          // An iterator at the end has no entry to look up, hence the test of seq first. Erasing
          // through it, or through one whose member has already gone, must return false.
          bool wasLive = p.seq >= 0 && entryOf(p.seq).live;
          EXPECT_EQ(m.erase(p.it), wasLive);
          if (wasLive) entryOf(p.seq).live = false;
        }
        break;
      case 4:
        if (!parked.empty()) {
          Parked& p = parked[rng() % parked.size()];
          ++p.it;
          // An iterator at the end stays there when advanced, even if members were appended since,
          // so a seq of -1 is left unchanged.
          if (p.seq >= 0) p.seq = liveAfter(p.seq);
        }
        break;
      case 5:
        if (parked.size() < 6) {
          ModelEntry* e = liveKey(k);
          // For an absent key, at() gives an invalid iterator, which the model records as -1.
          parked.push_back({m.at(k), e ? e->seq : -1});
        } else {
          parked.erase(parked.begin() + long(rng() % parked.size()));
        }
        break;
      case 6:
        if (rng() % 16 == 0) {
          m.clear();
          for (auto& e : model) e.live = false;
        }
        break;
      default:
        // Since insertion numbers start at 1, liveAfter(-1) is the first live member, or -1 for an
        // empty map, which matches begin().
        parked.push_back({m.begin(), liveAfter(-1)});
        if (parked.size() > 6) parked.erase(parked.begin());
        break;
    }
    // The whole order and each parked iterator are checked after every step, so a failure points
    // at the operation that caused it. ASSERT stops at once, before later steps build on a broken
    // state.
    std::vector<int> want, got;
    for (auto const& e : model)
      if (e.live) want.push_back(e.key);
    for (auto& e : m) got.push_back(e.key());
    ASSERT_EQ(got, want);
    ASSERT_EQ(m.size(), U32(want.size()));
    for (auto const& p : parked) {
      if (p.seq < 0) {
        ASSERT_FALSE(p.it.valid());
      } else {
        ASSERT_EQ(p.it.key(), entryOf(p.seq).key);
        ASSERT_EQ(p.it.valid(), entryOf(p.seq).live);
        if (p.it.valid()) {
          ASSERT_EQ(p.it.value(), p.seq);
        }
      }
    }
  }
}

// Keys whose hashes collide in a few ways: equal hashes, hashes differing only in their
// high bits, and plain small numbers, so that buckets hold long chains and members leave
// from their middle. Lookups, sizes and the order must still match a model through growth
// from empty to a thousand keys and back.
struct Clash {
  U32 k;
  // Keys 3 and 6 both hash to 7, key 4 hashes to 4 shifted up by 40 bits, leaving its low bits
  // zero, and key 5 hashes to 5. The shift needs a size_t of 64 bits.
  size_t hash() const noexcept {
    switch (k % 3) {
      case 0:
        return 7;
      case 1:
        return size_t(k) << 40;
      default:
        return k;
    }
  }
  // Compares the key itself, so that 3 and 6 remain different members despite their equal hashes.
  // A lookup that trusted the hash alone would mix them up.
  bool operator==(Clash const& o) const noexcept { return k == o.k; }
};

TEST(HashMap, CollidingHashesMatchAModelThroughGrowthAndErasure) {
  std::mt19937 rng(27);
  Kel::HashMap<Clash, U32> m;
  std::vector<U32> order;  // live keys in insertion order
  for (int step = 0; step < 20000; ++step) {
    U32 const k = U32(rng() % 1500);
    bool const growing = step < 12000;
    auto at = std::find(order.begin(), order.end(), k);
    // In the first 12000 steps about two thirds act: an absent key is inserted, a present one
    // erased. Afterwards each step tries to erase, so the map shrinks. The random draw comes first
    // in the condition and is therefore made in both phases, keeping the sequence the same.
    if (rng() % 3 != 0 || !growing) {
      bool const present = at != order.end();
      if (growing && !present) {
        // Storing k + 1 makes value and key differ, so returning one for the other is noticed, and
        // key 0 has a non-zero value.
        ASSERT_TRUE(m.insert(Clash{k}, k + 1).second);
        order.push_back(k);
      } else {
        // Also tries keys that are absent, which must return false. The position found above is
        // still good for the model's erasure because order has not changed since.
        ASSERT_EQ(m.erase(Clash{k}), present);
        if (present) order.erase(at);
      }
    }
    // The full comparison looks up all 1500 possible keys with a linear search in the model, too
    // slow for each step, so it runs every 500 steps and once after the last.
    if (step % 500 == 0 || step == 19999) {
      SCOPED_TRACE(step);
      ASSERT_EQ(m.size(), U32(order.size()));
      std::vector<U32> walked;
      for (auto& e : m) walked.push_back(e.key().k);
      ASSERT_EQ(walked, order);
      for (U32 q = 0; q < 1500; ++q) {
        U32 const* v = m.find(Clash{q});
        bool const live = std::find(order.begin(), order.end(), q) != order.end();
        ASSERT_EQ(v != nullptr, live) << q;
        if (v) {
          ASSERT_EQ(*v, q + 1);
        }
      }
    }
  }
}

TEST(HashMap, InsertNeverOverwritesAndEraseHandsTheValueOut) {
  StrMap m;
  auto [v, inserted] = m.insert("a", 1);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(*v, 1);
  auto [again, second] = m.insert("a", 2);
  EXPECT_FALSE(second);
  // The refused insertion returns a pointer to the existing value, so a caller can reach the
  // member whether or not it was new.
  EXPECT_EQ(again, v);
  EXPECT_EQ(*m.find("a"), 1);
  *m.find("a") = 5;
  StrMap const& cm = m;
  EXPECT_EQ(*cm.find("a"), 5);
  EXPECT_EQ(cm.find("b"), nullptr);
  int removed = 0;
  // A failed erasure has no value to hand out; the following one takes the 5 written through
  // find(), not the 1 first inserted.
  EXPECT_FALSE(m.erase("b", &removed));
  EXPECT_TRUE(m.erase("a", &removed));
  EXPECT_EQ(removed, 5);
  EXPECT_TRUE(m.empty());
  // Erasing through an iterator without a member is a plain false, both for a default-constructed
  // one and for begin() of an empty map.
  EXPECT_FALSE(m.erase(StrMap::Iterator()));
  EXPECT_FALSE(m.erase(m.begin()));
}

struct Item : Kel::Entity {
  using Entity::Entity;
};

TEST(HashMap, ValuesGoAtErasureAndParkedIteratorsOutliveTheMap) {
  // Declared first so that it is destroyed last, after the maps, pointers and iterators below have
  // let go of their objects.
  KelTest::LiveObjects live;
  Kel::HashMap<int, Kel::Ptr<Item>> m;
  Item* raw = new Item("i");
  m.insert(1, raw);
  m.insert(2, new Item("j"));
  auto it = m.at(1);
  // raw is a plain pointer and does not count, so the single reference is the map's. Once the
  // member is erased, raw must not be used.
  EXPECT_EQ(raw->references(), 1u);
  S64 before = Kel::PtrInterface::liveObjects();
  m.erase(it);  // released now, though the iterator still stands there
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), before - 1);
  EXPECT_EQ(it.value(), nullptr);
  auto onTwo = m.at(2);
  {
    Kel::HashMap<int, Kel::Ptr<Item>> gone;
    gone.insert(7, new Item("k"));
    // The iterator outlives the map it now points into. Its key stays readable after the map's
    // destruction, and ++ must end the walk instead of following links into the vanished map.
    it = gone.begin();
  }
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(it.key(), 7);
  ++it;
  EXPECT_FALSE(it.valid());
  EXPECT_EQ(onTwo.value()->name(), "j");
}

TEST(HashMapDeathTest, AnEmptyIteratorHasNoMember) {
  // Reading a key without a member ends the process with this message rather than throwing, so it
  // takes a death test, which runs the statement in a child process.
  StrMap::Iterator it;
  EXPECT_DEATH((void)it.key(), "HashMap::Iterator: no member");
}

// An entity with one collection of each kind; notifications are logged as "attr:key".
class Owner : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { itemId = Kel::firstAttributeId, tagId, refId, childId };
  static constexpr char const refNullText[] = "null _ref parameter to mutator for Owner::ref not allowed\"";

  // Keeps a reference to the caller's log, so the vector has to outlive the owner.
  explicit Owner(std::vector<std::string>& told) : Entity("owner"), told_(told) {}
  std::function<void(std::string const&)> onTold;

  Kel::InstColl<Kel::Name, Item> item{*this, itemId, [this](Kel::Name const& k) { tell("item:" + k); }};
  // The last argument is the value that get() and del() give for an absent key, so "none" in a
  // result means there was no entry.
  Kel::ValueColl<U32, Kel::String8> tag{
      *this, tagId, [this](U32 const& k) { tell("tag:" + std::to_string(k)); }, "none"};
  // Here an absent key gives null, and refNullText replaces the default message when a null value
  // is refused.
  Kel::ValueColl<U32, Kel::Ptr<Item>> ref{
      *this, refId, [this](U32 const& k) { tell("ref:" + std::to_string(k)); }, nullptr, refNullText};
  Kel::ChildAttr<Item> child{*this, childId, "child", [this] { tell("child"); }};

 private:
  // Logs before running the hook. If the hook deletes another member, that nested notification
  // therefore follows the one that caused it in the log.
  void tell(std::string const& what) {
    told_.push_back(what);
    if (onTold) onTold(what);
  }
  std::vector<std::string>& told_;
};

std::string joined(std::vector<std::string> const& v) {
  std::string out;
  for (auto const& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

class CollectionsTest : public KelTest::PlatformTest {
 protected:
  // Must stay declared before owner_, which is given a reference to it on construction, and is
  // destroyed after it for the same reason.
  std::vector<std::string> told_;
  Kel::Ptr<Owner> owner_ = new Owner(told_);
  int made_ = 0;
  Kel::Ptr<Item> itemIs(Kel::Name const& n) {
    // The factory runs just when the name is absent, so made_ tells creation from finding even
    // though both return a member.
    return owner_->item.is(n, [&] {
      ++made_;
      return Kel::Ptr<Item>(new Item(n));
    });
  }
  std::string items() const {
    std::string out;
    for (auto& e : owner_->item) out += (out.empty() ? "" : " ") + e.key();
    return out;
  }
};

TEST_F(CollectionsTest, FindOrCreateCountsAndNotifiesOnCreationOnly) {
  Owner& o = *owner_;
  // The numbers are running totals over the rows. Finding "a" again raises version from 1 to 2
  // without a notification, create() changes neither, and get() raises the read count even for an
  // absent key.
  struct Step {
    char const* name;
    std::function<Kel::Ptr<Item>()> op;
    bool member;  // the step returns a member
    int made;
    U64 version;
    U64 reads;
    char const* told;
    U32 size;
  } const steps[] = {
      {"is creates", [&] { return itemIs("a"); }, true, 1, 1, 0, "item:a", 1},
      {"is finds: counted, not told", [&] { return itemIs("a"); }, true, 1, 2, 0, "item:a", 1},
      {"create is silent", [&] { return o.item.create("b", [] { return new Item("b"); }); }, true, 1, 2, 0,
       "item:a", 2},
      {"create finds", [&] { return o.item.create("b", [] { return nullptr; }); }, true, 1, 2, 0, "item:a", 2},
      {"get counts a read", [&] { return o.item.get("a"); }, true, 1, 2, 1, "item:a", 2},
      {"get of an absent key", [&] { return o.item.get("z"); }, false, 1, 2, 2, "item:a", 2},
      {"find counts nothing", [&] { return o.item.find("b"); }, true, 1, 2, 2, "item:a", 2},
      {"del", [&] { return o.item.del("a"); }, true, 1, 3, 2, "item:a item:a", 1},
      {"del of an absent key", [&] { return o.item.del("a"); }, false, 1, 3, 2, "item:a item:a", 1},
      {"is recreates", [&] { return itemIs("a"); }, true, 2, 4, 2, "item:a item:a item:a", 2},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.name);
    Kel::Ptr<Item> m = s.op();
    EXPECT_EQ(bool(m), s.member);
    EXPECT_EQ(made_, s.made);
    EXPECT_EQ(o.version(), s.version);
    EXPECT_EQ(o.readCount(), s.reads);
    EXPECT_EQ(joined(told_), s.told);
    EXPECT_EQ(o.item.size(), s.size);
  }
  // "a" was deleted and created anew after "b", so it now comes last.
  EXPECT_EQ(items(), "b a");
}

TEST_F(CollectionsTest, MembersHaveTheOwnerAsParentWhileTheyAreIn) {
  Kel::Ptr<Item> a = itemIs("a");
  Kel::Ptr<Item> b = owner_->item.create("b", [] { return new Item("b"); });
  // is() and create() differ in counting and notifying, but both must set the parent and the
  // attribute id.
  for (Item* m : {a.ptr(), b.ptr()}) {
    EXPECT_EQ(m->parent(), owner_.ptr());
    EXPECT_EQ(m->parentAttrId(), Owner::itemId);
  }
  EXPECT_EQ(a->path(), "owner/a");
  EXPECT_EQ(owner_->item.del("a"), a);
  EXPECT_EQ(a->parent(), nullptr);
  // The one reference left is the local a; deletion has to drop the collection's reference as well
  // as the parent.
  EXPECT_EQ(a->references(), 1u);  // the collection let go
  owner_->item.clearSilently();
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(owner_->item.size(), 0u);
  EXPECT_EQ(joined(told_), "item:a item:a");  // clearSilently tells nobody
}

TEST_F(CollectionsTest, DelAllNotifiesEachOnceWhileNotificationsDeleteOthers) {
  for (char const* n : {"a", "b", "c", "d"}) itemIs(n);
  // These references keep the members alive past delAll(), so that their parents can be inspected
  // afterwards.
  std::vector<Kel::Ptr<Item>> held;
  for (auto& e : owner_->item) held.push_back(e.value());
  told_.clear();
  U64 v = owner_->version();
  // Deletes c from within the notification for a. delAll() must then go on to b without telling c
  // a second time, giving a, c, b, d and a version higher by four, one for each member.
  owner_->onTold = [&](std::string const& what) {
    if (what == "item:a") owner_->item.del("c");
  };
  owner_->item.delAll();
  EXPECT_EQ(joined(told_), "item:a item:c item:b item:d");
  EXPECT_EQ(owner_->version(), v + 4);
  EXPECT_EQ(owner_->item.size(), 0u);
  for (auto const& m : held) EXPECT_EQ(m->parent(), nullptr);
}

TEST_F(CollectionsTest, AWalkMayDeleteItsOwnMemberAndRestartAtAKey) {
  for (char const* n : {"a", "b", "c", "d", "e"}) itemIs(n);
  std::string seen;
  for (auto it = owner_->item.begin(); it; ++it) {
    seen += it.key();
    if (it.key() == "b" || it.key() == "c") {
      // Deleting through the iterator leaves its key readable and its place known, so the loop's
      // ++ still reaches the next member. A second deletion there finds nothing and returns false.
      EXPECT_TRUE(owner_->item.del(it));
      EXPECT_FALSE(owner_->item.del(it));  // nothing left to delete there
    }
  }
  EXPECT_EQ(seen, "abcde");
  EXPECT_EQ(items(), "a d e");
  std::string rest;
  for (auto it = owner_->item.at("d"); it; ++it) rest += it.key();
  EXPECT_EQ(rest, "de");
}

TEST_F(CollectionsTest, ValueCollStoresInPlaceAndNotifiesOnlyADifferentValue) {
  auto& tag = owner_->tag;
  // Again running totals on one owner. Storing an equal value leaves version and log alone, a
  // different one raises both, create() writes without either, and delAll() adds one per remaining
  // entry, here 4 to 6.
  struct Step {
    char const* name;
    std::function<Kel::String8()> op;
    char const* result;
    char const* contents;
    char const* told;
    U64 version;
  } const steps[] = {
      {"is inserts", [&] { tag.is(1, "x"); return ""; }, "", "1=x", "tag:1", 1},
      {"equal value: nothing", [&] { tag.is(1, "x"); return ""; }, "", "1=x", "tag:1", 1},
      {"second key", [&] { tag.is(2, "y"); return ""; }, "", "1=x 2=y", "tag:1 tag:2", 2},
      {"replaced in place", [&] { tag.is(1, "z"); return ""; }, "", "1=z 2=y", "tag:1 tag:2 tag:1", 3},
      {"create is silent, on the new entry",
       [&] {
         auto it = tag.create(3, "w");
         return std::to_string(it.key()) + "=" + it.value();
       },
       "3=w", "1=z 2=y 3=w", "tag:1 tag:2 tag:1", 3},
      {"create replaces silently", [&] { return tag.create(3, "q").value(); }, "q", "1=z 2=y 3=q",
       "tag:1 tag:2 tag:1", 3},
      {"get of an absent key", [&] { return tag.get(9); }, "none", "1=z 2=y 3=q", "tag:1 tag:2 tag:1", 3},
      {"del hands the value out", [&] { return tag.del(2); }, "y", "1=z 3=q", "tag:1 tag:2 tag:1 tag:2", 4},
      {"del of an absent key", [&] { return tag.del(2); }, "none", "1=z 3=q", "tag:1 tag:2 tag:1 tag:2", 4},
      {"delAll tells each", [&] { tag.delAll(); return ""; }, "", "", "tag:1 tag:2 tag:1 tag:2 tag:1 tag:3", 6},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.op(), s.result);
    std::string contents;
    for (auto& e : tag) contents += (contents.empty() ? "" : " ") + std::to_string(e.key()) + "=" + e.value();
    EXPECT_EQ(contents, s.contents);
    EXPECT_EQ(joined(told_), s.told);
    EXPECT_EQ(owner_->version(), s.version);
  }
  EXPECT_FALSE(tag.has(1));
  EXPECT_EQ(owner_->readCount(), 0u);  // value reads are not counted
}

TEST_F(CollectionsTest, ValueCollOfReferencesComparesIdentity) {
  // Two objects with the same name: a comparison by name would see no change at the second store,
  // so the extra "ref:1" shows that the objects themselves are compared.
  Kel::Ptr<Item> a = new Item("same");
  Kel::Ptr<Item> b = new Item("same");
  owner_->ref.is(1, a);
  owner_->ref.is(1, a);
  EXPECT_EQ(joined(told_), "ref:1");
  owner_->ref.is(1, b);
  EXPECT_EQ(joined(told_), "ref:1 ref:1");
  EXPECT_EQ(owner_->ref.get(1), b);
  EXPECT_EQ(owner_->ref.get(2), nullptr);
  // Replacing a by b released the collection's reference to a, leaving the local one.
  EXPECT_EQ(a->references(), 1u);
  EXPECT_EQ(b->parent(), nullptr);  // values are shared, not owned: no parent
}

// Whatever order keys arrive in, a key-ordered collection is walked and emptied ascending; a
// replaced value keeps its key's place.
TEST_F(CollectionsTest, KeyOrderedValueCollWalksAndEmptiesInKeyOrder) {
  // A log of its own, because this collection is built here with its own callback and does not go
  // through the owner's.
  std::vector<std::string> told;
  Kel::ValueColl<U8, char, Kel::CollOrder::key> ordered{
      *owner_, 99, [&](U8 const& k) { told.push_back(std::to_string(k)); }};
  auto walk = [&] {
    std::string s;
    for (auto& e : ordered) s += std::to_string(e.key()) + e.value() + " ";
    return s;
  };
  // The keys include both ends of the U8 range. 200 and 255 would come before 0 if they were
  // compared as signed bytes, being -56 and -1 there.
  ordered.is(200, 'a');
  ordered.is(3, 'b');
  ordered.create(7, 'c');
  ordered.is(255, 'd');
  ordered.is(0, 'e');
  // Replaces the c stored under 7 by f; the entry must be neither doubled nor moved.
  ordered.is(7, 'f');
  EXPECT_EQ(walk(), "0e 3b 7f 200a 255d ");
  ordered.del(3);
  ordered.is(4, 'g');
  EXPECT_EQ(walk(), "0e 4g 7f 200a 255d ");
  told.clear();
  ordered.delAll();
  EXPECT_EQ(told, (std::vector<std::string>{"0", "4", "7", "200", "255"}));
  EXPECT_TRUE(ordered.empty());
}

TEST_F(CollectionsTest, ANullMemberIsRefusedAndChangesNothing) {
  Owner& o = *owner_;
  // One item and one tag are put in first, so the checks below can tell "unchanged" from
  // "emptied".
  itemIs("a");
  o.tag.is(1, "x");
  told_.clear();
  U64 v = o.version();
  struct Case {
    char const* name;
    std::function<void()> op;
    char const* text;
  } const cases[] = {
      {"instantiating, default text", [&] { o.item.is("n", [] { return nullptr; }); }, Kel::nullMemberText},
      {"instantiating create", [&] { o.item.create("n", [] { return nullptr; }); }, Kel::nullMemberText},
      {"value of references, the type's text", [&] { o.ref.is(1, nullptr); }, Owner::refNullText},
      {"value create", [&] { o.ref.create(1, nullptr); }, Owner::refNullText},
      {"owned child", [&] { o.child.newChild("n", [](Kel::Name const&) { return nullptr; }); },
       Kel::nullMemberText},
      {"owned child by name", [&] { o.child.is("n", [](Kel::Name const&) { return nullptr; }); },
       Kel::nullMemberText},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownText<Kel::RangeException>(c.op), c.text);
    // Checked after each refusal: the null must be noticed before the member is stored, the
    // version raised or anybody told.
    EXPECT_EQ(o.item.size(), 1u);
    EXPECT_EQ(o.ref.size(), 0u);
    EXPECT_EQ(o.child.get(), nullptr);
    EXPECT_EQ(o.version(), v);
    EXPECT_TRUE(told_.empty());
  }
  o.tag.is(2, "");  // plain values are never null members
  EXPECT_EQ(o.tag.size(), 2u);
}

TEST_F(CollectionsTest, OwnedChildRefusesASecondAndReplacesByName) {
  Owner& o = *owner_;
  int made = 0;
  auto make = [&](Kel::Name const& n) {
    ++made;
    return Kel::Ptr<Item>(new Item(n));
  };
  Kel::Ptr<Item> a = o.child.newChild("a", make);
  EXPECT_EQ(a->parent(), &o);
  EXPECT_EQ(a->parentAttrId(), Owner::childId);
  EXPECT_EQ(o.version(), 1u);
  // The exception's text is the attribute's name, not the name of the refused child. The made
  // count of 1 shows that the factory was not run for it.
  EXPECT_EQ(thrownText<Kel::NameInUseException>([&] { o.child.newChild("b", make); }), "child");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(o.child.get(), a);
  EXPECT_EQ(o.child.is("a", make), a);  // same name: kept, not counted, not told
  EXPECT_EQ(o.version(), 1u);
  // A replacement is one change: a loses its parent and b gains one, yet version and log grow by
  // one each.
  Kel::Ptr<Item> b = o.child.is("b", make);
  EXPECT_NE(b, a);
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(b->parent(), &o);
  EXPECT_EQ(o.version(), 2u);
  EXPECT_EQ(o.child.del(), b);
  EXPECT_EQ(b->parent(), nullptr);
  // With no child left, del() returns null and neither counts nor tells, which is why version is 3
  // and the log has three entries.
  EXPECT_EQ(o.child.del(), nullptr);
  EXPECT_EQ(o.version(), 3u);
  EXPECT_EQ(joined(told_), "child child child");
  Kel::Ptr<Item> c = o.child.newChild("c", make);
  o.child.clearSilently();
  EXPECT_EQ(c->parent(), nullptr);
  EXPECT_EQ(o.child.get(), nullptr);
  // The fourth entry comes from creating c; the silent clearing adds none.
  EXPECT_EQ(joined(told_), "child child child child");
}

TEST_F(CollectionsTest, DestroyingTheOwnerTellsNobodyAndLeavesNoMemberPointingAtIt) {
  KelTest::LiveObjects live;
  std::vector<std::string> told;
  // These outlive the owner in the inner scope. Without clearing the parent during destruction
  // they would be left pointing at a dead object.
  Kel::Ptr<Item> member, child;
  {
    Kel::Ptr<Owner> o = new Owner(told);
    member = o->item.is("m", [] { return new Item("m"); });
    o->item.is("n", [] { return new Item("n"); });
    child = o->child.newChild("c", [](Kel::Name const& n) { return new Item(n); });
    o->tag.is(1, "x");
    o->ref.is(1, new Item("r"));
    // Drops the notifications from filling the owner, so that an entry found later can come just
    // from its destruction.
    told.clear();
  }
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(member->parent(), nullptr);
  EXPECT_EQ(child->parent(), nullptr);
  EXPECT_EQ(member->references(), 1u);
}

// PodArray, indexed by a range-checked index type of the kind the shared-table rows use.
class Slot {
 public:
  static constexpr U8 max = 7;
  explicit Slot(U8 v) : value_(v) {
    if (v > max) throw Kel::RangeException("Slot::value < Slot::min or > Slot::max not allowed");
  }
  U8 value() const { return value_; }
  Slot operator+(U8 n) const {  // unchecked, as such index types add
    // Writing value_ directly bypasses the constructor's range check, so Slot(7) + 1 holds 8. The
    // tests need such a value to reach past the end of the array.
    Slot s(0);
    s.value_ = U8(value_ + n);
    return s;
  }

 private:
  U8 value_;
};
using Bytes = Kelo::PodArray<U8, Slot, 8>;
// The memcpy in the test below is defined behaviour only for a trivially copyable type.
static_assert(std::is_trivially_copyable_v<Bytes>);
static_assert(Bytes::size() == 8);

// Shows the used length and then all eight elements, including those beyond it, so leftovers of a
// deletion become visible.
std::string dump(Bytes const& b) {
  std::string out = std::to_string(b.used()) + ":";
  for (U8 i = 0; i < Bytes::size(); ++i) out += " " + std::to_string(unsigned(b[Slot(i)]));
  return out;
}

// The used length is one past the highest index set, even if a zero was stored there. Deleting the
// last used element moves it back past zeros: with 2, 3, 7 in slots 1 to 3, d2 leaves the length
// at 4, then d3 drops it to 2.
TEST(PodArray, UsedLengthFollowsSetsAndDeletions) {
  struct Case {
    char const* name;
    char const* ops;  // "s<i>=<v>" sets, "d<i>" deletes, "D" deletes all
    char const* result;
  } const cases[] = {
      {"empty", "", "0: 0 0 0 0 0 0 0 0"},
      {"set extends", "s3=7", "4: 0 0 0 7 0 0 0 0"},
      {"set below the used length", "s3=7 s1=2", "4: 0 2 0 7 0 0 0 0"},
      {"zero stored still extends", "s2=0", "3: 0 0 0 0 0 0 0 0"},
      {"delete last shrinks to the last non-zero", "s1=2 s3=7 d3", "2: 0 2 0 0 0 0 0 0"},
      {"delete last skips trailing zeros", "s1=2 s2=3 s3=7 d2 d3", "2: 0 2 0 0 0 0 0 0"},
      {"delete last of all", "s0=1 d0", "0: 0 0 0 0 0 0 0 0"},
      {"delete inside keeps the length", "s0=1 s3=7 d0", "4: 0 0 0 7 0 0 0 0"},
      {"delete beyond the used length", "s1=2 d5", "2: 0 2 0 0 0 0 0 0"},
      {"last slot", "s7=9", "8: 0 0 0 0 0 0 0 9"},
      {"delete all", "s1=2 s7=9 D", "0: 0 0 0 0 0 0 0 0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    std::istringstream in(c.ops);
    std::string op;
    while (in >> op) {
      // Indices are a single digit, and the value starts after the equals sign at position 3, as
      // in "s3=7".
      if (op[0] == 's')
        b.elementIs(Slot(U8(op[1] - '0')), U8(std::stoi(op.substr(3))));
      else if (op[0] == 'd')
        b.elementDel(Slot(U8(op[1] - '0')));
      else
        b.elementDelAll();
    }
    EXPECT_EQ(dump(b), c.result);
    Bytes copy;
    std::memcpy(static_cast<void*>(&copy), &b, sizeof b);  // rows are copied as bytes
    EXPECT_EQ(copy, b);
  }
}

TEST(PodArray, EqualityAndIndicesBeyondTheArray) {
  Bytes a, b;
  a.elementIs(Slot(1), 0);
  // Both arrays read as zeros throughout, but storing a zero in slot 1 made the used length of a 2
  // while b still has 0.
  EXPECT_FALSE(a == b);  // same elements, different used lengths
  b.elementIs(Slot(1), 0);
  EXPECT_EQ(a, b);
  b.elementIs(Slot(0), 4);
  EXPECT_FALSE(a == b);
  Slot beyond = Slot(7) + 1;
  // Reading past the end gives zero, while writing there throws and must leave the used length as
  // it was.
  EXPECT_EQ(a[beyond], 0);
  EXPECT_EQ(thrownText<Kel::RangeException>([&] { a.elementIs(beyond, 1); }),
            "Slot::value < Slot::min or > Slot::max not allowed");
  EXPECT_EQ(a.used(), 2u);
  // With a plain integer index there is no index type to refuse the value, so the array reports it
  // in its own words. Index 4 is the first one outside four elements, and 3 the highest allowed.
  Kelo::PodArray<U16, U32, 4> plain;
  EXPECT_EQ(thrownText<Kel::RangeException>([&] { plain.elementIs(9, 1); }), "PodArray index 9 > 3 not allowed");
  EXPECT_EQ(thrownText<Kel::RangeException>([&] { plain.elementDel(4); }), "PodArray index 4 > 3 not allowed");
  EXPECT_EQ(plain.used(), 0u);
}

}  // namespace
