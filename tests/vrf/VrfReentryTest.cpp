// The reverse mapper under the hostile reactor, a listener of the name map it writes: at each
// change of a name (one added, one renamed, one removed unheard, one removed) the
// listener drops the mapper's last reference, switches it off or moves it to another table.
#include "VrfTestSupport.h"

#include <KelTest/Hostile.h>

#include <map>
#include <memory>
#include <string>

namespace {

using namespace VrfTest;
using KelTest::HostileAction;
using KelTest::HostilePhase;

class VrfReentryTest : public VrfFixture {
 protected:
  using H = KelTest::Hostile<ReverseMapper>;

  struct Reactor : KelTest::HostileReactor<NameToIdMap::NotifieeConst> {
    using HostileReactor::HostileReactor;
    void onVrfNameToId(Kel::String8 const&) override { hit(NameToIdMap::vrfNameToIdId); }
  };

  void SetUp() override {
    VrfFixture::SetUp();
    status_ = writerStatus();
    other_ = readerStatus();
  }
  void TearDown() override {
    hostile_.reset();
    map_ = nullptr;
    other_ = nullptr;
    status_ = nullptr;
    VrfFixture::TearDown();
  }

  void makeHostile() {
    H::Subject s;
    s.make = [this] {
      // The same rows for every run, before the mapper replays them.
      status_->vrfIdToNameDelAll();
      for (auto [id, name] : std::map<U32, char const*>{{0, "default"}, {1, "red"}, {2, "blue"}, {4, "gold"}})
        status_->vrfIdToNameIs(VrfEntry(VrfId(id), name));
      map_ = nameToIdMapFactory();
      return reverseMapperFactory(status_, map_);
    };
    s.watch = [this](ReverseMapper*, KelTest::HostileRun& run) {
      return Kel::Ptr<Kel::NotifieeBase>(new Reactor(map_.ptr(), run));
    };
    // Each change reaches the mapper twice, from the table and by hand: a second delivery
    // of the same change tells nobody.
    auto const change = [this](H& h, VrfId id, auto&& edit) {
      edit();
      if (ReverseMapper* rm = h.subject()) rm->handleVrfIdToName(id);
    };
    s.phases[U32(HostilePhase::enable)] = [=, this](H& h) {
      change(h, VrfId(3), [this] { status_->vrfIdToNameIs(VrfEntry(VrfId(3), "green")); });
    };
    s.phases[U32(HostilePhase::receive)] = [=, this](H& h) {
      change(h, VrfId(1), [this] { status_->vrfIdToNameIs(VrfEntry(VrfId(1), "crimson")); });
    };
    s.phases[U32(HostilePhase::error)] = [this](H& h) {
      // A name whose row went while the mapper was not listening: the delete path.
      if (ReverseMapper* rm = h.subject()) rm->hasNotificationActiveIs(false);
      status_->vrfIdToNameDel(VrfId(4));
      if (ReverseMapper* rm = h.subject()) {
        rm->hasNotificationActiveIs(true);
        rm->handleVrfIdToName(VrfId(4));
      }
    };
    s.phases[U32(HostilePhase::disable)] = [=, this](H& h) {
      change(h, VrfId(2), [this] { status_->vrfIdToNameDel(VrfId(2)); });
      if (ReverseMapper* rm = h.subject()) {
        // What the mapper remembers agrees with the map it left.
        for (U32 id : {1u, 2u, 3u, 4u}) {
          Kel::String8 const name = rm->vrfIdToNameCache(VrfId(id));
          if (!name.empty()) {
            EXPECT_EQ(map_->vrfNameToId(name), VrfId(id)) << id;
          }
        }
        rm->hasNotificationActiveIs(false);
      }
    };
    s.disable = [](ReverseMapper& rm) { rm.hasNotificationActiveIs(false); };
    s.reconfigure = [this](ReverseMapper& rm) { rm.statusIs(other_); };
    s.end = [this] { map_ = nullptr; };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  Kel::Ptr<Status> status_;
  Kel::Ptr<Status> other_;
  Kel::Ptr<NameToIdMap> map_;
  std::unique_ptr<H> hostile_;
};

// The listener of a new name releases the mapper, which went on to record the name it had
// just published.
TEST_F(VrfReentryTest, AMapperReleasedByTheListenerOfANewNameSurvivesItsOwnDelivery) {
  makeHostile();
  hostile_->survey();  // what the first mapper of the process makes once
  hostile_->run({HostilePhase::enable, NameToIdMap::vrfNameToIdId, HostileAction::drop});
}

TEST_F(VrfReentryTest, EveryNameChangeSurvivesEveryAction) {
  makeHostile();
  EXPECT_EQ(hostile_->sweep(), 12u);  // four phases, three actions
}

}  // namespace
