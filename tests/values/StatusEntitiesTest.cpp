// The namespace status directory and the interface boundary set, watched by small reactors
// as the processes that publish and read them do.
#include <Orvan/IntfBoundaryStatus.h>
#include <Orvan/NamespaceStatus.h>

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Orvan::IntfBoundaryStatus;
using Orvan::NamespaceName;
using Orvan::NamespaceState;
using Orvan::NamespaceStatusLocal;
using Orvan::NamespaceStatusLocalDir;
using Orvan::Prefix;

// Keeps the key of each callback in order. Creation and deletion arrive through the same onNs(),
// so tests clear the list to tell them apart.
struct DirSeen : NamespaceStatusLocalDir::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> ns;
  void onNs(NamespaceName const& n) override { ns.push_back(n.value()); }
};

struct StateSeen : NamespaceStatusLocal::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int states = 0;
  void onState() override { ++states; }
};

// The callback carries the key alone; a reactor that needs the value has to ask the set for it.
struct BoundarySeen : IntfBoundaryStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<Prefix> keys;
  void onBoundary(Prefix const& p) override { keys.push_back(p); }
};

// Throws from every callback; the reactors after it must still be told.
struct Throwing : NamespaceStatusLocalDir::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int failures = 0;
  void onNs(NamespaceName const&) override { throw Kel::RangeException("reactor failed"); }
  // Receives the exception thrown by onNs() above, together with the id of the attribute being
  // notified, so the failure does not reach whoever changed the directory.
  void onNotificationException(Kel::AttributeId id) override {
    EXPECT_EQ(id, NamespaceStatusLocalDir::nsId);
    ++failures;
  }
};

Prefix const ten(Orvan::IpAddr(0x0A000000), 8);
Prefix const eleven(Orvan::IpAddr(0x0B000000), 8);

class StatusEntitiesTest : public KelTest::PlatformTest {};

TEST_F(StatusEntitiesTest, NsIsCreatesOnceAndTellsOnlyOfTheCreation) {
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("nsDir");
  EXPECT_EQ(dir->name(), "nsDir");
  // Attached before the first nsIs(), so the creation of "blue" is recorded; the repeated nsIs()
  // then returns the same object and adds no record.
  Kel::Ptr<DirSeen> seen = new DirSeen(dir);

  Kel::Ptr<NamespaceStatusLocal> blue = dir->nsIs("blue");
  EXPECT_EQ(dir->nsIs("blue"), blue);
  EXPECT_EQ(seen->ns, std::vector<std::string>{"blue"});
  EXPECT_EQ(blue->nsName(), NamespaceName("blue"));
  // The member's own entity name is empty; what identifies it is nsName(), the key it was created
  // under.
  EXPECT_EQ(blue->name(), "");
  EXPECT_EQ(blue->state(), NamespaceState::initializing);
  EXPECT_EQ(blue->parent(), dir.ptr());
  EXPECT_EQ(blue->parentAttrId(), NamespaceStatusLocalDir::nsId);

  // The new member gets its parent and is counted, yet the record still holds only "blue".
  Kel::Ptr<NamespaceStatusLocal> red = dir->newNs("red");  // silently
  EXPECT_EQ(dir->ns("red"), red);
  EXPECT_EQ(red->parent(), dir.ptr());
  EXPECT_EQ(dir->ns("green"), nullptr);
  EXPECT_EQ(dir->nss(), 2u);
  EXPECT_EQ(seen->ns.size(), 1u);

  // Notifying needs no stored member: the key is passed on even though the directory has no
  // "anything".
  dir->nsNotify("anything");
  EXPECT_EQ(seen->ns.back(), "anything");
}

TEST_F(StatusEntitiesTest, StateChangesNotifyOncePerChange) {
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("nsDir");
  Kel::Ptr<NamespaceStatusLocal> ns = dir->nsIs("blue");
  Kel::Ptr<StateSeen> seen = new StateSeen(ns);
  // Read before the changes so the sum can be checked: active, active again and deleting are two
  // real changes, hence version + 2.
  U64 const version = ns->version();
  ns->stateIs(NamespaceState::active);
  ns->stateIs(NamespaceState::active);
  EXPECT_EQ(seen->states, 1);
  ns->stateIs(NamespaceState::deleting);
  EXPECT_EQ(seen->states, 2);
  EXPECT_EQ(ns->version(), version + 2);
  // Going back from deleting is accepted and notified like any other change, so the entity
  // enforces no order of states.
  ns->stateIs(NamespaceState::initializing);
  EXPECT_EQ(seen->states, 3);
}

TEST_F(StatusEntitiesTest, DeletingDetachesTheMemberAndTellsOnlyWhenOneWasThere) {
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("nsDir");
  Kel::Ptr<NamespaceStatusLocal> a = dir->nsIs("a");
  dir->nsIs("b");
  dir->nsIs("c");
  // Attached after the three creations, so the first keys recorded are those of deletions.
  Kel::Ptr<DirSeen> seen = new DirSeen(dir);

  // An absent key gives a null result and no callback.
  EXPECT_EQ(dir->nsDel("absent"), nullptr);
  EXPECT_TRUE(seen->ns.empty());
  EXPECT_EQ(dir->nsDel("a"), a);
  // The pointer a keeps the removed member alive, which makes it possible to see that its link to
  // the directory is gone.
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(dir->ns("a"), nullptr);

  auto it = dir->nsIter();
  ASSERT_TRUE(it);
  EXPECT_EQ(it.key(), NamespaceName("b"));
  // With "a" gone, the iterator stands on "b", and deleting through it returns the removed member
  // just as deleting by key does.
  EXPECT_EQ(dir->nsDel(it)->nsName(), NamespaceName("b"));
  EXPECT_EQ(seen->ns, (std::vector<std::string>{"a", "b"}));

  dir->nsIs("d");
  // Drops the record of creating "d", so what follows comes from nsDelAll() alone: one callback
  // for each remaining member.
  seen->ns.clear();
  dir->nsDelAll();
  EXPECT_EQ(seen->ns, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(dir->nss(), 0u);
}

TEST_F(StatusEntitiesTest, DestroyingTheDirectoryDeletesEachMemberNotified) {
  // Declared first so that it is destroyed last, after the pointers below have let go of their
  // objects.
  KelTest::LiveObjects live;
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("nsDir");
  // The reactor must not keep the directory alive, or clearing dir below would not destroy it.
  Kel::Ptr<DirSeen> seen = new DirSeen(dir.ptr(), Kel::Hold::weak);
  Kel::Ptr<NamespaceStatusLocal> kept = dir->nsIs("a");
  dir->nsIs("b");
  seen->ns.clear();
  dir = nullptr;
  EXPECT_EQ(seen->ns, (std::vector<std::string>{"a", "b"}));
  // A member held from outside outlives the directory, so its parent must be cleared and not left
  // pointing at a destroyed object.
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(seen->notifier(), nullptr);
}

TEST_F(StatusEntitiesTest, AFailingReactorDoesNotStopTheOthers) {
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("nsDir");
  // Created ahead of the recording reactor, so that a failure here could cut off the one behind
  // it.
  Kel::Ptr<Throwing> first = new Throwing(dir);
  Kel::Ptr<DirSeen> second = new DirSeen(dir);
  EXPECT_NO_THROW(dir->nsIs("blue"));
  EXPECT_EQ(first->failures, 1);
  EXPECT_EQ(second->ns, std::vector<std::string>{"blue"});
}

TEST_F(StatusEntitiesTest, BoundaryValuesNotifyOnEveryChangeOnly) {
  Kel::Ptr<IntfBoundaryStatus> status = Orvan::intfBoundaryStatusFactory("boundary");
  EXPECT_EQ(status->name(), "boundary");
  Kel::Ptr<BoundarySeen> seen = new BoundarySeen(status);

  status->boundaryIs(ten, true);
  status->boundaryIs(ten, true);
  EXPECT_EQ(seen->keys.size(), 1u);
  // A changed value notifies, and false is still a stored value: the key stays and boundaries()
  // remains 1.
  status->boundaryIs(ten, false);
  EXPECT_EQ(seen->keys.size(), 2u);
  EXPECT_FALSE(status->boundary(ten));
  EXPECT_EQ(status->boundaries(), 1u);

  EXPECT_FALSE(status->boundaryDel(eleven));  // absent: false, nobody told
  EXPECT_EQ(seen->keys.size(), 2u);
  // The result is false here as it was for the absent key, so only the callback and the count show
  // that something was removed.
  EXPECT_FALSE(status->boundaryDel(ten));     // the stored value
  EXPECT_EQ(seen->keys.size(), 3u);
  EXPECT_EQ(status->boundaries(), 0u);

  status->newBoundary(ten, true);  // silently
  EXPECT_TRUE(status->boundary(ten));
  EXPECT_EQ(seen->keys.size(), 3u);
  EXPECT_TRUE(status->boundaryDel(status->boundaryIter()));
  EXPECT_EQ(seen->keys.back(), ten);

  // 10.0.0.0/8 and 10.0.0.0/16 are different keys.
  status->boundaryIs(ten, true);
  // The length is part of the key, so the same address with /16 makes a second entry.
  status->boundaryIs(Prefix(Orvan::IpAddr(0x0A000000), 16), true);
  EXPECT_EQ(status->boundaries(), 2u);
  seen->keys.clear();
  // The key told here is not stored in the set, so it heads the expected list, followed by one key
  // for each entry that boundaryDelAll() removes.
  status->boundaryNotify(eleven);
  status->boundaryDelAll();
  EXPECT_EQ(seen->keys, (std::vector<Prefix>{eleven, ten, Prefix(Orvan::IpAddr(0x0A000000), 16)}));
}

TEST_F(StatusEntitiesTest, DestroyingTheBoundarySetTellsNobody) {
  KelTest::LiveObjects live;
  Kel::Ptr<IntfBoundaryStatus> status = Orvan::intfBoundaryStatusFactory("boundary");
  Kel::Ptr<BoundarySeen> seen = new BoundarySeen(status.ptr(), Kel::Hold::weak);
  status->boundaryIs(ten, true);
  status->boundaryIs(eleven, false);
  // Clears the two creation records, so an empty list afterwards speaks only of the destruction.
  // The namespace directory differs: it tells of each member as it goes.
  seen->keys.clear();
  status = nullptr;
  EXPECT_TRUE(seen->keys.empty());
  EXPECT_EQ(seen->notifier(), nullptr);
}

TEST_F(StatusEntitiesTest, TypesAreRegisteredWithTheirAttributes) {
  struct Case {
    char const* type;
    char const* attr;
    Kel::AttributeId id;
  } const cases[] = {
      {"Orvan::NamespaceStatusLocal", "nsName", NamespaceStatusLocal::nsNameId},
      {"Orvan::NamespaceStatusLocal", "state", NamespaceStatusLocal::stateId},
      {"Orvan::NamespaceStatusLocalDir", "ns", NamespaceStatusLocalDir::nsId},
      {"Orvan::IntfBoundaryStatus", "boundary", IntfBoundaryStatus::boundaryId},
  };
  // Looks each type up by its registered name, then compares the id in its attribute table with
  // the class constant, so the two cannot drift apart.
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "::" + c.attr);
    Kel::TypeInfo const* t = Kel::TypeInfo::lookup(c.type);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->base(), &Kel::Entity::typeInfo());
    ASSERT_NE(t->attr(c.attr), nullptr);
    EXPECT_EQ(t->attr(c.attr)->id, c.id);
  }
  EXPECT_EQ(NamespaceStatusLocal::nsNameId, Kel::firstAttributeId);
  Kel::Ptr<NamespaceStatusLocalDir> dir = Orvan::namespaceStatusLocalDirFactory("d");
  // Asks a live object for its type, which must agree with the registered name.
  EXPECT_STREQ(dir->nsIs("x")->fwkType().name(), "Orvan::NamespaceStatusLocal");
  EXPECT_STREQ(Orvan::intfBoundaryStatusFactory("b")->fwkType().name(), "Orvan::IntfBoundaryStatus");
}

}  // namespace
