/*
 * Checks how a queue keyed by 32-bit indexes numbers, removes and reports its entries. run() turns
 * a string of small operations into calls on a fresh queue and gathers entries, metadata, notified
 * indexes and returned values as text, which the table test compares with one row per rule. The
 * other tests use the queue directly for what the scripts cannot express: deleting during a walk,
 * comparing metadata and refusing null references.
 */
#include <Kel/LinkQueue.h>
#include <KelTest/Fixture.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Holder : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { queueId = Kel::firstAttributeId };
  Holder() : Entity("holder") {}
  std::vector<U32> told;
  // The callback appends to told, so told has to be declared first: it is then built before the
  // queue and destroyed after it. "-" is what deq and del return when there is no entry.
  Kel::LinkQueue<Kel::String8> queue{this, [this](U32 i) { told.push_back(i); }, "-"};
};

struct Outcome {
  std::string entries, meta, told, out;
};

// Ops: "e:v" enq, "d" deq, "x:i" del(i), "s:i=v" is(i, v), "m:h,n" metadataIs, "A" delAll.
// out collects what the ops return: "#index" for enq, values for deq and del, "!text" for
// an exception.
Outcome run(char const* ops) {
  Kel::Ptr<Holder> h = new Holder;
  auto& q = h->queue;
  Outcome r;
  std::istringstream in(ops);
  std::string op;
  while (in >> op) {
    // "x:2" gives "2"; the one-letter ops have nothing after a colon and get an empty string.
    std::string arg = op.size() > 2 ? op.substr(2) : "";
    std::string res;
    // Caught per op, so a script goes on after a refused call and the final state shows what the
    // refusal left unchanged.
    try {
      switch (op[0]) {
        case 'e':
          res = "#" + std::to_string(q.enq(arg));
          break;
        case 'd':
          res = q.deq();
          break;
        case 'x':
          res = q.del(U32(std::stoul(arg)));
          break;
        case 's': {
          auto eq = arg.find('=');
          q.is(U32(std::stoul(arg.substr(0, eq))), arg.substr(eq + 1));
          break;
        }
        case 'm': {
          auto comma = arg.find(',');
          q.metadataIs({U32(std::stoul(arg.substr(0, comma))), U32(std::stoul(arg.substr(comma + 1)))});
          break;
        }
        case 'A':
          q.delAll();
          break;
      }
    } catch (Kel::RangeException const& e) {
      res = std::string("!") + e.what();
    }
    if (!res.empty()) r.out += (r.out.empty() ? "" : " ") + res;
  }
  for (auto& e : q) r.entries += (r.entries.empty() ? "" : " ") + std::to_string(e.key()) + "=" + e.value();
  r.meta = std::to_string(q.metadata().headIndex) + "," + std::to_string(q.metadata().nextIndex);
  for (U32 i : h->told) r.told += (r.told.empty() ? "" : " ") + std::to_string(i);
  EXPECT_EQ(h->version(), h->told.size());  // every insertion or removal counts once
  return r;
}

struct QueueCase {
  char const* name;
  char const* ops;
  char const* entries;
  char const* meta;
  char const* told;
  char const* out;
};

// GoogleTest finds this function by its name and prints the case name in place of the struct's
// bytes.
void PrintTo(QueueCase const& c, std::ostream* os) { *os << c.name; }

class LinkQueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(LinkQueueRules, IndexBookkeeping) {
  QueueCase const& c = GetParam();
  Outcome r = run(c.ops);
  EXPECT_EQ(r.entries, c.entries);
  EXPECT_EQ(r.meta, c.meta);
  EXPECT_EQ(r.told, c.told);
  EXPECT_EQ(r.out, c.out);
}

// The metadata column is "head,next". In the tail row next is 3 after a, b and c; x:2 removes the
// tail and takes next back to 2, so d gets 2 and next is 3 again. An enqueue is refused if the
// index after the new one would be the head: with the head at 0 and next at 4294967295, that index
// wraps to 0.
QueueCase const queueCases[] = {
    {"new", "", "", "0,0", "", ""},
    {"three enqueued", "e:a e:b e:c", "0=a 1=b 2=c", "0,3", "0 1 2", "#0 #1 #2"},
    {"all dequeued in order", "e:a e:b e:c d d d", "", "3,3", "0 1 2 0 1 2", "#0 #1 #2 a b c"},
    {"indexes not reused after dequeues", "e:a e:b d e:c", "1=b 2=c", "1,3", "0 1 0 2", "#0 #1 a #2"},
    {"dequeue of an empty queue", "d d", "", "0,0", "", "- -"},
    {"tail deleted: its index handed out again", "e:a e:b e:c x:2 e:d", "0=a 1=b 2=d", "0,3", "0 1 2 2 2",
     "#0 #1 #2 c #2"},
    {"head deleted as dequeued", "e:a e:b e:c x:0", "1=b 2=c", "1,3", "0 1 2 0", "#0 #1 #2 a"},
    {"middle deleted", "e:a e:b e:c x:1 e:d", "0=a 2=c 3=d", "0,4", "0 1 2 1 3", "#0 #1 #2 b #3"},
    {"absent index deleted", "e:a x:7", "0=a", "0,1", "0", "#0 -"},
    {"only entry deleted", "e:a e:b d x:1", "", "2,2", "0 1 0 1", "#0 #1 a b"},
    {"delAll head by head", "e:a e:b e:c A", "", "3,3", "0 1 2 0 1 2", "#0 #1 #2"},
    {"enqueue above a low nextIndex", "e:a e:b m:0,1 e:c", "0=a 1=b 2=c", "0,3", "0 1 2", "#0 #1 #2"},
    {"enqueue at a high nextIndex", "e:a m:0,9 e:b", "0=a 9=b", "0,10", "0 9", "#0 #9"},
    {"dequeue keeps nextIndex above the tail", "e:a e:b e:c m:0,1 d", "1=b 2=c", "1,3", "0 1 2 0",
     "#0 #1 #2 a"},
    {"empty queue restarts at nextIndex", "m:5,5 e:a", "5=a", "5,6", "5", "#5"},
    {"is: equal value below the count is kept", "e:a e:b s:1=b s:0=a", "0=a 1=b", "0,2", "0 1", "#0 #1"},
    {"is: equal value at or above the count is stored again", "m:5,5 e:a s:5=a", "5=a", "5,6", "5 5", "#5"},
    {"is: a new value replaces", "e:a e:b s:0=z", "0=z 1=b", "0,2", "0 1 0", "#0 #1"},
    {"is: absent in the middle", "e:a e:b e:c x:1 s:1=y", "0=a 1=y 2=c", "0,3", "0 1 2 1 1", "#0 #1 #2 b"},
    {"is: absent before the head", "m:4,4 e:a s:2=y", "2=y 4=a", "2,5", "4 2", "#4"},
    {"is: absent beyond the tail", "e:a s:6=y", "0=a 6=y", "0,7", "0 6", "#0"},
    {"is: at nextIndex appends", "e:a s:1=y e:b", "0=a 1=y 2=b", "0,3", "0 1 2", "#0 #2"},
    {"is: on an empty queue", "s:3=y", "3=y", "3,4", "3", ""},
    {"full: the next index would reach the head", "e:a m:0,4294967295 e:b", "0=a", "0,4294967295", "0",
     "#0 !linkqueue index space full"},
    {"full: is at nextIndex too", "e:a m:0,4294967295 s:4294967295=b", "0=a", "0,4294967295", "0",
     "#0 !linkqueue index space full"},
    {"full after the index space wrapped",
     "m:3,3 e:a m:3,4294967294 e:b e:c e:d e:e e:f",
     "3=a 4294967294=b 4294967295=c 0=d 1=e", "3,2", "3 4294967294 4294967295 0 1",
     "#3 #4294967294 #4294967295 #0 #1 !linkqueue index space full"},
    {"wrapped queue dequeues in queue order", "m:3,3 e:a m:3,4294967295 e:b e:c d d", "0=c", "0,1",
     "3 4294967295 0 3 4294967295", "#3 #4294967295 #0 a b"},
    {"an index in use is never handed out twice", "s:0=a s:4294967295=b m:0,0 e:c", "0=a 4294967295=b",
     "0,0", "0 4294967295", "!linkqueue index space full"},
};

INSTANTIATE_TEST_SUITE_P(LinkQueue, LinkQueueRules, ::testing::ValuesIn(queueCases),
                         [](auto const& info) {
                           // Test names may hold letters, digits and underscores, so "is: on an
                           // empty queue" becomes is__on_an_empty_queue. The cast matters because
                           // isalnum is undefined for negative char values.
                           std::string n;
                           for (char const* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(LinkQueue, AWalkMayDeleteItsOwnEntry) {
  std::vector<U32> told;
  Kel::LinkQueue<int> q(nullptr, [&](U32 i) { told.push_back(i); });
  for (int v : {10, 11, 12, 13}) q.enq(v);
  std::vector<int> seen;
  // The iterator has to stay usable after its entry is deleted, since ++it still has to reach the
  // next one. The values are index + 10, so the odd keys remove 11 and 13.
  for (auto it = q.begin(); it; ++it) {
    seen.push_back(it.value());
    if (it.key() % 2 == 1) {
      EXPECT_EQ(q.del(it), int(it.key()) + 10);
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{10, 11, 12, 13}));
  EXPECT_EQ(told, (std::vector<U32>{0, 1, 2, 3, 1, 3}));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.metadata(), (Kel::LinkQueueMetadata{0, 3}));  // the tail went: 3 comes again
  EXPECT_EQ(q.get(2), 12);
  EXPECT_EQ(q.get(3), 0);
  // Empties the queue without calling back, so told stays at 6, and the head moves up to
  // nextIndex, 3, rather than back to 0.
  q.clearSilently();
  EXPECT_EQ(told.size(), 6u);
  EXPECT_EQ(q.metadata(), (Kel::LinkQueueMetadata{3, 3}));
}

TEST(LinkQueue, MetadataEquality) {
  // c and d each differ from a in one field, so a comparison that ignored either field would fail.
  Kel::LinkQueueMetadata a{1, 2}, b{1, 2}, c{1, 3}, d{0, 2};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a != d);
}

TEST(LinkQueue, NullReferencesAreRefused) {
  struct Info : Kel::PtrInterface {};
  // The third argument is what deq returns on an empty queue and the fourth is the text of the
  // exception; owner and callback may be null.
  Kel::LinkQueue<Kel::Ptr<Info>> q(nullptr, nullptr, nullptr, "null _q parameter to mutator not allowed");
  EXPECT_THROW(q.enq(nullptr), Kel::RangeException);
  try {
    q.is(0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "null _q parameter to mutator not allowed");
  }
  EXPECT_EQ(q.size(), 0u);
  Kel::Ptr<Info> info = new Info;
  // Index 0 shows that the two refused calls used up no index.
  EXPECT_EQ(q.enq(info), 0u);
  EXPECT_EQ(q.deq(), info);
  EXPECT_EQ(info->references(), 1u);  // the entry released it
  EXPECT_EQ(q.deq(), nullptr);
}

}  // namespace
