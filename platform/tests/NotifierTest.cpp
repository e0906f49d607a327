#include <Kel/Entity.h>
#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <functional>
#include <vector>

namespace {

// A counter entity of the one shape every entity here is written in.
class Counter : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { valueId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Counter, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onValue() {}
  };
  explicit Counter(Kel::Name const& n) : Entity(n) {}
  U32 value() const { return value_; }
  void valueIs(U32 v) {
    if (attrIs(value_, v)) notify(valueId, &NotifieeConst::onValue);
  }

 private:
  U32 value_ = 0;
};

// A derived entity with an attribute of its own; its notifiees form a second interface.
class Gauge : public Counter {
 public:
  enum AttrId : Kel::AttributeId { levelId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<Gauge, Counter::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onLevel() {}
  };
  using Counter::Counter;
  void levelIs(U32 v) {
    if (attrIs(level_, v)) notify(levelId, &NotifieeConst::onLevel);
  }

 private:
  U32 level_ = 0;
};

struct Seen : Counter::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<Kel::AttributeId>* failures = nullptr;
  std::function<void()> action;
  int calls = 0;
  int notifierCalls = 0;
  void onValue() override {
    ++calls;
    if (action) action();
  }
  void onNotifier() override { ++notifierCalls; }
  void onNotificationException(Kel::AttributeId id) override {
    if (failures) failures->push_back(id);
  }
};

struct SeenGauge : Gauge::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  int values = 0, levels = 0, parents = 0;
  void onValue() override { ++values; }
  void onLevel() override { ++levels; }
  void onParent() override { ++parents; }
};

class NotifierTest : public KelTest::PlatformTest {};

TEST_F(NotifierTest, DeliversSynchronouslyOnChangeOnly) {
  Kel::Ptr<Counter> c = new Counter("c");
  Kel::Ptr<Seen> s = new Seen(c);
  EXPECT_EQ(c->references(), 2u);  // the reactor holds its notifier
  c->valueIs(1);
  EXPECT_EQ(s->calls, 1);
  c->valueIs(1);
  EXPECT_EQ(s->calls, 1);
  EXPECT_EQ(c->version(), 1u);
  s->isRegisteredNotifieeIs(false);
  c->valueIs(2);
  EXPECT_EQ(s->calls, 1);
  s->isRegisteredNotifieeIs(true);
  c->valueIs(3);
  EXPECT_EQ(s->calls, 2);
  s = nullptr;
  EXPECT_EQ(c->notifiees(), 0u);
  EXPECT_EQ(c->references(), 1u);
}

TEST_F(NotifierTest, PassRunsOverASnapshot) {
  Kel::Ptr<Counter> c = new Counter("c");
  Kel::Ptr<Seen> first = new Seen(c);
  Kel::Ptr<Seen> second = new Seen(c);
  Kel::Ptr<Seen> third = new Seen(c);
  Kel::Ptr<Seen> added;
  // The first callback releases the second (held by the snapshot only: skipped), withdraws
  // the third (skipped) and adds a new notifiee (not called in this pass).
  first->action = [&] {
    second = nullptr;
    third->isRegisteredNotifieeIs(false);
    if (!added) added = new Seen(c);
  };
  c->valueIs(1);
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(third->calls, 0);
  EXPECT_EQ(added->calls, 0);
  c->valueIs(2);
  EXPECT_EQ(added->calls, 1);
}

TEST_F(NotifierTest, ExceptionGoesToItsNotifieeAndThePassGoesOn) {
  Kel::Ptr<Counter> c = new Counter("c");
  std::vector<Kel::AttributeId> failA, failB;
  Kel::Ptr<Seen> a = new Seen(c);
  Kel::Ptr<Seen> b = new Seen(c);
  a->failures = &failA;
  b->failures = &failB;
  a->action = [] { throw Kel::RangeException("boom"); };
  EXPECT_NO_THROW(c->valueIs(7));
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(failA, std::vector<Kel::AttributeId>{Counter::valueId});
  EXPECT_TRUE(failB.empty());
  EXPECT_TRUE(traces_->contains("Kel", "boom"));
}

TEST_F(NotifierTest, TypedPassReachesOnlyThatTypesNotifiees) {
  Kel::Ptr<Gauge> g = new Gauge("g");
  Kel::Ptr<Seen> base = new Seen(g);
  Kel::Ptr<SeenGauge> derived = new SeenGauge(g);
  g->levelIs(1);
  g->valueIs(1);
  EXPECT_EQ(base->calls, 1);
  EXPECT_EQ(derived->levels, 1);
  EXPECT_EQ(derived->values, 1);
  EXPECT_EQ(Gauge::levelId, Counter::valueId);  // every type numbers from the same first id
}

// A pass remembers what it found each notifiee to be; passes of two interfaces in turn, on
// a lone notifiee and on several, still reach each notifiee through its own interface only.
TEST_F(NotifierTest, PassesOfTwoInterfacesInTurnReachOnlyTheirNotifiees) {
  Kel::Ptr<Gauge> g = new Gauge("g");
  Kel::Ptr<Seen> base = new Seen(g);
  for (U32 i = 1; i <= 3; ++i) {
    g->levelIs(i);
    g->valueIs(i);
  }
  EXPECT_EQ(base->calls, 3);
  Kel::Ptr<SeenGauge> derived = new SeenGauge(g);
  base = nullptr;
  for (U32 i = 4; i <= 6; ++i) {
    g->valueIs(i);
    g->levelIs(i);
  }
  EXPECT_EQ(derived->values, 3);
  EXPECT_EQ(derived->levels, 3);
  base = new Seen(g);
  g->levelIs(7);
  g->valueIs(7);
  EXPECT_EQ(base->calls, 1);
  EXPECT_EQ(derived->levels, 4);
  EXPECT_EQ(derived->values, 4);
}

// More interfaces in turn than a notifiee remembers (its own, its base's, the entity's),
// on a lone notifiee and on several: each pass still reaches its callback only.
TEST_F(NotifierTest, PassesOfThreeInterfacesInTurnReachOnlyTheirCallbacks) {
  for (int notifiees : {1, 3}) {
    SCOPED_TRACE(notifiees);
    Kel::Ptr<Gauge> g = new Gauge("g");
    std::vector<Kel::Ptr<SeenGauge>> seen;
    for (int i = 0; i < notifiees; ++i) seen.push_back(new SeenGauge(g));
    for (U32 i = 1; i <= 4; ++i) {
      g->valueIs(i);
      g->parentIs(nullptr);
      g->levelIs(i);
    }
    for (auto const& s : seen) {
      EXPECT_EQ(s->values, 4);
      EXPECT_EQ(s->parents, 4);
      EXPECT_EQ(s->levels, 4);
    }
  }
}

// The list grows past its inline place and past a pass's inline snapshot, and shrinks back
// to one: the order stays the registration order throughout.
TEST_F(NotifierTest, ManyNotifieesAreToldInRegistrationOrderAndOneIsLeftAlone) {
  Kel::Ptr<Counter> c = new Counter("c");
  std::vector<int> order;
  std::vector<Kel::Ptr<Seen>> seen;
  for (int i = 0; i < 11; ++i) {
    seen.push_back(new Seen(c));
    seen.back()->action = [&order, i] { order.push_back(i); };
  }
  c->valueIs(1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int i = 0; i < 11; i += 2) seen[size_t(i)] = nullptr;
  order.clear();
  c->valueIs(2);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 7, 9}));
  for (int i : {1, 3, 9, 5}) seen[size_t(i)] = nullptr;
  EXPECT_EQ(c->notifiees(), 1u);
  order.clear();
  c->valueIs(3);
  EXPECT_EQ(order, std::vector<int>{7});
  seen[0] = new Seen(c);
  seen[0]->action = [&order] { order.push_back(0); };
  order.clear();
  c->valueIs(4);
  EXPECT_EQ(order, (std::vector<int>{7, 0}));
}

TEST_F(NotifierTest, NotifierSurvivesItsOwnPass) {
  Kel::Ptr<Counter> c = new Counter("c");
  Counter* raw = c.ptr();
  Kel::Ptr<Seen> a = new Seen(raw, Kel::Hold::weak);
  Kel::Ptr<Seen> b = new Seen(raw, Kel::Hold::weak);
  a->action = [&] { c = nullptr; };  // the last outside reference goes inside the pass
  raw->valueIs(1);
  EXPECT_EQ(b->calls, 1);
  // Destroyed after the pass: weak notifiees lose their link.
  EXPECT_EQ(a->notifier(), nullptr);
  EXPECT_EQ(b->notifier(), nullptr);
}

// A callback drops the last outside reference to its own notifiee, and perhaps to the
// notifier: both last until the pass is done with them, alone or among others (ASan sees
// the callback's own accesses after the drop).
TEST_F(NotifierTest, CallbackMayDropItsOwnNotifieeAndTheNotifier) {
  struct Case {
    char const* name;
    int others;
    bool dropNotifier;
  } const cases[] = {
      {"alone", 0, false},
      {"alone, notifier too", 0, true},
      {"first of three", 2, false},
      {"first of three, notifier too", 2, true},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    KelTest::LiveObjects live;
    Kel::Ptr<Counter> c = new Counter("c");
    Counter* const raw = c.ptr();
    Kel::Ptr<Seen> self = new Seen(raw, Kel::Hold::weak);
    std::vector<Kel::Ptr<Seen>> others;
    for (int i = 0; i < tc.others; ++i) others.push_back(new Seen(raw, Kel::Hold::weak));
    Seen* const selfRaw = self.ptr();
    self->action = [&, selfRaw] {
      self = nullptr;
      if (tc.dropNotifier) c = nullptr;
      EXPECT_EQ(selfRaw->notifier(), raw);
      EXPECT_EQ(selfRaw->calls, 1);
    };
    raw->valueIs(1);
    for (auto const& o : others) {
      EXPECT_EQ(o->calls, 1);
      EXPECT_EQ(o->notifier(), tc.dropNotifier ? nullptr : raw);
    }
  }
}

TEST_F(NotifierTest, OnNotifierRunsWhenPointedAtANewObjectOnly) {
  Kel::Ptr<Counter> c1 = new Counter("c1");
  Kel::Ptr<Counter> c2 = new Counter("c2");
  Kel::Ptr<Seen> s = new Seen(c1);
  EXPECT_EQ(s->notifierCalls, 0);  // constructed on it: no handler
  s->notifierIs(c1);
  EXPECT_EQ(s->notifierCalls, 0);  // same object
  s->notifierIs(c2);
  EXPECT_EQ(s->notifierCalls, 1);
  EXPECT_EQ(c1->references(), 1u);
  EXPECT_EQ(c2->references(), 2u);
  s->isRegisteredNotifieeIs(false);
  s->notifierIs(c1);
  EXPECT_EQ(s->notifierCalls, 1);  // inactive: no handler
  s->isRegisteredNotifieeIs(true);
  s->zombieIs(true);
  s->notifierIs(c2);
  EXPECT_EQ(s->notifierCalls, 1);  // retired: no handler
  c2->valueIs(5);
  EXPECT_EQ(s->calls, 0);
  s->notifierIs(static_cast<Counter const*>(nullptr));
  EXPECT_EQ(s->notifierCalls, 1);
}

TEST_F(NotifierTest, ZeroReferencesReachesWeakNotifiees) {
  struct Watch : Counter::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    int zero = 0;
    void onZeroReferences() override { ++zero; }
  };
  Kel::Ptr<Counter> c = new Counter("c");
  Kel::Ptr<Watch> w = new Watch(c.ptr(), Kel::Hold::weak);
  EXPECT_EQ(c->references(), 1u);
  c = nullptr;
  EXPECT_EQ(w->zero, 1);
  EXPECT_EQ(w->notifier(), nullptr);
}

TEST_F(NotifierTest, NoLeaksAcrossAttachAndRelease) {
  KelTest::LiveObjects live;
  Kel::Ptr<Counter> c = new Counter("c");
  Kel::Ptr<Seen> s = new Seen(c);
  Kel::Ptr<Counter> other = new Counter("o");
  s->notifierIs(other);
  c->valueIs(1);
  other->valueIs(1);
}

// A notifier that dies detaches every notifiee it had, whatever state the notifiee is in:
// none keeps a pointer to it, and registering again afterwards does nothing.
TEST_F(NotifierTest, DyingNotifierDetachesListedWithdrawnAndRetiredNotifiees) {
  struct Case {
    char const* name;
    std::function<void(Seen&)> before;
  } const cases[] = {
      {"listed", [](Seen&) {}},
      {"withdrawn", [](Seen& s) { s.isRegisteredNotifieeIs(false); }},
      {"retired", [](Seen& s) { s.zombieIs(true); }},
      {"withdrawn and retired", [](Seen& s) {
         s.isRegisteredNotifieeIs(false);
         s.zombieIs(true);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<Counter> counter = new Counter("c");
    Kel::Ptr<Seen> s = new Seen(counter.ptr(), Kel::Hold::weak);
    c.before(*s);
    counter = nullptr;
    EXPECT_EQ(s->notifier(), nullptr);
    s->isRegisteredNotifieeIs(true);
    s->zombieIs(false);
    EXPECT_EQ(s->notifier(), nullptr);
    EXPECT_EQ(s->notifierCalls, 0);
  }
}

// The notifier dies at the end of a pass in which one notifiee dropped the last reference
// to it, withdrew itself and retired another.
TEST_F(NotifierTest, NotifierDroppedInsideItsPassDetachesWhoLeftDuringIt) {
  Kel::Ptr<Counter> c = new Counter("c");
  Counter* raw = c.ptr();
  Kel::Ptr<Seen> a = new Seen(raw, Kel::Hold::weak);
  Kel::Ptr<Seen> b = new Seen(raw, Kel::Hold::weak);
  a->action = [&] {
    a->isRegisteredNotifieeIs(false);
    b->zombieIs(true);
    c = nullptr;
  };
  raw->valueIs(1);
  EXPECT_EQ(b->calls, 0);
  for (Seen* s : {a.ptr(), b.ptr()}) {
    EXPECT_EQ(s->notifier(), nullptr);
    s->isRegisteredNotifieeIs(true);
    s->zombieIs(false);
    EXPECT_EQ(s->notifier(), nullptr);
  }
}

// Delivery skips a notifiee no Ptr holds, silently: a debug build stops where one registers.
TEST_F(NotifierTest, RegisteringANotifieeThatNoPtrHoldsStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the assertion is in debug builds only";
#else
  Kel::Ptr<Counter> c = new Counter("c");
  Seen onStack;
  EXPECT_DEATH(onStack.notifierIs(c), "notifiee registered without a Ptr holding it");
  Seen withdrawn(c);
  withdrawn.isRegisteredNotifieeIs(false);
  EXPECT_DEATH(withdrawn.isRegisteredNotifieeIs(true), "notifiee registered without a Ptr holding it");
#endif
}

class EntityTest : public KelTest::PlatformTest {};

TEST_F(EntityTest, ParentPathAndHandleParentOnAPinnedParent) {
  struct Child : Kel::Entity {
    using Entity::Entity;
    int handled = 0;
    void handleParent(Kel::Ptr<Kel::Entity> const& p) override {
      ++handled;
      EXPECT_EQ(p->name(), "proc");
    }
  };
  struct Owner : Kel::Entity {
    Kel::Ptr<Child> child;
    explicit Owner(Kel::Name const& n) : Entity(n) {
      // Still in its constructor: the count is 0, and handing out a Ptr must not delete it.
      child = new Child("s");
      child->parentIs(this, Kel::firstAttributeId);
    }
  };
  Kel::Ptr<Owner> o = new Owner("proc");
  EXPECT_EQ(o->references(), 1u);
  EXPECT_EQ(o->child->handled, 1);
  EXPECT_EQ(o->child->path(), "proc/s");
  EXPECT_EQ(o->child->parentAttrId(), Kel::firstAttributeId);
}

TEST_F(EntityTest, SingletonIsMadeOnceAndTypesAreFoundByName) {
  struct Registry : Kel::Entity {
    using Entity::Entity;
  };
  auto a = Kel::Entity::singleton<Registry>("reg");
  auto b = Kel::Entity::singleton<Registry>("other");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name(), "reg");
  static Kel::TypeInfo const t("KelTest::Sample", &Kel::Entity::typeInfo(),
                               {{"value", Kel::firstAttributeId}, {"level", Kel::firstAttributeId + 1}});
  ASSERT_EQ(Kel::TypeInfo::lookup("KelTest::Sample"), &t);
  EXPECT_EQ(t.attr("level")->id, Kel::firstAttributeId + 1);
  EXPECT_EQ(t.attr("nothing"), nullptr);
  EXPECT_STREQ(Kel::TypeInfo::lookup("Kel::Entity")->name(), "Kel::Entity");
}

}  // namespace
