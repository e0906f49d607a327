// The readers' side: the name map, its wrapper, and the reverse mapper in every order the
// table may deliver identifiers.
#include "VrfTestSupport.h"

#include <Kel/Exception.h>

#include <stdexcept>
#include <vector>

namespace {

using namespace VrfTest;

char const handleSig[] = "void Vrf::VrfIdMap::ReverseMapper::handleVrfIdToName(Vrf::VrfIdMap::VrfId)";
char const replaySig[] = "void Vrf::VrfIdMap::ReverseMapper::handleInitialized()";

struct NameListener : NameToIdMap::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onVrfNameToId(Kel::String8 const& name) override {
    names.push_back(name);
    if (throws) throw std::runtime_error("listener failed");
  }
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
  std::vector<std::string> names;
  std::vector<Kel::AttributeId> failures;
  bool throws = false;
};

struct WrapperListener : NameToIdMapWrapper::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onNameToIdMap() override { ++calls; }
  int calls = 0;
};

class VrfReaderTest : public VrfFixture {
 protected:
  void SetUp() override {
    VrfFixture::SetUp();
    status_ = writerStatus();
    for (auto [id, name] : std::map<U32, char const*>{{0, "default"}, {1, "red"}, {2, "blue"}})
      status_->vrfIdToNameIs(VrfEntry(VrfId(id), name));
  }
  void TearDown() override {
    status_ = nullptr;
    VrfFixture::TearDown();
  }
  // Deliveries are made by hand, in the order a case wants.
  Kel::Ptr<ReverseMapper> mapper(Kel::Ptr<NameToIdMap> const& map) {
    auto rm = reverseMapperFactory(status_, map);
    rm->hasNotificationActiveIs(false);
    return rm;
  }
  U32 traced(int level, std::string const& text) { return traces_->count("VrfIdMap", level, text); }
  Kel::Ptr<Status> status_;
};

TEST_F(VrfReaderTest, NameMapOperations) {
  auto m = nameToIdMapFactory();
  EXPECT_EQ(m->name(), "");
  Kel::Ptr<NameListener> l = new NameListener(m.ptr());
  U64 v = m->version();
  m->vrfNameToIdIs("red", VrfId(1));
  m->vrfNameToIdIs("red", VrfId(1));  // the same identifier: nothing
  m->vrfNameToIdIs("red", VrfId(3));
  EXPECT_EQ(m->version(), v + 2);
  EXPECT_EQ(m->vrfNameToId("red"), VrfId(3));
  EXPECT_EQ(m->vrfNameToId("blue"), VrfId::null());
  EXPECT_EQ(m->vrfNameToIdDel("blue"), VrfId::null());
  EXPECT_EQ(m->vrfNameToIdDel("red"), VrfId(3));
  m->vrfNameToIdIs("a", VrfId(1));
  m->vrfNameToIdIs("b", VrfId(2));
  l->throws = true;
  m->vrfNameToIdDelAll();
  EXPECT_EQ(l->names, (std::vector<std::string>{"red", "red", "red", "a", "b", "a", "b"}));
  EXPECT_EQ(l->failures, (std::vector<Kel::AttributeId>{NameToIdMap::vrfNameToIdId, NameToIdMap::vrfNameToIdId}));
  EXPECT_EQ(m->vrfNameToIds(), 0u);
}

TEST_F(VrfReaderTest, WrapperMakesItsMapOnceAndAnswersForAnyIdentifier) {
  auto w = nameToIdMapWrapperFactory("wrapper");
  Kel::Ptr<WrapperListener> l = new WrapperListener(w.ptr());
  EXPECT_EQ(w->nameToIdMap(), nullptr);
  EXPECT_FALSE(w->vrfIdExists("red"));
  auto m = w->nameToIdMapIs();
  EXPECT_EQ(w->nameToIdMapIs(), m);
  EXPECT_EQ(l->calls, 1);
  EXPECT_EQ(m->parent(), w.ptr());
  for (VrfId id : {VrfId(0), VrfId::null(), VrfId(5)}) {
    m->vrfNameToIdIs("red", id);
    EXPECT_TRUE(w->vrfIdExists("red"));
  }
  EXPECT_FALSE(w->vrfIdExists("blue"));
  EXPECT_EQ(w->nameToIdMapDel(), m);
  EXPECT_EQ(m->parent(), nullptr);
  EXPECT_EQ(l->calls, 2);
  EXPECT_EQ(w->nameToIdMapDel(), nullptr);
  EXPECT_FALSE(w->vrfIdExists("red"));
}

TEST_F(VrfReaderTest, ReplayFillsTheMapAndDropsNamesWithoutRows) {
  struct Case {
    char const* name;
    std::map<std::string, U32> before;
  } const cases[] = {
      {"empty map", {}},
      {"a stale green", {{"green", 9}}},
      {"red under another row", {{"red", 2}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    auto m = nameToIdMapFactory();
    for (auto const& [name, id] : c.before) m->vrfNameToIdIs(name, VrfId(id));
    Kel::Ptr<NameListener> l = new NameListener(m.ptr());
    auto rm = mapper(m);
    EXPECT_TRUE(rm->initialized());
    EXPECT_EQ(namesOf(*m), (std::map<std::string, U32>{{"default", 0}, {"red", 1}, {"blue", 2}}));
    std::set<std::string> notified{"default", "red", "blue"};
    if (c.before.count("green")) notified.insert("green");  // its deletion
    EXPECT_EQ(std::set<std::string>(l->names.begin(), l->names.end()), notified);
    EXPECT_EQ(rm->vrfIdToNameCaches(), 3u);
    EXPECT_EQ(traced(3, std::string(replaySig) + " delete vrfId: 9 vrfName: green"), c.before.count("green") ? 1u : 0u);
    EXPECT_EQ(traced(5, replaySig), 1u);
    rm->handleInitialized();  // once only
    EXPECT_EQ(traced(5, replaySig), 2u);
    EXPECT_EQ(rm->vrfIdToNameCaches(), 3u);
  }
}

TEST_F(VrfReaderTest, RemovedRowRemovesItsNameOnce) {
  auto m = nameToIdMapFactory();
  auto rm = mapper(m);
  Kel::Ptr<NameListener> l = new NameListener(m.ptr());
  status_->vrfIdToNameDel(VrfId(1));
  rm->handleVrfIdToName(VrfId(1));
  EXPECT_EQ(l->names, std::vector<std::string>{"red"});
  EXPECT_EQ(m->vrfNameToId("red"), VrfId::null());
  EXPECT_EQ(rm->vrfIdToNameCache(VrfId(1)), "");
  EXPECT_EQ(traced(3, std::string(handleSig) + " delete vrfId: 1 vrfName: red"), 1u);
  // Unchanged rows take the add path and tell nobody.
  l->names.clear();
  rm->handleVrfIdToName(VrfId(2));
  EXPECT_TRUE(l->names.empty());
  EXPECT_EQ(traced(3, std::string(handleSig) + " add vrfId: 2 vrfName: blue"), 2u);  // replay and now
  // An identifier never seen and without a row.
  rm->handleVrfIdToName(VrfId(42));
  EXPECT_EQ(traced(0, std::string(handleSig) + " delete vrfId: 42 could not find vrfName"), 1u);
  EXPECT_EQ(namesOf(*m), (std::map<std::string, U32>{{"default", 0}, {"blue", 2}}));
}

// red withdrawn under 5 and published again under 7: whatever the order of the two
// deliveries, the map ends with red -> 7.
TEST_F(VrfReaderTest, NameMovedToAnotherIdentifierInEitherOrder) {
  struct Case {
    char const* name;
    std::vector<U32> order;
    std::vector<std::string> notified;
    U32 mismatches;
  } const cases[] = {
      {"7 then 5", {7, 5}, {"red"}, 1},
      {"5 then 7", {5, 7}, {"red", "red"}, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    traces_->clear();
    status_->vrfIdToNameDel(VrfId(1));
    status_->vrfIdToNameIs(VrfEntry(VrfId(5), "red"));
    auto m = nameToIdMapFactory();
    auto rm = mapper(m);
    Kel::Ptr<NameListener> l = new NameListener(m.ptr());
    status_->vrfIdToNameDel(VrfId(5));
    status_->vrfIdToNameIs(VrfEntry(VrfId(7), "red"));
    for (U32 id : c.order) rm->handleVrfIdToName(VrfId(id));
    EXPECT_EQ(m->vrfNameToId("red"), VrfId(7));
    EXPECT_EQ(l->names, c.notified);
    EXPECT_EQ(rm->vrfIdToNameCache(VrfId(5)), "");
    EXPECT_EQ(rm->vrfIdToNameCache(VrfId(7)), "red");
    EXPECT_EQ(traced(3, "ReverseMapper::handleVrfIdToName vrfId mismatch between nameToIdMap vrfId 7 and vrfId getting "
                        "deleted 5. Skipping deletion from nameToIdMap"),
              c.mismatches);
    status_->vrfIdToNameDel(VrfId(7));
    status_->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));
  }
}

// An identifier whose row came back with another name (after a reset, removal and new row
// delivered as one): the old name goes first, unless it has moved to another identifier.
TEST_F(VrfReaderTest, RowWithANewNameDropsTheOldOneFirst) {
  auto m = nameToIdMapFactory();
  auto rm = mapper(m);
  Kel::Ptr<NameListener> l = new NameListener(m.ptr());
  status_->vrfIdToNameIs(VrfEntry(VrfId(1), "green"));
  rm->handleVrfIdToName(VrfId(1));
  EXPECT_EQ(l->names, (std::vector<std::string>{"red", "green"}));
  EXPECT_EQ(traced(3, std::string(handleSig) + " delete vrfId: 1 vrfName: red"), 1u);
  EXPECT_EQ(namesOf(*m), (std::map<std::string, U32>{{"default", 0}, {"green", 1}, {"blue", 2}}));
  EXPECT_EQ(rm->vrfIdToNameCache(VrfId(1)), "green");
  // blue was mapped meanwhile to 3 by someone else: it stays.
  m->vrfNameToIdIs("blue", VrfId(3));
  status_->vrfIdToNameIs(VrfEntry(VrfId(2), "yellow"));
  l->names.clear();
  rm->handleVrfIdToName(VrfId(2));
  EXPECT_EQ(l->names, (std::vector<std::string>{"yellow"}));
  EXPECT_EQ(m->vrfNameToId("blue"), VrfId(3));
}

// The cache does not confirm the identifier the map holds: the diagnostic, then the
// identifier leaves the cache and the map stays.
TEST_F(VrfReaderTest, InconsistentStateIsDiagnosed) {
  auto m = nameToIdMapFactory();
  auto rm = mapper(m);
  m->vrfNameToIdIs("red", VrfId(7));  // not the mapper's doing
  status_->vrfIdToNameDel(VrfId(1));
  ::testing::internal::CaptureStderr();
  rm->handleVrfIdToName(VrfId(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed(vrfIdToNameCache( vrfId2 ) == vrfName)  vrfIdToNameCache( 7 ) is  vrfName red\n");
  EXPECT_EQ(m->vrfNameToId("red"), VrfId(7));
  EXPECT_EQ(rm->vrfIdToNameCache(VrfId(1)), "");
  // The name gone from the map altogether: the map holds null for it.
  m->vrfNameToIdDel("blue");
  status_->vrfIdToNameDel(VrfId(2));
  ::testing::internal::CaptureStderr();
  rm->handleVrfIdToName(VrfId(2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed(vrfIdToNameCache( vrfId2 ) == vrfName)  vrfIdToNameCache( 4294967295 ) is  vrfName blue\n");
}

TEST_F(VrfReaderTest, CorruptLookupTakesTheDeletePath) {
  auto m = nameToIdMapFactory();
  auto rm = mapper(m);
  status_->vrfIdToNameTable().injectCorruption("bad");
  rm->handleVrfIdToName(VrfId(1));
  EXPECT_EQ(m->vrfNameToId("red"), VrfId::null());
  EXPECT_EQ(traces_->count("Drumo", 0, "bad"), 1u);
}

TEST_F(VrfReaderTest, StatusCanBeMovedAndDropped) {
  auto m = nameToIdMapFactory();
  auto rm = reverseMapperFactory(status_, m);
  EXPECT_EQ(rm->status(), status_);
  status_->vrfIdToNameIs(VrfEntry(VrfId(3), "green"));  // the writer's own change: at once
  EXPECT_EQ(m->vrfNameToId("green"), VrfId(3));
  Kel::Ptr<Status> other = statusFactory("other");
  rm->statusIs(other);
  EXPECT_EQ(rm->status(), other);
  EXPECT_EQ(namesOf(*m).size(), 4u);  // nothing replayed
  status_->vrfIdToNameIs(VrfEntry(VrfId(4), "pink"));
  EXPECT_EQ(m->vrfNameToId("pink"), VrfId::null());
  EXPECT_EQ(rm->statusDel(), other);
  EXPECT_EQ(rm->status(), nullptr);
  EXPECT_THROW(reverseMapperFactory(nullptr, m), Kel::RangeException);
  EXPECT_THROW(reverseMapperFactory(status_, nullptr), Kel::RangeException);
}

// The whole road in one process: a reader Status fed on later turns drives the mapper.
TEST_F(VrfReaderTest, ReaderStatusDrivesTheMapper) {
  KelTest::LiveObjects live;
  {
    auto w = writerFactory(status_, "w");
    auto r = readerStatus();
    auto m = nameToIdMapFactory();
    auto rm = reverseMapperFactory(r, m);
    EXPECT_EQ(namesOf(*m), (std::map<std::string, U32>{{"default", 0}, {"red", 1}, {"blue", 2}}));
    // The rows came without a writer, so the region starts at 0: green reuses 1, and the
    // reader gets red's removal and green's row as one delivery of 1.
    w->vrfDel("red");
    EXPECT_EQ(w->vrfIs("green"), VrfId(1));
    ASSERT_TRUE(KelTest::runUntil(
        [&] { return namesOf(*m) == std::map<std::string, U32>{{"default", 0}, {"blue", 2}, {"green", 1}}; }));
  }
}

}  // namespace
